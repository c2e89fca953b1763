// The cloud listers and their shared lister data against the fake portal.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "portal_session.h"
#include "resources/cloud/cloud.h"

namespace {

using portal_session::Session;
using portal_session::Type;
using Strings = std::vector<std::string>;
using schema::Value;

// Checks the functions that list cloud resource IDs against a fake portal: the IDs and their
// order, the error texts and the requests made. A test seeds the portal of a Session, creates
// lister data for organisation acme and passes both through List, which finds the resource type
// and calls its ListIDsFunc. The lister data is shared state: listers given the same data share
// one fetch of the stacks, even a failed one, so a test that wants a new fetch creates new data.
// The last tests cover request IDs and two data sources.
core::Result<Strings> List(const Session& s, const std::string& type, const std::any& data) {
  return Type(type).ListIDsFunc(s.ctx, s.client, data);
}

// An organisation with two policies in us and one in eu, a stack in each region, two members, and
// two plugins on s1. Stack s2 has none, so it adds nothing to the plugin list.
struct Acme : Session {
  Acme() {
    portal.AddRegion("us");
    portal.AddRegion("eu");
    portal.AddPolicy("us", {{"id", "p1"}});
    portal.AddPolicy("us", {{"id", "p2"}});
    portal.AddPolicy("eu", {{"id", "p3"}});
    portal.AddStack({{"slug", "s1"}, {"id", 11}, {"regionSlug", "us"}});
    portal.AddStack({{"slug", "s2"}, {"id", 12}, {"regionSlug", "eu"}});
    portal.AddMember("alice");
    portal.AddMember("bob");
    portal.AddPlugin("s1", "p1");
    portal.AddPlugin("s1", "p2");
  }
  // Belongs to the fixture object, so lists made through one Acme share what has been fetched.
  std::any data = std::any(cloud::NewListerData("acme"));
};

// IDs are prefixed by their parent: region, organisation or stack. The region us was added first
// and stays ahead of eu, so the listers keep the portal's order and do not sort.
TEST(CloudListers, ListInPortalOrder) {
  Acme s;
  EXPECT_EQ(List(s, "orvane_cloud_access_policy", s.data).value(), (Strings{"us:p1", "us:p2", "eu:p3"}));
  EXPECT_EQ(List(s, "orvane_cloud_org_member", s.data).value(), (Strings{"acme:alice", "acme:bob"}));
  EXPECT_EQ(List(s, "orvane_cloud_plugin_installation", s.data).value(), (Strings{"s1:p1", "s1:p2"}));
  EXPECT_EQ(List(s, "orvane_cloud_stack", s.data).value(), (Strings{"s1", "s2"}));
  auto policies = s.Seen("GET", "/api/v1/accesspolicies");
  // One request goes out per region, and it carries the organisation's number 7, which has to be
  // looked up from the slug acme first.
  ASSERT_EQ(policies.size(), 2u);
  EXPECT_EQ(policies[0].target, "/api/v1/accesspolicies?orgId=7&region=us");
  EXPECT_EQ(policies[1].target, "/api/v1/accesspolicies?orgId=7&region=eu");
  EXPECT_EQ(s.Seen("GET", "/api/instances").size(), 1u);  // shared by two listers
  EXPECT_EQ(s.Seen("GET", "/api/instances")[0].target, "/api/instances");
}

TEST(CloudListers, OnlyTheRecordsWithListersAreEnumerated) {
  Strings listed;
  for (const auto& r : cloud::CloudResources())
    if (r->ListIDsFunc) listed.push_back(r->Name);
  EXPECT_EQ(listed, (Strings{"orvane_cloud_access_policy", "orvane_cloud_org_member",
                             "orvane_cloud_plugin_installation", "orvane_cloud_stack"}));
  // ASSERT, because the next line indexes the eighth record.
  ASSERT_EQ(cloud::CloudResources().size(), 8u);
  EXPECT_EQ(cloud::CloudResources()[7]->Category, "Synthetic Monitoring");
  Strings sources;
  for (const auto& d : cloud::CloudDataSources()) sources.push_back(d->Name);
  EXPECT_EQ(sources, (Strings{"orvane_cloud_ips", "orvane_cloud_organization", "orvane_cloud_stack"}));
}

TEST(CloudListers, FailuresNameTheirStep) {
  struct Case {
    std::string name, failing, type, want;
  };
  // The failing target is compared with its query, so the policies of us succeed and those of eu
  // fail. An error in a later region or stack fails the whole list, and no partial result is
  // returned. Failures around regions are prefixed with their step; the other cases pass the
  // status on as it is.
  const std::vector<Case> cases = {
      {"policies of one region", "/api/v1/accesspolicies?orgId=7&region=eu", "orvane_cloud_access_policy",
       "failed to list access policies in region eu: 403 Forbidden"},
      {"regions", "/api/stack-regions", "orvane_cloud_access_policy", "failed to list regions: 403 Forbidden"},
      {"organisation", "/api/orgs/acme", "orvane_cloud_access_policy", "403 Forbidden"},
      {"plugins of a later stack", "/api/instances/s2/plugins", "orvane_cloud_plugin_installation", "403 Forbidden"},
      {"members", "/api/orgs/acme/members", "orvane_cloud_org_member", "403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own lister data, or results held from an earlier case could answer for
    // this one.
    Acme s;
    s.portal.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      if (r.target == c.failing) return fakes::Reply::JSON(403, R"({"message":"no"})");
      // An empty optional hands the request on to the fake's normal answer.
      return std::nullopt;
    });
    auto got = List(s, c.type, s.data);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A 200 without a body must not pass for an empty list. The policy lister already stops at GetOrg,
// because it needs the organisation's number before it can ask for policies.
TEST(CloudListers, EmptySuccessBodiesAreErrors) {
  Acme s;
  s.portal.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/orgs/acme/members" || r.path == "/api/orgs/acme") return fakes::Reply{.status = 200};
    return std::nullopt;
  });
  auto members = List(s, "orvane_cloud_org_member", s.data);
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().message(), "GetOrgMembers: the portal answered without a body");
  auto policies = List(s, "orvane_cloud_access_policy", s.data);
  ASSERT_FALSE(policies);
  EXPECT_EQ(policies.error().message(), "GetOrg: the portal answered without a body");
}

