// A server export with synthetic-monitoring settings through stockwright-host:
// the shipped plugin lists the fake service's checks and private probes, the
// stand-in terraform reads each import back through the definitions; the
// sarkle formats write each check as a resource file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/instance.h"
#include "fakes/syntheticmonitoring/fake_sm.h"
#include "plugin_session.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

// Goes both into the fake server's options and into the orvaneAuth secret that Call writes, so the
// plugin and the fake agree on it.
constexpr const char* kServerToken = "svc-token";

// nlohmann makes an object of a brace list only when each element is a pair that starts with a
// string. That is why labels, with one more pair of braces, becomes an array holding one object.
// The exported values also appear in the files under expected/, so a change here can call for a
// change there.
json HTTPCheck(int64_t id, const std::string& job, json probes) {
  return {{"id", id}, {"tenantId", 1}, {"frequency", 60000}, {"offset", 0}, {"timeout", 3000}, {"enabled", true},
          {"labels", {{{"name", "env"}, {"value", "prod"}}}},
          {"settings", {{"http", {{"ipVersion", "V4"}, {"method", "GET"}, {"noFollowRedirects", false},
                                  {"failIfSSL", false}, {"failIfNotSSL", false}, {"validStatusCodes", {200, 301}},
                                  {"headers", {"Accept: text/html"}}, {"bearerToken", "check-s3cr3t"}}}}},
          {"probes", std::move(probes)}, {"target", "https://www.example.com/"}, {"job", job},
          {"basicMetricsOnly", true}, {"alertSensitivity", "none"}, {"created", 1700000000.5},
          {"modified", 1700000100.25}};
}

// labels has to be json::array(), because empty braces would not give an empty array. The only
// probe this check names is 3, the private one in Fill.
json PingCheck(int64_t id, const std::string& job) {
  return {{"id", id}, {"tenantId", 1}, {"frequency", 120000}, {"offset", 0}, {"timeout", 2000}, {"enabled", true},
          {"labels", json::array()}, {"settings", {{"ping", {{"ipVersion", "Any"}, {"payloadSize", 64}}}}},
          {"probes", {3}}, {"target", "example.com"}, {"job", job}, {"basicMetricsOnly", false},
          {"alertSensitivity", "low"}, {"created", 1700000200}, {"modified", 1700000200}};
}

// Besides the public member itself, isPublic decides two others: a public probe has no labels and
// disableScriptedChecks false, a private one has the label site=hq and disableScriptedChecks true.
json Probe(int64_t id, const std::string& name, bool isPublic, bool online = true) {
  return {{"id", id}, {"tenantId", 1}, {"name", name}, {"latitude", 52.52}, {"longitude", 13.405},
          {"region", "EMEA"}, {"labels", isPublic ? json::array() : json{{{"name", "site"}, {"value", "hq"}}}},
          {"public", isPublic}, {"online", online}, {"onlineChange", 1700000000}, {"created", 1690000000},
          {"modified", 1690000000}, {"version", "v1.0.0"}, {"deprecated", false},
          {"capabilities", {{"disableScriptedChecks", !isPublic}}}};
}

// The synthetic-monitoring part of answered files, for comparing with reviewed
// fixtures whatever the server part holds: HCL blocks, Terraform JSON members
// and Crossplane manifests that name a synthetic-monitoring type.
std::map<std::string, std::string> SMOnly(const std::map<std::string, std::string>& files) {
  // A file with no synthetic-monitoring part gets no entry, so the expected directories need not
  // hold one for it.
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : files) {
    if (name.ends_with(".tf")) {
      std::string kept;
      // Cuts the file at blank lines. For "a\n\nb" the first block is "a" and at becomes 3; no
      // further blank line follows, so end is the size 4, the block is "b", and at = 6 ends the
      // loop. A block with a blank line inside would be cut in two, and a half that does not name
      // the type would be dropped.
      for (size_t at = 0; at < content.size();) {
        size_t end = content.find("\n\n", at);
        if (end == std::string::npos) end = content.size();
        const std::string block = content.substr(at, end - at);
        if (block.find("synthetic_monitoring") != std::string::npos) kept += block + "\n\n";
        at = end + 2;
      }
      if (!kept.empty()) out[name] = kept;
    } else if (name.ends_with(".tf.json")) {
      // The false argument turns exceptions off, so text that is no JSON gives a discarded value
      // instead of ending the test with a throw.
      json doc = json::parse(content, nullptr, false);
      json kept = json::object();
      for (auto& [key, value] : doc.items()) {
        if (key == "resource" && value.is_object()) {
          // Under resource the type is the member name, so a matching type is kept with all its
          // blocks.
          for (auto& [type, blocks] : value.items())
            if (type.find("synthetic_monitoring") != std::string::npos) kept[key][type] = blocks;
        } else if (key == "import" && value.is_array()) {
          // An import entry has no type as its key, so its whole dump is searched for the name
          // instead.
          for (auto& i : value)
            if (i.dump().find("synthetic_monitoring") != std::string::npos) kept[key].push_back(i);
        }
      }
      // json keeps object members sorted by key, so the fixtures compare content in sorted order
      // and not in the order the plugin wrote.
      if (!kept.empty()) out[name] = kept.dump(2) + "\n";
    } else if (content.find("kind: Check") != std::string::npos || content.find("kind: Probe") != std::string::npos) {
      // Manifests are kept whole. The search is for a plain substring, so a longer kind that
      // begins with Check or Probe would be kept as well.
      out[name] = content;
    }
  }
  return out;
}

