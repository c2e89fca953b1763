/*
 * Submits hand-made operations straight to the runtime, without a generated client in between. An
 * operation carries a writer, which fills the request, and a reader, which turns the answer into a
 * std::any. The runtime joins the paths, sends the request to the fake server and hands the reader
 * a consumer suited to the answer's media type. The tests then cast the std::any back, so the type
 * named in each cast must match what that reader stored. The last test checks media type parsing
 * and the general API error without a server.
 */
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
  // Unset means the header is not sent, whereas an empty text sends it with an empty value.
  std::optional<std::string> header;
  std::shared_ptr<models::UpdateOrgForm> body;
  // Stops at the first step that fails and returns its status. A null body leaves the request
  // without one.
  core::Status WriteToRequest(client::ClientRequest& req, const client::Formats&) const override {
    if (body) {
      if (auto st = req.SetBodyParam(client::BodyText(body)); !st) return st;
    }
    if (header) {
      if (auto st = req.SetHeaderParam("X-Disable-Provenance", {*header}); !st) return st;
    }
    // Set even when the pattern has no {uid}, as with "/thing" below; a path parameter without a
    // place in the pattern does not make Submit fail.
    return req.SetPathParam("uid", uid);
  }
};

struct Reader : client::ResponseReader {
  core::Result<std::any> ReadResponse(const client::ClientResponse& resp, const client::Consumer& consumer) const override {
    auto payload = std::make_shared<models::SuccessResponseBody>();
    if (auto st = client::ReadPayload(resp, consumer, payload); !st) return core::Fail(st.error());
    // The std::any holds the shared pointer, not the record, so callers must cast to
    // std::shared_ptr<models::SuccessResponseBody>.
    return std::any(payload);
  }
};

TEST(Runtime, WritesPathHeaderAndBody) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    return fakes::Reply::JSON(200, R"({"message":"done"})");
  });
  // The rows vary the slashes at the join: "api" gains a leading one, "/" adds no second one,
  // "/api/" with "things/{uid}" yields a single one, and a trailing slash in the pattern is kept.
  // The uid is escaped as UTF-8 bytes, so "é" becomes %C3%A9.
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
    // The base path belongs to the config, so each row needs a runtime of its own.
    auto rt = client::NewRuntime(cfg);
    client::ClientOperation op;
    op.ID = "putThing";
    op.Method = "PUT";
    op.PathPattern = c.pattern;
    // Both types are announced, as two separate Accept values in this order.
    op.ProducesMediaTypes = {"application/json", "text/yaml"};
    op.ConsumesMediaTypes = {"application/json"};
    auto w = std::make_shared<Writer>();
    w->uid = c.uid;
    w->header = c.header;
    w->body = std::make_shared<models::UpdateOrgForm>();
    // Angle brackets show whether the body writer escapes them: they must arrive unchanged, and
    // the JSON text must end with a line feed.
    w->body->Name = "<org>";
    op.Params = w;
    op.Reader = std::make_shared<Reader>();
    auto res = rt->Submit(op);
    ASSERT_TRUE(res) << res.error().message();
    auto payload = std::any_cast<std::shared_ptr<models::SuccessResponseBody>>(*res);
    EXPECT_EQ(payload->Message, "done");
    // The server is shared by the rows, so the last recorded request is the one for this row.
    auto req = server.Requests().back();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.path, c.path) << c.pattern;
    EXPECT_EQ(req.body, "{\"name\":\"<org>\"}\n");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Headers("Accept"), (std::vector<std::string>{"application/json", "text/yaml"}));
    // Presence is compared on its own because the second row sends the header with an empty value.
    EXPECT_EQ(req.HasHeader("X-Disable-Provenance"), c.header.has_value());
    if (c.header) {
      EXPECT_EQ(req.Header("X-Disable-Provenance"), *c.header);
    }
  }
}

// Reads the answer into a payload of type T and gives it back as text: bytes
// as they are, anything else as JSON.
template <typename T>
struct TextOfPayload : client::ResponseReader {
  core::Result<std::any> ReadResponse(const client::ClientResponse& resp, const client::Consumer& consumer) const override {
    // The payload is a plain value here, not a shared pointer as in Reader, so ReadPayload is
    // exercised with both forms.
    T payload{};
    if (auto st = client::ReadPayload(resp, consumer, payload); !st) return core::Fail(st.error());
    // Chosen at compile time, since just the byte payload has a data member to return. Both
    // branches store a text, which lets the test below use one cast for the three readers.
    if constexpr (std::is_same_v<T, models::Bytes>) {
      return std::any(payload.data);
    } else {
      return std::any(models::codec::Write(payload).dump());
    }
  }
};

