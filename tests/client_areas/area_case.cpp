#include "area_case.h"

#include <gtest/gtest.h>

#include "client/runtime.h"

namespace area_test {

std::shared_ptr<client::OrvaneHTTPAPI> ClientFor(const fakes::FakeOrvane& server) {
  auto cfg = client::DefaultTransportConfig();
  cfg->Host = server.Host();
  cfg->Schemes = {"http"};
  return client::NewHTTPClientWithConfig(nullptr, cfg);
}

void Run(fakes::FakeOrvane& server, client::OrvaneHTTPAPI& api, const std::vector<Case>& cases) {
  auto next = std::make_shared<std::optional<fakes::Reply>>();
  server.Handle([next](const fakes::RecordedRequest&) { return *next; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    *next = c.reply;
    core::Result<std::string> got = c.call(api);

    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const fakes::RecordedRequest& req = reqs[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    if (c.body) {
      std::string body = req.body;
      while (!body.empty() && body.back() == '\n') body.pop_back();
      EXPECT_EQ(body, *c.body);
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(req.body, "");
    }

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

}  // namespace area_test
