#include "client/runtime.h"

#include <gtest/gtest.h>

#include "client/operation.h"
#include "client/orvane_http_api.h"
#include "fakes/orvane/fake_orvane.h"
#include "models/models.h"

namespace {

// A hand-made operation: path parameters, a header and a body.
struct Writer : client::RequestWriter {
  std::string uid;
  std::optional<std::string> header;
  std::shared_ptr<models::UpdateOrgForm> body;
  core::Status WriteToRequest(client::ClientRequest& req, const client::Formats&) const override {
    if (body) {
      if (auto st = req.SetBodyParam(client::BodyText(body)); !st) return st;
    }
    if (header) {
      if (auto st = req.SetHeaderParam("X-Disable-Provenance", {*header}); !st) return st;
    }
    return req.SetPathParam("uid", uid);
  }
};

struct Reader : client::ResponseReader {
  core::Result<std::any> ReadResponse(const client::ClientResponse& resp, const client::Consumer& consumer) const override {
    auto payload = std::make_shared<models::SuccessResponseBody>();
    if (auto st = client::ReadPayload(resp, consumer, payload); !st) return core::Fail(st.error());
    return std::any(payload);
  }
};

TEST(Runtime, WritesPathHeaderAndBody) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    return fakes::Reply::JSON(200, R"({"message":"done"})");
  });
  struct Case {
    std::string base, pattern, uid;
    std::optional<std::string> header;
    std::string path;
  } cases[] = {
      {"/api", "/things/{uid}", "a b/c", std::nullopt, "/api/things/a%20b%2Fc"},
      {"api", "/connections/{uid}/", "x", "", "/api/connections/x/"},
      {"/", "/things/{uid}", "..", "disabled", "/things/%2E%2E"},
      {"/api/", "things/{uid}", "é", std::nullopt, "/api/things/%C3%A9"},
  };
  for (const auto& c : cases) {
    auto cfg = client::DefaultTransportConfig();
    cfg->Host = server.Host();
    cfg->Schemes = {"http"};
    cfg->BasePath = c.base;
    auto rt = client::NewRuntime(cfg);
    client::ClientOperation op;
    op.ID = "putThing";
    op.Method = "PUT";
    op.PathPattern = c.pattern;
    op.ProducesMediaTypes = {"application/json", "text/yaml"};
    op.ConsumesMediaTypes = {"application/json"};
    auto w = std::make_shared<Writer>();
    w->uid = c.uid;
    w->header = c.header;
    w->body = std::make_shared<models::UpdateOrgForm>();
    w->body->Name = "<org>";
    op.Params = w;
    op.Reader = std::make_shared<Reader>();
    auto res = rt->Submit(op);
    ASSERT_TRUE(res) << res.error().message();
    auto payload = std::any_cast<std::shared_ptr<models::SuccessResponseBody>>(*res);
    EXPECT_EQ(payload->Message, "done");
    auto req = server.Requests().back();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.path, c.path) << c.pattern;
    EXPECT_EQ(req.body, "{\"name\":\"<org>\"}\n");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Headers("Accept"), (std::vector<std::string>{"application/json", "text/yaml"}));
    EXPECT_EQ(req.HasHeader("X-Disable-Provenance"), c.header.has_value());
    if (c.header) {
      EXPECT_EQ(req.Header("X-Disable-Provenance"), *c.header);
    }
  }
}

TEST(Runtime, MediaTypes) {
  EXPECT_EQ(*client::ParseMediaType("Application/JSON; charset=utf-8"), "application/json");
  EXPECT_FALSE(client::ParseMediaType("a b/"));
  EXPECT_FALSE(client::ParseMediaType("text/plain; charset"));
  client::APIError e{"[GET /search] search", 503, "body"};
  EXPECT_TRUE(e.IsServerError());
  EXPECT_EQ(e.Error(), "[GET /search] search (status 503): {}");
  auto err = e.ToError();
  EXPECT_TRUE(client::IsCode(err, 503));
  EXPECT_EQ(err.payload(), "body");
}

}  // namespace
