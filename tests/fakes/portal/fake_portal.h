// An in-process fake cloud portal for tests: https with a throw-away CA,
// Bearer tokens checked, JSON answers, every request recorded with its raw
// target, header spelling and body. It keeps one organisation ("acme" by
// default) with its regions, stacks, access policies and their tokens,
// members, plugin installations and stack service accounts, and serves the
// portal's operations on them. Its records start from the answers under
// fixtures/ (every key of each record, written from the portal's record
// tables), with the object's own values put over them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"

namespace fakes {

class FakePortal {
 public:
  struct Options {
    std::string token = "portal-test-token";
    std::string org_slug = "acme";
    int64_t org_id = 1;
  };

  FakePortal();
  explicit FakePortal(Options options);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  std::string URL() const;  // "https://127.0.0.1:port"
  // The CA that signed the server's certificate (PEM; one for every fake of
  // the process), and a file holding it.
  const std::string& CAPem() const;
  const std::string& CAFile() const;
  const std::string& Token() const;

  // ---- the organisation's objects ----
  // A stack: "slug", "id" and "regionSlug" at least; the url defaults to the
  // fake's own address with "/stacks/<slug>" (readiness GETs answer 200 there).
  void AddStack(nlohmann::json stack);
  void AddRegion(const std::string& slug);
  // A policy of a region ("id", "name", ...).
  void AddPolicy(const std::string& region, nlohmann::json policy);
  // A token from fixtures/token.json with these keys over it ("id" at least).
  void AddToken(nlohmann::json token);
  void AddMember(const std::string& username, const std::string& role = "Viewer", int billing = 0);
  // `extra` keys replace those of the installation the fake makes.
  void AddPlugin(const std::string& stackSlug, const std::string& pluginSlug, const std::string& version = "1.0.0",
                 const nlohmann::json& extra = nlohmann::json::object());
  // Stacks per page of the stack list (0: all on one page).
  void SetStacksPageSize(int n);
  // Objects as the fake holds them now.
  nlohmann::json Stack(const std::string& slugOrID) const;
  nlohmann::json Policies(const std::string& region) const;
  nlohmann::json ServiceAccounts(const std::string& stackSlug) const;  // id -> account
  // The answer fixtures/<name>.json with the overrides put over it.
  static nlohmann::json Fixture(const std::string& name, const nlohmann::json& overrides = nlohmann::json::object());

  // Asked before the organisation's own answers, the last installed first.
  void Handle(Handler handler);
  void AddRoute(Route route);
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
