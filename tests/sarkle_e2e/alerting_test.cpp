// The alerting handlers over the generated client against the fake instance:
// pull, push and scripted failures.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "e2e_util.h"
#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance.h"
#include "sarkle/orvane/alerting.h"
#include "sarkle/orvane/client_api.h"
#include "sarkle/orvane/config.h"
#include "sarkle/orvane/export.h"

namespace {

using json = nlohmann::json;
using sarkle_e2e::ReadTree;
using sarkle_e2e::TempDir;

// Member order matters: instance is built on fake, so fake must be declared before it and is
// destroyed after it. Each test gets its own pair, freshly loaded from the sample file.
struct AlertingInstance : ::testing::Test {
  fakes::FakeOrvane fake;
  testing_instance::Instance instance{fake};
  core::Context ctx = core::Context::Background();

  AlertingInstance() {
    std::ifstream in(fakes::FixturesDir() + "/sample_instance.json");
    instance.Load(json::parse(in));
  }

  // What one export left behind, held by value so that it outlives the temporary directory. The
  // keys of files are paths relative to that directory.
  struct Run {
    core::Status status;
    std::string events;
    std::map<std::string, std::string> files;
  };
  // Runs a real export into a fresh directory. An empty target list sets no limit, so all kinds
  // are pulled. Files are returned even when the status is an error, which lets a test see what a
  // partly failed export still wrote.
  Run Pull(std::vector<std::string> targets) {
    TempDir dir;
    std::ostringstream events, notes, log;
    sarkle::Console console(notes, log, false);
    sarkle::orvane::ExportRequest request;
    request.Server = sarkle::orvane::NewOrvaneConfig(fake.URL(), "anonymous");
    request.OutputFormat = "sarkle-json";
    request.Targets = std::move(targets);
    request.Dir = dir.str();
    auto st = sarkle::orvane::Export(ctx, request, events, console);
    // The tree must be read here, because dir is removed when this function returns.
    return {st, events.str(), ReadTree(dir.path())};
  }

  // H must be the type registered under kind, since the cast gives a null pointer otherwise. The
  // shared pointer keeps the handler alive after the local registry is gone.
  template <typename H>
  std::shared_ptr<H> Handler(const std::string& kind) {
    auto provider = sarkle::orvane::NewProvider(sarkle::orvane::NewOrvaneConfig(fake.URL(), "anonymous"),
                                                sarkle::orvane::ClientServerAPIFactory());
    auto registry = sarkle::NewRegistry({provider});
    return std::dynamic_pointer_cast<H>(*registry.GetHandler(kind));
  }
};

// The organisation of the credentials: its groups with their intervals, its
// receivers and its tree, as the client's records write them.
TEST_F(AlertingInstance, PullsTheAlertingObjectsOfTheOrganisation) {
  Run run = Pull({"AlertRuleGroup", "AlertContactPoint", "AlertNotificationPolicy"});
  ASSERT_TRUE(run.status) << run.status.error().message();
  std::vector<std::string> names;
  for (const auto& [name, _] : run.files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"alert-contact-points/contactPoint-ops-hook.json",
                                             "alert-contact-points/contactPoint-ops-mail.json",
                                             "alert-rules/alertRuleGroup-infra-db.db-alerts.json",
                                             "alert-rules/alertRuleGroup-infra.node-alerts.json",
                                             "alertNotificationPolicy.yaml"}));
  json db = json::parse(run.files["alert-rules/alertRuleGroup-infra-db.db-alerts.json"]);
  // The group's interval is written as a number, while the rule's "for" below is a duration
  // string.
  EXPECT_EQ(db["spec"]["interval"], 120);
  EXPECT_EQ(db["spec"]["rules"][0]["for"], "1m30s");
  EXPECT_EQ(db["spec"]["rules"][0]["updated"], "0001-01-01T00:00:00.000Z");
  // The file name ends in .yaml, yet the content parses as JSON, because the request asked for
  // sarkle-json.
  json policy = json::parse(run.files["alertNotificationPolicy.yaml"]);
  // Holds for an explicit null and for an absent key alike, as the non-const operator[] inserts
  // null for a missing key.
  EXPECT_EQ(policy["spec"]["routes"][0]["routes"], nullptr);
  // The organisation follows from the credentials alone, so no request may name one in a header.
  for (const auto& r : fake.Requests()) EXPECT_FALSE(r.HasHeader("X-Orvane-Org-Id")) << r.target;
}