// A failed fetch is fetched once and reported to every lister that needs it.
TEST(CloudListers, AFailedStackListReachesEveryLister) {
  Acme s;
  s.portal.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/instances") return fakes::Reply::JSON(500, R"({"message":"down"})");
    return std::nullopt;
  });
  core::Result<Strings> stacks, plugins;
  {
    // The inner scope matters: a jthread joins when destroyed, so both results are written before
    // the checks read them.
    std::jthread a([&] { stacks = List(s, "orvane_cloud_stack", s.data); });
    std::jthread b([&] { plugins = List(s, "orvane_cloud_plugin_installation", s.data); });
  }
  ASSERT_FALSE(stacks);
  ASSERT_FALSE(plugins);
  EXPECT_EQ(stacks.error().message(), "500 Internal Server Error");
  EXPECT_EQ(plugins.error().message(), "500 Internal Server Error");
  // Both listers ran at the same time on the same data, yet the portal was asked once.
  EXPECT_EQ(s.Seen("GET", "/api/instances").size(), 1u);
  // A new export asks again.
  EXPECT_FALSE(List(s, "orvane_cloud_stack", std::any(cloud::NewListerData("acme"))));
  EXPECT_EQ(s.Seen("GET", "/api/instances").size(), 2u);
}

// Five stacks at two per page take three requests. The first has no page parameter, and the
// numbering goes on up to page=3.
TEST(CloudListers, StacksBeyondTheFirstPage) {
  Session s;
  for (int i = 1; i <= 5; ++i) s.portal.AddStack({{"slug", "s" + std::to_string(i)}, {"id", i}});
  s.portal.SetStacksPageSize(2);
  EXPECT_EQ(List(s, "orvane_cloud_stack", std::any(cloud::NewListerData("acme"))).value(),
            (Strings{"s1", "s2", "s3", "s4", "s5"}));
  auto seen = s.Seen("GET", "/api/instances");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/instances");
  EXPECT_EQ(seen[2].target, "/api/instances?page=3");
}

