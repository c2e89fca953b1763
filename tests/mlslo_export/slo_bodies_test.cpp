// The SLO client core's bodies and answers: records as XML, multipart forms,
// file bodies, content-type detection and answers read by their content type.
#include <gtest/gtest.h>

#include <fstream>

#include "core/context.h"
#include "fakes/orvane/fake_orvane.h"
#include "hcl/test_util.h"
#include "orvcom/core.h"
#include "sloapi/sloapi.h"

namespace {

using nlohmann::json;

// Builds the record that the XML and debug tests share. The ampersand and angle brackets in its
// texts make both encodings escape something. It uses EXPECT because gtest's ASSERT macros work
// only in functions returning void.
sloapi::SloV00Slo SampleSlo() {
  auto s = sloapi::SloV00Slo{};
  auto parsed = s.UnmarshalJSON(R"({"uuid":"u1","name":"Latency & errors","description":"<p99>",
    "query":{"type":"ratio","ratio":{"successMetric":{"prometheusMetric":"ok_total"},
      "totalMetric":{"prometheusMetric":"all_total"},"groupByLabels":["job","instance"]}},
    "objectives":[{"value":0.995,"window":"28d"},{"value":0.9,"window":"7d"}],
    "labels":[{"key":"team","value":"a"}],
    "alerting":{"fastBurn":{"annotations":[{"key":"name","value":"fast"}]},"labels":{"severity":"page"}}})");
  EXPECT_TRUE(parsed) << parsed.error().message();
  return s;
}

TEST(SloXML, RecordsRoundTrip) {
  sloapi::SloV00Objective objective;
  objective.SetValue(0.995);
  objective.SetWindow("28d");
  // Encoding takes two steps: RecordBody wraps the record, then setBody picks the format from the
  // content type.
  auto body = orvcom::RecordBody(objective);
  ASSERT_TRUE(body);
  auto xml = orvcom::setBody(*body, "application/xml");
  ASSERT_TRUE(xml) << xml.error().message();
  // The root element takes the record's type name, and its children take the JSON keys in order.
  EXPECT_EQ(*xml, "<SloV00Objective><value>0.995</value><window>28d</window></SloV00Objective>");

  const sloapi::SloV00Slo slo = SampleSlo();
  // XML is recognised by its two plain types, with or without parameters, and by the "+xml"
  // ending.
  for (const char* type : {"application/xml", "text/xml; charset=utf-8", "application/atom+xml"}) {
    auto b = orvcom::RecordBody(slo);
    ASSERT_TRUE(b);
    auto text = orvcom::setBody(*b, type);
    ASSERT_TRUE(text) << type << ": " << text.error().message();
    EXPECT_NE(text->find("<description>&lt;p99&gt;</description>"), std::string::npos) << *text;
    sloapi::SloV00Slo back;
    auto st = orvcom::decode(back, *text, type);
    ASSERT_TRUE(st) << type << ": " << st.error().message();
    // Comparing the JSON of both records covers the nested and repeated parts, such as the two
    // objectives, in one check.
    EXPECT_EQ(*back.MarshalJSON(), *slo.MarshalJSON()) << type;
  }

  // Text keeps its line breaks and tabs; bytes XML cannot hold become U+FFFD.
  sloapi::SloV00Label label;
  label.SetKey("k");
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, so
  // "\x01d" would be one character. XML readers turn a bare CR LF into LF, so the writer must
  // escape the CR for it to survive.
  label.SetValue("a\r\nb\tc\x01" "d\xff");
  auto labelBody = orvcom::RecordBody(label);
  ASSERT_TRUE(labelBody);
  auto labelXML = orvcom::setBody(*labelBody, "application/xml");
  ASSERT_TRUE(labelXML);
  sloapi::SloV00Label labelBack;
  ASSERT_TRUE(orvcom::decode(labelBack, *labelXML, "application/xml"));
  EXPECT_EQ(labelBack.GetValue(), "a\r\nb\tc\uFFFD" "d\uFFFD") << *labelXML;

  // What does not read or write.
  sloapi::SloV00Objective bad;
  EXPECT_FALSE(orvcom::decode(bad, "<SloV00Objective><value>0.9", "application/xml"));
  // The root element is called "o" and that is not what fails; the message names only the child
  // whose text is not a number.
  EXPECT_EQ(orvcom::decode(bad, "<o><value>high</value></o>", "application/xml").error().message(),
            R"(reading value: cannot decode "high" into a number)");
  // Nesting past the shared limit fails that answer alone.
  std::string deep = "<SloV00Slo><alerting><labels>";
  // Labels take free-form content, so the reader has to follow these elements down. The first read
  // sees them unclosed and must fail.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  sloapi::SloV00Slo deepSlo;
  auto deepRead = orvcom::decode(deepSlo, deep + "x", "application/xml");
  EXPECT_FALSE(deepRead);
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  // Now every element is closed and the text is well formed, so depth alone is left as the reason,
  // and the message must say so.
  deepRead = orvcom::decode(deepSlo, deep + "</labels></alerting></SloV00Slo>", "application/xml");
  ASSERT_FALSE(deepRead);
  EXPECT_NE(deepRead.error().message().find("nested deeper than"), std::string::npos) << deepRead.error().message();

  sloapi::SloV00AlertingMetadata meta;
  // Label keys become element names in XML. Spaces are not allowed there, so the failure comes
  // from setBody; wrapping the record still succeeds.
  meta.SetLabels(json{{"not a name", "x"}});
  auto metaBody = orvcom::RecordBody(meta);
  ASSERT_TRUE(metaBody);
  EXPECT_EQ(orvcom::setBody(*metaBody, "application/xml").error().message(),
            R"(xml: invalid element name "not a name")");
}

