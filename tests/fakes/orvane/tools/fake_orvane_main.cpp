// stockwright-fake-orvane: the fake Orvane server of the tests as a program,
// serving a sample instance until it is interrupted or terminated.
//
//   stockwright-fake-orvane --fixture FILE [--routes FILE]... [--user U --password P | --token T] [--page-cap N]
//
// FILE holds the instance's organisations (see Instance::Load); each --routes
// file adds fixture routes (FakeOrvane::LoadFixture) answered where the
// instance has no answer. The server's URL is printed as the first line of
// standard output once it listens.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "stockwright-fake-orvane: " << why << "\n"
            << "usage: stockwright-fake-orvane --fixture FILE [--routes FILE]... [--user U --password P | --token T] "
               "[--page-cap N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fixture;
  std::vector<std::string> routes;
  fakes::FakeOrvane::Options options;
  std::optional<size_t> pageCap;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage("missing value of " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--fixture") {
      fixture = value;
    } else if (arg == "--routes") {
      routes.push_back(value);
    } else if (arg == "--user") {
      options.user = value;
    } else if (arg == "--password") {
      options.password = value;
    } else if (arg == "--token") {
      options.token = value;
    } else if (arg == "--page-cap") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (end == value.c_str() || *end || n == 0) return Usage("--page-cap needs a positive number");
      pageCap = n;
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }
  if (fixture.empty()) return Usage("--fixture is required");
  std::ifstream in(fixture);
  if (!in) return Usage("cannot read " + fixture);
  const nlohmann::json sample = nlohmann::json::parse(in, nullptr, false);
  if (sample.is_discarded() || !sample.is_object() || !sample.contains("orgs") || !sample["orgs"].is_array())
    return Usage(fixture + " is not an instance fixture ({\"orgs\": [...]})");

  // Block the stopping signals before the server's threads start, so that
  // only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fakes::FakeOrvane server(options);
  testing_instance::Instance instance(server);
  try {
    instance.Load(sample);
  } catch (const nlohmann::json::exception& e) {
    return Usage(fixture + ": " + e.what());
  }
  for (const auto& file : routes) {
    try {
      server.LoadFixture(file);
    } catch (const std::exception& e) {
      return Usage(file + ": " + e.what());
    }
  }
  if (pageCap) instance.page_cap = *pageCap;
  std::cout << server.URL() << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