TEST(CloudListers, APageWithoutNewStacksEndsTheList) {
  Session s;
  s.portal.AddStack({{"slug", "s1"}, {"id", 1}});
  // A portal that ignores the page and keeps claiming more pages.
  s.portal.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // The answer repeats s1 on whichever page is asked for and claims nine pages.
    if (r.path != "/api/instances") return std::nullopt;
    nlohmann::json page = {{"items", {fakes::FakePortal::Fixture("stack", {{"slug", "s1"}})}},
                           {"orderBy", "name"}, {"direction", "asc"}, {"total", 9}, {"pages", 9},
                           {"pageSize", 1}, {"page", 1}};
    return fakes::Reply::JSON(200, page.dump());
  });
  EXPECT_EQ(List(s, "orvane_cloud_stack", std::any(cloud::NewListerData("acme"))).value(), (Strings{"s1"}));
  // The second page brings no stack that is not already known, so the listing stops there and s1
  // is returned once.
  EXPECT_EQ(s.Seen("GET", "/api/instances").size(), 2u);
}

// Both the data and the client are unusable in the first call, and the error is about the data;
// with proper data the missing cloud client is reported.
TEST(CloudListers, WrapperChecksTheDataBeforeTheClient) {
  Session s;
  auto noClient = std::make_shared<common::Client>();
  const auto& lister = Type("orvane_cloud_stack").ListIDsFunc;
  auto wrongData = lister(s.ctx, noClient, std::any(42));
  ASSERT_FALSE(wrongData);
  EXPECT_EQ(wrongData.error().message(), "unexpected data type: int");
  auto unconfigured = lister(s.ctx, noClient, std::any(cloud::NewListerData("acme")));
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().message(), "client not configured for Orvane Cloud API");
}

TEST(CloudListers, ClientRequestIDs) {
  const std::regex form("tf-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::string a = cloud::ClientRequestID(), b = cloud::ClientRequestID();
  // Three characters for "tf-" and 36 for the hexadecimal groups with their hyphens.
  EXPECT_EQ(a.size(), 39u);
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

}  // namespace

namespace {

// 5000000000 is above 4294967295, the largest unsigned 32-bit number, so a narrower type anywhere
// on the way would change the orgId in the request.
TEST(CloudListers, OrganisationIDsPast32Bits) {
  portal_session::Session s({.org_id = 5000000000});
  s.portal.AddRegion("us");
  // A region without policies gives an empty list and no error.
  EXPECT_EQ(List(s, "orvane_cloud_access_policy", std::any(cloud::NewListerData("acme"))).value(), Strings{});
  bool asked = false;
  for (const auto& r : s.portal.Requests()) asked |= r.target == "/api/v1/accesspolicies?orgId=5000000000&region=us";
  EXPECT_TRUE(asked);
}

TEST(CloudDataSources, OrganisationAndStack) {
  Acme s;
  const auto& org = *cloud::FindDataSource("orvane_cloud_organization")->Schema;
  auto d = org.Data({{"slug", "acme"}});
  ASSERT_FALSE(org.Read(s.ctx, d, s.meta).HasError());
  EXPECT_EQ(d.Id(), "7");
  EXPECT_EQ(d.GetString("id"), "7");
  auto state = d.State();
  // Missing and null are both accepted for a time that is not set.
  EXPECT_TRUE(!state.contains("updated_at") || state["updated_at"].IsNull());
  EXPECT_EQ(state["created_at"], Value("2024-01-02T03:04:05.000Z"));

  // The data source finds a stack by slug alone. Name is therefore computed here, while the
  // resource of the same type requires it, so changing one schema must not alter the other.
  const auto& stack = *cloud::FindDataSource("orvane_cloud_stack")->Schema;
  EXPECT_FALSE(stack.Schema.contains("wait_for_readiness"));
  EXPECT_TRUE(stack.Schema.at("slug")->Required);
  EXPECT_TRUE(stack.Schema.at("name")->Computed && !stack.Schema.at("name")->Required);
  EXPECT_TRUE(portal_session::Type("orvane_cloud_stack").Schema->Schema.at("name")->Required);
  auto sd = stack.Data({{"slug", "s2"}});
  ASSERT_FALSE(stack.Read(s.ctx, sd, s.meta).HasError());
  // The ID is the stack's number, not the slug it was looked up by.
  EXPECT_EQ(sd.Id(), "12");
  EXPECT_EQ(sd.GetString("region_slug"), "eu");
}

}  // namespace