// Every media type reaches its own decoder: values for records and free-form
// values, the answer as it came for byte payloads once it decodes.
TEST(Runtime, ConsumersDecodeTheirMediaTypes) {
  fakes::FakeOrvane server;
  auto cfg = client::DefaultTransportConfig();
  cfg->Host = server.Host();
  cfg->Schemes = {"http"};
  auto rt = client::NewRuntime(cfg);
  using Reader = std::shared_ptr<const client::ResponseReader>;
  // Within this test Reader is a shared pointer to a response reader and hides the struct of the
  // same name above. One instance serves many rows, because reading does not change it.
  const Reader record = std::make_shared<TextOfPayload<models::SuccessResponseBody>>();
  const Reader value = std::make_shared<TextOfPayload<models::JSON>>();
  const Reader bytes = std::make_shared<TextOfPayload<models::Bytes>>();
  // The 1100 levels lie beyond the depth the decoders accept, so both formats must end in a
  // "nested deeper" error.
  const std::string deep_yaml = std::string(1100, '[') + std::string(1100, ']');
  std::string deep_xml;
  for (int i = 0; i < 1100; ++i) deep_xml += "<a>";
  for (int i = 0; i < 1100; ++i) deep_xml += "</a>";
  // The declaration, the prefix and the self-closing tag would be lost if the text were rebuilt
  // from a decoded value.
  const std::string metadata = R"(<?xml version="1.0"?><md:EntityDescriptor xmlns:md="urn:x" entityID="e"/>)";
  // Records drop fields they do not know, such as "other". Free-form YAML keeps scalar types
  // apart: '2' in quotes stays a text, true is a boolean and ~ is null. XML values stay texts, the
  // root's name is dropped, and a repeated element becomes a list. In CSV a doubled quote stands
  // for one quote, and a line holding just a comma gives two empty fields.
  struct Case {
    std::string name, type, body;
    Reader reader;
    std::string want;  // the payload's text, or a part of the error
    // Failing rows match want as a part of the message; the others compare it whole.
    bool fails = false;
  } cases[] = {
      {"yaml record", "application/x-yaml", "message: done\nother: 1\n", record, R"({"message":"done"})"},
      {"yaml value, core schema", "application/x-yaml", "a: 1\nb: [true, x, '2', ~]\nc: 0.5\n", value,
       R"({"a":1,"b":[true,"x","2",null],"c":0.5})"},
      {"yaml, empty body leaves the record empty", "application/x-yaml", "", record, "{}"},
      {"yaml, first document", "application/x-yaml", "message: one\n---\nmessage: two\n", record, R"({"message":"one"})"},
      {"yaml syntax error", "application/x-yaml", "message: [open\n", record, "yaml: line 2", true},
      {"yaml stray flow entry ends", "application/x-yaml", "- a\n,", value, "yaml: line 2", true},
      {"yaml anchors and aliases", "application/x-yaml", "a: &x {b: [1, 2]}\nc: *x\n", value,
       R"({"a":{"b":[1,2]},"c":{"b":[1,2]}})"},
      {"yaml key that is no text", "application/x-yaml", "[a]: 1\n", value, "map key at line 1 is not a text", true},
      {"yaml of the wrong type", "application/x-yaml", "message: [1]\n", record,
       "SuccessResponseBody.message: cannot decode an array into a text", true},
      {"yaml nested too deep", "application/x-yaml", deep_yaml, value, "nested deeper", true},
      {"yaml bytes kept as sent", "application/x-yaml", "a: 1 # note\n", bytes, "a: 1 # note\n"},
      {"xml record", "application/xml", "<r><message>done</message><x>1</x></r>", record, R"({"message":"done"})"},
      {"xml value, repeated elements as a list", "application/xml", "<r><a>1</a><a>2</a><b><c>x</c></b></r>", value,
       R"({"a":["1","2"],"b":{"c":"x"}})"},
      {"xml bytes kept as sent", "application/xml", metadata, bytes, metadata},
      {"xml syntax error", "application/xml", "<r><message>", bytes, "XML syntax error", true},
      {"xml nested too deep", "application/xml", deep_xml, value, "nested deeper", true},
      {"xml, empty body leaves the record empty", "application/xml", "", record, "{}"},
      {"csv records", "text/csv", "a,b\r\n\"c,d\",\"e\"\"f\"\n,\n", value, R"([["a","b"],["c,d","e\"f"],["",""]])"},
      {"csv quoted line end", "text/csv", "\"x\ny\"", value, R"([["x\ny"]])"},
      {"csv bytes kept as sent", "text/csv", "a,b\n", bytes, "a,b\n"},
      {"csv open quote", "text/csv", "a,\"b\n", value, "quoted field is not closed", true},
      {"csv stray quote", "text/csv", "a\"b\n", value, "quote inside an unquoted field", true},
      {"html as text", "text/html; charset=utf-8", "<p>diff</p>", bytes, "<p>diff</p>"},
      {"plain text is no record", "text/plain", "Bad Gateway", record, "cannot read", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the current row, so a new one is installed for each.
    server.Handle([&](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
      return fakes::Reply{.headers = {{"Content-Type", c.type}}, .body = c.body};
    });
    client::ClientOperation op;
    op.ID = "getThing";
    op.Method = "GET";
    op.PathPattern = "/thing";
    // A default Writer adds neither body nor header, which suits a GET.
    op.Params = std::make_shared<Writer>();
    op.Reader = c.reader;
    auto res = rt->Submit(op);
    if (c.fails) {
      // The cast sits in the failure message, so it runs only if the submit unexpectedly succeeded
      // and there is a value to show.
      ASSERT_FALSE(res) << std::any_cast<std::string>(*res);
      EXPECT_NE(res.error().message().find(c.want), std::string::npos) << res.error().message();
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(std::any_cast<std::string>(*res), c.want);
  }
}

TEST(Runtime, MediaTypes) {
  // The type is lowered to small letters and its parameters are cut off.
  EXPECT_EQ(*client::ParseMediaType("Application/JSON; charset=utf-8"), "application/json");
  // Refused here are a space inside the type, a missing subtype and, in the next check, a
  // parameter without a value.
  EXPECT_FALSE(client::ParseMediaType("a b/"));
  EXPECT_FALSE(client::ParseMediaType("text/plain; charset"));
  client::APIError e{"[GET /search] search", 503, "body"};
  EXPECT_TRUE(e.IsServerError());
  // The text shows {} in place of the payload "body"; the payload itself remains reachable through
  // the converted error.
  EXPECT_EQ(e.Error(), "[GET /search] search (status 503): {}");
  auto err = e.ToError();
  EXPECT_TRUE(client::IsCode(err, 503));
  EXPECT_EQ(err.payload(), "body");
}

}  // namespace