// A pushed group creates its rules (the instance gives them uids) and is read
// back; every write says to keep provenance off.
TEST_F(AlertingInstance, PushedGroupIsReadBack) {
  auto h = Handler<sarkle::orvane::AlertRuleGroupHandler>("AlertRuleGroup");
  // The rule carries no uid, so the one read back below must have been assigned by the instance.
  json rule = {{"title", "Disk full"}, {"condition", "A"}, {"for", "2m"}, {"noDataState", "OK"},
               {"execErrState", "Error"}, {"folderUID", "infra"}, {"ruleGroup", "disk"}, {"data", json::array()}};
  // The name joins folder uid and group title with a dot, and GetByUID below takes the same
  // string.
  auto doc = *sarkle::NewResource("v", "AlertRuleGroup", "infra.disk",
                                  {{"folderUid", "infra"}, {"title", "disk"}, {"interval", 300}, {"rules", {rule}}});
  auto added = h->Add(ctx, doc);
  ASSERT_TRUE(added) << added.error().message();
  auto back = h->GetByUID(ctx, "infra.disk");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Spec()["interval"], 300);
  ASSERT_EQ(back->Spec()["rules"].size(), 1u);
  std::string uid = back->Spec()["rules"][0]["uid"];
  EXPECT_FALSE(uid.empty());

  // Update keeps the uid of the rule of the same title and puts it in place.
  ASSERT_TRUE(h->Update(ctx, *back, doc));
  auto again = h->GetByUID(ctx, "infra.disk");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Spec()["rules"][0]["uid"], uid);
  EXPECT_EQ(again->Spec()["rules"].size(), 1u);

  int writes = 0;
  for (const auto& r : fake.Requests()) {
    // Reads are skipped, as the header matters for writes alone.
    if (r.method == "GET") continue;
    ++writes;
    EXPECT_EQ(r.Header("X-Disable-Provenance"), "true") << r.method << " " << r.target;
  }
  EXPECT_EQ(writes, 4);  // post, group put; rule put, group put
}

// Scripted answers: a status for the first request only, another content type.
TEST_F(AlertingInstance, ScriptedAnswersFailThatObjectOnly) {
  auto& a = instance.orgs[1].alerting;
  // The 403 is served once. A client that retried would get the real policy on its second request,
  // and the pull below would not fail.
  a.scripts["/api/v1/provisioning/policies"] = {.status = 403, .times = 1, .body = R"({"message":"denied"})"};
  Run denied = Pull({"AlertNotificationPolicy"});
  ASSERT_FALSE(denied.status);
  EXPECT_NE(denied.status.error().message().find("GetPolicyTree (status 403)"), std::string::npos)
      << denied.status.error().message();
  // The single scripted answer is used up, so the same pull now succeeds.
  EXPECT_TRUE(Pull({"AlertNotificationPolicy"}).status);

  // Status and body are fine here, so the content type alone causes the failure.
  a.scripts["/api/v1/provisioning/contact-points"] = {.status = 200, .content_type = "text/yaml", .body = "[]"};
  // With no targets the pull covers the other kinds too. The contact point failure is collected
  // and reported at the end, and the files of the other kinds are still written.
  Run yaml = Pull({});
  ASSERT_FALSE(yaml.status);
  EXPECT_EQ(yaml.status.error().message(), "1 error occurred:\n\t* no consumer: \"text/yaml\"\n\n");
  EXPECT_TRUE(yaml.files.contains("alert-rules/alertRuleGroup-infra.node-alerts.json"));
  EXPECT_TRUE(yaml.files.contains("dashboards/infra/dashboard-node-overview.json"));
}

}  // namespace
