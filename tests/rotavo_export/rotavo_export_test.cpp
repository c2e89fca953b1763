// A server export with rotavo settings: the shipped plugin launched by
// stockwright-host lists the fake rotavo's objects page by page, the stand-in
// terraform reads each import back through the rotavo definitions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance.h"
#include "fakes/rotavo/fake_rotavo.h"
#include "plugin_session.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the plugin against in-process fakes and checks both what it answers and what it asked for.
// A test fills or scripts a FakeRotavo, then Export goes through Call, which writes the settings
// file and starts the plugin; the generated files, the warnings and the fake's recorded requests
// are examined afterwards. The fake has to stay alive during the call, except where a dead address
// is the point. This token is given to both the Orvane fake and the plugin settings, so the two
// sides agree.
constexpr const char* kServerToken = "svc-token";

// Adds five integrations and one object for each of the seven other types. The ids refer to each
// other, R1 to I1 and C1, E1 to C1, SC1 to S1, which gives the export references to link. Five
// integrations at a page size of 2 need three pages.
void Fill(fakes::FakeRotavo& r) {
  for (int i = 1; i <= 5; ++i)
    r.Add("integrations", {{"id", "I" + std::to_string(i)}, {"name", "int " + std::to_string(i)}, {"type", "webhook"},
                           {"team_id", ""}, {"link", "https://rotavo.example/i" + std::to_string(i)},
                           {"default_route", {{"id", "D" + std::to_string(i)}, {"escalation_chain_id", "C1"}}},
                           {"templates", {{"grouping_key", nullptr}}}});
  r.Add("routes", {{"id", "R1"}, {"integration_id", "I1"}, {"escalation_chain_id", "C1"}, {"position", 0},
                   {"routing_regex", "severity"}, {"routing_type", "regex"}, {"is_the_last_route", false}});
  r.Add("escalation_chains", {{"id", "C1"}, {"name", "primary"}, {"team_id", ""}});
  r.Add("escalation_policies", {{"id", "E1"}, {"escalation_chain_id", "C1"}, {"position", 0}, {"type", "wait"},
                                {"duration", 300}, {"important", false}});
  r.Add("on_call_shifts", {{"id", "S1"}, {"team_id", ""}, {"type", "single_event"}, {"name", "night"},
                           {"level", 0}, {"start", "2024-01-01T20:00:00"}, {"duration", 3600},
                           {"users", json::array({"U1"})}});
  r.Add("schedules", {{"id", "SC1"}, {"team_id", ""}, {"type", "calendar"}, {"name", "main"},
                      {"time_zone", "UTC"}, {"enable_web_overrides", false}, {"shifts", json::array({"S1"})}});
  // The password text is searched for in the generated resources later, so both places must change
  // together.
  r.Add("webhooks", {{"id", "W1"}, {"name", "notify"}, {"team", ""}, {"url", "https://hooks.example/a"},
                     {"trigger_type", "escalation"}, {"http_method", "POST"}, {"forward_all", false},
                     {"is_webhook_enabled", true}, {"password", "hook-s3cr3t"}});
  r.Add("personal_notification_rules", {{"id", "N1"}, {"user_id", "U1"}, {"position", 0}, {"duration", 0},
                                        {"important", false}, {"type", "notify_by_sms"}});
}

class RotavoExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plugin_session::MakeScratchRoot("rotavo-export");
  }
  void TearDown() override {
    plugin_session::RemoveScratchRoot(root_);
  }

  // Rewrites the settings file on each call, so one test can call repeatedly with different
  // tokens. The run's error text goes to lastErr_, which the tests append to their failure
  // messages.
  plugin_session::Answer Call(const std::string& method, const std::string& path, const std::string& rotavoURL,
                              const std::string& rotavoToken, const std::optional<std::string>& body = {}) {
    const fs::path settings = root_ / "settings.json";
    json secure{{"orvaneAuth", kServerToken}};
    // An empty token leaves the key out altogether instead of storing an empty secret.
    if (!rotavoToken.empty()) secure["rotavoToken"] = rotavoToken;
    plugin_session::WriteAppSettings(settings, {{"orvaneUrl", orvane_.URL()}, {"rotavoUrl", rotavoURL}}, secure);
    const std::string shipped = plugin_session::ShippedPlugin();
    return plugin_session::Call(shipped, settings, plugin_session::HostEnv(ROTAVO_EXPORT_STANDIN_DIR, root_ / "tmp"),
                                method, path, body, &lastErr_);
  }

  // Uses the fixed token "rtok", which the tests expect in the request headers and must not find
  // in the generated provider file.
  plugin_session::Answer Export(const std::string& rotavoURL) {
    return Call("POST", "/generate", rotavoURL, "rtok", json{{"outputFormat", "terraform-hcl"}}.dump());
  }

  // The rotavo requests by target, in order.
  std::vector<std::string> Targets(const fakes::FakeRotavo& r) {
    std::vector<std::string> out;
    for (const auto& q : r.Requests()) out.push_back(q.method + " " + q.target);
    return out;
  }

  fs::path root_;
  fakes::FakeOrvane orvane_{{.token = kServerToken}};
  // Built from orvane_, so it has to be declared after it: members are initialised in declaration
  // order and destroyed in reverse.
  testing_instance::Instance instance_{orvane_, {1}};
  std::string lastErr_;
};

