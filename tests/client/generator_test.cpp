// The generated code of every operation shape, against the fake server, and
// the generator's refusal of broken description files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "client/formats.h"
#include "client/orvane_http_api.h"
#include "client/runtime.h"
#include "client/variants/variants_client.h"
#include "fakes/orvane/fake_orvane.h"

namespace {

namespace v = client::variants;

// Fixture that joins a generated client to the fake server. gtest builds a new one for each test,
// so recorded requests and answers do not leak between tests. The server is declared before the
// client because its address goes into the client's configuration, and it is destroyed after it.
struct Variants : ::testing::Test {
  fakes::FakeOrvane server;
  std::shared_ptr<v::Client> api;
  Variants() {
    // Only host and scheme are changed. The base path keeps its default, which is why recorded
    // paths begin with /api while the texts of results and errors show the bare path template.
    auto cfg = client::DefaultTransportConfig();
    cfg->Host = server.Host();
    cfg->Schemes = {"http"};
    api = v::New(client::NewRuntime(cfg), client::Formats::Default());
  }
  // Gives the same reply to whatever request comes next, whichever method or path it has, so a
  // wrong URL does not fail by itself: the tests have to look at Last(). A second call takes over
  // from the first.
  void Answer(int status, std::string body, std::string type = "application/json") {
    // The captures are copies because the handler runs after Answer has returned and its
    // parameters are gone.
    server.Handle([=](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
      fakes::Reply r;
      r.status = status;
      r.headers = {{"Content-Type", type}};
      r.body = body;
      return r;
    });
  }
  // Returns a copy of the newest recorded request. At least one request must have reached the
  // server, since back() on an empty list is undefined.
  fakes::RecordedRequest Last() { return server.Requests().back(); }
};

// Covers the three ways a status can end: a described success, a described failure with its own
// named type, and a status the description does not know.
TEST_F(Variants, ShortFormArgumentOrder) {
  Answer(200, R"({"name":"n"})");
  auto res = api->GetVersion(3, 7);  // version first, as described
  ASSERT_TRUE(res) << res.error().message();
  // Both arguments are numbers, so the compiler cannot catch a swap. With 3 as the version and 7
  // as the thing, swapped arguments would give /id/3/versions/7 here.
  EXPECT_EQ(Last().path, "/api/things/id/7/versions/3");
  EXPECT_EQ(*(*res)->Payload->Name, "n");
  Answer(404, R"({"message":"gone"})");
  res = api->GetVersion(3, 7);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), R"([GET /things/id/{ThingID}/versions/{VersionID}][404] getVersionByIdNotFound {"message":"gone"})");
  // 500 is not described, so the error falls back to the general form: the operation's name, the
  // status in words and the raw body, in place of a status in brackets and a response name.
  Answer(500, "{}");
  EXPECT_EQ(api->GetVersion(3, 7).error().message(), "[GET /things/id/{ThingID}/versions/{VersionID}] getVersionByID (status 500): {}");
}

TEST_F(Variants, BodyShortFormAndFreeFormPayload) {
  Answer(202, R"({"b":2,"a":1})");
  auto item = std::make_shared<models::VariantItem>();
  item->Name = "x";
  auto res = api->PutItem("u/1", item);
  // The slash inside the id must be escaped as %2F. Sent as it is, it would split the id into two
  // path segments.
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(Last().path, "/api/items/u%2F1");
  // Request bodies end with a newline, which the expected text has to include.
  EXPECT_EQ(Last().body, "{\"name\":\"x\"}\n");
  // The free-form object comes back with its keys sorted: the server sent b before a, the text
  // shows a before b.
  EXPECT_EQ((*res)->Error(), R"([PUT /items/{uid}][202] putItemAccepted {"a":1,"b":2})");
  // A capital first letter keeps its place in APIError and is lowered in texts.
  Answer(409, "{}");
  EXPECT_EQ(api->PutItem("u", nullptr).error().message(), "[PUT /items/{uid}] PutItem (status 409): {}");
  EXPECT_TRUE(Last().body.empty()) << "no body when none is set";
}

