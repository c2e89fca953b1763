// An in-process fake synthetic-monitoring API for tests: the bearer token
// checked, a store of checks and probes (list, get, add, update, delete), the
// token operations and stack registration, scripted answers per path, every
// request recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"

namespace fakes {

class FakeSM {
 public:
  struct Options {
    std::string token = "smtok";            // the tenant's access token
    std::string publisher_token = "pubtok";  // accepted by "/register/install"
    int64_t tenant_id = 1;
  };

  FakeSM();
  explicit FakeSM(Options options);
  ~FakeSM();
  FakeSM(const FakeSM&) = delete;
  FakeSM& operator=(const FakeSM&) = delete;

  std::string URL() const;  // "http://127.0.0.1:port"

  // Stored as given; an object without "id" gets the next free number and
  // every object gets the tenant's "tenantId" when it lacks one.
  void AddCheck(nlohmann::json check);
  void AddProbe(nlohmann::json probe);
  // Objects of a sample {"checks": [...], "probes": [...]}.
  void Load(const nlohmann::json& sample);
  std::vector<nlohmann::json> Checks() const;
  std::vector<nlohmann::json> Probes() const;
  // The access token requests must carry now (registration, refresh and
  // deletion change it; empty after deletion).
  std::string Token() const;

  // Answers for requests of this path (without query, "/api/v1/check/list"),
  // one per request in order, before anything else is asked.
  void Script(const std::string& path, std::vector<Reply> replies);
  // An error answer of the service: {"msg": msg, "err": err}.
  static Reply Error(int status, const std::string& msg, const std::string& err);
  // Asked before the store, the last installed first.
  void Handle(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
