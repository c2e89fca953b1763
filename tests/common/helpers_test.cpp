/*
 * Covers the helpers that resource code shares: read errors and missing objects, comparisons that
 * hide meaningless differences, schemas for data sources, durations, conversions of lists and
 * sets, and the lock around alerting operations. Most tests run a table of inputs through one
 * helper. Thing supplies the sample resource, and the state data made from it is what the read
 * helpers change when an object is gone.
 */
#include "common/helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/catalogue.h"

namespace common {
namespace {

// Builds new attribute objects at each call. That matters because cloning a schema for a data
// source changes the attributes it is given. The flags, validator, default and limits are there to
// be stripped.
schema::Resource Thing() {
  schema::Resource r;
  r.Schema = {
      {"name", schema::Attr({.Type = schema::TypeString, .Required = true, .Sensitive = true,
                             .ValidateFunc = [](const schema::Value&, const std::string&) {
                               return schema::ValidateResult{};
                             }})},
      {"limit", schema::Attr({.Type = schema::TypeInt, .Optional = true, .Default = 5, .MaxItems = 2,
                              .ConflictsWith = {"name"}})},
      {"secret", schema::Attr({.Type = schema::TypeString, .Optional = true, .Sensitive = true})},
  };
  return r;
}

TEST(CheckReadError, Table) {
  struct Case {
    const char* what;
    std::optional<core::Error> err;
    // True for both warnings and errors: the caller's read has to end in either case, and only a
    // missing error lets it go on.
    bool stop;
    size_t diags;
    schema::Severity severity;
    std::string summary;
    bool id_cleared;
  };
  // Not found is decided by the HTTP status, also when it sits on a cause. It gives a warning and
  // clears the ID, while another failure gives an error and keeps the ID, so an object is not
  // dropped from state over a 500.
  Case cases[] = {
      {"no error", std::nullopt, false, 0, schema::Severity::Error, "", false},
      {"404 status, text without 404", core::Error("gone").SetHTTP(404), true, 1, schema::Severity::Warning,
       "dashboard with ID \"0:abc\" is in Terraform state, but no longer exists in Orvane", true},
      {"404 in a cause", core::Error("read failed").SetCause(core::Error("gone").SetHTTP(404)), true, 1,
       schema::Severity::Warning, "dashboard with ID \"0:abc\" is in Terraform state, but no longer exists in Orvane",
       true},
      {"500", core::Error("[500] boom").SetHTTP(500), true, 1, schema::Severity::Error,
       "error reading dashboard with ID`0:abc`: [500] boom", false},
      // A "404" inside a text (an identifier, a message) is not a not-found answer.
      {"404 only in the text", core::Error("dashboard 404-x failed"), true, 1, schema::Severity::Error,
       "error reading dashboard with ID`0:abc`: dashboard 404-x failed", false},
  };
  schema::Resource r = Thing();
  for (const auto& c : cases) {
    // Each case needs fresh data, since a not-found case clears the ID.
    schema::ResourceData d = r.Data({{"id", schema::Value("0:abc")}});
    auto [diags, stop] = CheckReadError("dashboard", d, c.err);
    EXPECT_EQ(stop, c.stop) << c.what;
    // Fatal on purpose, because the next lines read the first diagnostic.
    ASSERT_EQ(diags.size(), c.diags) << c.what;
    if (c.diags) {
      EXPECT_EQ(diags[0].severity, c.severity) << c.what;
      EXPECT_EQ(diags[0].summary, c.summary) << c.what;
    }
    EXPECT_EQ(d.Id().empty(), c.id_cleared) << c.what;
  }
}

TEST(WarnMissing, WarnsWithDetailAndClearsTheID) {
  schema::Resource r = Thing();
  schema::ResourceData d = r.Data({{"id", schema::Value("1:x")}});
  // Capturing has to start before the call, and it ends before the first ASSERT, so a failure
  // there cannot leave stderr captured.
  testing::internal::CaptureStderr();
  auto diags = WarnMissing("folder", d);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].severity, schema::Severity::Warning);
  EXPECT_EQ(diags[0].detail, "\"1:x\" will be recreated when you apply");
  EXPECT_TRUE(diags[0].path.empty());
  EXPECT_EQ(d.Id(), "");
  // The searched text starts at the blank before the level, which leaves whatever the logger
  // writes ahead of it unchecked.
  EXPECT_NE(log.find(" [WARN] removing folder with ID \"1:x\" from state because it no longer exists in orvane\n"),
            std::string::npos)
      << log;
}

// Key order does not count but array order does, 1 equals 1.0, and the last of two equal keys
// wins. Text that does not parse never counts as equivalent, not even to itself: two empty strings
// give false.
TEST(SuppressEquivalentJSONDiffs, Table) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({ "b": 2, "a": 1 })", true},
      {R"([1,2])", R"([2,1])", false},
      {R"({"n":1})", R"({"n":1.0})", true},
      {R"({"n":1})", R"({"n":1e0})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {"", "", false},
      {"{", "{", false},
      {"{}", "", false},
  };
  schema::Resource r = Thing();
  schema::ResourceData d = r.Data();
  for (const auto& c : cases) EXPECT_EQ(SuppressEquivalentJSONDiffs("k", c.a, c.b, d), c.same) << c.a << " / " << c.b;
}

