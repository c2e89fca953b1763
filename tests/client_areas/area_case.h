// One table row per operation call: what the fake server must have received
// and what the call must give back.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/orvane_http_api.h"
#include "client/record.h"
#include "core/error.h"
#include "fakes/orvane/fake_orvane.h"

namespace area_test {

using Query = std::vector<std::pair<std::string, std::string>>;
using Call = std::function<core::Result<std::string>(client::OrvaneHTTPAPI&)>;

struct Case {
  std::string name;
  Call call;
  std::string method;
  std::string path;                 // as sent, escaped
  Query query{};                    // decoded, keys sorted as sent
  std::optional<std::string> body{};  // the exact JSON text; none: no body
  // Success: the text of the success record (its payload written back as JSON).
  // Failure: the error's text.
  std::string want;
  int code = 0;  // failure: the status the error answers IsCode for (0: none)
  // Failure: a test of the error's record type.
  std::function<bool(const core::Error&)> typed{};
  // Answers this case in place of the fixtures.
  std::optional<fakes::Reply> reply{};
};

// A root client for the fake server, over http, with base path "/api".
std::shared_ptr<client::OrvaneHTTPAPI> ClientFor(const fakes::FakeOrvane& server);

// A root client built as the provider builds it, with "admin:pw" and no
// retries, for a fake server that insists on those credentials.
std::shared_ptr<client::OrvaneHTTPAPI> ProviderClientFor(const fakes::FakeOrvane& server);
fakes::FakeOrvane::Options AdminPW();

// A per-call HTTP client that follows no redirect.
std::shared_ptr<transport::RoundTripper> NoRedirects();

// A fake server with fixture areas loaded and a client for it.
struct AreaServer : ::testing::Test {
  fakes::FakeOrvane server;
  std::shared_ptr<client::OrvaneHTTPAPI> api;
  void Load(std::initializer_list<const char*> areas) {
    for (const char* area : areas) server.LoadArea(area);
    api = ClientFor(server);
  }
};

// A fake server that insists on "admin:pw" and a provider-built client for it.
struct ProviderArea : ::testing::Test {
  fakes::FakeOrvane server{AdminPW()};
  std::shared_ptr<client::OrvaneHTTPAPI> api;
  void Load(const std::string& area) {
    server.LoadArea(area);
    api = ProviderClientFor(server);
    ASSERT_TRUE(api);
  }
};

// The status of a call that returns only an error: its text, or "ok".
core::Result<std::string> Only(const core::Status& st);

// Runs every case against the server, clearing its record of requests first.
void Run(fakes::FakeOrvane& server, client::OrvaneHTTPAPI& api, const std::vector<Case>& cases);

// The text of a success record, or the error.
template <typename R>
core::Result<std::string> Text(const core::Result<std::shared_ptr<R>>& r) {
  if (!r) return core::Fail(r.error());
  return (*r)->String();
}

// The names of a validation's failures, composites flattened in order.
std::vector<std::string> Names(const models::Validation& v);

// Which slot of a two-success answer is filled, and its text.
template <typename A, typename B>
core::Result<std::string> Slots(const core::Result<std::tuple<std::shared_ptr<A>, std::shared_ptr<B>>>& r) {
  if (!r) return core::Fail(r.error());
  const auto& [first, second] = *r;
  if (first && !second) return "first " + first->String();
  if (second && !first) return "second " + second->String();
  return "both or neither";
}

// The error is the response record T.
template <typename T>
bool Is(const core::Error& err) {
  return T::From(err).has_value();
}

}  // namespace area_test