TEST(SloBodies, ContentTypesAndEncodings) {
  struct Case {
    orvcom::Body body;
    std::string detected;
  };
  // Text is labelled plain without a look at its content, raw bytes are recognised by how they
  // begin, and a structured value counts as JSON.
  const std::vector<Case> cases{
      {orvcom::BodyText{"plain words"}, "text/plain; charset=utf-8"},
      {orvcom::BodyBytes{"\x89PNG\r\n\x1a\n...."}, "image/png"},
      {orvcom::BodyBytes{"<html><body>hi"}, "text/html; charset=utf-8"},
      {orvcom::BodyValue{"m", json{{"a", 1}}}, "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvcom::detectContentType(c.body), c.detected);

  // JSON bodies escape HTML characters and end in a line break; a type that
  // names neither JSON nor XML has no encoding for a value.
  orvcom::Body value = orvcom::BodyValue{"m", json{{"b", "<&>"}, {"a", 1}}};
  // The keys come out sorted, a before b, although b was given first.
  EXPECT_EQ(*orvcom::setBody(value, "application/problem+json; charset=utf-8"),
            "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(orvcom::setBody(value, "text/csv").error().message(), "invalid body type text/csv\n");
  // Empty bytes are refused even for a type that suits raw bytes, with the same message as an
  // unsupported type.
  EXPECT_EQ(orvcom::setBody(orvcom::BodyBytes{""}, "application/octet-stream").error().message(),
            "invalid body type application/octet-stream\n");
}

TEST(SloParameters, ValuesAsText) {
  // The text comes back unescaped; this function does no path or query encoding.
  EXPECT_EQ(orvcom::parameterValueToString(std::string("a/b c"), "id"), "a/b c");
  EXPECT_EQ(orvcom::parameterValueToString(std::int64_t{42}, "id"), "42");
  sloapi::SloV00Objective o;
  o.SetValue(1000000);
  o.SetWindow("28d");
  // The pointer holds a copy of o, so the later SetValue(0.995) does not change what ref gives.
  auto ref = std::make_shared<sloapi::SloV00Objective>(o);
  EXPECT_EQ(orvcom::parameterValueToString(ref, "window"), "28d");
  // Whole numbers held as floating point turn to exponent form here, 1000000 giving "1e+06", while
  // the integer 42 above stays in digits.
  EXPECT_EQ(orvcom::parameterValueToString(ref, "value"), "1e+06");
  o.SetValue(0.995);
  EXPECT_EQ(orvcom::parameterValueToString(std::make_shared<sloapi::SloV00Objective>(o), "value"), "0.995");
  // Lookups that find nothing give empty text instead of an error: a field the record lacks, a
  // null pointer, and a pointer to something that is not a record.
  EXPECT_EQ(orvcom::parameterValueToString(ref, "missing"), "");
  EXPECT_EQ(orvcom::parameterValueToString(std::shared_ptr<sloapi::SloV00Objective>(), "window"), "");
  EXPECT_EQ(orvcom::parameterValueToString(std::make_shared<std::string>("x"), "id"), "");
}

// Gives each test a client aimed at its own fake server, plus a scratch directory. fake_ is
// declared first, so it exists before the constructor asks for its host and is destroyed after the
// client.
class SloCoreTest : public ::testing::Test {
 protected:
  SloCoreTest() {
    auto cfg = sloapi::NewConfiguration();
    cfg->Scheme = "http";
    cfg->Host = fake_.Host();
    client_ = sloapi::NewAPIClient(std::move(cfg));
  }
  // Builds an upload request and returns it for inspection; the tests that use it compare headers
  // and body without a handler on the fake server.
  core::Result<transport::Request> Prepare(orvcom::Body body, std::vector<std::pair<std::string, std::string>> headers,
                                           const orvcom::FormParams& form = {},
                                           const std::vector<orvcom::FormFile>& files = {}) {
    return client_->prepareRequest(core::Context::Background(), "/api/plugins/orvane-slo-app/resources/v1/upload",
                                   "POST", std::move(body), std::move(headers), {}, form, files);
  }
  fakes::FakeOrvane fake_;
  std::shared_ptr<sloapi::APIClient> client_;
  hcltest::TempDir dir_;
};

TEST_F(SloCoreTest, MultipartFormWithFieldsAndFiles) {
  const auto path = dir_.path / "report.csv";
  hcltest::writeAll(path, "a,b\n1,2\n");
  // A form name starting with "@" means its values are paths of files to read; the part is named
  // without the "@" and carries just the file's base name. Of the ready-made files, the one with
  // empty content must leave no part at all.
  auto req = Prepare({}, {{"Content-Type", "multipart/form-data"}},
                     {{"name", {"n1", "n\"2"}}, {"@upload", {(dir_.path / "." / "report.csv").string()}}},
                     {{"extra", "dir/notes.txt", "hi"}, {"skipped", "empty.txt", ""}});
  ASSERT_TRUE(req) << req.error().message();
  const std::string type = req->headers.Get("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is read back from the header because the expected body has to be built around the
  // value this request chose.
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // Repeated values become separate parts in order, and the quote inside n"2 is left alone since
  // it is content, not part of a header.
  const std::string expected = "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"name\"\r\n\r\nn1\r\n--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"name\"\r\n\r\nn\"2\r\n--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"upload\"; filename=\"report.csv\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\na,b\n1,2\n\r\n--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"extra\"; filename=\"notes.txt\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\nhi\r\n--" + b + "--\r\n";
  ASSERT_TRUE(req->body);
  EXPECT_EQ(*req->body, expected);
  EXPECT_EQ(req->headers.Get("Content-Length"), std::to_string(expected.size()));

  // A quoted field name, by the writer alone.
  orvcom::MultipartWriter w("XYZ");
  // In a header the quote does need a backslash, or it would end the name early.
  w.WriteField("a\"b", "1");
  // Close adds the final "--XYZ--" line, so the body is complete only after it.
  w.Close();
  EXPECT_EQ(w.Body(), "--XYZ\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\n1\r\n--XYZ--\r\n");
}

TEST_F(SloCoreTest, FormsAndBodiesThatCannotBeSent) {
  struct Case {
    orvcom::Body body;
    std::string type;
    orvcom::FormParams form;
    std::string error;
  };
  // A body and a form exclude each other, with a message for each form type. A file that cannot be
  // opened is reported with its path and the system's reason, whether it is a form part or the
  // whole body.
  const std::vector<Case> cases{
      {orvcom::BodyText{"x"}, "multipart/form-data", {{"a", {"1"}}},
       "Cannot specify postBody and multipart form at the same time."},
      {orvcom::BodyText{"x"}, "application/x-www-form-urlencoded", {{"a", {"1"}}},
       "Cannot specify postBody and x-www-form-urlencoded form at the same time."},
      {{}, "multipart/form-data", {{"@f", {"/nonexistent/stockwright/file"}}},
       "open /nonexistent/stockwright/file: No such file or directory"},
      {orvcom::BodyFile{"/nonexistent/stockwright/body"}, "application/octet-stream", {},
       "open /nonexistent/stockwright/body: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto req = Prepare(c.body, {{"Content-Type", c.type}}, c.form);
    ASSERT_FALSE(req) << c.error;
    EXPECT_EQ(req.error().message(), c.error);
  }

  auto form = Prepare({}, {{"Content-Type", "application/x-www-form-urlencoded"}}, {{"b[]", {"x y"}}, {"a", {"1&2"}}});
  ASSERT_TRUE(form && form->body);
  // Fields come out in key order. Reserved characters are percent-encoded and the space becomes a
  // plus, which makes the 19 bytes that Content-Length must state.
  EXPECT_EQ(*form->body, "a=1%262&b%5B%5D=x+y");
  EXPECT_EQ(form->headers.Get("Content-Length"), "19");
}

TEST_F(SloCoreTest, FileBodyIsSentWhole) {
  std::string bytes(100000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, so NULs and
  // line breaks are included and a text-mode read or a stop at NUL would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  hcltest::writeAll(dir_.path / "blob.bin", bytes);
  auto req = Prepare(orvcom::BodyFile{dir_.path / "blob.bin"}, {{"Content-Type", "application/octet-stream"}});
  ASSERT_TRUE(req) << req.error().message();
  ASSERT_TRUE(req->body);
  EXPECT_EQ(*req->body, bytes);
  EXPECT_EQ(req->headers.Get("Content-Type"), "application/octet-stream");

  // Without a content type, raw bytes are sniffed and the type is sent.
  auto sniffed = Prepare(orvcom::BodyBytes{"%PDF-1.7 ..."}, {});
  ASSERT_TRUE(sniffed);
  EXPECT_EQ(sniffed->headers.Get("Content-Type"), "application/pdf");

  // An answer kept as a scratch file: readable from its start, gone with its last reference.
  std::optional<orvcom::ScratchFile> file;
  ASSERT_TRUE(orvcom::decode(file, "answer bytes", "application/octet-stream"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->path.filename().string().starts_with("HttpClientFile"));
  // Zero-filled and longer than the 12 bytes expected, so what is read is already terminated for
  // the string comparison.
  char buf[32] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, file->file.get()), 12u);
  EXPECT_EQ(std::string(buf), "answer bytes");
  // Copied out first, because reset destroys the object that holds the path.
  const auto path = file->path;
  EXPECT_TRUE(std::filesystem::exists(path));
  file.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SloCoreTest, AnswersAreReadByTheirContentType) {
  // A single objectives element must still be read as a list, here of one entry.
  const std::string xml =
      "<SloV00Slo><uuid>u1</uuid><name>n</name><description>d</description>"
      "<objectives><value>0.99</value><window>30d</window></objectives>"
      "<query><type>freeform</type><freeform><query>sum(rate(x[5m]))</query></freeform></query></SloV00Slo>";
  const std::string text = R"({"uuid":"u2","name":"m","description":"","objectives":[],"query":{"type":"freeform"}})";
  struct Case {
    std::string type;
    std::string body;
    std::string uuid;  // empty: the call fails
    std::string error;
  };
  // The last case sends JSON that would parse, but under text/plain; the declared type decides, so
  // the call fails.
  const std::vector<Case> cases{
      {"application/vnd.slo+xml+json", xml, "u1", ""},  // both patterns: XML
      {"text/xml", xml, "u1", ""},
      {"application/problem+json; charset=utf-8", text, "u2", ""},
      {"text/plain", text, "", "undefined response type"},
  };
  for (const auto& c : cases) {
    fake_.Handle([&c](const fakes::RecordedRequest&) {
      return fakes::Reply{200, {{"Content-Type", c.type}}, c.body};
    });
    auto r = client_->DefaultAPI.V1SloIdGet(core::Context::Background(), "u").Execute();
    // The error exists only on failure, so these cases are checked here and skip the result checks
    // below.
    if (c.uuid.empty()) {
      ASSERT_FALSE(r) << c.type;
      EXPECT_EQ(r.Err->message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.type << ": " << r.Err->message();
    ASSERT_TRUE(r.Result);
    EXPECT_EQ(r.Result->GetUuid(), c.uuid) << c.type;
    if (c.uuid == "u1") {
      ASSERT_TRUE(r.Result->GetObjectives());
      EXPECT_EQ(r.Result->GetObjectives()->at(0).GetValue(), 0.99);
      EXPECT_EQ(r.Result->GetQuery().GetFreeform().GetQuery(), "sum(rate(x[5m]))");
    }
  }

  // An XML error body gives the error model.
  fake_.Handle([](const fakes::RecordedRequest&) {
    return fakes::Reply{400, {{"Content-Type", "application/xml"}},
                        "<ApiErrorResponse><code>400</code><error>bad window</error></ApiErrorResponse>"};
  });
  auto r = client_->DefaultAPI.V1SloIdGet(core::Context::Background(), "u").Execute();
  ASSERT_FALSE(r);
  // The error's message is the status line, while the decoded body travels separately in the
  // record.
  EXPECT_EQ(r.Err->message(), "400 Bad Request");
  ASSERT_TRUE(r.Record);
  // The pointer form of any_cast gives null when the model holds another type, so a wrong error
  // model fails the assertion instead of throwing.
  const auto* model = std::any_cast<sloapi::ApiErrorResponse>(&r.Record->Model());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->GetCode(), 400);
  EXPECT_EQ(model->GetError(), "bad window");
}

TEST_F(SloCoreTest, DebugDumpsLeaveTheCredentialsOut) {
  // The settings are changed after the client was built, so it must consult this same
  // configuration when it makes the call.
  client_->GetConfig()->Debug = true;
  client_->GetConfig()->AddDefaultHeader("Authorization", "Bearer secret-token");
  fake_.Handle([](const fakes::RecordedRequest&) {
    return fakes::Reply::JSON(200, R"({"message":"created","uuid":"u9"})");
  });
  sloapi::SloV00Slo slo = SampleSlo();
  // Capture has to begin before the call, since the dumps go to standard error while it runs.
  testing::internal::CaptureStderr();
  auto r = client_->DefaultAPI.V1SloPost(core::Context::Background()).SloV00Slo(slo).Execute();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.Err->message();
  EXPECT_EQ(r.Result->GetUuid(), "u9");
  EXPECT_NE(log.find("POST /api/plugins/orvane-slo-app/resources/v1/slo HTTP/1.1\r\nHost: " + fake_.Host()),
            std::string::npos) << log;
  // The dump shows the body as sent, with the ampersand already escaped.
  EXPECT_NE(log.find("\"name\":\"Latency \\u0026 errors\""), std::string::npos) << log;
  EXPECT_NE(log.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
  // The token is missing from the log yet still reaches the server, so it is left out of the dump
  // only, not the request.
  EXPECT_EQ(fake_.Requests().back().Header("Authorization"), "Bearer secret-token");
}

}  // namespace