// Compares whole strings, so a target must match including its trailing slash and query.
bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

TEST_F(RotavoExportTest, ListsEveryTypePageByPageAndLinksReferences) {
  fakes::FakeRotavo rotavo({.page_size = 2});
  Fill(rotavo);
  auto a = Export("http://127.0.0.1:" + rotavo.Origin().substr(rotavo.Origin().rfind(':') + 1));
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_FALSE(a.JSON().contains("warnings")) << a.body;

  const auto targets = Targets(rotavo);
  // Integrations come as 2 + 2 + 1, so page 3 is the last one and a request for page 4 would mean
  // the end was missed. The other types fit on page 1.
  for (const char* want :
       {"GET /api/v1/integrations/?page=1", "GET /api/v1/integrations/?page=2", "GET /api/v1/integrations/?page=3",
        "GET /api/v1/routes?page=1", "GET /api/v1/escalation_chains/?page=1", "GET /api/v1/escalation_policies?page=1",
        "GET /api/v1/on_call_shifts/?page=1", "GET /api/v1/schedules/?page=1", "GET /api/v1/webhooks?page=1",
        "GET /api/v1/personal_notification_rules?page=1"})
    EXPECT_TRUE(Has(targets, want)) << want;
  EXPECT_FALSE(Has(targets, "GET /api/v1/integrations/?page=4"));
  for (const auto& q : rotavo.Requests()) {
    // The header carries the bare token, with no scheme word in front.
    EXPECT_EQ(q.Header("Authorization"), "rtok") << q.target;
    EXPECT_EQ(q.Header("Accept"), "application/json") << q.target;
  }

  auto files = a.Files();
  const std::string& imports = files["imports.tf"];
  // Block names are the object id with an underscore in front, I1 becoming _I1. I1 and I5 sit on
  // the first and the last page, so losing a page shows up here.
  for (const char* block : {"orvane_rotavo_integration._I1", "orvane_rotavo_integration._I5", "orvane_rotavo_route._R1",
                            "orvane_rotavo_escalation_chain._C1", "orvane_rotavo_escalation._E1",
                            "orvane_rotavo_on_call_shift._S1", "orvane_rotavo_schedule._SC1",
                            "orvane_rotavo_outgoing_webhook._W1", "orvane_rotavo_user_notification_rule._N1"})
    EXPECT_NE(imports.find(block), std::string::npos) << block << "\n" << imports;
  EXPECT_NE(imports.find("id = \"I1\""), std::string::npos) << imports;

  const std::string& resources = files["resources.tf"];
  // The raw id I1 has been replaced by a reference to the exported resource. The spaces belong to
  // the expected text: integration_id is padded to the 19 characters of escalation_chain_id.
  EXPECT_NE(resources.find("integration_id      = orvane_rotavo_integration._I1.id"), std::string::npos) << resources;
  EXPECT_NE(resources.find("escalation_chain_id = orvane_rotavo_escalation_chain._C1.id"), std::string::npos)
      << resources;
  EXPECT_EQ(resources.find("hook-s3cr3t"), std::string::npos);

  const std::string& provider = files["provider.tf"];
  EXPECT_NE(provider.find("rotavo_url"), std::string::npos) << provider;
  // The token attribute must be present with a placeholder value, and the real token must not
  // occur anywhere in the provider file.
  EXPECT_NE(provider.find("rotavo_access_token = \"REDACTED\""), std::string::npos) << provider;
  EXPECT_EQ(provider.find("rtok"), std::string::npos) << provider;
}

TEST_F(RotavoExportTest, PathPrefixGoesInFrontOfTheAPIRoot) {
  fakes::FakeRotavo rotavo({.prefix = "/rotavo"});
  Fill(rotavo);
  auto a = Export(rotavo.URL());
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_FALSE(a.JSON().contains("warnings")) << a.body;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test on
  // each request.
  for (const auto& q : rotavo.Requests()) EXPECT_EQ(q.path.rfind("/rotavo/api/v1/", 0), 0u) << q.target;
  EXPECT_NE(a.Files()["imports.tf"].find("orvane_rotavo_schedule._SC1"), std::string::npos);
}

