// stockwright-fake-sm: the fake synthetic-monitoring API of the tests as a
// program, serving a sample tenant until it is interrupted or terminated.
//
//   stockwright-fake-sm --fixture FILE [--token T] [--publisher-token P]
//
// FILE holds {"checks": [...], "probes": [...]} (see FakeSM::Load). The
// service's URL is printed as the first line of standard output once it
// listens.
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakes/syntheticmonitoring/fake_sm.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "stockwright-fake-sm: " << why << "\n"
            << "usage: stockwright-fake-sm --fixture FILE [--token T] [--publisher-token P]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fixture;
  fakes::FakeSM::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage("missing value of " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--fixture") fixture = value;
    else if (arg == "--token") options.token = value;
    else if (arg == "--publisher-token") options.publisher_token = value;
    else return Usage("unknown argument " + std::string(arg));
  }
  if (fixture.empty()) return Usage("--fixture is required");
  std::ifstream in(fixture);
  if (!in) return Usage("cannot read " + fixture);
  const nlohmann::json sample = nlohmann::json::parse(in, nullptr, false);
  if (!sample.is_object()) return Usage(fixture + " is not a tenant sample ({\"checks\": [...], \"probes\": [...]})");

  // Block the stopping signals before the server's threads start, so that
  // only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fakes::FakeSM server(options);
  try {
    server.Load(sample);
  } catch (const nlohmann::json::exception& e) {
    return Usage(fixture + ": " + e.what());
  }
  std::cout << server.URL() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