// Both texts are compared as 32-bit floats. 0.1 and 0.10000000149 round to the same float, and
// 1e39 and 1e40 both exceed the largest one, about 3.4e38. NaN differs from itself, and the
// leading blank makes " 1" unreadable, so it equals 0.
TEST(SchemaDiffFloat32, Table) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"0.1", "0.10000000149", true},
      {"0.1", "0.2", false},
      {"x", "0", true},    // unreadable counts as 0
      {"1e39", "1e40", true},  // both beyond the 32-bit range: infinity
      {"-1e39", "1e39", false},
      {"NaN", "NaN", false},
      {" 1", "0", true},
  };
  schema::Resource r = Thing();
  schema::ResourceData d = r.Data();
  for (const auto& c : cases) EXPECT_EQ(SchemaDiffFloat32("k", c.a, c.b, d), c.same) << c.a << " / " << c.b;
}

TEST(CloneResourceSchemaForDatasource, MakesComputedOnlyAndAppliesOverrides) {
  schema::Resource r = Thing();
  auto replacement = schema::Attr({.Type = schema::TypeString, .Optional = true});
  // A null override removes the attribute: of name, limit and secret, two remain.
  auto out = CloneResourceSchemaForDatasource(r, {{"limit", replacement}, {"secret", nullptr}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out["limit"], replacement);
  const auto& name = *out["name"];
  EXPECT_TRUE(name.Computed);
  EXPECT_FALSE(name.Required);
  EXPECT_FALSE(name.ValidateFunc);
  EXPECT_TRUE(name.Sensitive);
  // The resource's own attribute objects were changed (the same objects).
  EXPECT_EQ(out["name"], r.Schema["name"]);
  // The resource's own limit is stripped as well, although the result holds the replacement for
  // it. A resource whose schema has been cloned therefore no longer has its original flags.
  EXPECT_TRUE(r.Schema["limit"]->Computed);
  EXPECT_FALSE(r.Schema["limit"]->Default);
  EXPECT_EQ(r.Schema["limit"]->MaxItems, 0);
  EXPECT_TRUE(r.Schema["limit"]->ConflictsWith.empty());
  // A fresh resource keeps its flags.
  EXPECT_TRUE(Thing().Schema["name"]->Required);
}

TEST(AllowedValuesDescription, Formats) {
  EXPECT_EQ(AllowedValuesDescription("The mode", {"a", "b"}), "The mode. Allowed values: `a`, `b`.");
  // An empty list still leaves the outer pair of backticks.
  EXPECT_EQ(AllowedValuesDescription("The mode", {}), "The mode. Allowed values: ``.");
}

TEST(Durations, StandardSyntax) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string in;
    // Holds no value where parsing has to fail; then error gives the exact text.
    std::optional<int64_t> ns;
    std::string error;
  } cases[] = {
      {"1h30m", 5400000000000, ""},
      {"1.5s", 1500000000, ""},
      {"-2us", -2000, ""},
      {"2µs", 2000, ""},
      {"0", 0, ""},
      {"+0.5ms", 500000, ""},
      {".5s", 500000000, ""},
      {"", std::nullopt, "time: invalid duration \"\""},
      {"1", std::nullopt, "time: missing unit in duration \"1\""},
      {"7d", std::nullopt, "time: unknown unit \"d\" in duration \"7d\""},
      {"x", std::nullopt, "time: invalid duration \"x\""},
      {"1.s5", std::nullopt, "time: missing unit in duration \"1.s5\""},
      {"-", std::nullopt, "time: invalid duration \"-\""},
      {"9999999999h", std::nullopt, "time: invalid duration \"9999999999h\""},
  };
  // Examples from the table: 1h30m is 3600 + 1800 seconds, so 5400000000000 ns. Zero needs no
  // unit, but 1 does. In 1.s5 the part 1.s is read and the 5 is left without a unit. 9999999999h
  // would be about 3.6e22 ns, beyond the 64-bit limit of about 9.2e18.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    if (c.ns) {
      ASSERT_TRUE(d) << c.in << ": " << d.error().message();
      EXPECT_EQ(d->count(), *c.ns) << c.in;
    } else {
      ASSERT_FALSE(d) << c.in;
      EXPECT_EQ(d.error().message(), c.error) << c.in;
    }
  }
}

