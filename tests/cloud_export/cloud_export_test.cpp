// A cloud export through stockwright-host: the shipped plugin lists the
// organisation of the fake portal, the stand-in terraform reads every object
// through the cloud definitions and renders its configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "fakes/portal/fake_portal.h"
#include "plugin_session.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

// Runs the shipped plugin through exports of the cloud target against a fake portal and checks the
// generated files, the warnings and the requests the portal received. SetUp seeds the portal and
// registers a handler that reads the failure fields of the fixture at each request, so a test can
// switch a failure on after SetUp has run. An export goes from Export through Call to a host
// session; Files and Warnings then take the answer apart, and Seen counts the portal's recorded
// requests. The expected files and import ids rest on the seeded objects, so a change to the seed
// has to be carried into both.
class CloudCatalogueExport : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plugin_session::MakeScratchRoot("cloud-export");
    portal_.AddRegion("us");
    portal_.AddRegion("eu");
    portal_.AddPolicy("us", {{"id", "p1"}, {"name", "readers"}});
    // The second policy has nested data: a scope list and a realm whose identifier is the id of
    // stack s1 written as text. Its selector holds braces and quotes, which the rendered files
    // have to carry inside a string.
    portal_.AddPolicy("us", {{"id", "p2"}, {"name", "writers"}, {"scopes", {"metrics:write"}},
                             {"realms", {{{"type", "stack"}, {"identifier", "11"},
                                          {"labelPolicies", {{{"selector", "{env=\"prod\"}"}}}}}}}});
    portal_.AddPolicy("eu", {{"id", "p3"}, {"name", "eu-readers"}});
    portal_.AddStack({{"slug", "s1"}, {"id", 11}, {"regionSlug", "us"}, {"url", "https://s1.orvane.cloud"}});
    portal_.AddStack({{"slug", "s2"}, {"id", 12}, {"regionSlug", "eu"}, {"url", "https://s2.orvane.cloud"}});
    portal_.AddMember("alice", "Admin", 1);
    portal_.AddMember("bob", "Viewer");
    // The installation uses the same id as policy p1; the import ids keep them apart, us:p1 for
    // the policy and s1:p1 for the plugin.
    portal_.AddPlugin("s1", "p1", "1.2.3");
    // A failing request of the case at hand: by target, or every one of a path after its first.
    portal_.Handle([this](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      // The target includes the query, so the policy listing of one region can fail while that of
      // the other region still succeeds.
      if (r.target == failTarget_) return fakes::Reply::JSON(403, R"({"message":"no"})");
      // The exchange returns the old flag and sets it, so the first request of the path passes and
      // the later ones get the 403. It has to stay last in the condition, because a request for
      // another path would otherwise set the flag.
      if (!failLaterPath_.empty() && r.path == failLaterPath_ && std::exchange(seenPath_, true))
        return fakes::Reply::JSON(403, R"({"message":"no"})");
      // No reply from here leaves the request to the portal's usual answer, which the tests
      // without failures rely on.
      return std::nullopt;
    });
  }

  // GoogleTest also calls this after a failed ASSERT has ended the test body, so the scratch
  // directory does not stay behind.
  void TearDown() override {
    plugin_session::RemoveScratchRoot(root_);
  }

  // Writes the settings file anew at each call, so one test can run several exports in the same
  // scratch root. The address of lastErr_ is passed along so that assertions can print it beside
  // the body.
  plugin_session::Answer Call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = {}) {
    const fs::path settings = root_ / "settings.json";
    plugin_session::WriteAppSettings(settings, {{"cloudOrg", "acme"}}, {{"cloudAccessPolicyToken", portal_.Token()}});
    const std::string shipped = plugin_session::ShippedPlugin();
    // The variables point the host at the fake portal and its CA file; the seeded objects are
    // reached only through them.
    auto env = plugin_session::HostEnv(CLOUD_EXPORT_STANDIN_DIR, root_ / "tmp",
                                       {{"ORVANE_CLOUD_API_URL", portal_.URL()},
                                        {"OV_CLOUD_API_CA_FILE", portal_.CAFile()}});
    return plugin_session::Call(shipped, settings, env, method, path, body, &lastErr_);
  }

  plugin_session::Answer Export(const std::string& format) {
    return Call("POST", "/generate", json{{"target", "cloud"}, {"outputFormat", format}}.dump());
  }

  // The status check is an EXPECT, so a failed export is reported with its body and the test goes
  // on. The token search runs over each file here, which gives the tests that use this helper the
  // leak check without asking for it.
  std::map<std::string, std::string> Files(const plugin_session::Answer& a) {
    EXPECT_EQ(a.code, 200) << a.body << lastErr_;
    auto files = a.Files();
    for (const auto& [n, c] : files) EXPECT_EQ(c.find(portal_.Token()), std::string::npos) << n;
    return files;
  }

  // An answer without a warnings member counts as one with an empty list.
  Strings Warnings(const plugin_session::Answer& a) {
    Strings out;
    for (const auto& w : a.JSON().value("warnings", json::array())) out.push_back(w.get<std::string>());
    return out;
  }

  fs::path Expected(const std::string& name) const { return fs::path(CLOUD_EXPORT_FIXTURES) / "expected" / name; }

  // Compares the whole target, so the order of the query parameters matters: orgId has to stand
  // before region.
  int Seen(const std::string& target) const {
    int n = 0;
    for (const auto& r : portal_.Requests()) n += r.target == target;
    return n;
  }

  fs::path root_;
  // The first is compared with path and query, the second with the path alone; an empty second one
  // switches its rule off.
  std::string failTarget_, failLaterPath_;
  // Tells whether the first request of failLaterPath_ has gone by; it needs a reset before an
  // export that should have its first request answered.
  bool seenPath_ = false;
  // The organisation id 7 comes back as orgId=7 in the expected targets. Members are destroyed in
  // reverse order, so the portal goes before the failure fields its handler reads; keep it
  // declared after them.
  fakes::FakePortal portal_{fakes::FakePortal::Options{.org_id = 7}};
  std::string lastErr_;
};