// GoogleTest builds a new fixture for each case, so checks, probes, scripted replies and recorded
// requests never carry over. A case fills sm_, runs the plugin through Export or Call, then looks
// at the answer and at what sm_ was asked.
class SMExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plugin_session::MakeScratchRoot("sm-export");
  }
  void TearDown() override {
    plugin_session::RemoveScratchRoot(root_);
  }

  // The tenant of most cases: checks 7 (HTTP) and 12 (ping), probes 1 (public) and 3 (private).
  void Fill() {
    // The HTTP check names both probes, the public and the private one, which lets the cases tell
    // that only the private one is exported as a resource.
    sm_.AddCheck(HTTPCheck(7, "homepage", {1, 3}));
    sm_.AddCheck(PingCheck(12, "reachability"));
    sm_.AddProbe(Probe(1, "Paris", true));
    sm_.AddProbe(Probe(3, "office", false));
  }

  plugin_session::Answer Call(const std::string& method, const std::string& path, const std::string& smURL,
                              const std::string& smToken, const std::optional<std::string>& body = {}) {
    // The settings are written anew for each call, so one case may call with different addresses
    // and tokens. Tokens go into the secure part, addresses into the plain one.
    const fs::path settings = root_ / "settings.json";
    json secure{{"orvaneAuth", kServerToken}};
    // An empty smToken leaves the member out altogether, which is how a case asks for a setup
    // without synthetic monitoring.
    if (!smToken.empty()) secure["smToken"] = smToken;
    plugin_session::WriteAppSettings(settings, {{"orvaneUrl", orvane_.URL()}, {"smUrl", smURL}}, secure);
    const std::string shipped = plugin_session::ShippedPlugin();
    return plugin_session::Call(shipped, settings,
                                plugin_session::HostEnv(SM_EXPORT_STANDIN_DIR, root_ / "tmp", {{"ORVANE_RETRIES", "0"}}),
                                method, path, body, &lastErr_);
  }

  plugin_session::Answer Export(const std::string& format, const std::string& smURL = "",
                                const std::string& smToken = "smtok") {
    // An empty smURL stands for the fake's address, not for a missing one. An empty smToken is
    // passed on and means no token.
    return Call("POST", "/generate", smURL.empty() ? sm_.URL() : smURL, smToken, json{{"outputFormat", format}}.dump());
  }

  static Strings Warnings(const plugin_session::Answer& a) {
    Strings out;
    // An answer without a warnings member counts as one without warnings.
    for (const auto& w : a.JSON().value("warnings", json::array())) out.push_back(w.get<std::string>());
    return out;
  }

  Strings SMWarnings(const plugin_session::Answer& a) {
    Strings out;
    // Warnings about the server part are left out, so the cases do not depend on what the fake
    // instance holds.
    for (auto& w : Warnings(a))
      if (w.find("synthetic_monitoring") != std::string::npos) out.push_back(w);
    return out;
  }

  std::map<std::string, std::string> Files(const plugin_session::Answer& a) {
    // The body and the plugin's error output go into the message, because a failed export has no
    // files that would explain it.
    EXPECT_EQ(a.code, 200) << a.body << lastErr_;
    auto files = a.Files();
    // Holds for each format and case that comes through here: the access token must not reach a
    // generated file.
    for (const auto& [n, c] : files) EXPECT_EQ(c.find("smtok"), std::string::npos) << n;
    return files;
  }

  fs::path Expected(const std::string& name) const { return fs::path(SM_EXPORT_FIXTURES) / "expected" / name; }

  fs::path root_;
  // Must stay above instance_, which is constructed from it; members are built in the order they
  // are declared.
  fakes::FakeOrvane orvane_{{.token = kServerToken}};
  testing_instance::Instance instance_{orvane_, {1}};
  fakes::FakeSM sm_;
  // Filled by the latest Call and overwritten by the next one.
  std::string lastErr_;
};