TEST(Durations, Validators) {
  schema::Path p = schema::Path::Root("for");
  EXPECT_TRUE(ValidateDuration(schema::Value("5m"), p).empty());
  auto bad = ValidateDuration(schema::Value("7d"), p);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].summary, "\"7d\" is not a valid duration: time: unknown unit \"d\" in duration \"7d\"");
  // The diagnostic carries no path, although the validator was given one.
  EXPECT_TRUE(bad[0].path.empty());
  // Days and weeks are refused by the plain validator; only the one with days takes them, along
  // with words, plurals, capitals and blanks.
  EXPECT_TRUE(ValidateDuration(schema::Value("2w"), p).HasError());

  for (const char* ok : {"7d", "2w", "1h", "1 day 3 hours", "3D", "10 Mins"})
    EXPECT_TRUE(ValidateDurationWithDays(schema::Value(ok), p).empty()) << ok;
  auto none = ValidateDurationWithDays(schema::Value("soon"), p);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].summary, "\"soon\" is not a valid duration: unable to parse soon as duration");
  // One week and two days are nine days of 86400000000000 ns each.
  EXPECT_EQ(ParseDurationWithDays("1w2d").value().count(), 9 * 86400000000000LL);
}

TEST(Computed, AttributesAreComputedOnly) {
  auto s = ComputedStringWithDescription("The slug.");
  EXPECT_EQ(s->Type, schema::TypeString);
  EXPECT_TRUE(s->Computed);
  EXPECT_FALSE(s->Optional || s->Required);
  EXPECT_EQ(s->Description, "The slug.");
  EXPECT_EQ(ComputedInt()->Type, schema::TypeInt);
  EXPECT_EQ(ComputedString()->Description, "");
  EXPECT_EQ(ComputedIntWithDescription("n")->Description, "n");
}

TEST(Conversions, ListsAndSets) {
  // An element of the wrong type becomes an empty string or 0 at its place, so the result keeps
  // the length and positions of the input.
  schema::Value::List mixed{schema::Value("a"), schema::Value(3), schema::Value("b")};
  EXPECT_EQ(ListToStringSlice(mixed), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ListToIntSlice(mixed), (std::vector<int64_t>{0, 3, 0}));
  EXPECT_EQ(StringSliceToList({"x", "y"}), (schema::Value::List{schema::Value("x"), schema::Value("y")}));
  EXPECT_EQ(Int32SliceToIntList({7})[0], schema::Value(int64_t{7}));

  // The repeated b is dropped. The checks on sets compare sizes only, so they do not depend on the
  // order of the members.
  auto set = StringSliceToSet({"b", "a", "b"});
  EXPECT_TRUE(set.IsSet());
  auto members = SetToStringSlice(set);
  EXPECT_EQ(members.size(), 2u);
  auto ints = SetToIntSlice(Int32SliceToSet({3, 1, 3}));
  EXPECT_EQ(ints.size(), 2u);
  auto nested = ListOfSetsToStringSlice({set, StringSliceToSet({"z"})});
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[1], std::vector<std::string>{"z"});
  auto m = UnpackStringMap(schema::Value(schema::Value::Map{{"k", schema::Value("v")}}));
  EXPECT_EQ(m.at("k"), "v");
}

TEST(WithAlertingMutex, SerialisesOperationsOfOneClient) {
  auto client = std::make_shared<Client>();
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // The counter tells how many threads are inside the operation, and most keeps the peak. The
  // short sleep holds each thread inside long enough for the others to overlap with it if the lock
  // did not keep them out.
  auto op = WithAlertingMutex([&](const core::Context&, schema::ResourceData&, const std::any&) {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return schema::Diagnostics{};
  });
  schema::Resource r;
  {
    // The threads join when the vector leaves this block, so the peak is read only after the four
    // operations have finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        // Each thread has its own data; the client, and with it the mutex, is what they share.
        schema::ResourceData d = r.Data();
        op(core::Context::Background(), d, std::any(client));
      });
  }
  EXPECT_EQ(most.load(), 1);
  // The lock is released on every way out.
  EXPECT_TRUE(client->AlertingMutex().try_lock());
  // Undoes the successful try_lock, so the mutex is not still held when the client is destroyed.
  client->AlertingMutex().unlock();
}

TEST(WithAlertingMutex, OtherProviderDataIsAnError) {
  // The wrapped operation reports nothing, so an error in the result can only come from the
  // wrapper's check of the provider data.
  auto op = WithAlertingMutex([](const core::Context&, schema::ResourceData&, const std::any&) {
    return schema::Diagnostics{};
  });
  schema::Resource r;
  schema::ResourceData d = r.Data();
  const std::pair<std::any, std::string> cases[] = {
      {std::any(1), "the provider data holds int, not the provider's client"},
      {std::any(), "the provider data holds no value, not the provider's client"},
  };
  for (const auto& [meta, want] : cases) {
    auto diags = op(core::Context::Background(), d, meta);
    ASSERT_TRUE(diags.HasError()) << want;
    EXPECT_EQ(diags.ToError()->message(), want);
  }
}

// The address needs a dot after the at sign. The digest needs exactly 64 hexadecimal digits in
// either case; the last sample has the right length but ends in g.
TEST(Patterns, EmailAndDigest) {
  EXPECT_TRUE(MatchesEmailPattern("a@b.c"));
  EXPECT_FALSE(MatchesEmailPattern("a@b"));
  EXPECT_TRUE(MatchesSHA256HexPattern(std::string(64, 'A')));
  EXPECT_FALSE(MatchesSHA256HexPattern(std::string(63, 'a')));
  EXPECT_FALSE(MatchesSHA256HexPattern(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace common