// This operation is called with a parameter object instead of plain arguments. Its 204 has no
// payload, so the text ends right after the response name, with no trailing space or null.
TEST_F(Variants, ParamsOnlyAndStatusWithoutPayload) {
  Answer(204, "");
  auto res = api->PutItemChecked(v::NewPutItemCheckedParams().WithUID("a"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ((*res)->Error(), "[PUT /items/{uid}/checked][204] putItemCheckedNoContent");
}

// An optional header that is set to the empty text differs from one that was never set: the first
// is sent with an empty value, the second is left out.
TEST_F(Variants, HeaderParameterSentEvenWhenEmpty) {
  Answer(201, "");
  ASSERT_TRUE(api->Provision(v::NewProvisionParams().WithXDisableProvenance("").WithBody(models::JSON{{"k", 1}})));
  EXPECT_TRUE(Last().HasHeader("X-Disable-Provenance"));
  EXPECT_EQ(Last().Header("X-Disable-Provenance"), "");
  EXPECT_EQ(Last().body, "{\"k\":1}\n");
  // Called without parameters, so neither header nor body was set. The check on Last() now looks
  // at this second request.
  ASSERT_TRUE(api->Provision());
  EXPECT_FALSE(Last().HasHeader("X-Disable-Provenance"));
  Answer(403, R"({"why":"no"})");
  auto denied = api->Provision();
  ASSERT_FALSE(denied);
  // From turns the general error back into the described type, which gives access to the decoded
  // payload and not just the text.
  auto rec = v::ProvisionForbidden::From(denied.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Payload["why"], "no");
}

// The result is a tuple with one slot for each of the two success statuses, 200 first and 207
// second. The slot of the status that arrived is filled and the other stays null, so a caller
// tests the slots to learn which came.
TEST_F(Variants, SeveralSuccessStatusesFillOneSlot) {
  Answer(207, R"({"items":[{"name":"a"}],"main":{"name":"m"}})");
  auto res = api->Query(std::make_shared<models::VariantGroup>());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(std::get<0>(*res));
  ASSERT_TRUE(std::get<1>(*res));
  EXPECT_EQ(*std::get<1>(*res)->Payload->Main.Name, "m");
  Answer(200, "{}");
  res = api->Query(nullptr);
  ASSERT_TRUE(res);
  EXPECT_TRUE(std::get<0>(*res));
  EXPECT_FALSE(std::get<1>(*res));
  // A wrong result names the area.
  struct Wrong : client::ResponseReader {
    // Yields a double, a type that neither slot holds, to show that the client reports a foreign
    // result as an error and does not cast it.
    core::Result<std::any> ReadResponse(const client::ClientResponse&, const client::Consumer&) const override {
      return std::any(1.5);
    }
  };
  // The option changes the operation for this call, so the 200 answer is read by Wrong and not by
  // the generated reader.
  auto bad = api->Query(nullptr, {[](client::ClientOperation& op) { op.Reader = std::make_shared<Wrong>(); }});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unexpected success response for variants:"), std::string::npos);
}

// With no success status described, each outcome is an error, even a 200. The described 302
// arrives as its own type, the 200 as the general error that carries the code.
TEST_F(Variants, NoSuccessStatus) {
  Answer(302, "");
  auto res = api->UpdateEmail();
  ASSERT_FALSE(res);
  EXPECT_TRUE(v::UpdateEmailFound::From(res.error()));
  EXPECT_EQ(res.error().message(), "[GET /user/email/update][302] updateEmailFound");
  Answer(200, "{}");
  res = api->UpdateEmail();
  ASSERT_FALSE(res);
  // The code must survive in the error, as it is how a caller can tell that the server did answer
  // with 200.
  EXPECT_TRUE(client::IsCode(res.error(), 200));
  EXPECT_EQ(res.error().message(), "[GET /user/email/update] updateEmail (status 200): {}");
}

TEST_F(Variants, BytesAndMediaTypes) {
  // The length 5 is given because the data starts with a NUL byte. Built from the literal alone,
  // the string would end before its first byte and be empty.
  Answer(200, std::string("\x00\x01pdf", 5), "application/octet-stream");
  auto res = api->Render("r");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ((*res)->Payload.data, std::string("\x00\x01pdf", 5));
  // Each described media type goes out as an Accept header of its own, in this order, and not
  // joined by commas.
  EXPECT_EQ(Last().Headers("Accept"), (std::vector<std::string>{"application/pdf", "application/octet-stream"}));
  // The decoder is chosen by the Content-Type of the answer. None is registered for this type, so
  // the call fails although the status is 200.
  Answer(200, "%PDF", "application/x-tar");
  EXPECT_EQ(api->Render("r").error().message(), R"(no consumer: "application/x-tar")");
}

// Defaults apply only when WithDefaults is called. A list parameter is sent as one pair for each
// element, so kinds appears twice.
TEST_F(Variants, DefaultsAndMapPayloads) {
  Answer(200, R"({"a":1,"b":2})");
  auto res = api->Counts(v::NewCountsParams().WithDefaults());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(Last().query, (std::vector<std::pair<std::string, std::string>>{{"kinds", "a"}, {"kinds", "b"}, {"limit", "100"}}));
  EXPECT_EQ((*res)->Payload.at("b"), 2);
  // Without defaults the unset optional kinds disappears from the query, while the required limit
  // is sent with its zero value.
  ASSERT_TRUE(api->Counts());
  EXPECT_EQ(Last().query, (std::vector<std::pair<std::string, std::string>>{{"limit", "0"}})) << "a required 0 is sent";
}

// The slash at the end belongs to the described path and must survive the joining with the base
// path. A null list element stays in the list as a null pointer, so positions do not shift: two
// elements in, size 2 out.
TEST_F(Variants, TrailingSlashAndListPayload) {
  Answer(200, R"([{"name":"a"},null])");
  auto res = api->List();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(Last().path, "/api/list/");
  ASSERT_EQ((*res)->Payload.size(), 2u);
  EXPECT_FALSE((*res)->Payload[1]);
}

// An absent list and an empty one both have size 0. Only IsAbsent and the text, null against [],
// tell them apart, so each case checks all three. An empty body with status 200 counts as null and
// is no failure.
TEST_F(Variants, NullableListPayload) {
  struct Case {
    std::string body, text;
    size_t size;
    bool absent;
  } cases[] = {
      {"", "null", 0, true},
      {"null", "null", 0, true},
      {"[]", "[]", 0, false},
      {R"([{"name":"a"},null])", R"([{"name":"a"},null])", 2, false},
  };
  for (const auto& c : cases) {
    Answer(200, c.body);
    auto res = api->NullableList();
    ASSERT_TRUE(res) << c.body << ": " << res.error().message();
    EXPECT_EQ((*res)->Error(), "[GET /list/nullable][200] nullableListOk " + c.text) << c.body;
    EXPECT_EQ((*res)->GetPayload().size(), c.size) << c.body;
    EXPECT_EQ((*res)->Payload.IsAbsent(), c.absent) << c.body;
  }
  Answer(200, R"({"name":"a"})");
  EXPECT_FALSE(api->NullableList()) << "an object is no list";
}

// A map of lists of whole records: an empty body or null leaves the map
// absent, a null list is absent, a null element is an empty record.
TEST_F(Variants, NullableMapOfListsPayload) {
  struct Case {
    std::string body, text;
    bool absent;
  } cases[] = {
      {"", "null", true},
      {"null", "null", true},
      {"{}", "{}", false},
      {R"({"a":[{"message":"m"},null],"b":null,"c":[]})", R"({"a":[{"message":"m"},{}],"b":null,"c":[]})", false},
  };
  for (const auto& c : cases) {
    Answer(200, c.body);
    auto res = api->Grouped(nullptr);
    ASSERT_TRUE(res) << c.body << ": " << res.error().message();
    EXPECT_EQ((*res)->Error(), "[POST /grouped][200] groupedOk " + c.text) << c.body;
    EXPECT_EQ((*res)->Payload.IsAbsent(), c.absent) << c.body;
  }
  // Reuses the answer left by the last case of the table, so the case with the keys a, b and c has
  // to stay last.
  auto last = api->Grouped(nullptr);
  ASSERT_TRUE(last);
  // Refers into the result, so last must live as long as m is used.
  const auto& m = (*last)->GetPayload();
  ASSERT_EQ(m.at("a").size(), 2u);
  EXPECT_TRUE(m.at("a")[1].IsZero());
  // The key b is present although its list is absent, so at() finds it. The empty list under c is
  // a different value.
  EXPECT_TRUE(m.at("b").IsAbsent());
  EXPECT_FALSE(m.at("c").IsAbsent());
  Answer(200, R"({"a":{}})");
  EXPECT_FALSE(api->Grouped(nullptr)) << "an object is no list";
}

// The text leaves the named keys out; the payload keeps them.
TEST_F(Variants, TextOmitsKeys) {
  // The second element is null and stays null in the text, so leaving keys out must cope with
  // missing records.
  Answer(200, R"([{"id":1,"token":"s3cr3t","mask":"/wA="},null])");
  auto res = api->Secrets();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ((*res)->Error(), R"([GET /secrets][200] secretsOk [{"id":1,"mask":"/wA="},null])");
  EXPECT_EQ((*res)->GetPayload()[0]->Token, "s3cr3t");
  // The mask is text in JSON but bytes in the record: /wA= decodes to ff 00. The length 2 keeps
  // the closing NUL byte.
  EXPECT_EQ((*res)->GetPayload()[0]->Mask.data, std::string("\xff\x00", 2));
  // Bad base64 fails the whole answer and does not leave an empty mask.
  Answer(200, R"([{"mask":"not base64"}])");
  EXPECT_FALSE(api->Secrets());
}

// Text that is not valid UTF-8 goes out with each bad byte as \ufffd.
TEST_F(Variants, BodyWithInvalidUTF8) {
  Answer(200, "{}");
  auto secret = std::make_shared<models::VariantSecret>();
  // Holds two stray bytes, a valid two-byte é, a plain <, and the first two bytes of a three-byte
  // character that never ends. The four bad bytes give four replacements, one each. The é and the
  // < go out unchanged.
  secret->Token = "a\xff\xfe\xc3\xa9<\xe2\x80";
  ASSERT_TRUE(api->Grouped(secret));
  EXPECT_EQ(Last().body, "{\"token\":\"a\\ufffd\\ufffd\xc3\xa9<\\ufffd\\ufffd\"}\n");
  // These three bytes are the replacement character itself, correctly encoded, so they are sent
  // raw and not as an escape.
  secret->Token = "ok \xef\xbf\xbd";
  ASSERT_TRUE(api->Grouped(secret));
  EXPECT_EQ(Last().body, "{\"token\":\"ok \xef\xbf\xbd\"}\n") << "a valid replacement character stays as it is";
}

// A record of parts: each part reads the whole object, the parts' objects are
// joined, and each part's failure list is one member of the record's.
TEST(VariantRecords, RecordOfParts) {
  const auto& f = *client::Formats::Default();
  models::VariantWhole w;
  ASSERT_TRUE(w.UnmarshalBinary(R"({"message":"m","uid":"abc","name":"n"})"));
  EXPECT_EQ(*w.Name, "n");
  EXPECT_EQ(w.Message, "m");
  // The order comes from the parts and their fields, not from the input, where message came first.
  EXPECT_EQ(*w.MarshalBinary(), R"({"name":"n","uid":"abc","message":"m"})");
  EXPECT_FALSE(w.Validate(f));

  w = models::VariantWhole();
  EXPECT_TRUE(w.IsZero());
  // An unset required field is written as null, while the unset optional ones are left out.
  EXPECT_EQ(*w.MarshalBinary(), R"({"name":null})");
  auto v = w.Validate(f);
  ASSERT_TRUE(v);
  // The outer list has a single member, the failing part, and the missing name sits inside that
  // one. This is why the heading appears twice in the text.
  ASSERT_EQ(v->members.size(), 1u);
  EXPECT_TRUE(v->members[0].composite);
  EXPECT_EQ(v->Error(), "validation failure list:\nvalidation failure list:\nname in body is required");

  w.Name = "n";
  w.Provenance = "api";
  // A read-only field is refused only under a context marked as an operation request. The failure
  // is again one level down, inside the list of its part.
  auto cv = w.ContextValidate(models::WithOperationRequest(core::Context::Background()), f);
  ASSERT_TRUE(cv);
  EXPECT_EQ(cv->members.at(0).members.at(0).code, 619);

  // The second part fails: the first part's fields are read, the second's kept.
  w = models::VariantWhole();
  w.Message = "old";
  // Decoding part by part is not undone on failure: name has already been replaced when message, a
  // number where text is needed, stops the second part.
  EXPECT_FALSE(w.DecodeJSON(models::JSON::parse(R"({"name":"new","message":5})")));
  EXPECT_EQ(*w.Name, "new");
  EXPECT_EQ(w.Message, "old");
}

TEST(VariantRecords, Rules) {
  const auto& f = *client::Formats::Default();
  models::VariantItem item;
  item.Name = "n";
  item.Level = 3;
  // Breaks two rules at once: seven characters where five are allowed, and capitals where the
  // pattern wants small letters. Only the length is reported, so one field adds one failure. The
  // failures of different fields are all collected, in field order.
  item.UID = "ABCDEFG";
  item.For = "soon";
  auto v = item.Validate(f);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Error(),
            "validation failure list:\nlevel in body should be one of [1 2]\nuid in body should be at most 5 chars long\n"
            "for in body must be of type duration: \"soon\"");
  // Two characters pass the length rule, so now the pattern is reported. It is member 1 because
  // the bad level is still member 0.
  item.UID = "AB";
  EXPECT_EQ(item.Validate(f)->members.at(1).Error(), "uid in body should match '^[a-z]+$'");

  models::VariantGroup g;
  // A null list element is skipped but still counts for the index, so the empty item is reported
  // as items.1. A null map value is not skipped: byName.k is reported as required.
  g.Items = std::vector<std::shared_ptr<models::VariantItem>>{nullptr, std::make_shared<models::VariantItem>()};
  g.ByName = {{"k", nullptr}};
  auto gv = g.Validate(f);
  ASSERT_TRUE(gv);
  EXPECT_EQ(gv->Error(),
            "validation failure list:\nvalidation failure list:\nitems.1.name in body is required\n"
            "validation failure list:\nmain.name in body is required\nbyName.k in body is required");

  item = models::VariantItem();
  item.Provenance = "api";
  // The same record passes under a plain context, as the read-only rule is not applied outside a
  // request.
  EXPECT_FALSE(item.ContextValidate(core::Context::Background(), f));
  auto cv = item.ContextValidate(models::WithOperationRequest(core::Context::Background()), f);
  ASSERT_TRUE(cv);
  EXPECT_EQ(cv->members.at(0).code, 619);
  g = models::VariantGroup();
  // The field's name gains the path of the record that holds it, giving main.provenance.
  g.Main.Provenance = "x";
  EXPECT_EQ(g.ContextValidate(models::WithOperationRequest(core::Context::Background()), f)->members.at(0).members.at(0).name,
            "main.provenance");
}

// The generator refuses broken description files with the file and the fault.
TEST(Generator, RefusesBrokenDescriptions) {
  // The error member is a piece of the expected message, searched for in the generator's output,
  // so the wording around it may change.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"not json", "{", "invalid JSON"},
      {"unknown key", R"({"record": []})", "unknown keys"},
      {"unknown type", R"({"records":[{"name":"A","fields":[{"field":"X","key":"x","type":"strnig"}]}]})", "unknown type"},
      {"unknown record", R"({"records":[{"name":"A","fields":[{"field":"X","key":"x","type":"ref:B"}]}]})", "unknown record B"},
      {"placeholder without parameter",
       R"({"area":{"field":"Z","namespace":"z"},"operations":[{"name":"G","method":"GET","path":"/a/{id}","responses":[]}]})",
       "{id} has no parameter"},
      {"operations without area", R"({"operations":[{"name":"G","method":"GET","path":"/a"}]})", "operations need an area"},
      {"short form of an optional parameter",
       R"({"area":{"field":"Z","namespace":"z"},"operations":[{"name":"G","method":"GET","path":"/a","shortForm":["Q"],"params":[{"field":"Q","in":"query","type":"string"}]}]})",
       "shortForm given"},
      {"unknown status",
       R"({"area":{"field":"Z","namespace":"z"},"operations":[{"name":"G","method":"GET","path":"/a","responses":[{"code":418}]}]})",
       "status 418 has no name"},
      {"parts sharing a key",
       R"({"records":[{"name":"A","fields":[{"field":"X","key":"x","type":"string"}]},{"name":"B","fields":[{"field":"Y","key":"x","type":"string"}]},{"name":"C","allOf":["A","B"]}]})",
       "both have key x"},
      {"unknown part", R"({"records":[{"name":"A","fields":[]},{"name":"C","allOf":["A","B"]}]})", "unknown part B"},
      {"record of parts with fields",
       R"({"records":[{"name":"A","fields":[]},{"name":"B","fields":[]},{"name":"C","allOf":["A","B"],"fields":[{"field":"X","key":"x","type":"string"}]}]})",
       "no fields or value sets of its own"},
      {"nullable record payload",
       R"({"records":[{"name":"A","fields":[]}],"area":{"field":"Z","namespace":"z"},"operations":[{"name":"G","method":"GET","path":"/a","responses":[{"code":200,"payload":"ref:A","nullable":true}]}]})",
       "only a list, map or bytes payload is nullable"},
      {"text omitting an unknown key",
       R"({"records":[{"name":"A","fields":[{"field":"X","key":"x","type":"string"}]}],"area":{"field":"Z","namespace":"z"},"operations":[{"name":"G","method":"GET","path":"/a","responses":[{"code":200,"payload":"[ref:A]","textOmits":["y"]}]}]})",
       "A has no key y"},
  };
  // The process id keeps test runs that go on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("codegen-test-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir);
    auto file = dir / "broken.json";
    // The stream is a temporary that is closed at the end of this statement, so the whole text is
    // on disk before the generator starts. Each case overwrites the file of the one before.
    std::ofstream(file) << c.text;
    // popen reads standard output alone, so standard error is sent there too and messages on
    // either are seen.
    std::string cmd = std::string(PYTHON) + " " + CODEGEN + " --list --out " + (dir / "out").string() + " " + file.string() + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    // The output is read to its end before pclose, so the generator cannot hang on a full pipe and
    // no part of the message is lost.
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    // A failing exit status alone would also come from a missing interpreter or script. The file
    // name and the message show that the generator itself refused the description.
    EXPECT_NE(status, 0) << c.name;
    EXPECT_NE(out.find("broken.json"), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << c.name << ": " << out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