TEST_F(CloudCatalogueExport, HCL) {
  auto a = Export("terraform-hcl");
  auto files = Files(a);
  EXPECT_EQ(Warnings(a), Strings{}) << a.body;
  Strings names;
  for (const auto& [n, c] : files) names.push_back(n);
  // The map is sorted by file name, so the names can be compared as a list in alphabetical order.
  EXPECT_EQ(names, (Strings{"cloud-imports.tf", "cloud-provider.tf", "cloud-resources.tf", "provider.tf"}));
  plugin_session::ExpectFiles(files, Expected("hcl"));
  EXPECT_EQ(plugin_session::CheckHCL(files, root_ / "hcl"), "");
  const std::string& imports = files["cloud-imports.tf"];
  // The quotes around the id make the match exact: "s1" is not satisfied by "s1:p1".
  for (const char* id : {"eu:p3", "us:p1", "us:p2", "acme:alice", "acme:bob", "s1:p1", "s1", "s2"})
    EXPECT_NE(imports.find(std::string("\"") + id + "\""), std::string::npos) << id;
  // The plugin installation has to refer to the stack resource instead of repeating the slug as
  // text.
  EXPECT_NE(files["cloud-resources.tf"].find("stack_slug = orvane_cloud_stack.s1.slug"), std::string::npos);
  // A count of one also proves that the listing was not fetched a second time for the same region.
  EXPECT_EQ(Seen("/api/v1/accesspolicies?orgId=7&region=us"), 1);
  EXPECT_EQ(Seen("/api/v1/accesspolicies?orgId=7&region=eu"), 1);
  EXPECT_EQ(Seen("/api/orgs/acme"), 1);
}

// Dates of any year up to 9999 are read like any other: every object is exported.
TEST_F(CloudCatalogueExport, LateDatesLoseNothing) {
  // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, so the year 2300 would
  // overflow a date held that way.
  portal_.AddPolicy("us", {{"id", "p4"}, {"name", "later"}, {"createdAt", "2300-01-01T00:00:00Z"}});
  // This adds the last nanosecond of the year 9999, and a date with both a fraction and a zone
  // offset.
  portal_.AddPolicy("eu", {{"id", "p5"}, {"name", "latest"}, {"createdAt", "9999-12-31T23:59:59.999999999Z"},
                           {"updatedAt", "2500-06-30T12:00:00.5+02:00"}});
  portal_.AddPlugin("s2", "p9", "1.0.0", {{"updatedAt", "9999-12-31T23:59:59Z"}});
  // The loop variable is a std::string, so the comparisons with "terraform-hcl" below compare text
  // and not pointers.
  for (const std::string format : {"terraform-hcl", "terraform-json"}) {
    SCOPED_TRACE(format);
    auto a = Export(format);
    auto files = Files(a);
    EXPECT_EQ(Warnings(a), Strings{}) << a.body;
    const std::string imports = files[format == "terraform-hcl" ? "cloud-imports.tf" : "cloud-imports.tf.json"];
    for (const char* id : {"us:p4", "eu:p5", "s2:p9", "us:p1", "eu:p3", "s1:p1"})
      EXPECT_NE(imports.find(std::string("\"") + id + "\""), std::string::npos) << id << "\n" << imports;
    const std::string resources = files[format == "terraform-hcl" ? "cloud-resources.tf" : "cloud-resources.tf.json"];
    EXPECT_NE(resources.find("later"), std::string::npos);
    EXPECT_NE(resources.find("latest"), std::string::npos);
    EXPECT_NE(resources.find("p9"), std::string::npos);
  }
}

