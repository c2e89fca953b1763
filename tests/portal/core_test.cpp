// The portal client core: parameter encoding, the float formatter, the nil
// test, the nullable wrappers and the server lookup.
#include <any>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvcom/models.h"

namespace sample {
// Has neither a map form nor a text form, so the encoder falls back to the type's name followed by
// " value". The name is part of the expected text, which is why the type sits in a named namespace
// and cannot be renamed freely.
struct Opaque {};
// A record whose map form fails.
struct Unmappable {
  // Always fails, which the encoder must answer by storing nothing, not even an empty value for
  // the key.
  core::Result<orvcom::JSON> ToMap() const { return core::Failf("no map"); }
};
}  // namespace sample

namespace {

using orvcom::JSON;

// The stored values in the order they were added, unescaped.
std::string Stored(const orvcom::QueryParams& q) {
  // The separator is added once out holds something, so a result never starts with "&", and no
  // stored values at all give "".
  std::string out;
  for (const auto& [k, vs] : q)
    for (const auto& v : vs) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

// Encodes a single value under the fixed key "k" into a fresh destination, so the text shows what
// that value alone contributes: 7 gives "k=7" and the list 3, 1 gives "k=3&k=1".
template <typename T>
std::string Query(const T& v, std::string_view collection = {}) {
  orvcom::QueryParams q;
  orvcom::parameterAddToHeaderOrQuery(q, "k", v, collection);
  return Stored(q);
}

// The parse result is dereferenced unchecked, so pass only literals that are valid timestamps.
orvcom::DateTime Time(std::string_view text) { return *orvcom::DateTime::Parse(text); }

// The table holds functions, not results, so that the encoding runs inside the loop under the
// trace of its case name. Several of them capture the locals below by reference and must run
// before this test returns.
TEST(PortalCore, ParameterEncoding) {
  int seven = 7;
  const int* none = nullptr;
  orvcom::PostTokensRequest token;
  // Only two fields are set, and only those two may appear in the expected text: unset optional
  // fields leave no trace.
  token.SetAccessPolicyId("ap");
  token.SetName("n b");
  orvcom::PostOrgMembersRequest member = orvcom::NewPostOrgMembersRequest("u");
  member.SetBilling(1);
  orvcom::Pagination page;
  // Record numbers of this kind go through the float form, so one million is expected as 1e+06,
  // not as 1000000.
  page.SetPageSize(1000000);
  // A cursor set to null is different from one never set: it is encoded as k[pageCursor]=null
  // instead of being left out.
  page.SetPageCursorNil();
  struct Case {
    std::string name;
    std::function<std::string()> encode;
    std::string want;
  };
  // Lists repeat the key, while maps and records append a bracketed name, and the two nest:
  // {"a":[1,2.5],"b":{"c":null}} becomes k[a]=1, k[a]=2.5 and k[b][c]=null. Absent values are
  // written as null, but an empty list adds nothing. Times lose their fraction and keep their own
  // offset.
  const std::vector<Case> cases = {
      {"NoValue", [] { return Query(nullptr); }, "k=null"},
      {"NoOptional", [] { return Query(std::optional<int>()); }, "k=null"},
      {"NullReference", [&] { return Query(none); }, "k=null"},
      {"Boolean", [] { return Query(false); }, "k=false"},
      {"SmallSigned", [] { return Query(std::int8_t{-5}); }, "k=-5"},
      {"Int64", [] { return Query(std::numeric_limits<std::int64_t>::min()); }, "k=-9223372036854775808"},
      {"Unsigned", [] { return Query(std::numeric_limits<std::uint64_t>::max()); }, "k=18446744073709551615"},
      {"FloatPlain", [] { return Query(0.25); }, "k=0.25"},
      {"FloatExponent", [] { return Query(1000000.0); }, "k=1e+06"},
      // A 32-bit float by its own shortest digits, a 64-bit one by all of its.
      {"Float32", [] { return Query(0.1f); }, "k=0.1"},
      {"Float64", [] { return Query(static_cast<double>(0.1f)); }, "k=0.10000000149011612"},
      // Identifiers keep every digit.
      {"LargeIdentifier", [] { return Query(16777217.0); }, "k=1.6777217e+07"},
      {"Text", [] { return Query(std::string("a b")); }, "k=a b"},
      {"CharText", [] { return Query("x"); }, "k=x"},
      {"Reference", [&] { return Query(&seven); }, "k=7"},
      {"SharedReference", [] { return Query(std::make_shared<std::string>("s")); }, "k=s"},
      {"SetOptional", [] { return Query(std::optional<std::string>("o")); }, "k=o"},
      {"List", [] { return Query(std::vector<int>{3, 1}); }, "k=3&k=1"},
      {"EmptyList", [] { return Query(std::vector<int>{}); }, ""},
      {"Map", [] { return Query(std::map<std::string, std::string>{{"name", "x"}}); }, "k[name]=x"},
      {"MapOfLists", [] { return Query(std::map<std::string, std::vector<int>>{{"a", {1, 2}}}); }, "k[a]=1&k[a]=2"},
      {"RecordByItsMap", [&] { return Query(token); }, "k[accessPolicyId]=ap&k[name]=n b"},
      {"RecordIntegers", [&] { return Query(member); }, "k[billing]=1&k[username]=u"},
      {"RecordFloatAndNull", [&] { return Query(page); }, "k[pageCursor]=null&k[pageSize]=1e+06"},
      {"RecordWithoutMap", [] { return Query(sample::Unmappable{}); }, ""},
      {"DateTimeWholeSeconds", [] { return Query(Time("2024-05-01T10:00:00.5Z")); }, "k=2024-05-01T10:00:00Z"},
      {"DateTimeOffset", [] { return Query(Time("2024-05-01T10:00:00.5-03:30")); }, "k=2024-05-01T10:00:00-03:30"},
      {"AnyOtherValue", [] { return Query(sample::Opaque{}); }, "k=sample::Opaque value"},
      {"FreeMap", [] { return Query(JSON::parse(R"({"a":[1,2.5],"b":{"c":null}})")); }, "k[a]=1&k[a]=2.5&k[b][c]=null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.want);
  }
}

// The type of the destination decides how a value is stored: query parameters collect values,
// headers keep one for each key, and an unknown type is left alone.
TEST(PortalCore, ParameterDestinations) {
  // Query: "csv" joins a value to a non-empty first one; every other format appends.
  orvcom::QueryParams csv, multi, emptyFirst;
  // The same two values go to both destinations. With "csv" the second is joined to the stored
  // "a", giving one value "a,b"; with "multi" there are two values.
  for (const char* v : {"a", "b"}) {
    orvcom::parameterAddToHeaderOrQuery(csv, "k", std::string(v), "csv");
    orvcom::parameterAddToHeaderOrQuery(multi, "k", std::string(v), "multi");
  }
  // An empty first value is not joined to: the second call appends, which gives two entries and
  // not ",b".
  orvcom::parameterAddToHeaderOrQuery(emptyFirst, "k", std::string(), "csv");
  orvcom::parameterAddToHeaderOrQuery(emptyFirst, "k", std::string("b"), "csv");
  EXPECT_EQ(Stored(csv), "k=a,b");
  EXPECT_EQ(Stored(multi), "k=a&k=b");
  EXPECT_EQ(Stored(emptyFirst), "k=&k=b");

  // Headers: the key's value is replaced, its spelling kept.
  orvcom::HeaderParams headers;
  orvcom::parameterAddToHeaderOrQuery(headers, "x-request-id", std::string("r1"));
  // Each element of the list replaces the one before it, so after r1, r2 and r3 only "r3" is left.
  orvcom::parameterAddToHeaderOrQuery(headers, "x-request-id", std::vector<std::string>{"r2", "r3"});
  orvcom::parameterAddToHeaderOrQuery(headers, "Accept", 1000000.0);
  EXPECT_EQ(headers, (orvcom::HeaderParams{{"x-request-id", "r3"}, {"Accept", "1e+06"}}));

  // Any other destination stores nothing.
  std::vector<int> other;
  // A vector of int is neither a query nor a header destination; the call still has to compile and
  // do nothing.
  orvcom::parameterAddToHeaderOrQuery(other, "k", std::string("v"));
  EXPECT_TRUE(other.empty());

  // On the wire: sorted keys, blanks as "+", brackets kept in keys only.
  orvcom::QueryParams q;
  orvcom::parameterAddToHeaderOrQuery(q, "slug", std::string("a b"));
  // Values of one key keep the order in which they were added, 3 before 1, even though the keys
  // themselves are sorted when the query is written.
  for (int id : {3, 1}) orvcom::parameterAddToHeaderOrQuery(q, "idIn", id, "multi");
  orvcom::parameterAddToHeaderOrQuery(q, "direction", std::string("asc"));
  orvcom::parameterAddToHeaderOrQuery(q, "filter", std::map<std::string, std::string>{{"name", "a[b]"}});
  EXPECT_EQ(orvcom::encodeQuery(q), "direction=asc&filter[name]=a%5Bb%5D&idIn=3&idIn=1&slug=a+b");
}

// The cases pin both edges of the plain form. At the top, 999999.5 stays plain and 1000000 becomes
// 1e+06; at the bottom, 0.0001 stays plain and 0.00001 becomes 1e-05. An exponent has a sign and
// at least two digits, and the mantissa keeps as many digits as are needed, as in 1.6777217e+07.
TEST(PortalCore, FloatFormatter) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {-2.5e-7, "-2.5e-07"},
      {123456, "123456"},
      {999999.5, "999999.5"},
      {1000000, "1e+06"},
      {16777217, "1.6777217e+07"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(orvcom::formatFloat(v), want);
  }
  // A path parameter taken from a record's map uses the same form.
  orvcom::Pagination page;
  page.SetPageSize(1000000);
  // The value is looked up by its JSON name in the record behind the shared pointer, then
  // formatted like any other float.
  EXPECT_EQ(orvcom::parameterValueToString(std::make_shared<orvcom::Pagination>(page), "pageSize"), "1e+06");
}

TEST(PortalCore, IsNil) {
  // Zero on purpose: a pointer to it must count as not nil, because the pointer is tested and not
  // the value behind it.
  int x = 0;
  struct Case {
    std::string name;
    // Already computed when the table is built, since the arguments differ in type and cannot
    // share one column.
    bool nil;
    bool want;
  };
  // Absent or null things are nil, while things that exist but are empty or zero are not: an empty
  // vector, empty text, 0 and false all give false. The fixed-size array is the exception, as it
  // is nil when all its elements are zero, so {0,0,0} is nil and {0,1,0} is not.
  const std::vector<Case> cases = {
      {"nullptr", orvcom::IsNil(nullptr), true},
      {"nullopt", orvcom::IsNil(std::nullopt), true},
      {"EmptyOptional", orvcom::IsNil(std::optional<int>()), true},
      {"MissingList", orvcom::IsNil(std::optional<std::vector<int>>()), true},
      {"NullPointer", orvcom::IsNil(static_cast<int*>(nullptr)), true},
      {"NullShared", orvcom::IsNil(std::shared_ptr<int>()), true},
      {"NullUnique", orvcom::IsNil(std::unique_ptr<int>()), true},
      {"EmptyFunction", orvcom::IsNil(std::function<void()>()), true},
      {"EmptyAny", orvcom::IsNil(std::any()), true},
      {"JSONNull", orvcom::IsNil(JSON()), true},
      {"ZeroArray", orvcom::IsNil(std::array<int, 3>{}), true},
      {"OptionalZero", orvcom::IsNil(std::optional<int>(0)), false},
      {"ExistingEmptyList", orvcom::IsNil(std::optional<std::vector<int>>(std::vector<int>{})), false},
      {"EmptyVector", orvcom::IsNil(std::vector<int>{}), false},
      {"EmptyMap", orvcom::IsNil(std::map<std::string, int>{}), false},
      {"Pointer", orvcom::IsNil(&x), false},
      {"Function", orvcom::IsNil(std::function<void()>([] {})), false},
      {"Any", orvcom::IsNil(std::any(0)), false},
      {"JSONEmptyObject", orvcom::IsNil(JSON::object()), false},
      {"JSONZero", orvcom::IsNil(JSON(0)), false},
      {"ArrayWithValue", orvcom::IsNil(std::array<int, 3>{0, 1, 0}), false},
      {"Zero", orvcom::IsNil(0), false},
      {"EmptyText", orvcom::IsNil(std::string()), false},
      {"False", orvcom::IsNil(false), false},
      {"Record", orvcom::IsNil(orvcom::AuthToken{}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.nil, c.want);
  }
}

// A wrapper after UnmarshalJSON of `in`, starting from one that holds `start`:
// "<error>|<set flag>|<MarshalJSON or its error>".
template <typename W, typename V>
std::string Nullable(std::optional<V> start, std::string_view in) {
  W w;
  // Starting from a known value makes it visible whether a failed read left the old one in place.
  if (start) w.Set(*start);
  else w.Unset();
  // Writing happens even after a failed read, so the result shows what the wrapper still holds.
  // Reading 1 into a text that held "old" gives the error, then "set", then "old" in quotes.
  auto st = w.UnmarshalJSON(in);
  auto out = w.MarshalJSON();
  return (st ? "" : st.error().message()) + "|" + (w.IsSet() ? "set" : "unset") + "|" +
         (out ? *out : "error: " + out.error().message());
}

// Reading marks the wrapper as set in every row, the failing ones included, while the value
// changes only when decoding succeeds. Code that looks at IsSet() alone therefore cannot tell
// whether a read worked.
TEST(PortalCore, NullableWrappers) {
  using orvcom::NullableFloat64;
  using orvcom::NullableString;
  using Sub = orvcom::ItemsInner1MarketplaceSubscription;
  // Only the provider is set, yet the expected text also holds "isLegacy":false, so this field is
  // written even when nobody assigned it.
  Sub sub;
  sub.SetProvider("p");
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"TextNull", [] { return Nullable<NullableString, std::string>("old", "null"); }, "|set|null"},
      {"Text", [] { return Nullable<NullableString, std::string>({}, R"("a<b")"); }, R"(|set|"a\u003cb")"},
      {"TextGivenNumberKeepsValue", [] { return Nullable<NullableString, std::string>("old", "1"); },
       R"(cannot decode a number into a text|set|"old")"},
      {"TextGivenBrokenJSON", [] { return Nullable<NullableString, std::string>({}, "{"); },
       "invalid JSON in a nullable value|set|null"},
      {"Float", [] { return Nullable<NullableFloat64, double>({}, "1.5"); }, "|set|1.5"},
      {"FloatExponentForm", [] { return Nullable<NullableFloat64, double>({}, "1e21"); }, "|set|1e+21"},
      {"FloatGivenText", [] { return Nullable<NullableFloat64, double>(2.0, R"("2")"); },
       "cannot decode a text into a number|set|2"},
      {"Record", [] { return Nullable<orvcom::NullableItemsInner1MarketplaceSubscription, Sub>({}, R"({"provider":"q","isLegacy":true,"x":1})"); },
       R"(|set|{"isLegacy":true,"provider":"q","x":1})"},
      {"RecordGivenList", [&] { return Nullable<orvcom::NullableItemsInner1MarketplaceSubscription, Sub>(sub, "[1]"); },
       R"(ItemsInner1MarketplaceSubscription: cannot decode an array into an object|set|{"isLegacy":false,"provider":"p"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }

  // Writing looks only at the value: unset writes null, as does a set null.
  NullableString fresh;
  EXPECT_FALSE(fresh.IsSet());
  EXPECT_EQ(fresh.MarshalJSON().value(), "null");
  NullableFloat64 nan;
  // JSON has no notation for NaN, so writing has to fail instead of producing text that no parser
  // accepts. The ASSERT comes first because the error may be read only from a failed result.
  nan.Set(std::nan(""));
  ASSERT_FALSE(nan.MarshalJSON());
  EXPECT_EQ(nan.MarshalJSON().error().message(), "cannot write NaN as a JSON number");
}

// Covers how a server URL is chosen: first the server list of the operation, then the index, then
// the variables put into the template. Each step has a general setting in the context, and for
// index and variables also one for a single operation.
TEST(PortalCore, ServerLookup) {
  auto cfg = orvcom::NewConfiguration();
  // Appended behind the default server, so index 0 still means "/api" and index 1 means this one.
  // The region defaults to "us" and accepts only its two listed values; the version has an empty
  // list and accepts anything, such as "v9". No variable named "other" is declared, so that
  // placeholder stays in the URL.
  cfg->Servers.push_back({"https://{region}.portal.test/{version}/{other}", "regional",
                          {{"region", {"", "us", {"us", "eu"}}}, {"version", {"", "v1", {}}}}});
  // This list stands in for the general one when the operation is "Own.Op", and an index then
  // counts within it.
  cfg->OperationServers["Own.Op"] = {{"https://own.test/api", "", {}}};
  using Variables = std::map<std::string, std::string>;
  // Each value wraps the context made so far. The keys are turned into std::string, and the values
  // are moved because the list was passed by value.
  auto with = [](std::vector<std::pair<std::string_view, std::any>> values) {
    core::Context ctx = core::Context::Background();
    for (auto& [k, v] : values) ctx = ctx.WithValue(std::string(k), std::move(v));
    return ctx;
  };
  struct Case {
    std::string name;
    // Empty stands for a call with no context at all, which the loop passes on as a null pointer.
    std::optional<core::Context> ctx;
    std::string operation;
    std::string want;  // the URL, or "error: <message>"
  };
  // A setting for the operation wins before the general one is even checked: index 5 is out of
  // range, but with the operation's own index 0 the lookup succeeds. The number in the range error
  // is the last valid index, so it is 1 for the two general servers and 0 for the single server of
  // "Own.Op". A context value of the wrong type is an error, not ignored.
  const std::vector<Case> cases = {
      {"NoContext", std::nullopt, "Any.Op", "/api"},
      {"OperationServers", std::nullopt, "Own.Op", "https://own.test/api"},
      {"IndexWithDefaults", with({{orvcom::ContextServerIndex, 1}}), "Any.Op", "https://us.portal.test/v1/{other}"},
      {"Variables", with({{orvcom::ContextServerIndex, 1}, {orvcom::ContextServerVariables, Variables{{"region", "eu"}, {"version", "v9"}, {"unknown", "x"}}}}),
       "Any.Op", "https://eu.portal.test/v9/{other}"},
      {"EnumeratedValueRefused", with({{orvcom::ContextServerIndex, 1}, {orvcom::ContextServerVariables, Variables{{"region", "ap"}}}}),
       "Any.Op", "error: the variable region in the server URL has invalid value ap. Must be [us eu]"},
      {"OperationVariablesFirst",
       with({{orvcom::ContextServerIndex, 1},
             {orvcom::ContextServerVariables, Variables{{"region", "ap"}}},
             {orvcom::ContextOperationServerVariables, std::map<std::string, Variables>{{"Any.Op", {{"region", "eu"}}}}}}),
       "Any.Op", "https://eu.portal.test/v1/{other}"},
      {"OperationIndexFirst",
       with({{orvcom::ContextServerIndex, 5}, {orvcom::ContextOperationServerIndices, std::map<std::string, int>{{"Any.Op", 0}}}}),
       "Any.Op", "/api"},
      {"OperationIndexForAnother",
       with({{orvcom::ContextServerIndex, 5}, {orvcom::ContextOperationServerIndices, std::map<std::string, int>{{"B.Op", 0}}}}),
       "Any.Op", "error: index 5 out of range 1"},
      {"IndexOutOfRange", with({{orvcom::ContextServerIndex, -1}}), "Own.Op", "error: index -1 out of range 0"},
      {"IndexNotAnInt", with({{orvcom::ContextServerIndex, 1.5}}), "Any.Op", "error: Invalid type double should be int"},
      {"IndicesNotAMap", with({{orvcom::ContextOperationServerIndices, 1}}), "Any.Op",
       "error: Invalid type int should be map[string]int"},
      {"VariablesNotAMap", with({{orvcom::ContextServerVariables, 1}}), "Any.Op",
       "error: ctx value of ContextServerVariables has invalid type int should be map[string]string"},
      {"OperationVariablesNotAMap", with({{orvcom::ContextOperationServerVariables, 1}}), "Any.Op",
       "error: ctx value of ContextOperationServerVariables has invalid type int should be map[string]map[string]string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Points at the context inside the optional, so the table row has to stay alive during the
    // call.
    auto url = cfg->ServerURLWithContext(c.ctx ? &*c.ctx : nullptr, c.operation);
    EXPECT_EQ(url ? *url : "error: " + url.error().message(), c.want);
  }
}

}  // namespace
