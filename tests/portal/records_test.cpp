// Portal records read from and written back to JSON.
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/portal/fake_portal.h"
#include "orvcom/models.h"

namespace {

// The record's JSON after reading `in`, or "error: <message>".
template <typename T>
std::string RoundTrip(std::string_view in) {
  // The record starts from its default state, so whatever the text leaves out shows up in the
  // result as the type's initial value: reading {"name":"t"} into AuthToken writes
  // "accessPolicyId":"" back.
  T v;
  // A failed read is returned as ordinary text rather than asserted here, so rows that expect a
  // failure can share one table with rows that expect JSON.
  if (auto st = v.UnmarshalJSON(in); !st) return "error: " + st.error().message();
  auto out = v.MarshalJSON();
  // Writing can fail after a clean read. {"allowedSubnets":[null]} reads without error, and the
  // error appears only here, because the list element holds no value.
  if (!out) return "error: " + out.error().message();
  // This may be the empty string, which is a result of its own: a wrapper that read null writes
  // "", not "null".
  return *out;
}

// One row of the round-trip table. The record type is hidden behind the function, so rows for
// unrelated record types fit in one vector and run through one loop.
struct Case {
  std::string name;
  std::function<std::string(std::string_view)> round;
  std::string in;
  // Compared byte for byte, so key order, spacing and escapes are part of the expectation. It
  // holds either the written JSON or the "error: " text built by RoundTrip.
  std::string out;
};

// Expected keys stand in byte order, where capitals sort before small letters: "NAME" comes before
// "accessPolicyId", and "accessPolicyId" before "accesspolicyid" because 'P' is less than 'p'. A
// new row must list its keys in that order, kept unknown keys included, whatever order the input
// has.
TEST(PortalRecords, RoundTrips) {
  // Some inputs are picked for their edges. 16777217 is 2^24 + 1, the first whole number a 32-bit
  // float cannot hold, so a number passing through a float would come back as 16777216. The two
  // rows with a later null differ by the kind of key: the text property keeps "a", while the
  // nullable updatedAt gives up "x" and is written as null.
  const std::vector<Case> cases = {
      {"RequiredAndOptionalKeysInByteOrder", RoundTrip<orvcom::AuthToken>,
       R"({"name":"t","accessPolicyId":"p","id":"1"})", R"({"accessPolicyId":"p","id":"1","name":"t"})"},
      // A case variant fills the property and, not being the exact key, is also kept.
      {"CaseVariantKeyMatches", RoundTrip<orvcom::AuthToken>, R"({"NAME":"t","accesspolicyid":"p"})",
       R"({"NAME":"t","accessPolicyId":"p","accesspolicyid":"p","name":"t"})"},
      // Of several spellings of a key the later in the document wins; the exact one is not kept beside it.
      {"LaterSpellingWinsExact", RoundTrip<orvcom::AuthToken>,
       R"({"Name":"variant","name":"exact","accessPolicyId":"p"})", R"({"Name":"variant","accessPolicyId":"p","name":"exact"})"},
      {"LaterSpellingWinsVariant", RoundTrip<orvcom::AuthToken>,
       R"({"name":"exact","NAME":"later","accessPolicyId":"p"})", R"({"NAME":"later","accessPolicyId":"p","name":"later"})"},
      {"LaterNullLeavesTheEarlierText", RoundTrip<orvcom::AuthToken>, R"({"name":"a","Name":null})",
       R"({"Name":null,"accessPolicyId":"","name":"a"})"},
      {"LaterNullSetsANullable", RoundTrip<orvcom::FormattedApiStackRegionAnyOf>, R"({"updatedAt":"x","UPDATEDAT":null})",
       R"({"UPDATEDAT":null,"createdAt":"","description":"","id":0,"name":"","provider":"","publicName":"","slug":"","sortOrder":0,"status":"","updatedAt":null,"visibility":""})"},
      // Token list items are free maps.
      {"TokenPage", RoundTrip<orvcom::AccessPolicyListResponse>,
       R"({"items":[{"id":"t1","accessPolicyId":"ap","name":"n","expiresAt":"2030-01-01T00:00:00Z","n":2.5}],"metadata":{"pagination":{"pageSize":10,"pageCursor":null}}})",
       R"({"items":[{"accessPolicyId":"ap","expiresAt":"2030-01-01T00:00:00Z","id":"t1","n":2.5,"name":"n"}],"metadata":{"pagination":{"pageCursor":null,"pageSize":10}}})"},
      {"TokenPageItemNotAMap", RoundTrip<orvcom::AccessPolicyListResponse>, R"({"items":["t1"]})",
       "error: AccessPolicyListResponse.items: cannot decode a text into a map"},
      // A wrapper holding no member writes nothing; a record holding it cannot be written.
      {"EmptyOneOf", RoundTrip<orvcom::AuthAccessPolicyConditionsAllowedSubnetsInner>, "null", ""},
      {"EmptyAnyOf", RoundTrip<orvcom::FormattedOrgMembershipAllowOCloudTrial>, "null", ""},
      {"RecordHoldingAnEmptyWrapper", RoundTrip<orvcom::AuthAccessPolicyConditions>, R"({"allowedSubnets":[null]})",
       "error: AuthAccessPolicyConditionsAllowedSubnetsInner holds no value"},
      {"UnknownKeysKept", RoundTrip<orvcom::AuthToken>, R"({"name":"t","accessPolicyId":"p","zeta":[1,2]})",
       R"({"accessPolicyId":"p","name":"t","zeta":[1,2]})"},
      // Required keys are not checked; a missing one keeps its zero value.
      {"MissingRequiredKey", RoundTrip<orvcom::AuthToken>, R"({"name":"t"})", R"({"accessPolicyId":"","name":"t"})"},
      {"NullGivesZeroValues", RoundTrip<orvcom::AuthToken>, "null", R"({"accessPolicyId":"","name":""})"},
      {"WrongTypeFails", RoundTrip<orvcom::AuthToken>, R"({"name":1,"accessPolicyId":"p"})",
       "error: AuthToken.name: cannot decode a number into a text"},
      {"NotAnObject", RoundTrip<orvcom::AuthToken>, R"([1])", "error: AuthToken: cannot decode an array into an object"},
      // A type error is named by the innermost record holding the key.
      {"NestedWrongType", RoundTrip<orvcom::AccessPolicyListResponse>, R"({"metadata":{"pagination":{"pageSize":"10"}}})",
       "error: Pagination.pageSize: cannot decode a text into a number"},
      {"ListElementWrongType", RoundTrip<orvcom::AuthAccessPolicyConditions>, R"({"allowedSubnets":{}})",
       "error: AuthAccessPolicyConditions.allowedSubnets: cannot decode an object into a list"},
      {"DateTimeKeepsOffsetAndTrimsFraction", RoundTrip<orvcom::AuthToken>,
       R"({"name":"t","accessPolicyId":"p","createdAt":"2024-05-06T07:08:09.500+02:00"})",
       R"({"accessPolicyId":"p","createdAt":"2024-05-06T07:08:09.5+02:00","name":"t"})"},
      {"BadDateTime", RoundTrip<orvcom::AuthToken>, R"({"name":"t","accessPolicyId":"p","createdAt":"yesterday"})",
       "error: parsing time \"yesterday\" as RFC 3339"},
      {"ZeroDateTime", RoundTrip<orvcom::AuthToken>,
       R"({"name":"t","accessPolicyId":"p","createdAt":"0001-01-01T00:00:00Z"})",
       R"({"accessPolicyId":"p","createdAt":"0001-01-01T00:00:00Z","name":"t"})"},
      {"HTMLCharactersEscaped", RoundTrip<orvcom::AuthToken>, R"({"name":"<a&b>","accessPolicyId":"p"})",
       R"({"accessPolicyId":"p","name":"\u003ca\u0026b\u003e"})"},
      // Large identifiers keep their value.
      {"LargeNumbersUnchanged", RoundTrip<orvcom::FormattedApiStackRegionAnyOf>,
       R"({"id":123456789,"status":"","visibility":"","slug":"","name":"","publicName":"","description":"","provider":"","createdAt":"","updatedAt":null,"sortOrder":16777217})",
       R"({"createdAt":"","description":"","id":123456789,"name":"","provider":"","publicName":"","slug":"","sortOrder":16777217,"status":"","updatedAt":null,"visibility":""})"},
      {"NullableWrittenAsNullWhenUnset", RoundTrip<orvcom::FormattedApiStackRegionAnyOf>,
       R"({"id":1,"status":"","visibility":"","slug":"","name":"","publicName":"","description":"","provider":"","createdAt":"","sortOrder":0})",
       R"({"createdAt":"","description":"","id":1,"name":"","provider":"","publicName":"","slug":"","sortOrder":0,"status":"","updatedAt":null,"visibility":""})"},
      {"AnyOfBoolOrNumber", RoundTrip<orvcom::FormattedOrgMembershipAllowOCloudTrial>, "true", "true"},
      {"AnyOfNumber", RoundTrip<orvcom::FormattedOrgMembershipAllowOCloudTrial>, "1", "1"},
      {"AnyOfNeither", RoundTrip<orvcom::FormattedOrgMembershipAllowOCloudTrial>, R"("yes")",
       "error: data failed to match schemas in anyOf(FormattedOrgMembershipAllowOCloudTrial)"},
      {"OneOfString", RoundTrip<orvcom::AuthAccessPolicyConditionsAllowedSubnetsInner>, R"("10.0.0.0/8")",
       R"("10.0.0.0/8")"},
      {"OneOfNoMatch", RoundTrip<orvcom::AuthAccessPolicyConditionsAllowedSubnetsInner>, "7",
       "error: data failed to match schemas in oneOf(AuthAccessPolicyConditionsAllowedSubnetsInner)"},
  };
  for (const Case& c : cases) {
    // The rows share one assertion line, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one failing row does not stop the rows after it.
    EXPECT_EQ(c.round(c.in), c.out);
  }
}

// Every year from 0 to 9999 reads and writes back at nanosecond precision, at
// the offset it was read with.
TEST(PortalRecords, DateTimesOfEveryYear) {
  // Pairs of the text read and the text expected back. A signed 64-bit count of nanoseconds from
  // 1970 reaches only from 1677 to 2262, so the rows at the start of 1677, in 2300 and beyond
  // would break if instants were held that way. Trailing zeros of the fraction are dropped:
  // .000000010 comes back as .00000001. The -01:00 row is 10000-01-01T00:59:59 in UTC, and the
  // +01:00 row of year 0 is 23:30 on the last day of year -1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"1677-01-01T00:00:00Z", "1677-01-01T00:00:00Z"},
      {"2300-01-01T00:00:00Z", "2300-01-01T00:00:00Z"},
      {"2500-06-30T12:00:00.5+02:00", "2500-06-30T12:00:00.5+02:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      // In UTC these lie in years 10000 and -1; the offset keeps them in range.
      {"9999-12-31T23:59:59-01:00", "9999-12-31T23:59:59-01:00"},
      {"0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00"},
      {"2000-02-29T23:59:59.000000010+14:00", "2000-02-29T23:59:59.00000001+14:00"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
      // The zero instant too keeps its offset.
      {"0001-01-01T01:00:00+01:00", "0001-01-01T01:00:00+01:00"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    // The input puts name first and the expectation puts it last, since the written keys are
    // sorted. Only the date-time differs between rows.
    EXPECT_EQ(RoundTrip<orvcom::AuthToken>(R"({"name":"t","accessPolicyId":"p","createdAt":")" + in + R"("})"),
              R"({"accessPolicyId":"p","createdAt":")" + out + R"(","name":"t"})");
  }

  // An unset required date-time is the zero one, written in UTC.
  auto unset = orvcom::Current1{}.MarshalJSON();
  // Must be an ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(unset);
  // Looks for the one key as a substring, so the record's other keys do not matter here.
  EXPECT_NE(unset->find(R"("startDate":"0001-01-01T00:00:00Z")"), std::string::npos) << *unset;

  // Years are ordered by their instants.
  auto early = orvcom::DateTime::Parse("2261-12-31T23:59:59.999999999Z");
  // At +01:00 this is 2262-01-01T00:00:00Z, one nanosecond after the earlier instant. The two lie
  // on either side of a whole second, and near the end of what a 64-bit nanosecond count can hold.
  auto late = orvcom::DateTime::Parse("2262-01-01T01:00:00+01:00");
  ASSERT_TRUE(early && late);
  // The whole seconds differ by 1 although the instants are a nanosecond apart, because the
  // .999999999 of the earlier one is held apart from the seconds, in nanos.
  EXPECT_EQ(late->seconds - early->seconds, 1);
  EXPECT_EQ(late->nanos, 0);
}

// Only the writing of a year outside 0 to 9999 fails, and the year is the one
// at the offset.
TEST(PortalRecords, DateTimeOutsideTheWritableYears) {
  // RFC 3339 gives the year exactly four digits, so years -1 and 10000 cannot be reached by
  // parsing. Both values are made by parsing the edge of the range and moving the seconds by one.
  orvcom::DateTime past = *orvcom::DateTime::Parse("0000-01-01T00:00:00Z");
  // Steps back to 23:59:59 on 31 December of year -1.
  past.seconds -= 1;
  orvcom::DateTime future = *orvcom::DateTime::Parse("9999-12-31T23:59:59Z");
  future.seconds += 1;
  // Both pairs deduce to the same type, since the two literals decay to const char*. The braced
  // list needs that, as its elements must share one type.
  for (const auto& [t, year] : {std::pair{past, "-1"}, std::pair{future, "10000"}}) {
    orvcom::AuthToken token;
    // The setter takes a date-time that cannot be written. The failure comes only from MarshalJSON
    // below.
    token.SetCreatedAt(t);
    auto out = token.MarshalJSON();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), fmt::format("cannot write the date-time: year {} is outside 0 to 9999", year));
  }
  // The same instant that has just failed as year 10000 in UTC, now seen from another offset.
  orvcom::DateTime shifted = future;
  // Changing the offset leaves seconds alone, so the instant stays 10000-01-01T00:00:00Z and only
  // its written form moves: an hour behind UTC it reads 9999-12-31T23:00:00, which is within
  // range.
  shifted.offset_minutes = -60;
  orvcom::AuthToken token;
  token.SetCreatedAt(shifted);
  // If the write fails, "?" is compared instead, which gives a plain mismatch rather than a
  // dereference of a missing value.
  EXPECT_EQ(token.MarshalJSON().value_or("?"),
            R"({"accessPolicyId":"","createdAt":"9999-12-31T23:00:00-01:00","name":""})");
}

// A member with a numeric trial flag reads in a member list as it does alone.
TEST(PortalRecords, MemberListWithNumericTrialFlag) {
  // The adjacent raw strings join into a single JSON object. allowOCloudTrial has to be present:
  // without it the wrapper would hold no member and the list could not be written back further
  // down.
  const std::string member =
      R"({"id":7,"orgId":123456789,"userId":0,"status":0,"createdAt":"","updatedAt":null,"defaultOrg":0,"role":"",)"
      R"("privacy":0,"billing":0,"createdBy":"","updatedBy":"","orgName":"","orgSlug":"acme","orgUrl":"",)"
      R"("orvaneCloud":0,"resellerId":null,"contractTypeId":0,"allowOCloudTrial":1,"hlUsage":0,)"
      R"("hmCurrentGraphiteUsage":0,"hmCurrentPrometheusUsage":0,"qhDatasourceCnts":"","userFirstName":"",)"
      R"("userLastName":"","userUsername":"","userStatus":0,"userEmail":"","userName":"",)"
      R"("subscriptions":{"current":{},"nextProduct":null,"next":null},"marketplaceSubscription":null})";
  // The member is read alone first, so that a fault in the record itself is told apart from one
  // that arises only inside a list.
  orvcom::FormattedOrgMembership one;
  auto st = one.UnmarshalJSON(member);
  ASSERT_TRUE(st) << st.error().message();
  orvcom::OrgMemberListResponse list;
  auto st1 = list.UnmarshalJSON(R"({"items":[)" + member + R"(],"links":[]})");
  ASSERT_TRUE(st1) << st1.error().message();
  // Guards the index on the next line, which would be out of bounds on an empty list.
  ASSERT_EQ(list.GetItems().size(), 1u);
  EXPECT_EQ(list.GetItems()[0].GetOrgId(), 123456789);
  auto out = list.MarshalJSON();
  ASSERT_TRUE(out) << out.error().message();
  // The flag must come back as the number 1 and not as true, which shows that the any-of kept the
  // number it read.
  EXPECT_NE(out->find(R"("allowOCloudTrial":1)"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("orgId":123456789)"), std::string::npos) << *out;
}

// Reads a record for tests that need one as a starting point. The check is an EXPECT because
// gtest's ASSERT macros return without a value and so work only in void functions. After a failed
// read the test is marked failed, but the caller still gets the record as the read left it and
// goes on.
template <typename T>
T Decoded(std::string_view text) {
  T v;
  auto st = v.UnmarshalJSON(text);
  EXPECT_TRUE(st) << st.error().message();
  return v;
}

// A Get<F>Ok answer as "<value, none or ?>,<flag>".
template <typename T>
std::string Show(const orvcom::OkValue<T>& ok) {
  // Stays "none" when the answer carries no value. Value and flag are shown apart because they
  // vary independently: a nullable key read as null gives "none,true", an absent one "none,false".
  std::string v = "none";
  if (ok.value) {
    // The value goes through the library's own writer, so a text shows with its quotes and a
    // record as its JSON. A failure in either step shows as "?", which cannot be mistaken for
    // "none".
    auto w = orvcom::detail::Write(*ok.value);
    v = w ? orvcom::detail::Dump(*w).value_or("?") : "?";
  }
  return v + (ok.ok ? ",true" : ",false");
}

// Checks what the Get...Ok accessors answer for keys that are absent, null or set, and for a
// record that is not there at all. The records are built first, the table turns each answer into
// text through Show, and the last part follows one optional nullable key through being unset and
// set to null.
TEST(PortalRecords, OkAccessors) {
  using orvcom::Of;
  // accessPolicyId is left out on purpose. As a required key it still answers its zero value with
  // a true flag, while the unset optional id answers "none,false".
  const auto token = Decoded<orvcom::AuthToken>(R"({"name":"n"})");
  const auto stackAbsent = Decoded<orvcom::FormattedApiInstance>("{}");
  // labels is an empty map here rather than null, which separates a map that is set but empty
  // ("{},true") from one that was never set ("{},false").
  const auto stackNull = Decoded<orvcom::FormattedApiInstance>(
      R"({"trialExpiresAt":null,"labels":{},"hmInstancePromCurrentActiveSeries":null,"datasourceCnts":null})");
  const auto stackSet = Decoded<orvcom::FormattedApiInstance>(
      R"({"trialExpiresAt":"t","labels":{"a":"b"},"hmInstancePromCurrentActiveSeries":12,"datasourceCnts":{"a":1}})");
  // influxUrl is null and otlpHttpUrl is absent, so one record covers both states of an optional
  // nullable key.
  const auto connections = Decoded<orvcom::FormattedApiInstanceConnections>(R"({"influxUrl":null})");
  const auto memberNull = Decoded<orvcom::FormattedOrgMembership>(R"({"marketplaceSubscription":null})");
  const auto memberAbsent = Decoded<orvcom::FormattedOrgMembership>("{}");
  // The nested record is given only its provider, yet the table expects "isLegacy":false beside
  // it: the key that was not supplied is written with its zero value.
  const auto memberSet =
      Decoded<orvcom::FormattedOrgMembership>(R"({"marketplaceSubscription":{"provider":"p"},"resellerId":7})");
  const auto plugin = Decoded<orvcom::FormattedApiPlugin>("{}");
  const auto policy = Decoded<orvcom::AuthAccessPolicy>("{}");
  // Typed null pointers stand for a missing record. They go through Of with a pointer to the
  // accessor, because calling a member function directly on a null pointer is undefined behaviour.
  const orvcom::AuthToken* noToken = nullptr;
  const orvcom::FormattedApiInstance* noStack = nullptr;
  const orvcom::FormattedApiPlugin* noPlugin = nullptr;
  const orvcom::FormattedOrgMembership* noMember = nullptr;
  // Hides the Case of the enclosing namespace within this test. It holds finished text instead of
  // a function, so the accessors run while the table is being built, before any trace is in place.
  struct Case {
    std::string name, got, want;
  };
  // The kind of key decides the answer when nothing was read. The absent datasourceCnts is
  // required and gives "none,true"; the absent labels is optional and gives "{},false"; the absent
  // trialExpiresAt is nullable and gives "none,false". With no record the flag is false in each of
  // these, and the two map keys answer "{}" instead of none.
  const std::vector<Case> cases = {
      {"Required", Show(token.GetNameOk()), R"("n",true)"},
      {"RequiredMissing", Show(token.GetAccessPolicyIdOk()), R"("",true)"},
      {"RequiredNoRecord", Show(Of(noToken, &orvcom::AuthToken::GetNameOk)), "none,false"},
      {"RequiredList", Show(policy.GetScopesOk()), "none,true"},
      {"RequiredRecord", Show(connections.GetPrivateConnectivityInfoOk()), R"({"tenants":null},true)"},
      {"OptionalUnset", Show(token.GetIdOk()), "none,false"},
      {"NullableAbsent", Show(stackAbsent.GetTrialExpiresAtOk()), "none,false"},
      {"NullableNull", Show(stackNull.GetTrialExpiresAtOk()), "none,true"},
      {"NullableValue", Show(stackSet.GetTrialExpiresAtOk()), R"("t",true)"},
      {"NullableNumber", Show(memberSet.GetResellerIdOk()), "7,true"},
      {"NullableNoRecord", Show(Of(noStack, &orvcom::FormattedApiInstance::GetTrialExpiresAtOk)), "none,false"},
      {"OptionalNullableNull", Show(connections.GetInfluxUrlOk()), "none,true"},
      {"OptionalNullableAbsent", Show(connections.GetOtlpHttpUrlOk()), "none,false"},
      {"NullableRecordNull", Show(memberNull.GetMarketplaceSubscriptionOk()), "none,true"},
      {"NullableRecordAbsent", Show(memberAbsent.GetMarketplaceSubscriptionOk()), "none,false"},
      {"NullableRecord", Show(memberSet.GetMarketplaceSubscriptionOk()), R"({"isLegacy":false,"provider":"p"},true)"},
      {"NullableRecordNoRecord", Show(Of(noMember, &orvcom::FormattedOrgMembership::GetMarketplaceSubscriptionOk)),
       "none,false"},
      // Map keys answer an empty map, not none, where they have nothing to answer.
      {"RequiredMapNone", Show(stackAbsent.GetDatasourceCntsOk()), "none,true"},
      {"RequiredMapHeld", Show(stackSet.GetDatasourceCntsOk()), R"({"a":1},true)"},
      {"RequiredMapNoRecord", Show(Of(noStack, &orvcom::FormattedApiInstance::GetDatasourceCntsOk)), "{},false"},
      {"OptionalMapUnset", Show(stackAbsent.GetLabelsOk()), "{},false"},
      {"OptionalMapEmpty", Show(stackNull.GetLabelsOk()), "{},true"},
      {"OptionalMapHeld", Show(stackSet.GetLabelsOk()), R"({"a":"b"},true)"},
      {"OptionalMapNoRecord", Show(Of(noStack, &orvcom::FormattedApiInstance::GetLabelsOk)), "{},false"},
      {"PackagesNone", Show(plugin.GetPackagesOk()), "none,true"},
      {"PackagesNoRecord", Show(Of(noPlugin, &orvcom::FormattedApiPlugin::GetPackagesOk)), "{},false"},
      // A key of any value is not set while it holds none.
      {"AnyAbsent", Show(stackAbsent.GetHmInstancePromCurrentActiveSeriesOk()), "none,false"},
      {"AnyNull", Show(stackNull.GetHmInstancePromCurrentActiveSeriesOk()), "none,false"},
      {"AnyHeld", Show(stackSet.GetHmInstancePromCurrentActiveSeriesOk()), "12,true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }

  // The set flag of an optional nullable key.
  auto conn = connections;
  // influxUrl was read as null, and that counts as set. Has answers whether the key is there, not
  // whether it has a value.
  EXPECT_TRUE(conn.HasInfluxUrl());
  // Unsetting removes the key from the written text altogether, where setting it to nil below
  // writes it as null.
  conn.UnsetInfluxUrl();
  EXPECT_FALSE(conn.HasInfluxUrl());
  EXPECT_EQ(conn.MarshalJSON().value(), R"({"privateConnectivityInfo":{"tenants":null}})");
  // Brings the key back without a value, the same state as reading an explicit null.
  conn.SetInfluxUrlNil();
  EXPECT_TRUE(conn.HasInfluxUrl());
  EXPECT_EQ(Show(conn.GetInfluxUrlOk()), "none,true");
  EXPECT_EQ(conn.MarshalJSON().value(), R"({"influxUrl":null,"privateConnectivityInfo":{"tenants":null}})");
}

// The map form leaves out a wrapper that holds no member where the JSON text fails.
TEST(PortalRecords, MapFormNeverFails) {
  // Only role is given, so the any-of wrapper for allowOCloudTrial holds no member. That alone is
  // enough to make the JSON text fail while the map form goes through.
  auto member = Decoded<orvcom::FormattedOrgMembership>(R"({"role":"r"})");
  auto text = member.MarshalJSON();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "FormattedOrgMembershipAllowOCloudTrial holds no value");
  auto map = member.ToMap();
  ASSERT_TRUE(map) << map.error().message();
  // The full member text in MemberListWithNumericTrialFlag has 31 keys. Without allowOCloudTrial
  // and subscriptions 29 remain, so keys that were not supplied are still counted here. The number
  // has to change with the record's keys.
  EXPECT_EQ(map->size(), 29u);
  EXPECT_FALSE(map->contains("allowOCloudTrial"));
  EXPECT_FALSE(map->contains("subscriptions"));
  EXPECT_EQ(map->at("role"), "r");
  // An unset nullable record stays in the map as null, unlike the two keys that are missing from
  // it.
  EXPECT_EQ(map->at("marketplaceSubscription"), nullptr);

  // The null item becomes a wrapper with no member, which reads without error but stops the whole
  // list from being written.
  auto regions = Decoded<orvcom::GetStackRegions200Response>(R"({"items":[null,{"slug":"eu"}]})");
  ASSERT_FALSE(regions.MarshalJSON());
  auto regionMap = regions.ToMap();
  ASSERT_TRUE(regionMap);
  // In a list the empty wrapper is not dropped but becomes null, so the items after it keep their
  // index.
  ASSERT_EQ(regionMap->at("items").size(), 2u);
  EXPECT_EQ(regionMap->at("items")[0], nullptr);
  EXPECT_EQ(regionMap->at("items")[1].at("slug"), "eu");

  orvcom::Pagination page;
  // JSON has no way to write NaN, so the text form must fail, while the map can carry the double
  // as it is.
  page.SetPageSize(std::nan(""));
  ASSERT_FALSE(page.MarshalJSON());
  auto pageMap = page.ToMap();
  ASSERT_TRUE(pageMap);
  // NaN compares unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(pageMap->at("pageSize").get<double>()));
}

// Every answer of the fake portal reads into its record with no key left
// unknown and writes back as it came.
template <typename T>
std::string FixtureRoundTrip(const std::string& name) {
  const orvcom::JSON fixture = fakes::FakePortal::Fixture(name);
  T v;
  // The fixture is turned back into text first, so the read takes the same path as in the other
  // tests.
  if (auto st = v.UnmarshalJSON(fixture.dump()); !st) return "error: " + st.error().message();
  // The check is compiled only for types that have this member, so the wrapper types can use the
  // same function. It looks at the outermost object alone: unknown keys kept by a record nested
  // inside are not reported.
  if constexpr (requires { v.AdditionalProperties; })
    if (!v.AdditionalProperties.empty()) return "unknown keys: " + v.AdditionalProperties.dump();
  auto out = v.MarshalJSON();
  if (!out) return "error: " + out.error().message();
  // Both sides are compared as parsed values, so the spacing of the written text plays no part.
  const orvcom::JSON back = orvcom::JSON::parse(*out);
  // The empty string means success. Otherwise the result carries the difference from the fixture
  // to what was written, so a failure shows which keys changed.
  return back == fixture ? "" : "differs: " + orvcom::JSON::diff(fixture, back).dump();
}

TEST(PortalRecords, FixturesRoundTrip) {
  // Each lambda ties a record type to a fixture name. Some fixtures are read into two types, such
  // as "member" alone and as a list entry, because the list's item type is separate from the
  // record's.
  const std::vector<std::pair<std::string, std::function<std::string()>>> cases = {
      {"org", [] { return FixtureRoundTrip<orvcom::FormattedApiOrgPublic>("org"); }},
      {"stack", [] { return FixtureRoundTrip<orvcom::FormattedApiInstance>("stack"); }},
      {"stack-connections", [] { return FixtureRoundTrip<orvcom::FormattedApiInstanceConnections>("stack-connections"); }},
      {"region", [] { return FixtureRoundTrip<orvcom::FormattedApiStackRegionAnyOf1>("region"); }},
      // As a list item the region reads into the first shape, the other keys kept beside it.
      {"region item", [] { return FixtureRoundTrip<orvcom::FormattedApiStackRegion>("region"); }},
      {"member", [] { return FixtureRoundTrip<orvcom::FormattedOrgMembership>("member"); }},
      {"member list entry", [] { return FixtureRoundTrip<orvcom::ItemsInner1>("member"); }},
      {"plugin-installation", [] { return FixtureRoundTrip<orvcom::FormattedApiInstancePlugin>("plugin-installation"); }},
      {"catalogue-plugin", [] { return FixtureRoundTrip<orvcom::FormattedApiPlugin>("catalogue-plugin"); }},
      {"token", [] { return FixtureRoundTrip<orvcom::AuthToken>("token"); }},
      {"tokens-page", [] { return FixtureRoundTrip<orvcom::AccessPolicyListResponse>("tokens-page"); }},
      {"access-policy", [] { return FixtureRoundTrip<orvcom::AuthAccessPolicy>("access-policy"); }},
      {"api-key", [] { return FixtureRoundTrip<orvcom::FormattedApiApiKey>("api-key"); }},
      {"api-key list entry", [] { return FixtureRoundTrip<orvcom::ItemsInner>("api-key"); }},
      {"service-account", [] { return FixtureRoundTrip<orvcom::OrvaneServiceAccountDTO>("service-account"); }},
      {"service-account-token", [] { return FixtureRoundTrip<orvcom::OrvaneTokenDTO>("service-account-token"); }},
      {"new-service-account-token",
       [] { return FixtureRoundTrip<orvcom::OrvaneNewApiKeyResult>("new-service-account-token"); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    // The lambda runs here, inside the trace, so failures within it are reported under the
    // fixture's name too.
    EXPECT_EQ(run(), "");
  }
  auto region = Decoded<orvcom::FormattedApiStackRegion>(fakes::FakePortal::Fixture("region").dump());
  // Stops the test if the member is missing, as the lines below dereference it.
  ASSERT_TRUE(region.FormattedApiStackRegionAnyOf);
  // The second shape also accepts this fixture, as its row above shows, but the wrapper sets only
  // the first one that fits.
  EXPECT_FALSE(region.FormattedApiStackRegionAnyOf1);
  EXPECT_EQ(region.FormattedApiStackRegionAnyOf->GetSlug(), "eu");
  // The first shape has no property for qhClusterId, so the value is found among its additional
  // properties, still a number.
  EXPECT_EQ(region.FormattedApiStackRegionAnyOf->AdditionalProperties.at("qhClusterId"), 123456789);
}

// The one-of wrapper gives the member that is set as a value of its own type,
// and nothing without a member or without a wrapper.
TEST(PortalRecords, OneOfActualInstance) {
  using Subnet = orvcom::AuthAccessPolicyConditionsAllowedSubnetsInner;
  // The three entries are a text, an empty text and null. All three read without error, and the
  // null leaves its wrapper without a member.
  auto conditions = Decoded<orvcom::AuthAccessPolicyConditions>(R"({"allowedSubnets":["10.0.0.0/8","",null]})");
  const auto subnets = conditions.GetAllowedSubnets();
  ASSERT_EQ(subnets.size(), 3u);
  EXPECT_EQ(subnets[0].GetActualInstance(), std::optional<std::string>("10.0.0.0/8"));
  // An empty text is still a set member. It must come back as an optional holding "", distinct
  // from the nullopt of the null entry below.
  EXPECT_EQ(subnets[1].GetActualInstance(), std::optional<std::string>(""));
  EXPECT_EQ(subnets[2].GetActualInstance(), std::nullopt);
  const Subnet* none = nullptr;
  // A missing wrapper gives the same nullopt as one without a member, so a caller cannot tell the
  // two apart from this answer.
  EXPECT_EQ(orvcom::Of(none, &Subnet::GetActualInstance), std::nullopt);
}

}  // namespace