TEST_F(SMExportTest, HCL) {
  Fill();
  auto a = Export("terraform-hcl");
  auto files = Files(a);
  EXPECT_EQ(SMWarnings(a), Strings{}) << a.body;
  // Resource names are the id behind an underscore, as a Terraform name cannot begin with a digit:
  // check 7 becomes _7. Indexing the map with a missing name gives an empty string, so a missing
  // imports.tf shows up as failed searches.
  const std::string& imports = files["imports.tf"];
  for (const char* block : {"orvane_synthetic_monitoring_check._7", "orvane_synthetic_monitoring_check._12",
                            "orvane_synthetic_monitoring_probe._3"})
    EXPECT_NE(imports.find(block), std::string::npos) << block << "\n" << imports;
  EXPECT_EQ(imports.find("orvane_synthetic_monitoring_probe._1"), std::string::npos) << "public probes stay out";
  EXPECT_NE(imports.find("id = \"3\""), std::string::npos) << imports;
  // The provider block needs the member but must not carry the real token, so a placeholder is
  // expected in its place.
  EXPECT_EQ(files["provider.tf"].find("sm_access_token = \"REDACTED\"") != std::string::npos, true) << files["provider.tf"];
  EXPECT_NE(files["provider.tf"].find("sm_url"), std::string::npos);
  const std::string& resources = files["resources.tf"];
  for (const char* text : {"resource \"orvane_synthetic_monitoring_check\" \"_7\"", "settings {", "http {",
                           "resource \"orvane_synthetic_monitoring_probe\" \"_3\"", "ping {"})
    EXPECT_NE(resources.find(text), std::string::npos) << text << "\n" << resources;
  EXPECT_EQ(plugin_session::CheckHCL(files, root_ / "hcl"), "");

  // Only the filtered part is compared with the fixtures; the checks above cover the provider
  // block, which SMOnly may leave out.
  plugin_session::ExpectFiles(SMOnly(files), Expected("hcl"));

  Strings seen;
  for (const auto& r : sm_.Requests()) {
    seen.push_back(r.method + " " + r.target);
    EXPECT_EQ(r.Header("Authorization"), "Bearer smtok") << r.target;
  }
  // Each list is fetched once for discovery, and each exported object is then read by its id. The
  // search ignores order and lets further requests pass.
  for (const char* want : {"GET /api/v1/check/list", "GET /api/v1/probe/list", "GET /api/v1/check/7",
                           "GET /api/v1/check/12", "GET /api/v1/probe/3"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
}

TEST_F(SMExportTest, NestedSettingsOfEveryKindRender) {
  // Leaves out labels, offset, created and modified, so these records also show that the export
  // copes without them.
  auto check = [](int64_t id, json settings) {
    return json{{"id", id}, {"tenantId", 1}, {"frequency", 120000}, {"timeout", 5000}, {"enabled", true},
                {"probes", {3}}, {"target", "https://a.example/"}, {"job", "job" + std::to_string(id)},
                {"basicMetricsOnly", true}, {"alertSensitivity", "none"}, {"settings", std::move(settings)}};
  };
  // The raw string needs the delimiter j: the expression "t=(.+)" contains a parenthesis followed
  // by a quote, which would end a plain raw string early.
  sm_.AddCheck(check(20, json::parse(R"j({"multihttp": {"entries": [{
      "request": {"method": "POST", "url": "https://a.example/login",
                  "headers": [{"name": "Accept", "value": "application/json"}],
                  "body": {"contentType": "application/json", "payload": "e30="}},
      "checks": [{"type": 1, "subject": 3, "expression": "$.ok", "value": "true"}],
      "variables": [{"type": 1, "name": "t", "expression": "t=(.+)"}]}]}})j")));
  sm_.AddCheck(check(21, {{"dns", {{"recordType", "MX"}, {"server", "ns.example"}, {"port", 53}, {"protocol", "UDP"},
                                   {"validRCodes", {"NOERROR"}},
                                   {"validateAnswerRRS", {{"failIfMatchesRegexp", {"bad.*"}}}}}}}));
  sm_.AddCheck(check(22, {{"tcp", {{"tls", true}, {"tlsConfig", {{"serverName", "a.example"}, {"caCert", "UEVN"}}},
                                   {"queryResponse", {{{"send", "SEVMTw=="}, {"expect", "T0s="}}}}}}}));
  sm_.AddCheck(check(23, {{"scripted", {{"script", "Y2hlY2soKQ=="}}}}));
  // All four checks name probe 3, so it has to exist.
  sm_.AddProbe(Probe(3, "office", false));
  auto a = Export("terraform-hcl");
  auto files = Files(a);
  EXPECT_EQ(SMWarnings(a), Strings{}) << a.body;
  const std::string& resources = files["resources.tf"];
  // The inputs give type and subject as numbers, while names such as RESPONSE_BODY are expected.
  // HELO and check() do not stand in the inputs as plain text either, so finding them shows that
  // the encoded members are written out decoded.
  for (const char* text : {"entries {", "assertions {", "JSON_PATH_VALUE", "RESPONSE_BODY", "variables {", "REGEX",
                           "validate_answer_rrs {", "record_type", "query_response {", "HELO", "check()",
                           "server_name"})
    EXPECT_NE(resources.find(text), std::string::npos) << text << "\n" << resources;
  EXPECT_EQ(plugin_session::CheckHCL(files, root_ / "hcl"), "");
}

