// Concurrent "/generate" calls of several organisations, each with its own
// settings and credential, to the plugin launched as the dashboard server
// launches it, against one stateful fake Orvane instance; and what the
// plugin process holds (descriptors, threads, children, memory).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "fakes/orvane/instance.h"
#include "host/launch.h"

namespace grpc {
class Channel;
}

namespace load {

// Organisation n's marker "o<nn>": every uid and title of its objects carries it.
std::string Marker(int org);
// Its credential: the fake serves it as organisation n and refuses any other.
std::string Token(int org);
// The secure value of its data source, which the server never answers.
std::string SecureValue(int org);

// Organisations 1..orgs, each with folders, dashboards, a library panel, an
// annotation and a data source, served under their own credentials.
void Populate(testing_instance::Instance& instance, int orgs);

// The plugin under the launcher, the stand-in terraform first on PATH and its
// own temporary directory `root`/tmp.
class Plugin {
 public:
  Plugin(std::filesystem::path root, std::string program, std::string standinDir);
  ~Plugin();
  core::Status Start();
  pid_t pid() const { return child_.pid(); }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  // Shutdown and the exit status.
  int Stop();

 private:
  std::filesystem::path root_;
  std::string program_, standin_;
  launch::Child child_;
  std::shared_ptr<grpc::Channel> channel_;
};

struct Call {
  int org = 0;
  int grpcCode = -1;
  std::string grpcMessage;
  int status = 0;  // the HTTP status of the answer
  std::string body;
  std::chrono::nanoseconds took{0};
};

// One "/generate" in `format` for each entry of `orgs`, all sent at once from
// a thread each, with organisation n's settings on `url`; in `orgs` order.
std::vector<Call> Generate(const std::shared_ptr<grpc::Channel>& channel, const std::string& url,
                           const std::vector<int>& orgs, const std::string& format);

// What is wrong with an answer of `call.org` among `orgs` organisations: not
// 200, a file that does not read as its format, an object of its own missing
// (its identifier is no text of the files), another organisation's marker or
// any credential or secure value in it. Empty when nothing is.
std::string CheckIsolation(const Call& call, int orgs);

struct Usage {
  int fds = 0;
  int threads = 0;
  std::vector<pid_t> descendants;
  long rssKiB = 0;
  long peakKiB = 0;  // the high-water mark of the resident set
};
Usage Measure(pid_t pid);

}  // namespace load
