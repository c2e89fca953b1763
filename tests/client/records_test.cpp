/*
 * Checks how the API records read JSON, write it back and validate themselves, with no client or
 * server involved. Most tests are tables whose cases build a record, usually by decoding a text,
 * and compare the text or failure that comes out. The helpers Text and Decode carry that round
 * trip through the same codec the records use, and F supplies the formats that validation needs.
 * Later tests go from whole records down to the nesting limit, the validation helpers and the sets
 * of allowed values. The exact texts matter, including key order and the difference between null,
 * empty and left out.
 */
#include <gtest/gtest.h>

#include <functional>

#include "client/formats.h"
#include "client/operation.h"
#include "client/record.h"
#include "core/limits.h"
#include "models/models.h"

namespace {

using models::JSON;

// Hands out a reference without owning the formats, so it relies on the default set staying alive
// after the call.
const client::Formats& F() { return *client::Formats::Default(); }

// Writes through the codec and not through MarshalBinary, so HTML characters are not escaped here.
// It takes a record or a shared pointer to one.
template <typename T>
std::string Text(const T& rec) {
  return models::codec::Write(rec).dump();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the test goes on with whatever the record holds.
template <typename T>
T Decode(std::string_view text) {
  T rec;
  auto st = rec.UnmarshalBinary(text);
  EXPECT_TRUE(st) << text << ": " << st.error().message();
  return rec;
}

// Pins what is written for unset, empty and zero values, which differs by field. An unset date of
// a hit is written as year 1, unset tags as null and tags set to [] as []. An optional permission
// of 0 is left out. An empty date text is read as 1970, which is not the same as the unset year 1.
TEST(Records, JSONRoundTrips) {
  struct Case {
    std::string name;
    // A function and not a finished text, so each case builds its own records when the loop
    // reaches it.
    std::function<std::string()> encode;
    std::string want;
  } cases[] = {
      {"empty hit writes the zero time and null tags", [] { return Text(models::Hit()); },
       R"({"permanentlyDeleteDate":"0001-01-01T00:00:00.000Z","tags":null})"},
      {"hit keeps declaration order", [] { return Text(Decode<models::Hit>(R"({"uid":"u","id":3,"tags":[]})")); },
       R"({"id":3,"permanentlyDeleteDate":"0001-01-01T00:00:00.000Z","tags":[],"uid":"u"})"},
      {"required message written as null", [] { return Text(models::ErrorResponseBody()); }, R"({"message":null})"},
      {"set empty message kept", [] { return Text(Decode<models::ErrorResponseBody>(R"({"message":""})")); },
       R"({"message":""})"},
      {"update prefs with nothing set", [] { return Text(models::UpdatePrefsCmd()); }, R"({"cookies":null})"},
      {"navbar without bookmarks", [] { return Text(models::NavbarPreference()); }, R"({"bookmarkIds":null})"},
      {"empty preferences", [] { return Text(models::Preferences()); }, "{}"},
      {"unknown keys ignored, null leaves unset",
       [] { return Text(Decode<models::UpdateOrgForm>(R"({"name":null,"other":1})")); }, "{}"},
      {"keys match without case", [] { return Text(Decode<models::UserToken>(R"({"id":4,"USERID":5})")); },
       R"({"Id":4,"UserId":5})"},
      {"odd keys", [] { return Text(Decode<models::QuotaDTO>(R"({"org_id":1,"user_id":2})")); },
       R"({"org_id":1,"user_id":2})"},
      {"zipcode spellings",
       [] {
         // The two records spell the key differently, zipcode and zipCode. Both texts are joined
         // so that one case guards both spellings.
         models::UpdateOrgAddressForm f;
         f.Zipcode = "1";
         models::Address a;
         a.ZipCode = "2";
         return Text(f) + Text(a);
       },
       R"({"zipcode":"1"}{"zipCode":"2"})"},
      {"date-time with offset and fraction",
       [] { return Text(Decode<models::TimeRange>(R"({"from":"2024-03-01T10:20:30.123456+02:00","to":"2024-03-01T10:20:30Z"})")); },
       R"({"from":"2024-03-01T10:20:30.123+02:00","to":"2024-03-01T10:20:30.000Z"})"},
      {"empty date-time text reads as the epoch", [] { return Text(Decode<models::TimeRange>(R"({"from":"","to":null})")); },
       R"({"from":"1970-01-01T00:00:00.000Z","to":"0001-01-01T00:00:00.000Z"})"},
      {"acl info with nothing set", [] { return Text(models::DashboardACLInfoDTO()); },
       R"({"created":"0001-01-01T00:00:00.000Z","updated":"0001-01-01T00:00:00.000Z"})"},
      {"acl command items null, empty, null element",
       [] {
         // Three texts joined: an unset list is null, an empty one stays [], and a null element
         // keeps its place beside a record whose permission of 0 is left out.
         return Text(models::UpdateDashboardACLCommand()) +
                Text(Decode<models::UpdateDashboardACLCommand>(R"({"items":[]})")) +
                Text(Decode<models::UpdateDashboardACLCommand>(R"({"items":[null,{"permission":0}]})"));
       },
       R"({"items":null}{"items":[]}{"items":[null,{}]})"},
      {"free-form dashboard numbers as read, keys sorted",
       [] {
         auto d = Decode<models::DashboardFullWithMeta>(R"({"dashboard":{"version":3,"uid":"u","id":7}})");
         // The number can be read as a double although it is stored, and written back, as an
         // integer.
         EXPECT_EQ(d.Dashboard["id"].get<double>(), 7.0);
         return Text(d);
       },
       R"({"dashboard":{"id":7,"uid":"u","version":3}})"},
      {"frame fields null, data response keys capitalised",
       [] { return Text(models::Frame()) + Text(Decode<models::DataResponse>(R"({"Frames":[],"status":2})")); },
       R"({"Fields":null}{"Status":2})"},
      {"team permission 0 and empty map omitted",
       [] { return Text(Decode<models::TeamDTO>(R"({"permission":0,"accessControl":{},"id":1})")); }, R"({"id":1})"},
      {"update user command key order",
       [] {
         // Assigned in an order unlike the expected one, to show that the record decides the order
         // of the keys.
         models::UpdateUserCommand c;
         c.Name = "n";
         c.Login = "l";
         c.Email = "e";
         return Text(c);
       },
       R"({"email":"e","login":"l","name":"n"})"},
      {"HTML characters are escaped in texts, not in bodies",
       [] { return *Decode<models::SuccessResponseBody>(R"({"message":"<a&b>"})").MarshalBinary(); },
       R"({"message":"\u003ca\u0026b\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

// The written form depends on how the number was parsed. Whole numbers are kept as integers, up to
// 18446744073709551615, the largest an unsigned 64-bit integer holds. A number with a point or
// exponent becomes a double, so 12.0 is written as 12, and 9007199254740993.0 is rounded to the
// even neighbour ending in 2.
TEST(Records, FreeFormNumbersWrittenAsTheyRead) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"12", "12"},
      {"12.0", "12"},
      {"-3", "-3"},
      {"1.5", "1.5"},
      {"0", "0"},
      {"1e15", "1000000000000000"},
      {"9007199254740993", "9007199254740993"},  // past 2^53, still exact
      {"-9007199254740993", "-9007199254740993"},
      {"9223372036854775808", "9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"9007199254740993.0", "9007199254740992"},  // a double stays one
      {"1e300", "1e+300"},
      {R"({"b":[1,2.25,{"c":-7}],"a":0.5})", R"({"a":0.5,"b":[1,2.25,{"c":-7}]})"},
  };
  for (const auto& c : cases) {
    models::DataSource ds;
    ASSERT_TRUE(ds.UnmarshalBinary(R"({"jsonData":)" + c.in + "}")) << c.in;
    EXPECT_EQ(*ds.MarshalBinary(), R"({"jsonData":)" + c.want + "}") << c.in;
    // Bodies take another route than MarshalBinary, so both are checked. They may differ by the
    // closing newline alone.
    EXPECT_EQ(client::BodyText(ds), R"({"jsonData":)" + c.want + "}\n") << c.in << ": request bodies alike";
  }
}

// Binary input decoded by the record R and written back.
template <typename R>
core::Result<std::string> BinaryRoundTrip(const std::string& in) {
  // Starts from an empty record, so what is written back comes from the input alone.
  R r;
  // The decoding failure is passed on, so the caller sees a refusal as an error and not as an
  // empty text.
  if (auto st = r.UnmarshalBinary(in); !st) return core::Fail(st.error());
  return r.MarshalBinary();
}

// The data-source and query records, and the records several areas share,
// read binary input without the NUL bytes at its ends; other records do not.
TEST(Records, UnmarshalBinaryTrimsNULsOfDataSourceAndSharedRecords) {
  // Built from a count and a character, as a literal of NUL bytes would give an empty string.
  const std::string nul(2, '\0');
  struct Case {
    std::string json;
    // Plain function pointers let one table hold the helper made for different record types, since
    // the record does not appear in the signature.
    core::Result<std::string> (*decode)(const std::string&);
  } cases[] = {
      {R"({"uid":"u"})", BinaryRoundTrip<models::DataSource>},
      {R"({"uid":"c"})", BinaryRoundTrip<models::Correlation>},
      {R"({"message":"m"})", BinaryRoundTrip<models::ErrorResponseBody>},
      {R"({"Status":200})", BinaryRoundTrip<models::DataResponse>},
  };
  for (const auto& c : cases) {
    auto got = c.decode(nul + c.json + nul);
    ASSERT_TRUE(got) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.json);
  }
  // A hit does not trim, so the NUL bytes reach the JSON parser, which refuses them.
  EXPECT_FALSE(BinaryRoundTrip<models::Hit>(nul + R"({"uid":"h"})" + nul));
}

TEST(Records, HomeDashboardIsMadeOfTwoParts) {
  using models::GetHomeDashboardResponse;
  // Written as the first part's members, then the second's; empty parts add nothing.
  auto r = Decode<GetHomeDashboardResponse>(R"({"redirectUri":"/d/x","dashboard":{"title":"Home"},"other":1})");
  // The key other belongs to neither part and is dropped without an error.
  EXPECT_EQ(r.Dashboard, JSON({{"title", "Home"}}));
  EXPECT_EQ(r.RedirectURI, "/d/x");
  EXPECT_FALSE(r.Meta);
  // The input had redirectUri first. It is written last because it belongs to the second part.
  EXPECT_EQ(Text(r), R"({"dashboard":{"title":"Home"},"redirectUri":"/d/x"})");
  EXPECT_EQ(Text(Decode<GetHomeDashboardResponse>(R"({"redirectUri":"/d/x"})")), R"({"redirectUri":"/d/x"})");
  // A meta object that is present brings its unset dates along as year 1, whereas an absent meta
  // adds nothing.
  EXPECT_EQ(Text(Decode<GetHomeDashboardResponse>(R"({"meta":{"slug":"s"}})")),
            R"({"meta":{"created":"0001-01-01T00:00:00.000Z","expires":"0001-01-01T00:00:00.000Z","slug":"s",)"
            R"("updated":"0001-01-01T00:00:00.000Z"}})");
  EXPECT_EQ(Text(GetHomeDashboardResponse()), "{}");
  EXPECT_TRUE(GetHomeDashboardResponse().IsZero());
  EXPECT_FALSE(r.IsZero());
  // A reference to it is written the same way.
  EXPECT_EQ(Text(std::make_shared<GetHomeDashboardResponse>(r)), Text(r));

  // Not an object: the first part fails and nothing changes.
  for (const char* bad : {"[]", R"("text")", "3"}) {
    // A new copy for each bad value, so that one round cannot hide damage done by another.
    GetHomeDashboardResponse kept = r;
    auto st = kept.DecodeJSON(JSON::parse(bad));
    EXPECT_FALSE(st) << bad;
    EXPECT_EQ(Text(kept), Text(r)) << bad;
  }
  // The second part fails: the first part is already read.
  GetHomeDashboardResponse half;
  // Set beforehand to show that the failing second part keeps its old value while dashboard and
  // meta are replaced.
  half.RedirectURI = "/old";
  EXPECT_FALSE(half.DecodeJSON(JSON::parse(R"({"dashboard":{"title":"New"},"meta":{"slug":"n"},"redirectUri":5})")));
  EXPECT_EQ(half.Dashboard, JSON({{"title", "New"}}));
  ASSERT_TRUE(half.Meta);
  EXPECT_EQ(half.Meta->Slug, "n");
  EXPECT_EQ(half.RedirectURI, "/old");
  // UnmarshalBinary replaces the record only when every part reads.
  GetHomeDashboardResponse whole = r;
  // The same kind of failure as above, but here the old record stays whole. Code that needs all or
  // nothing has to use UnmarshalBinary and not DecodeJSON.
  EXPECT_FALSE(whole.UnmarshalBinary(R"({"dashboard":{},"redirectUri":5})"));
  EXPECT_EQ(Text(whole), Text(r));
  EXPECT_FALSE(r.Validate(F()));
  EXPECT_FALSE(r.ContextValidate(models::WithOperationRequest(core::Context::Background()), F()));
}

// The texts name the record and the JSON key, then the kind found and the kind wanted. Numbers are
// never bent to fit: 1.5 is refused for an integer, 70000 for 16 bits, since the largest is 65535,
// and -1 for an unsigned field.
TEST(Records, DecodingFailures) {
  struct Case {
    std::string name;
    std::function<core::Status()> decode;
    std::string want;  // for a value of the wrong kind
  } cases[] = {
      {"not JSON", [] { return models::Hit().UnmarshalBinary("{nope"); }, ""},
       {"text into integer", [] { return models::Hit().UnmarshalBinary(R"({"id":"1"})"); },
        "Hit.id: cannot decode a text into a 64-bit integer"},
       {"fraction into integer", [] { return models::Hit().UnmarshalBinary(R"({"id":1.5})"); },
        "Hit.id: cannot decode a number into a 64-bit integer"},
       {"number into text", [] { return models::Hit().UnmarshalBinary(R"({"uid":5})"); },
        "Hit.uid: cannot decode a number into a text"},
       {"text into boolean", [] { return models::Hit().UnmarshalBinary(R"({"isStarred":"yes"})"); },
        "Hit.isStarred: cannot decode a text into a boolean"},
       {"number into date-time", [] { return models::Hit().UnmarshalBinary(R"({"permanentlyDeleteDate":1})"); },
        "Hit.permanentlyDeleteDate: cannot decode a number into a date-time text"},
       {"bad date-time", [] { return models::Hit().UnmarshalBinary(R"({"permanentlyDeleteDate":"yesterday"})"); }, ""},
       {"date-time of blanks", [] { return models::TimeRange().UnmarshalBinary(R"({"from":" ","to":null})"); }, ""},
       {"uint16 out of range", [] { return models::FieldConfig().UnmarshalBinary(R"({"decimals":70000})"); },
        "FieldConfig.decimals: cannot decode a number into an unsigned 16-bit integer"},
       {"text into a number", [] { return models::FieldConfig().UnmarshalBinary(R"({"min":"0"})"); },
        "FieldConfig.min: cannot decode a text into a number"},
       {"negative type version", [] { return models::FrameMeta().UnmarshalBinary(R"({"typeVersion":[-1]})"); },
        "FrameMeta.typeVersion: cannot decode a number into an unsigned 64-bit integer"},
       {"object into a list", [] { return models::Hit().UnmarshalBinary(R"({"tags":{}})"); },
        "Hit.tags: cannot decode an object into an array"},
       {"not an object", [] { return models::Hit().UnmarshalBinary("[]"); }, "Hit: cannot decode an array into an object"},
  };
  for (const auto& c : cases) {
    auto st = c.decode();
    // ASSERT stops here because error() may be read only after a failure.
    ASSERT_FALSE(st) << c.name;
    // An empty expected text means that the case must fail but its wording is not pinned, as for
    // broken JSON or a bad date.
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  // Integers of every width name their type.
  int8_t small = 0;
  // -129 is one below the smallest 8-bit value, so the range is tested at its edge. The path given
  // by the caller opens the message.
  EXPECT_EQ(models::codec::Read(JSON(-129), small, "x.y").error().message(),
            "x.y: cannot decode a number into an 8-bit integer");
  int32_t word = 0;
  // A boolean is not taken as 0 or 1.
  EXPECT_EQ(models::codec::Read(JSON(true), word, "x.y").error().message(),
            "x.y: cannot decode a boolean into a 32-bit integer");

  // A failed decoding leaves the record as it was.
  auto hit = Decode<models::Hit>(R"({"uid":"keep"})");
  // The uid comes first and is valid, yet it must not stick when the id after it fails.
  EXPECT_FALSE(hit.UnmarshalBinary(R"({"uid":"new","id":"x"})"));
  EXPECT_EQ(hit.UID, "keep");
  std::shared_ptr<models::Hit> none;
  // A null pointer to a record counts as empty, so the check does not look inside it.
  EXPECT_TRUE(models::codec::IsEmpty(none));
}

// A record that holds records of its own kind, as a recursive schema does.
struct Node {
  // A vector may be declared here while Node is still incomplete, which C++17 allows. Holding Node
  // by value would not compile.
  std::vector<Node> children;
  // Each level goes back through the codec's Read, which calls this method again for the elements.
  // No depth is passed along, so the limit has to be kept by the codec. A missing key ends the
  // descent without an error.
  core::Status DecodeJSON(const JSON& j) {
    auto it = models::codec::Find(j, "children");
    return it == j.end() ? core::Ok() : models::codec::Read(*it, children, "children");
  }
  // Needed to complete the record's interface. The children are not written, and the test below
  // only reads.
  models::OJSON EncodeJSON() const { return models::OJSON::object(); }
};

TEST(Records, DecodersStopAtTheNestingLimit) {
  auto nested = [](int levels) {
    // The innermost record, which counts as level 1. The loop wraps it levels - 1 times from the
    // inside out: nested(2) is {"children":[{}]}. Moving j avoids copying the whole tree in each
    // round.
    JSON j = JSON::object();
    for (int i = 1; i < levels; ++i) j = JSON{{"children", JSON::array({std::move(j)})}};
    return j;
  };
  Node fits;
  // The limit counts records and not brackets: 1000 nested objects also contain 999 arrays and
  // still fit.
  EXPECT_TRUE(models::codec::Read(nested(1000), fits, "node"));
  Node deep;
  // One level more is refused. The error has its own kind, so a caller can tell it from a wrong
  // value, and the message names the field where the descent stopped.
  auto st = models::codec::Read(nested(1001), deep, "node");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::kLimitExceeded));
  EXPECT_EQ(st.error().message(), "children is nested deeper than 1000 levels");
  // Far beyond the limit, so parsing it by recursion could use up the stack.
  EXPECT_FALSE(models::Hit().UnmarshalBinary(std::string(100000, '[')))
      << "text nested too deep is refused before it is parsed";
}

TEST(Records, FreeFormFieldsStopAtTheNestingLimit) {
  // Parsed without the text pre-scan, as a caller holding a parsed answer decodes it.
  auto answer = [](int levels) {
    // The outer object is one level and the brackets add levels - 1, so the number asked for is
    // the depth of the whole answer. For 1000 that makes 999 arrays inside one object.
    return JSON::parse(R"({"dashboard":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}");
  };
  struct Case {
    int levels;
    // The cases stand on both sides of the limit, then far beyond it. A free-form field has no
    // record type to count its levels, so its raw value must be measured as well.
    bool fits;
  } cases[] = {{1000, true}, {1001, false}, {100000, false}};
  for (const auto& c : cases) {
    models::DashboardFullWithMeta d;
    auto st = models::codec::Read(answer(c.levels), d, "payload");
    EXPECT_EQ(st.has_value(), c.fits) << c.levels;
    // The error may be read only when decoding failed, hence the guard.
    if (!c.fits) {
      EXPECT_TRUE(st.error().Is(core::kLimitExceeded)) << c.levels;
    }
  }
}

// Each case gives the whole text of a failure, its outer code and the name of the first failing
// field. Rules belong to one record: the theme system passes in one command and fails in another,
// and the role Owner likewise. Comparison is exact, so Light is not light.
TEST(Records, Validation) {
  struct Case {
    std::string name;
    std::function<models::Validation()> validate;
    // Also empty in some cases that must fail, where only the codes and names are checked. Whether
    // a case passes is decided by a code of 0.
    std::string text;  // empty: passes
    // The code of the whole list, 422 for a failure. The single members have codes of their own.
    int code;
    std::string member;  // name of the first (innermost) member
  } cases[] = {
      {"required message", [] { return models::ErrorResponseBody().Validate(F()); },
       "validation failure list:\nmessage in body is required", 422, "message"},
      {"set empty message passes", [] { return Decode<models::ErrorResponseBody>(R"({"message":""})").Validate(F()); }, "",
       0, ""},
      {"public error: two required, in order", [] { return models::PublicError().Validate(F()); },
       "validation failure list:\nmessageId in body is required\nstatusCode in body is required", 422, "messageId"},
      {"empty hit passes", [] { return models::Hit().Validate(F()); }, "", 0, ""},
      {"patch theme system", [] { return Decode<models::PatchPrefsCmd>(R"({"theme":"system"})").Validate(F()); },
       "validation failure list:\ntheme in body should be one of [light dark]", 422, "theme"},
      {"update theme system passes", [] { return Decode<models::UpdatePrefsCmd>(R"({"theme":"system"})").Validate(F()); },
       "", 0, ""},
      {"case matters", [] { return Decode<models::UpdatePrefsCmd>(R"({"theme":"Light","timezone":"UTC"})").Validate(F()); },
       "validation failure list:\ntheme in body should be one of [light dark system]\ntimezone in body should be one of [utc browser]",
       422, "theme"},
      {"role Owner", [] { return Decode<models::AddOrgUserCommand>(R"({"role":"Owner"})").Validate(F()); },
       "validation failure list:\nrole in body should be one of [None Viewer Editor Admin]", 422, "role"},
      {"any role on OrgUserDTO", [] { return Decode<models::OrgUserDTO>(R"({"role":"Owner"})").Validate(F()); }, "", 0, ""},
      {"date-time out of range in meta",
       [] {
         models::DashboardFullWithMeta d;
         d.Meta = std::make_shared<models::DashboardMeta>();
         // A five-digit year can be held by the type but is not a valid date-time text, so it gets
         // past the type and fails in validation.
         d.Meta->Created = models::DateTime(models::DateTime::TimePoint(
             std::chrono::sys_days(std::chrono::year(10000) / 1 / 1).time_since_epoch()));
         return d.Validate(F());
       },
       "validation failure list:\nvalidation failure list:\nmeta.created in body must be of type date-time: "
       "\"10000-01-01T00:00:00.000Z\"",
       422, "meta.created"},
      {"third hit in a hit list",
       [] {
         models::HitList list;
         list.push_back(std::make_shared<models::Hit>());
         // The null hit is skipped but keeps its index, so the bad one is reported under 2 and not
         // 1.
         list.push_back(nullptr);
         auto bad = std::make_shared<models::Hit>();
         // A negative year is outside the format too, which tests the lower side of the range.
         bad->PermanentlyDeleteDate = models::DateTime(
             models::DateTime::TimePoint(std::chrono::sys_days(std::chrono::year(-5) / 1 / 1).time_since_epoch()));
         list.push_back(bad);
         return list.Validate(F());
       },
       "", 422, "2.permanentlyDeleteDate"},
      {"acl items: first failing item only",
       [] {
         // Elements 1 and 2 both have a bad role, but the check of a list stops at the first
         // failing element. Fields of one record do not stop each other.
         return Decode<models::UpdateDashboardACLCommand>(R"({"items":[null,{"role":"viewer"},{"role":"x"}]})").Validate(F());
       },
       "validation failure list:\nvalidation failure list:\nitems.1.role in body should be one of [None Viewer Editor Admin]",
       422, "items.1.role"},
      {"permission levels unchecked",
       [] { return Decode<models::DashboardACLUpdateItem>(R"({"permission":-1,"role":"Viewer"})").Validate(F()); }, "", 0, ""},
      {"empty results entry is required under its key",
       [] { return Decode<models::QueryDataResponse>(R"({"results":{"A":{}}})").Validate(F()); },
       "validation failure list:\nresults.A in body is required", 422, "results.A"},
      {"an empty frame list counts as set",
       [] { return Decode<models::QueryDataResponse>(R"({"results":{"A":{"Frames":[]}}})").Validate(F()); }, "", 0, ""},
      {"deep path",
       [] {
         auto q = Decode<models::QueryDataResponse>(
             R"({"results":{"A":{"Frames":[{"Fields":[{"config":{"links":[{"internal":{"timeRange":{}}}]}}]}]}}})");
         // Follows lists, maps and pointers down to one date. Each step must exist in the text
         // decoded above, since the arrows do not check for null.
         auto& range = q.Results.at("A").Frames->at(0)->Fields->at(0)->Config->Links->at(0)->Internal->TimeRange;
         // The bad value is set after decoding, so the case tests validation alone.
         range->From = models::DateTime(
             models::DateTime::TimePoint(std::chrono::sys_days(std::chrono::year(10000) / 1 / 1).time_since_epoch()));
         return q.Validate(F());
       },
       "", 422, "results.A.Frames.0.Fields.0.config.links.0.internal.timeRange.from"},
  };
  for (const auto& c : cases) {
    auto v = c.validate();
    if (c.code == 0) {
      // For a passing case v is empty. The text after << is evaluated only if the expectation
      // fails, when v does hold something.
      EXPECT_FALSE(v) << c.name << ": " << v->Error();
      continue;
    }
    // The lines below dereference v, so the test must stop here if validation passed.
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->code, c.code) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(v->Error(), c.text) << c.name;
    }
    // Walks down the first members until it meets a single failure. For the bad meta date it goes
    // from the record's list to the list of meta and ends at meta.created.
    const models::ValidationError* m = &*v;
    while (m->composite && !m->members.empty()) m = &m->members[0];
    EXPECT_EQ(m->name, c.member) << c.name << ": " << v->Error();
    // A list without members would also end the walk, so this makes sure that a real failure was
    // reached.
    EXPECT_FALSE(m->composite) << c.name;
  }
}