TEST_F(SMExportTest, JSONAndCrossplane) {
  Fill();
  for (const char* format : {"terraform-json", "terraform-crossplane"}) {
    auto a = Export(format);
    auto files = Files(a);
    EXPECT_EQ(SMWarnings(a), Strings{}) << format << a.body;
    // "terraform-" has ten characters, so substr(10) gives the fixture directories json and
    // crossplane.
    plugin_session::ExpectFiles(SMOnly(files), Expected(std::string(format).substr(10)));
  }
}

TEST_F(SMExportTest, FailingListsAreWarnings) {
  Fill();
  // Only the check list is scripted to fail; the probe list still answers from what Fill added.
  sm_.Script("/api/v1/check/list", {fakes::FakeSM::Error(403, "boom", "x")});
  auto a = Export("terraform-hcl");
  auto files = Files(a);
  // Compared in full: the resource type comes first, then the client's own error text with status,
  // msg and err.
  EXPECT_EQ(SMWarnings(a), Strings{R"(resource orvane_synthetic_monitoring_check: check list request: status="403 Forbidden", msg="boom", err="x")"})
      << a.body;
  EXPECT_NE(files["imports.tf"].find("orvane_synthetic_monitoring_probe._3"), std::string::npos);
  EXPECT_EQ(files["imports.tf"].find("orvane_synthetic_monitoring_check"), std::string::npos);
}

TEST_F(SMExportTest, UnreachableServiceIsAWarningPerType) {
  std::string url;
  {
    // The fake lives only inside this block, so url is left pointing to an address it no longer
    // serves.
    fakes::FakeSM gone;
    url = gone.URL();
  }
  auto a = Export("terraform-hcl", url);
  // Called for its own expectations: even with the service gone the export answers 200.
  Files(a);
  const Strings warnings = SMWarnings(a);
  // An ASSERT, because the lines below index both elements.
  ASSERT_EQ(warnings.size(), 2u) << a.body;
  // Only the beginning is compared, since the rest of the text comes from the failed connection.
  EXPECT_TRUE(warnings[0].starts_with(
      "resource orvane_synthetic_monitoring_check: sending check list request: sending HTTP request: "))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with(
      "resource orvane_synthetic_monitoring_probe: sending probe list request: sending HTTP request: "))
      << warnings[1];
}

TEST_F(SMExportTest, NoTokenNoRequest) {
  Fill();
  // The empty address selects the fake's, so the token is the only thing missing.
  auto a = Export("terraform-hcl", "", "");
  auto files = Files(a);
  EXPECT_TRUE(sm_.Requests().empty());
  for (const auto& [n, c] : files) EXPECT_EQ(c.find("synthetic_monitoring"), std::string::npos) << n;
  EXPECT_EQ(files["provider.tf"].find("sm_url"), std::string::npos);
}