TEST_F(RotavoExportTest, RefusedAndFailingListsBecomeWarnings) {
  fakes::FakeRotavo rotavo;
  rotavo.Script("/api/v1/schedules/", {fakes::Reply::JSON(403, R"({"detail":"Invalid token."})")});
  // Six replies match the six attempts expected below, so each attempt meets a 503.
  std::vector<fakes::Reply> unavailable(6, fakes::Reply::JSON(503, R"({"detail":"down"})"));
  rotavo.Script("/api/v1/webhooks", unavailable);
  auto a = Export(rotavo.URL());
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  const json answer = a.JSON();
  std::vector<std::string> warnings;
  for (const auto& w : answer["warnings"]) warnings.push_back(w.get<std::string>());
  const std::string url = rotavo.URL();
  // The warning shows the JSON error body without its quotes and names the list URL without the
  // page query.
  EXPECT_TRUE(Has(warnings, "resource orvane_rotavo_schedule: GET " + url + "/api/v1/schedules/: 403 {detail: Invalid token.}"))
      << a.body;
  bool gaveUp = false;
  // Checks the start and the end of the text and leaves the part between open; one matching
  // warning is enough.
  for (const auto& w : warnings)
    gaveUp |= w.starts_with("resource orvane_rotavo_outgoing_webhook: ") && w.ends_with("giving up after 6 attempt(s)");
  EXPECT_TRUE(gaveUp) << a.body;
  int schedules = 0, webhooks = 0;
  for (const auto& q : rotavo.Requests()) {
    schedules += q.path == "/api/v1/schedules/";
    webhooks += q.path == "/api/v1/webhooks";
  }
  // A 403 is final after one request, while a 503 is tried six times before the list is given up.
  EXPECT_EQ(schedules, 1);
  EXPECT_EQ(webhooks, 6);
}

TEST_F(RotavoExportTest, RefusedConnectionIsNotRepeated) {
  std::string url;
  {
    // The fake is destroyed at the end of this block, leaving an address that nothing of this test
    // serves; the URL is copied out first.
    fakes::FakeRotavo gone;
    url = gone.URL();
  }
  auto a = Export(url);
  // The export still succeeds when none of the Rotavo lists can be read.
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  int rotavoWarnings = 0;
  const json answer = a.JSON();
  for (const auto& w : answer["warnings"]) {
    const std::string text = w.get<std::string>();
    // Warnings about other resources are passed over, so the count below covers Rotavo types
    // alone.
    if (text.find("orvane_rotavo_") == std::string::npos) continue;
    ++rotavoWarnings;
    EXPECT_NE(text.find("giving up after 1 attempt(s): "), std::string::npos) << text;
  }
  // One warning for each of the eight Rotavo types: a failure on one does not stop the others from
  // being tried.
  EXPECT_EQ(rotavoWarnings, 8) << a.body;
}

TEST_F(RotavoExportTest, RateLimitedListIsRepeatedAfterTheResetSeconds) {
  fakes::FakeRotavo rotavo;
  Fill(rotavo);
  fakes::Reply limited = fakes::Reply::JSON(429, R"({"detail":"slow down"})");
  limited.headers.emplace_back("RateLimit-Reset", "2");
  // One reply is scripted, so the repeated request gets the route added by Fill and the export
  // ends without warnings.
  rotavo.Script("/api/v1/routes", {limited});
  auto a = Export(rotavo.URL());
  ASSERT_EQ(a.code, 200) << a.body << lastErr_;
  EXPECT_FALSE(a.JSON().contains("warnings")) << a.body;
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& q : rotavo.Requests())
    if (q.path == "/api/v1/routes" && q.target.find("page=1") != std::string::npos) at.push_back(q.at);
  // The two entries are the limited request and its repeat.
  ASSERT_EQ(at.size(), 2u);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(at[1] - at[0]);
  // At least 2000 ms shows that the header's 2 seconds were waited out. The upper bound allows 400
  // ms for overhead, so a noticeably longer delay fails.
  EXPECT_GE(waited.count(), 2000);
  EXPECT_LE(waited.count(), 2400);
}

TEST_F(RotavoExportTest, ResourceTypesListTheRotavoTypesOnlyWithAToken) {
  auto rotavoTypes = [&](const std::string& token) {
    // No fake runs behind this URL, so the list of types must not depend on an answer from Rotavo.
    auto a = Call("GET", "/resource-types?outputFormat=terraform-hcl", "http://127.0.0.1:1", token);
    EXPECT_EQ(a.code, 200) << a.body << lastErr_;
    std::vector<std::string> out;
    const json answer = a.JSON();
    for (const auto& r : answer["resources"])
      if (r["category"] == "Rotavo") out.push_back(r["name"].get<std::string>());
    return out;
  };
  // Vectors compare in order, so the names must also arrive sorted, with escalation before
  // escalation_chain.
  EXPECT_EQ(rotavoTypes("rtok"),
            (std::vector<std::string>{"orvane_rotavo_escalation", "orvane_rotavo_escalation_chain",
                                      "orvane_rotavo_integration", "orvane_rotavo_on_call_shift",
                                      "orvane_rotavo_outgoing_webhook", "orvane_rotavo_route",
                                      "orvane_rotavo_schedule", "orvane_rotavo_user_notification_rule"}));
  EXPECT_TRUE(rotavoTypes("").empty());
}

}  // namespace