// Members keep the code of the rule they broke: 602 for a missing value and 606 for one outside
// its set. The list around them uses 422.
TEST(Records, MemberCodesAndUnnamedPrefixes) {
  auto v = models::ErrorResponseBody().Validate(F());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members.at(0).code, 602);
  auto e = models::PatchPrefsCmd();
  e.Theme = "x";
  EXPECT_EQ(e.Validate(F())->members.at(0).code, 606);

  // Without a name of its own the error takes the prefix as its name, with no dot, and the prefix
  // also opens the message.
  models::ValidationError unnamed;
  unnamed.message = " is bad";
  EXPECT_EQ(unnamed.Prefixed("field").name, "field");
  // Prefixed returns a changed copy. The call above left unnamed as it was, so the field name
  // appears once here.
  EXPECT_EQ(unnamed.Prefixed("field").message, "field is bad");
  // The last argument says that the value is empty, so Required yields an error and may be
  // dereferenced.
  auto composite = models::ValidationError::Composite({*models::validate::Required("a", "body", true)});
  auto p = composite.Prefixed("x");
  // Prefixing a list changes its members, and the heading of the text stays as it is.
  EXPECT_EQ(p.members[0].name, "x.a");
  EXPECT_EQ(p.Error(), "validation failure list:\nx.a in body is required");
}