TEST_F(SMExportTest, ResourceTypesOnlyWithToken) {
  // Runs without the token first, so nothing a previous call with it might have left behind can
  // help the negative half.
  for (bool token : {false, true}) {
    auto t = Call("GET", "/resource-types?outputFormat=terraform-hcl", sm_.URL(), token ? "smtok" : "");
    ASSERT_EQ(t.code, 200) << t.body;
    std::map<std::string, std::string> types;
    // Held in a local because the loop below walks a reference into the document, which has to
    // outlive the loop.
    const json listedTypes = t.JSON();
    for (const auto& r : listedTypes["resources"]) types[r["name"].get<std::string>()] = r["category"].get<std::string>();
    EXPECT_EQ(types.count("orvane_synthetic_monitoring_check"), token ? 1u : 0u);
    EXPECT_EQ(types.count("orvane_synthetic_monitoring_probe"), token ? 1u : 0u);
    if (token) {
      EXPECT_EQ(types["orvane_synthetic_monitoring_probe"], "Synthetic Monitoring");
    }

    auto kinds = Call("GET", "/resource-types?outputFormat=sarkle-yaml", sm_.URL(), token ? "smtok" : "");
    ASSERT_EQ(kinds.code, 200) << kinds.body;
    bool listed = false;
    const json listedKinds = kinds.JSON();
    for (const auto& r : listedKinds["resources"]) listed |= r["name"] == "SyntheticMonitoringCheck";
    EXPECT_EQ(listed, token);
  }
  // Covers all four calls: the type lists depend on the settings alone and never ask the service.
  EXPECT_TRUE(sm_.Requests().empty());
}

TEST_F(SMExportTest, ChecksAsResourceFiles) {
  sm_.AddCheck(HTTPCheck(7, "homepage", {1, 7}));
  sm_.AddProbe(Probe(1, "Paris", true));
  sm_.AddProbe(Probe(7, "office", false));
  auto a = Export("sarkle-yaml");
  auto files = Files(a);
  ASSERT_TRUE(files.count("check-homepage.yaml")) << a.body;
  const std::string& doc = files["check-homepage.yaml"];
  // The indentation in the searched texts is part of the check, as it ties each text to its
  // nesting level.
  for (const char* text : {"kind: SyntheticMonitoringCheck", "    name: homepage", "    type: http", "        - Paris",
                           "        - \"\"", "    job: homepage"})
    EXPECT_NE(doc.find(text), std::string::npos) << text << "\n" << doc;
  // The line break and four spaces before id: limit the match to a member at that level, so ids
  // elsewhere do not count.
  for (const char* gone : {"tenantId", "created", "modified", "\n    id:"})
    EXPECT_EQ(doc.find(gone), std::string::npos) << gone << "\n" << doc;
  // The progress line is expected in the error output, which Call leaves in lastErr_.
  EXPECT_NE(lastErr_.find("SyntheticMonitoringCheck.homepage pulled"), std::string::npos) << lastErr_;
}

TEST_F(SMExportTest, ChecksSharingAJobGetFilesOfTheirOwn) {
  // All three checks share the job web. The first ping check and its copy differ from each other
  // in id and target only.
  sm_.AddCheck(HTTPCheck(7, "web", {1}));
  sm_.AddCheck(PingCheck(8, "web"));
  json other = PingCheck(9, "web");
  other["target"] = "example.org";
  sm_.AddCheck(other);
  sm_.AddProbe(Probe(1, "Paris", true));
  auto a = Export("sarkle-json");
  auto files = Files(a);
  Strings names;
  for (const auto& [n, c] : files)
    if (n.starts_with("check-")) names.push_back(n);
  // The map is sorted by bytes, and '-' comes before '.', so check-web-2.json stands ahead of
  // check-web.json.
  EXPECT_EQ(names, (Strings{"check-web-2.json", "check-web-3.json", "check-web.json"})) << a.body;
  Strings targets;
  for (const auto& n : names) {
    const json doc = json::parse(files[n]);
    // Only the file name gets a number; the name inside the document stays the job.
    EXPECT_EQ(doc["metadata"]["name"], "web");
    targets.push_back(doc["metadata"]["type"].get<std::string>() + " " + doc["spec"]["target"].get<std::string>());
  }
  // Sorted so that the case does not fix which check gets which number, only that none is lost or
  // written twice.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (Strings{"http https://www.example.com/", "ping example.com", "ping example.org"}));
}

}  // namespace
