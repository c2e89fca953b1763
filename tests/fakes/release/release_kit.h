// Release files for the fake archive: a zip holding an executable named
// "terraform", its SHA256SUMS and a detached signature by a throw-away key.
#pragma once

#include <string>
#include <vector>

namespace fakes {

// Runs a program (looked up in PATH) and returns its exit status.
int RunTool(const std::vector<std::string>& argv);

// A gpg key pair made for one test in its own home directory; the agent it
// starts is stopped again on destruction.
class ThrowawaySigner {
 public:
  explicit ThrowawaySigner(const std::string& dir);
  ~ThrowawaySigner();
  ThrowawaySigner(const ThrowawaySigner&) = delete;
  ThrowawaySigner& operator=(const ThrowawaySigner&) = delete;

  // A detached binary signature of data.
  std::string Sign(const std::string& data) const;
  // The public key as a keyring file gpgv reads.
  const std::string& Keyring() const { return keyring_; }

 private:
  std::string home_, keyring_;
};

std::string ReadFile(const std::string& path);
// A zip archive with one entry "terraform" (mode 0755) holding the executable's
// bytes, deflated or (`deflate` false) stored.
std::string ZipExecutable(const std::string& executable, bool deflate = true);
std::string Sha256Hex(const std::string& data);

}  // namespace fakes
