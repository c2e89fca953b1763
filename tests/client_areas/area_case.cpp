/*
 * Plays table cases against the fake server and builds the clients that the tests use. For each
 * case Run installs the reply, makes the call, checks the recorded request and then the result, so
 * a case must cause exactly one request.
 */
#include "area_case.h"

#include <gtest/gtest.h>

#include "client/runtime.h"
#include "common/catalogue.h"
#include "http/http.h"
#include "provider/clients.h"
#include "provider/config.h"

namespace area_test {

std::shared_ptr<client::OrvaneHTTPAPI> ClientFor(const fakes::FakeOrvane& server) {
  auto cfg = client::DefaultTransportConfig();
  cfg->Host = server.Host();
  cfg->Schemes = {"http"};
  return client::NewHTTPClientWithConfig(nullptr, cfg);
}

fakes::FakeOrvane::Options AdminPW() {
  fakes::FakeOrvane::Options o;
  o.user = "admin";
  o.password = "pw";
  return o;
}

std::shared_ptr<client::OrvaneHTTPAPI> ProviderClientFor(const fakes::FakeOrvane& server) {
  provider::ProviderConfig cfg;
  cfg.URL = server.URL();
  cfg.Auth = std::string("admin:pw");
  cfg.Retries = std::int64_t{0};
  EXPECT_TRUE(provider::SetDefaults(cfg, [](std::string_view) { return std::string(); }));
  auto got = provider::CreateClients(cfg);
  EXPECT_TRUE(got) << got.error().message();
  return got ? (*got)->OrvaneAPI : nullptr;
}

std::shared_ptr<transport::RoundTripper> NoRedirects() {
  transport::ClientOptions o;
  o.max_redirects = 0;
  return std::make_shared<transport::HTTPClient>(o);
}

core::Result<std::string> Only(const core::Status& st) {
  if (!st) return core::Fail(st.error());
  return std::string("ok");
}

void Run(fakes::FakeOrvane& server, client::OrvaneHTTPAPI& api, const std::vector<Case>& cases) {
  auto next = std::make_shared<std::optional<fakes::Reply>>();
  // The handler shares ownership of next, so the slot lives as long as the handler does, even
  // after Run returns. It is read at request time and so yields the current case's reply.
  server.Handle([next](const fakes::RecordedRequest&) { return *next; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    *next = c.reply;
    core::Result<std::string> got = c.call(api);

    auto reqs = server.Requests();
    // A failed ASSERT leaves Run, so the remaining cases are not played; a failed EXPECT lets them
    // go on.
    ASSERT_EQ(reqs.size(), 1u);
    const fakes::RecordedRequest& req = reqs[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    if (c.body) {
      // Trailing newlines are not compared, but other whitespace is.
      std::string body = req.body;
      while (!body.empty() && body.back() == '\n') body.pop_back();
      EXPECT_EQ(body, *c.body);
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(req.body, "");
    }

    // A case expects failure if it has a code or a typed test. An error without a status therefore
    // needs typed, or it is taken for a success case.
    if (c.code == 0 && !c.typed) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << *got;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want);
    }
    if (c.code) {
      EXPECT_TRUE(client::IsCode(got.error(), c.code)) << "not answering IsCode(" << c.code << ")";
    }
    if (c.typed) {
      EXPECT_TRUE(c.typed(got.error())) << "not the expected record";
    }
  }
}

std::vector<std::string> Names(const models::Validation& v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->composite) return {v->name};
  for (const auto& m : v->members) {
    auto inner = Names(m);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

}  // namespace area_test
