// Portal records read from and written back to JSON.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "orvcom/models.h"

namespace {

// The record's JSON after reading `in`, or "error: <message>".
template <typename T>
std::string RoundTrip(std::string_view in) {
  T v;
  if (auto st = v.UnmarshalJSON(in); !st) return "error: " + st.error().message();
  auto out = v.MarshalJSON();
  if (!out) return "error: " + out.error().message();
  return *out;
}

struct Case {
  std::string name;
  std::function<std::string(std::string_view)> round;
  std::string in;
  std::string out;
};

TEST(PortalRecords, RoundTrips) {
  const std::vector<Case> cases = {
      {"RequiredAndOptionalKeysInByteOrder", RoundTrip<orvcom::AuthToken>,
       R"({"name":"t","accessPolicyId":"p","id":"1"})", R"({"accessPolicyId":"p","id":"1","name":"t"})"},
      // A case variant fills the property and, not being the exact key, is also kept.
      {"CaseVariantKeyMatches", RoundTrip<orvcom::AuthToken>, R"({"NAME":"t","accesspolicyid":"p"})",
       R"({"NAME":"t","accessPolicyId":"p","accesspolicyid":"p","name":"t"})"},
      {"ExactKeyWinsOverCaseVariant", RoundTrip<orvcom::AuthToken>,
       R"({"Name":"variant","name":"exact","accessPolicyId":"p"})", R"({"Name":"variant","accessPolicyId":"p","name":"exact"})"},
      {"UnknownKeysKept", RoundTrip<orvcom::AuthToken>, R"({"name":"t","accessPolicyId":"p","zeta":[1,2]})",
       R"({"accessPolicyId":"p","name":"t","zeta":[1,2]})"},
      // Required keys are not checked; a missing one keeps its zero value.
      {"MissingRequiredKey", RoundTrip<orvcom::AuthToken>, R"({"name":"t"})", R"({"accessPolicyId":"","name":"t"})"},
      {"NullGivesZeroValues", RoundTrip<orvcom::AuthToken>, "null", R"({"accessPolicyId":"","name":""})"},
      {"WrongTypeFails", RoundTrip<orvcom::AuthToken>, R"({"name":1,"accessPolicyId":"p"})",
       "error: cannot decode number into a text"},
      {"NotAnObject", RoundTrip<orvcom::AuthToken>, R"([1])", "error: cannot decode array into AuthToken"},
      {"DateTimeKeepsOffsetAndTrimsFraction", RoundTrip<orvcom::AuthToken>,
       R"({"name":"t","accessPolicyId":"p","createdAt":"2024-05-06T07:08:09.500+02:00"})",
       R"({"accessPolicyId":"p","createdAt":"2024-05-06T07:08:09.5+02:00","name":"t"})"},
      {"BadDateTime", RoundTrip<orvcom::AuthToken>, R"({"name":"t","accessPolicyId":"p","createdAt":"yesterday"})",
       "error: parsing time \"yesterday\" as RFC 3339"},
      {"ZeroDateTime", RoundTrip<orvcom::AuthToken>,
       R"({"name":"t","accessPolicyId":"p","createdAt":"0001-01-01T00:00:00Z"})",
       R"({"accessPolicyId":"p","createdAt":"0001-01-01T00:00:00Z","name":"t"})"},
      {"DateTimeBeyondTheClock", RoundTrip<orvcom::AuthToken>,
       R"({"name":"t","accessPolicyId":"p","createdAt":"9999-12-31T23:59:59Z"})",
       "error: parsing time \"9999-12-31T23:59:59Z\": year outside of the supported range"},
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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.round(c.in), c.out);
  }
}

// A member with a numeric trial flag reads in a member list as it does alone.
TEST(PortalRecords, MemberListWithNumericTrialFlag) {
  const std::string member =
      R"({"id":7,"orgId":123456789,"userId":0,"status":0,"createdAt":"","updatedAt":null,"defaultOrg":0,"role":"",)"
      R"("privacy":0,"billing":0,"createdBy":"","updatedBy":"","orgName":"","orgSlug":"acme","orgUrl":"",)"
      R"("orvaneCloud":0,"resellerId":null,"contractTypeId":0,"allowOCloudTrial":1,"hlUsage":0,)"
      R"("hmCurrentGraphiteUsage":0,"hmCurrentPrometheusUsage":0,"qhDatasourceCnts":"","userFirstName":"",)"
      R"("userLastName":"","userUsername":"","userStatus":0,"userEmail":"","userName":"",)"
      R"("subscriptions":{"current":{},"nextProduct":null,"next":null},"marketplaceSubscription":null})";
  orvcom::FormattedOrgMembership one;
  auto st = one.UnmarshalJSON(member);
  ASSERT_TRUE(st) << st.error().message();
  orvcom::OrgMemberListResponse list;
  auto st1 = list.UnmarshalJSON(R"({"items":[)" + member + R"(],"links":[]})");
  ASSERT_TRUE(st1) << st1.error().message();
  ASSERT_EQ(list.GetItems().size(), 1u);
  EXPECT_EQ(list.GetItems()[0].GetOrgId(), 123456789);
  auto out = list.MarshalJSON();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find(R"("allowOCloudTrial":1)"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("orgId":123456789)"), std::string::npos) << *out;
}

}  // namespace