// The helpers return nothing when a value passes and an error when it fails, so EXPECT_FALSE
// stands for a valid value.
TEST(Records, ValidationHelpers) {
  EXPECT_EQ(models::validate::MinLength("uid", "body", "", 1)->Error(), "uid in body should be at least 1 chars long");
  // Length is counted in characters: three é break a limit of 2, while two é keep to it although
  // they take four bytes in UTF-8.
  EXPECT_EQ(models::validate::MaxLength("uid", "body", "ééé", 2)->code, 603);
  EXPECT_FALSE(models::validate::MaxLength("uid", "body", "éé", 2));
  models::validate::Pattern pat("^[a-zA-Z0-9\\-\\_]+$");
  EXPECT_FALSE(pat.Check("uid", "body", "a-b_c"));
  // The message repeats the pattern exactly as it was given, backslashes included.
  EXPECT_EQ(pat.Check("uid", "body", "a b")->Error(), "uid in body should match '^[a-zA-Z0-9\\-\\_]+$'");
  // An unknown format name is an error in itself, whatever the value, so a misspelt name does not
  // pass unnoticed.
  EXPECT_EQ(models::validate::FormatOf("x", "body", "nope", "v", F())->Error(), "nope is an invalid type name");
  EXPECT_FALSE(models::validate::FormatOf("for", "body", "duration", "1h30m", F()));
  EXPECT_TRUE(models::validate::FormatOf("for", "body", "duration", "soon", F()));
  // The read-only rule needs two things at once: a context marked as a request and a value that is
  // set. The last argument is true for an empty value, so the next lines take away one condition
  // at a time.
  auto ctx = models::WithOperationRequest(core::Context::Background());
  EXPECT_EQ(models::validate::ReadOnly(ctx, "provenance", "body", false)->Error(), "provenance in body is readOnly");
  EXPECT_FALSE(models::validate::ReadOnly(ctx, "provenance", "body", true));
  EXPECT_FALSE(models::validate::ReadOnly(core::Context::Background(), "provenance", "body", false));
}

// Writing does not validate: the required message is missing, yet the record is written, with null
// in its place. A null pointer to a record is written as null too.
TEST(Records, MarshalBinary) {
  std::shared_ptr<models::Hit> none;
  EXPECT_EQ(models::codec::Write(none).dump(), "null");
  auto text = models::ErrorResponseBody().MarshalBinary();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"message":null})");
}

// The order is compared as well as the values, because failure texts list the allowed values in a
// fixed order. OK comes first in one set and last in the other.
TEST(Records, ValueSets) {
  EXPECT_EQ(models::GettableOrvaneRule::ExecErrStateValues(), (std::vector<std::string>{"OK", "Alerting", "Error"}));
  EXPECT_EQ(models::PostableOrvaneRule::NoDataStateValues(), (std::vector<std::string>{"Alerting", "NoData", "OK"}));
  EXPECT_EQ(models::TestTemplatesErrorResult::KindValues().size(), 2u);
}

}  // namespace