// Both exports run against the same portal and scratch root, and both pass the status and token
// checks in Files.
TEST_F(CloudCatalogueExport, JSONAndCrossplane) {
  plugin_session::ExpectFiles(Files(Export("terraform-json")), Expected("json"));
  plugin_session::ExpectFiles(Files(Export("terraform-crossplane")), Expected("crossplane"));
}

TEST_F(CloudCatalogueExport, FailingListersAreWarnings) {
  struct Case {
    // Each case fills either failing, an exact target, or path, whose first request still
    // succeeds; the other one stays empty.
    std::string name, failing, path;
    Strings warnings;
    std::string gone;  // an import the export no longer has
  };
  // One failed listing costs the whole resource type: with the eu policies refused, us:p1 is gone
  // too, although the us listing was answered. A failing stack list gives two warnings, because
  // plugin installations need it as well as stacks.
  const std::vector<Case> cases = {
      {"policies of eu", "/api/v1/accesspolicies?orgId=7&region=eu", "",
       {"resource orvane_cloud_access_policy: failed to list access policies in region eu: 403 Forbidden"}, "us:p1"},
      {"regions", "/api/stack-regions", "",
       {"resource orvane_cloud_access_policy: failed to list regions: 403 Forbidden"}, "eu:p3"},
      {"stack list", "", "/api/instances",
       {"resource orvane_cloud_plugin_installation: 403 Forbidden", "resource orvane_cloud_stack: 403 Forbidden"},
       "\"s1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The portal lives through all the cases, so both failure fields are set in each round; that
    // switches off the failure of the round before.
    failTarget_ = c.failing;
    // The export's own stack list goes first; the lister data's fetch fails.
    failLaterPath_ = c.path;
    seenPath_ = false;
    auto a = Export("terraform-hcl");
    auto files = Files(a);
    Strings warnings = Warnings(a);
    // Sorting makes the comparison independent of the order in which warnings arrive, so the lists
    // in the table have to be in sorted order.
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, c.warnings) << a.body;
    EXPECT_EQ(files["cloud-imports.tf"].find(c.gone), std::string::npos);
    // Proves that other types are still exported. It also gives the check above its force, since
    // an absent file would read as an empty string and contain no import at all.
    EXPECT_NE(files["cloud-imports.tf"].find("acme:alice"), std::string::npos);
  }
}

TEST_F(CloudCatalogueExport, ResourceTypes) {
  // A type without a category shows as its name and a bare bar, which is what the cloud types are
  // expected to give.
  auto names = [](const plugin_session::Answer& a) {
    Strings out;
    const json j = a.JSON();
    for (const auto& t : j["resources"]) out.push_back(t.value("name", "") + "|" + t.value("category", ""));
    return out;
  };
  auto cloud = Call("GET", "/resource-types?outputFormat=terraform-hcl&target=cloud");
  ASSERT_EQ(cloud.code, 200) << cloud.body << lastErr_;
  EXPECT_EQ(names(cloud), (Strings{"orvane_cloud_access_policy|", "orvane_cloud_org_member|",
                                   "orvane_cloud_plugin_installation|", "orvane_cloud_stack|"}));
  auto server = Call("GET", "/resource-types?outputFormat=terraform-hcl");
  ASSERT_EQ(server.code, 200) << server.body << lastErr_;
  // Without a target in the query, the list may hold neither cloud nor synthetic types.
  for (const auto& n : names(server)) EXPECT_FALSE(n.starts_with("orvane_cloud") || n.starts_with("orvane_synthetic")) << n;
}

}  // namespace
