/*
 * Pins the behaviour that Orvane resources share, from id strings up to whole create calls. The
 * first tests cover how an organisation number is read from an id or attribute and how it picks
 * the client a resource uses. The catalogue tests then compare the registered resources and data
 * sources with fixed lists and drive folder operations through the schema's callbacks. The last
 * tests fix the exact text of normalised JSON, so any change in key order, escaping or number
 * format shows up. Tests that need a client each start their own fake server, so no requests or
 * stored folders carry over.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "client/transport_config.h"
#include "instance.h"
#include "resources/orvane/internal.h"
#include "resources/orvane/orvane.h"
#include "schema/schema.h"

namespace orvane {
namespace {

TEST(OrgResourceID, MakeAndSplit) {
  EXPECT_EQ(MakeOrgResourceID(3, "abc"), "3:abc");
  EXPECT_EQ(MakeOrgResourceID(0, 17), "0:17");
  struct Case {
    std::string id;
    int64_t org;
    std::string rest;
  };
  // The split is at the first colon, and only when the text before it fits an int64. "3:abc:def"
  // therefore keeps "abc:def" as its rest, while "x:abc", ":abc" and the 20-digit prefix come back
  // whole with organisation 0. A negative prefix still counts as a number.
  for (const auto& c : std::vector<Case>{{"3:abc:def", 3, "abc:def"},
                                         {"abc", 0, "abc"},
                                         {"x:abc", 0, "x:abc"},
                                         {":abc", 0, ":abc"},
                                         {"-2:abc", -2, "abc"},
                                         {"99999999999999999999:a", 0, "99999999999999999999:a"}}) {
    auto [org, rest] = SplitOrgResourceID(c.id);
    EXPECT_EQ(org, c.org) << c.id;
    EXPECT_EQ(rest, c.rest) << c.id;
  }
  // Service account ids follow a different rule: a prefix that is not a number is dropped and
  // gives organisation 1, so "x:7" becomes 1 and "7". Without a prefix the organisation is still
  // 0.
  for (const auto& c : std::vector<Case>{{"x:7", 1, "7"}, {"4:7", 4, "7"}, {"7", 0, "7"}}) {
    auto [org, rest] = SplitServiceAccountID(c.id);
    EXPECT_EQ(org, c.org) << c.id;
    EXPECT_EQ(rest, c.rest) << c.id;
  }
}

TEST(ParseID, DecimalWholeNumbersOnly) {
  EXPECT_EQ(ParseID("42"), 42);
  EXPECT_EQ(ParseID("-9223372036854775808"), INT64_MIN);
  // Text that is not a number and a number that does not fit give different messages.
  // 9223372036854775808 is one above INT64_MAX, so it is out of range, whereas a leading space or
  // trailing letter makes the text no number at all.
  const std::pair<std::string, std::string> bad[] = {
      {"", R"(not a whole number: "")"},
      {"4x", R"(not a whole number: "4x")"},
      {" 4", R"(not a whole number: " 4")"},
      {"9223372036854775808", R"(whole number out of range: "9223372036854775808")"},
  };
  for (const auto& [text, want] : bad) {
    auto id = ParseID(text);
    // This has to be an ASSERT, because error() on the next line may be read only when parsing
    // failed.
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().message(), want);
  }
}

TEST(OrgClients, OrgIDAttributeParses) {
  const auto& folder = *FindResource("orvane_folder")->Schema;
  struct Case {
    std::string text;
    int64_t want;
  };
  // Unlike ParseID, parseOrgID reports no error: empty or non-numeric text gives 0, and a value
  // too large either way is clamped to the nearest int64 limit.
  for (const auto& c : std::vector<Case>{{"", 0},
                                         {"7", 7},
                                         {"x", 0},
                                         {"-3", -3},
                                         {"99999999999999999999", INT64_MAX},
                                         {"-99999999999999999999", INT64_MIN}}) {
    auto d = folder.Data({{"org_id", c.text}});
    EXPECT_EQ(parseOrgID(d), c.want) << c.text;
  }
}

TEST(OrgClients, ExistingResourceSwitchesToItsOrganisation) {
  fakes::FakeOrvane server;
  auto meta = testing_instance::NewClient(server);
  meta->OrvaneAPI->WithOrgID(5);  // the provider's own organisation
  // A zero prefix names no organisation, so the provider's own 5 is used and also reported as
  // orgID.
  auto zero = OAPIClientFromExistingOrgResource(*meta, "0:abc");
  EXPECT_EQ(zero.orgID, 5);
  EXPECT_EQ(zero.api->OrgID(), 5);
  EXPECT_EQ(zero.rest, "abc");
  auto three = OAPIClientFromExistingOrgResource(*meta, "3:abc");
  EXPECT_EQ(three.orgID, 3);
  EXPECT_EQ(three.api->OrgID(), 3);
  EXPECT_EQ(meta->OrvaneAPI->OrgID(), 5) << "the provider's client is never switched";
  // A negative prefix is reported as it stands in orgID, but the client is not switched and stays
  // on 5. The two fields can therefore differ.
  auto negative = OAPIClientFromExistingOrgResource(*meta, "-1:abc");
  EXPECT_EQ(negative.orgID, -1);
  EXPECT_EQ(negative.api->OrgID(), 5);
}

TEST(OrgClients, GlobalClientRefusesTokens) {
  fakes::FakeOrvane server;
  auto basic = OAPIGlobalClient(*testing_instance::NewClient(server));
  ASSERT_TRUE(basic);
  // With basic auth the global client carries organisation 0, meaning that none is selected.
  EXPECT_EQ((*basic)->OrgID(), 0);
  auto token = OAPIGlobalClient(*testing_instance::NewClient(server, "tok"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "global scope resources cannot be managed with an API key. Use basic auth instead");
}

TEST(Catalogue, TypesCategoriesAndListers) {
  // Type, category, whether it lists; the catalogue's order.
  const std::vector<std::tuple<std::string, std::string, bool>> want{
      {"orvane_folder_permission_item", common::CategoryOrvaneOSS, false},
      {"orvane_dashboard_permission_item", common::CategoryOrvaneOSS, false},
      {"orvane_data_source_permission_item", common::CategoryOrvaneEnterprise, false},
      {"orvane_role_assignment_item", common::CategoryOrvaneEnterprise, false},
      {"orvane_service_account_permission_item", common::CategoryOrvaneOSS, false},
      {"orvane_annotation", common::CategoryOrvaneOSS, true},
      {"orvane_contact_point", common::CategoryAlerting, true},
      {"orvane_dashboard", common::CategoryOrvaneOSS, true},
      {"orvane_dashboard_public", common::CategoryOrvaneOSS, false},
      {"orvane_dashboard_permission", common::CategoryOrvaneOSS, false},
      {"orvane_data_source", common::CategoryOrvaneOSS, true},
      {"orvane_data_source_config", common::CategoryOrvaneOSS, false},
      {"orvane_data_source_permission", common::CategoryOrvaneEnterprise, false},
      {"orvane_folder", common::CategoryOrvaneOSS, true},
      {"orvane_folder_permission", common::CategoryOrvaneOSS, false},
      {"orvane_library_panel", common::CategoryOrvaneOSS, true},
      {"orvane_message_template", common::CategoryAlerting, true},
      {"orvane_mute_timing", common::CategoryAlerting, true},
      {"orvane_notification_policy", common::CategoryAlerting, true},
      {"orvane_organization", common::CategoryOrvaneOSS, true},
      {"orvane_organization_preferences", common::CategoryOrvaneOSS, true},
      {"orvane_playlist", common::CategoryOrvaneOSS, true},
      {"orvane_report", common::CategoryOrvaneEnterprise, true},
      {"orvane_role", common::CategoryOrvaneEnterprise, false},
      {"orvane_role_assignment", common::CategoryOrvaneEnterprise, false},
      {"orvane_rule_group", common::CategoryAlerting, true},
      {"orvane_team", common::CategoryOrvaneOSS, true},
      {"orvane_team_external_group", common::CategoryOrvaneEnterprise, false},
      {"orvane_service_account_token", common::CategoryOrvaneOSS, false},
      {"orvane_service_account", common::CategoryOrvaneOSS, true},
      {"orvane_service_account_permission", common::CategoryOrvaneOSS, false},
      {"orvane_sso_settings", common::CategoryOrvaneOSS, false},
      {"orvane_user", common::CategoryOrvaneOSS, true},
  };
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& r : ServerResources()) {
    got.emplace_back(r->Name, r->Category, static_cast<bool>(r->ListIDsFunc));
    // The typed-model items have no schema-map schema; only the token has no identifier format.
    EXPECT_EQ(static_cast<bool>(r->Schema), !r->Name.ends_with("_item")) << r->Name;
    EXPECT_EQ(static_cast<bool>(r->IDType), r->Name != "orvane_service_account_token") << r->Name;
  }
  EXPECT_EQ(got, want);
  // An empty UpdateContext means the token resource offers no update operation.
  EXPECT_FALSE(FindResource("orvane_service_account_token")->Schema->UpdateContext);
  EXPECT_EQ(FindResource("orvane_nothing"), nullptr);
  std::vector<std::string> ds;
  for (const auto& d : ServerDataSources()) ds.push_back(d->Name);
  // The extra parentheses keep the commas of the braced list from being read as separate macro
  // arguments.
  EXPECT_EQ(ds, (std::vector<std::string>{"orvane_dashboard", "orvane_dashboards", "orvane_data_source",
                                          "orvane_folder", "orvane_folders", "orvane_library_panel",
                                          "orvane_library_panels", "orvane_user", "orvane_users", "orvane_role",
                                          "orvane_service_account", "orvane_team", "orvane_organization",
                                          "orvane_organization_preferences"}));
  // The annotation format has the single field id, so a two-part id is rejected rather than cut.
  auto split = FindResource("orvane_annotation")->IDType->Split("a:b");
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(), "id \"a:b\" does not match expected format. Should be in the format: id");
}

TEST(Catalogue, OperationsNeedTheServerClientAndBasicAuthForOrgID) {
  const auto& folder = *FindResource("orvane_folder")->Schema;
  // A default client has no Orvane API set. Create and Read must each turn that into one
  // diagnostic instead of using the absent client.
  auto none = std::make_shared<common::Client>();
  auto d = folder.DataForCreate({{"title", "x"}});
  auto diags = folder.Create(core::Context::Background(), d, std::any(none));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].summary,
            "the Orvane client is required for this resource. Set the auth and url provider attributes");
  auto rd = folder.Data({{"id", "1:abc"}});
  diags = folder.Read(core::Context::Background(), rd, std::any(none));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].summary,
            "the Orvane client is required for this resource. Set the auth and url provider attributes");

  fakes::FakeOrvane server;
  testing_instance::Instance inst(server);
  auto token = std::any(testing_instance::NewClient(server, "tok"));
  auto refused = folder.DataForCreate({{"title", "x"}, {"org_id", "2"}});
  diags = folder.Create(core::Context::Background(), refused, token);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].summary, "org_id is only supported with basic auth. API keys are already org-scoped");
  // This check must come before the creates below, which do reach the same server.
  EXPECT_TRUE(server.Requests().empty()) << "nothing is sent";
  // An org_id of 0 counts as not set, so the token client may still create the folder.
  auto zero = folder.DataForCreate({{"title", "x"}, {"org_id", "0"}});
  EXPECT_FALSE(folder.Create(core::Context::Background(), zero, token).HasError());
  auto basic = folder.DataForCreate({{"title", "y"}, {"org_id", "2"}});
  EXPECT_FALSE(
      folder.Create(core::Context::Background(), basic, std::any(testing_instance::NewClient(server))).HasError());
  // Only the basic auth create went to organisation 2. The refused one sent nothing, and the one
  // with org_id 0 did not land there.
  EXPECT_EQ(inst.orgs[2].folders.size(), 1u);
}

TEST(Catalogue, FolderUIDValidation) {
  const auto& folder = *FindResource("orvane_folder")->Schema;
  EXPECT_FALSE(folder.Validate({{"title", "t"}, {"uid", "Ab-_9"}}).HasError());
  // The empty string is in the list because a uid that is given needs at least one permitted
  // character.
  for (std::string bad : {"a.b", "a b", "a/b", ""}) {
    auto diags = folder.Validate({{"title", "t"}, {"uid", bad}});
    ASSERT_TRUE(diags.HasError()) << bad;
    EXPECT_NE(diags.ToError()->message().find(
                  "invalid value for uid (folder UIDs can only be alphanumeric, dashes, or underscores)"),
              std::string::npos)
        << diags.ToError()->message();
  }
}

TEST(NormalJSON, WritesTheNormalForm) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"b":1,"a":{"d":2.5,"c":[1,2]}})", R"({"a":{"c":[1,2],"d":2.5},"b":1})"},
           {R"({"s":"<a>&\u2028\u2029\b\f\n\r\t\u0001"})",
            R"({"s":"\u003ca\u003e\u0026\u2028\u2029\b\f\n\r\t\u0001"})"},
           {R"({"n":[5.0,1e21,1e-7,0.000001,123456789012,-0.5]})",
            R"({"n":[5,1e+21,1e-7,0.000001,123456789012,-0.5]})"},
           {"null", "null"},
       }) {
    EXPECT_EQ(NormalJSON(nlohmann::json::parse(c.in)), c.out) << c.in;
  }
  nlohmann::json bad = {{"s", std::string("a\xff") + "b"}};
  EXPECT_EQ(NormalJSON(bad), R"({"s":"a\ufffdb"})");
}

TEST(NormalizeDashboardConfigJSON, DropsIdsAndCutsLibraryPanels) {
  // The top-level id and version go, as do the ids of the top-level panels, and libraryPanel keeps
  // only name and uid. The panel nested inside another keeps its id 3, since the id removal does
  // not reach that depth.
  EXPECT_EQ(
      NormalizeDashboardConfigJSON(
          R"({"version":3,"id":7,"title":"T","uid":"u","panels":[{"id":1,"type":"graph","libraryPanel":{"uid":"lp","name":"N","model":{}}},{"id":2,"panels":[{"id":3}]}]})", false),
      R"({"panels":[{"libraryPanel":{"name":"N","uid":"lp"},"type":"graph"},{"panels":[{"id":3}]}],"title":"T","uid":"u"})");
  // Text that does not parse is returned unchanged, so the caller gets a string back rather than
  // an error.
  EXPECT_EQ(NormalizeDashboardConfigJSON("{not json", false), "{not json");
  EXPECT_EQ(NormalizeDashboardConfigJSON("null", false), "null");
}

}  // namespace
}  // namespace orvane
