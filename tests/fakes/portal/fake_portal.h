// An in-process fake cloud portal for tests: https with a throw-away CA,
// Bearer tokens checked, JSON answers, every request recorded with its raw
// target, header spelling and body. By default it holds one organisation
// ("acme") without stacks.
#pragma once

#include <memory>
#include <string>
#include <vector>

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
  // The CA that signed the server's certificate (PEM), and a file holding it.
  const std::string& CAPem() const;
  const std::string& CAFile() const;
  const std::string& Token() const;

  // Asked before the default organisation's routes, the last installed first.
  void Handle(Handler handler);
  void AddRoute(Route route);
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
