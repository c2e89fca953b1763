// A local Terraform release archive for tests: an https server on 127.0.0.1
// with a certificate made at start (trusted through CAFile only) serving
// fixed files and recording every request path.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fakes {

class ReleaseServer {
 public:
  // Makes the certificate in workDir and starts serving.
  explicit ReleaseServer(const std::string& workDir);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // Serves body at path (e.g. "/terraform/1.8.5/terraform_1.8.5_SHA256SUMS").
  void Put(const std::string& path, std::string body);
  // Holds the answer for path back this long (ends early when the server stops).
  void Delay(const std::string& path, std::chrono::milliseconds delay);

  std::string BaseURL() const;  // "https://127.0.0.1:<port>/terraform"
  std::string CAFile() const;
  std::vector<std::string> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
