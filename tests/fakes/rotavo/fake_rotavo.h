// An in-process fake rotavo API for tests: the raw token checked, objects of
// every kind paged with next links, get, create, update and delete, scripted
// answers per path, every request recorded with its time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/clock/fake_clock.h"
#include "fakes/orvane/fake_orvane.h"

namespace fakes {

class FakeRotavo {
 public:
  struct Options {
    std::string token = "rtok";
    std::string prefix{};  // path in front of "/api/v1/" ("/rotavo")
    int page_size = 50;
  };

  FakeRotavo();
  explicit FakeRotavo(Options options);
  ~FakeRotavo();
  FakeRotavo(const FakeRotavo&) = delete;
  FakeRotavo& operator=(const FakeRotavo&) = delete;

  // "http://127.0.0.1:port" followed by the prefix.
  std::string URL() const;
  std::string Origin() const;  // "http://127.0.0.1:port"

  // An object of a kind (the path stem: "integrations", "routes", ...); it
  // needs an "id".
  void Add(const std::string& kind, nlohmann::json object);
  std::vector<nlohmann::json> Objects(const std::string& kind) const;
  // Answers for requests of this path (without query), one per request in
  // order, before anything else is asked.
  void Script(const std::string& path, std::vector<Reply> replies);
  // Asked before the objects, the last installed first.
  void Handle(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
