// The resource-file export through the generated server client against the
// fake Orvane server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "e2e_util.h"
#include "fakes/orvane/fake_orvane.h"
#include "http/http.h"
#include "provider/test_cert.h"
#include "sarkle/events.h"
#include "sarkle/orvane/config.h"
#include "sarkle/orvane/export.h"
#include "sarkle/registry.h"

namespace {

using sarkle_e2e::ReadTree;
using sarkle_e2e::TempDir;

// Everything one export leaves behind, gathered into values so that tests can inspect it after the
// output directory is gone.
struct Outcome {
  core::Status status;
  std::vector<std::string> events;  // sorted lines
  std::map<std::string, std::string> files;
  std::string console;
};

// Runs one export into a temporary directory of its own and returns what it left. Without targets
// all kinds are exported.
Outcome Export(const sarkle::OrvaneConfig& server, const std::string& format, std::vector<std::string> targets = {}) {
  TempDir dir;
  std::ostringstream events, notes, log;
  sarkle::Console console(notes, log, false);
  sarkle::orvane::ExportRequest request;
  request.Server = server;
  request.OutputFormat = format;
  request.Targets = std::move(targets);
  request.Dir = dir.str();
  // The order matters: a braced list is evaluated from left to right, so the export has finished
  // before the tree and the console text are read. Moving files or console ahead of status in the
  // struct would read them too early.
  Outcome run{sarkle::orvane::Export(core::Context::Background(), request, events, console), {}, ReadTree(dir.path()),
          notes.str() + log.str()};
  std::istringstream lines(events.str());
  for (std::string line; std::getline(lines, line);) run.events.push_back(line);
  // Sorted so that tests can compare events without depending on the order in which the objects
  // were pulled.
  std::sort(run.events.begin(), run.events.end());
  return run;
}

sarkle::OrvaneConfig Server(const fakes::FakeOrvane& fake, std::string_view credentials = "anonymous") {
  return sarkle::orvane::NewOrvaneConfig(fake.URL(), credentials);
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The thirteen objects of the loaded area, sorted because the events of an Outcome are sorted too.
const std::vector<std::string> kAllPulled = Sorted({
    "AlertRuleGroup.f1.cpu-alerts pulled", "AlertNotificationPolicy.global pulled",
    "AlertContactPoint.cp-mail pulled", "AlertContactPoint.cp-hook pulled", "Datasource.prom pulled", "Datasource.logs pulled", "DashboardFolder.f1 pulled", "DashboardFolder.f2 pulled",
    "LibraryElement.lp1 pulled", "LibraryElement.lv1 pulled", "Dashboard.abc pulled", "Dashboard.home pulled",
    "Dashboard.deep pulled"});

class ReviewedFiles : public ::testing::TestWithParam<std::string> {};

// One file per object, as reviewed, dashboards under their folders; one
// request per listing and per object.
TEST_P(ReviewedFiles, PullWritesOneReviewedFilePerObject) {
  fakes::FakeOrvane fake;
  fake.LoadArea("sarkle_export");
  // The parameter picks both the output format and the fixture tree, so "yaml" runs sarkle-yaml
  // against pull-yaml.
  Outcome run = Export(Server(fake), "sarkle-" + GetParam());
  ASSERT_TRUE(run.status) << run.status.error().message();

  auto expected = ReadTree(sarkle_e2e::Fixture("pull-" + GetParam()));
  // A missing fixture directory reads as an empty tree; without this check the content loop would
  // then have nothing to compare.
  ASSERT_FALSE(expected.empty());
  // Names are compared as whole lists first, so a file too many or too few is reported by name.
  // Both maps are ordered by path, which makes the lists comparable as they are.
  std::vector<std::string> got_names, want_names;
  for (const auto& [name, _] : run.files) got_names.push_back(name);
  for (const auto& [name, _] : expected) want_names.push_back(name);
  EXPECT_EQ(got_names, want_names);
  for (const auto& [name, content] : expected) {
    auto it = run.files.find(name);
    // A missing file was already reported by the comparison of names, so only files that exist are
    // compared by content.
    if (it != run.files.end()) {
      EXPECT_EQ(it->second, content) << name;
    }
  }
  EXPECT_EQ(run.events, kAllPulled);
  // Two searches of two pages each, three dashboards and the folder of one by id, two folders,
  // the data-source list and two data sources, the element list and two elements; the rule
  // list and one group, the policy tree, the contact point list three times.
  EXPECT_EQ(fake.Requests().size(), 22u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReviewedFiles, ::testing::Values("yaml", "json"));

// An independent YAML reader (js-yaml) reads every reviewed YAML file as the
// document of its JSON twin (of the same name where the JSON export keeps it).
TEST(SarkleExport, JsYamlReadsTheYAMLFilesAsTheirJSONTwins) {
  auto yaml = ReadTree(sarkle_e2e::Fixture("pull-yaml"));
  auto json = ReadTree(sarkle_e2e::Fixture("pull-json"));
  // With equal counts, finding a YAML partner for each JSON file below is enough to notice a file
  // that only one tree has.
  ASSERT_EQ(yaml.size(), json.size());
  for (const auto& [name, content] : json) {
    // Replacing the last four characters turns folder-f2.json into folder-f2.yaml. The second
    // lookup covers files that have the same name in both trees.
    EXPECT_TRUE(yaml.contains(name.substr(0, name.size() - 4) + "yaml") || yaml.contains(name)) << name;
    // The JSON files end without a newline.
    EXPECT_NE(content.back(), '\n') << name;
  }
  auto modules = sarkle_e2e::SourceDir() / "tests" / "peers" / "node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules / "js-yaml")) << "js-yaml is missing: run npm ci in tests/peers";
  // With node -e the script's arguments start at index 1, hence slice(1). A difference makes
  // deepStrictEqual throw, with the file's name as the message, and node exits with an error. The
  // script stands in double quotes for the shell, so it uses single quotes itself; a dollar sign
  // or backtick added to it would be expanded by the shell.
  std::string cmd = "NODE_PATH='" + modules.string() +
                    "' node -e \"const y=require('js-yaml'),fs=require('fs'),a=require('assert'),p=require('path');"
                    "const [yd,jd]=process.argv.slice(1);"
                    "for(const f of fs.readdirSync(yd,{recursive:true})){"
                    "if(!f.endsWith('.yaml'))continue;"
                    "const t=fs.existsSync(p.join(jd,f))?f:f.slice(0,-4)+'json';"
                    "a.deepStrictEqual(y.load(fs.readFileSync(p.join(yd,f),'utf8')),"
                    "JSON.parse(fs.readFileSync(p.join(jd,t),'utf8')),f)}\" '" +
                    sarkle_e2e::Fixture("pull-yaml").string() + "' '" + sarkle_e2e::Fixture("pull-json").string() +
                    "'";
  // Zero means that every comparison held. The result is also non-zero if node cannot be started,
  // so that does not pass unnoticed.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The credentials given to the client, the ones the fake server is set up with, and the header
// value that must result.
struct CredentialsCase {
  std::string name;
  std::string credentials;
  fakes::FakeOrvane::Options server;
  std::string authorization;  // empty: none sent
};

class Credentials : public ::testing::TestWithParam<CredentialsCase> {};

// Basic for "user:pass" (split at the first ":"), Bearer for a token, nothing
// for "anonymous"; never an organisation header; the secret in no output.
TEST_P(Credentials, SentAsTheSettingsSay) {
  const auto& c = GetParam();
  fakes::FakeOrvane fake(c.server);
  fake.LoadArea("sarkle_export");
  Outcome run = Export(Server(fake, c.credentials), "sarkle-yaml");
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.events, kAllPulled);
  auto requests = fake.Requests();
  ASSERT_FALSE(requests.empty());
  // Checked on every request and not just the first, since listings, objects and alerting calls
  // all have to carry the same header.
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Authorization"), c.authorization) << r.target;
    // The value alone would not tell a header that was left out from one sent empty.
    EXPECT_EQ(r.HasHeader("Authorization"), !c.authorization.empty()) << r.target;
    EXPECT_FALSE(r.HasHeader("X-Orvane-Org-Id")) << r.target;
  }
  // The password is the secret for a user, the token otherwise. For the anonymous row both are
  // empty.
  std::string secret = c.server.password.empty() ? c.server.token : c.server.password;
  // The empty string is found at position 0 of any text, so without this guard the anonymous row
  // would fail.
  if (!secret.empty()) {
    EXPECT_EQ(run.console.find(secret), std::string::npos);
    for (const auto& [name, content] : run.files) EXPECT_EQ(content.find(secret), std::string::npos) << name;
  }
}

// The password itself contains a colon: "admin:s3cr:et" is the user "admin" with the password
// "s3cr:et", and the Basic value encodes the whole pair.
INSTANTIATE_TEST_SUITE_P(
    Settings, Credentials,
    ::testing::Values(
        CredentialsCase{"UserAndPassword", "admin:s3cr:et", {.user = "admin", .password = "s3cr:et"},
                        "Basic " + transport::Base64Encode("admin:s3cr:et")},
        CredentialsCase{"Token", "glsa_token", {.token = "glsa_token"}, "Bearer glsa_token"},
        CredentialsCase{"Anonymous", "anonymous", {}, ""}),
    [](const auto& info) { return info.param.name; });

// Integers past 2^53 in free-form values (a data source's JSON data, the
// model of a rule's query) reach the files exactly as the server sent them.
TEST(SarkleExport, BigIntegersInFreeFormValuesStayExact) {
  struct Case {
    std::string credentials;
    fakes::FakeOrvane::Options server;
  };
  // Run once with a user and once with a token, so that exactness is shown for both ways of
  // signing in.
  for (const auto& c : {Case{"admin:pw", {.user = "admin", .password = "pw"}}, Case{"glsa_token", {.token = "glsa_token"}}}) {
    fakes::FakeOrvane fake(c.server);
    fake.LoadArea("sarkle_export");
    // Two objects are replaced by answers with large numbers and everything else comes from the
    // area. The answers are literal text, so the digits on the wire are exactly those written
    // here.
    fake.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      if (r.path == "/api/datasources/uid/prom")
        return fakes::Reply::JSON(
            200, R"({"id":1,"uid":"prom","name":"Prometheus","type":"prometheus","jsonData":)"
                 R"({"maxLines":9007199254740993,"limits":[18446744073709551615,-9007199254740993],"ratio":0.5}})");
      if (r.path == "/api/v1/provisioning/folder/f1/rule-groups/cpu-alerts")
        return fakes::Reply::JSON(
            200, R"({"folderUid":"f1","title":"cpu-alerts","interval":60,"rules":[{"uid":"r-cpu","folderUID":"f1",)"
                 R"("ruleGroup":"cpu-alerts","title":"CPU high","condition":"A","data":[{"refId":"A",)"
                 R"("datasourceUid":"prom","model":{"refId":"A","intervalMs":9007199254740993}}]}]})");
      return std::nullopt;
    });
    for (const std::string format : {"yaml", "json"}) {
      SCOPED_TRACE(c.credentials + " " + format);
      Outcome run = Export(Server(fake, c.credentials), "sarkle-" + format, {"Datasource", "AlertRuleGroup"});
      ASSERT_TRUE(run.status) << run.status.error().message();
      std::string datasource, group;
      // The files are recognised by their content, as their names differ between the two formats.
      for (const auto& [name, content] : run.files) {
        if (content.find("Prometheus") != std::string::npos) datasource = content;
        if (content.find("cpu-alerts") != std::string::npos) group = content;
      }
      // 9007199254740993 is 2^53+1, 18446744073709551615 fits only an unsigned 64-bit integer and
      // the negative number only a signed one. No single number type holds all of them, and 0.5
      // must stay a fraction.
      for (const char* number : {"9007199254740993", "18446744073709551615", "-9007199254740993", "0.5"})
        EXPECT_NE(datasource.find(number), std::string::npos) << number << " in\n" << datasource;
      // This is what 9007199254740993 becomes when it passes through a double, so its absence
      // shows that no step rounded the value.
      EXPECT_EQ(datasource.find("9007199254740992"), std::string::npos) << datasource;
      EXPECT_NE(group.find("9007199254740993"), std::string::npos) << group;
    }
  }
}

TEST(SarkleExport, WrongPasswordFailsEveryListingWithTheServersAnswer) {
  fakes::FakeOrvane fake({.user = "admin", .password = "right"});
  fake.LoadArea("sarkle_export");
  Outcome run = Export(Server(fake, "admin:wrong"), "sarkle-yaml");
  ASSERT_FALSE(run.status);
  // Four content listings, the rule and contact point listings, the policy tree.
  EXPECT_TRUE(run.status.error().message().starts_with("7 errors occurred:\n\t* ")) << run.status.error().message();
  // The server's status reaches the message, so the cause is visible to whoever ran the export.
  EXPECT_NE(run.status.error().message().find("401"), std::string::npos);
  EXPECT_TRUE(run.files.empty());
  // One event for each of the seven kinds: since the listing itself fails, no object is ever
  // named.
  ASSERT_EQ(run.events.size(), 7u);
  EXPECT_NE(std::find_if(run.events.begin(), run.events.end(),
                         [](const std::string& l) { return l.starts_with("Dashboard failed: failed listing remote values: "); }),
            run.events.end());
  // The rejected password must not appear in the console text either.
  EXPECT_EQ(run.console.find("wrong"), std::string::npos);
}

// A failing object is reported and the pull goes on; the answer is the
// multi-error of every failure.
TEST(SarkleExport, FailingAndMissingObjectsGiveTheMultiError) {
  fakes::FakeOrvane fake;
  fake.LoadArea("sarkle_export");
  // Three failures of different kinds: a server error on a dashboard, a refusal on a folder and a
  // missing data source. The data source is missing under its name as well as its uid, so neither
  // way of looking it up finds it.
  fake.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/dashboards/uid/home") return fakes::Reply::JSON(500, R"({"message":"database is locked"})");
    if (r.path == "/api/folders/f2") return fakes::Reply::JSON(403, R"({"message":"Access denied"})");
    if (r.path == "/api/datasources/uid/logs" || r.path == "/api/datasources/name/logs")
      return fakes::Reply::JSON(404, R"({"message":"Data source not found"})");
    return std::nullopt;
  });
  Outcome run = Export(Server(fake), "sarkle-json");
  ASSERT_FALSE(run.status);
  const std::string& text = run.status.error().message();
  EXPECT_TRUE(text.starts_with("3 errors occurred:\n\t* ")) << text;
  // The multi-error text closes with an empty line, which is part of its format.
  EXPECT_TRUE(text.ends_with("\n\n")) << text;
  EXPECT_NE(text.find("Error retrieving dashboard home: "), std::string::npos) << text;
  EXPECT_NE(text.find("database is locked"), std::string::npos) << text;
  EXPECT_NE(text.find("Error retrieving dashboard folder f2: couldn't fetch folder 'f2' from remote: "),
            std::string::npos)
      << text;

  // Thirteen objects less the three that failed.
  EXPECT_EQ(run.files.size(), 10u);
  EXPECT_FALSE(run.files.contains("dashboards/general/dashboard-home.json"));
  EXPECT_FALSE(run.files.contains("folders/folder-f2.json"));
  // The dashboard is still filed under f2 although fetching that folder was refused: its place
  // depends on the folder's uid, not on the folder having been written.
  EXPECT_TRUE(run.files.contains("dashboards/f2/dashboard-deep.json"));

  auto failed = std::find_if(run.events.begin(), run.events.end(),
                             [](const std::string& l) { return l.starts_with("home failed: failed pulling resource: "); });
  EXPECT_NE(failed, run.events.end());
  // The folder was answered with 403, yet its event reads the same as that of the data source
  // answered with 404. Only the error text tells the two apart.
  EXPECT_NE(std::find(run.events.begin(), run.events.end(), "f2 not found"), run.events.end());
  EXPECT_NE(std::find(run.events.begin(), run.events.end(), "logs not found"), run.events.end());
  // Ten objects pulled, one failed and two not found: each object has exactly one event, whatever
  // became of it.
  EXPECT_EQ(run.events.size(), 13u);
}

// Uids and folder uids from the server stay inside the output directory and
// never share a file.
TEST(SarkleExport, HostileUIDsStayInsideTheOutputDirectory) {
  fakes::FakeOrvane fake;
  fake.LoadArea("sarkle_export");
  // Uids with parent steps, with slashes, and one that already looks escaped. "a/b" and "a%2Fb"
  // form a pair that would end up in one file if only the slash were escaped.
  const std::vector<std::string> uids = {"../evil", "a/b", "a%2Fb", "..", "nested/../../x"};
  fake.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // Every page of the search gets these same hits, and the listing ends because a repeated page
    // brings nothing new.
    if (r.path == "/api/search" && r.QueryValues("type") == std::vector<std::string>{"dash-db"}) {
      nlohmann::json hits = nlohmann::json::array();
      for (const auto& uid : uids) hits.push_back({{"uid", uid}, {"type", "dash-db"}});
      return fakes::Reply::JSON(200, hits.dump());
    }
    const std::string prefix = "/api/dashboards/uid/";
    if (!r.path.starts_with(prefix)) return std::nullopt;
    std::string escaped = r.path.substr(prefix.size()), uid;
    // Undoes the percent escapes of the path in a single pass, to recover the uid that was asked
    // for. "a%252Fb" becomes "a%2Fb" and is not decoded again, so the escaped-looking uid stays
    // distinct from "a/b".
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '%' && i + 2 < escaped.size()) {
        uid += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
        // Skips the two hex digits; the loop's own step moves past the percent sign.
        i += 2;
      } else {
        uid += escaped[i];
      }
    }
    // Only "a/b" also gets a folder uid with parent steps, so the directory part of a path is
    // tested as well as the file name.
    nlohmann::json answer = {{"dashboard", {{"uid", uid}, {"title", uid}}},
                             {"meta", {{"folderUid", uid == "a/b" ? "../../etc" : "f1"}}}};
    return fakes::Reply::JSON(200, answer.dump());
  });
  // The export writes to a directory inside this one, so a file that climbed one level out would
  // land here and be seen by the check below.
  TempDir outer;
  auto dir = outer.path() / "out";
  std::ostringstream events, notes;
  sarkle::Console console(notes, notes, false);
  sarkle::orvane::ExportRequest request{Server(fake), {}, "sarkle-yaml", {"Dashboard"}, dir.string()};
  auto status = sarkle::orvane::Export(core::Context::Background(), request, events, console);
  ASSERT_TRUE(status) << status.error().message();

  // Reads the outer directory, not the export's own, for that reason.
  auto everything = ReadTree(outer.path());
  std::set<std::string> dashboards;
  for (const auto& [name, content] : everything) {
    ASSERT_TRUE(name.starts_with("out/dashboards/")) << name;
    // A leading ".." in a name does no harm once the slash after it is escaped; what must not
    // occur is ".." as a whole path component.
    EXPECT_EQ(name.find("/../"), std::string::npos) << name;
    dashboards.insert(name);
  }
  // As many files as uids, so none was written over another.
  EXPECT_EQ(dashboards.size(), uids.size());
  EXPECT_TRUE(dashboards.contains("out/dashboards/f1/dashboard-..%2Fevil.yaml"));
  EXPECT_TRUE(dashboards.contains("out/dashboards/..%2F..%2Fetc/dashboard-a%2Fb.yaml"));
  // The percent sign is escaped too, which keeps this file apart from the "a%2Fb" of the uid
  // "a/b".
  EXPECT_TRUE(dashboards.contains("out/dashboards/f1/dashboard-a%252Fb.yaml"));
  std::string lines = events.str();
  // One event line for each of the five uids.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5);
}

// TLS settings belong to the client of one export: skipping verification for
// one server changes nothing for the next export.
TEST(SarkleExport, InsecureSkipVerifyIsPerExport) {
  auto cert = provider::testcert::MakeKeyPair("orvane.internal");
  fakes::FakeOrvane fake({.tls_cert_pem = cert.cert_pem, .tls_key_pem = cert.key_pem});
  fake.LoadArea("sarkle_export");
  // Two configs from here differ only in whether verification is skipped, so a difference in
  // outcome can have no other source.
  auto https = [&](bool insecure) {
    sarkle::OrvaneConfig cfg = sarkle::orvane::NewOrvaneConfig("https://" + fake.Host(), "anonymous");
    cfg.InsecureSkipVerify = insecure;
    cfg.TLSHost = "orvane.internal";
    return cfg;
  };
  EXPECT_EQ(Export(https(true), "sarkle-yaml", {"Datasource"}).events,
            Sorted({"Datasource.prom pulled", "Datasource.logs pulled"}));
  // The TLS host is the server name of every handshake; Host still names the URL's.
  ASSERT_FALSE(fake.Requests().empty());
  // The name in the handshake and the Host header come from different settings: the connection
  // goes to the fake's own address while TLS is told orvane.internal.
  for (const auto& r : fake.Requests()) {
    EXPECT_EQ(r.server_name, "orvane.internal") << r.target;
    EXPECT_EQ(r.Header("Host"), fake.Host()) << r.target;
  }
  // The strict export runs between two lenient ones. It must fail although the one before it
  // succeeded, and the one after must succeed although this one failed.
  Outcome verified = Export(https(false), "sarkle-yaml", {"Datasource"});
  ASSERT_FALSE(verified.status);
  EXPECT_TRUE(verified.status.error().message().starts_with("1 error occurred:")) << verified.status.error().message();
  EXPECT_TRUE(verified.files.empty());
  EXPECT_EQ(Export(https(true), "sarkle-yaml", {"Datasource"}).files.size(), 2u);
}

// A request that ends while a call is on the wire ends that call and every
// later one; the pull still answers with what failed.
TEST(SarkleExport, CancelledRequestEndsTheCallsOnTheWire) {
  fakes::FakeOrvane fake;
  fake.LoadArea("sarkle_export");
  core::Context ctx = core::Context::Background().WithCancel();
  // The cancel comes from within the server's handler, so it is certain that the request has
  // arrived and the client is waiting for its answer.
  fake.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path != "/api/datasources/uid/prom") return std::nullopt;
    ctx.Cancel();
    fakes::Reply reply = fakes::Reply::JSON(200, R"({"uid":"prom"})");
    // Far longer than the cancel needs to take effect, so the answer cannot win the race. A call
    // that ignored the cancel would go on to receive a valid data source and fail the checks
    // below.
    reply.delay = std::chrono::seconds(20);
    return reply;
  });
  TempDir dir;
  std::ostringstream events, notes;
  sarkle::Console console(notes, notes, false);
  sarkle::orvane::ExportRequest request{Server(fake), {}, "sarkle-yaml", {"Datasource"}, dir.str()};
  auto status = sarkle::orvane::Export(ctx, request, events, console);
  ASSERT_FALSE(status);
  // One error for the fetch that was cut off and one for the data source whose turn came
  // afterwards.
  EXPECT_TRUE(status.error().message().starts_with("2 errors occurred:")) << status.error().message();
  EXPECT_NE(status.error().message().find("context canceled"), std::string::npos) << status.error().message();
  EXPECT_TRUE(ReadTree(dir.path()).empty());
  // The listing and the one fetch that was cut off; the second fetch never left.
  EXPECT_EQ(fake.Requests().size(), 2u);
}

// Fetching several objects at once writes the same files, the same event
// lines in the same order and the same errors as fetching one at a time, and
// never has more requests out than the setting allows.
TEST(SarkleExport, ConcurrentPullWritesWhatTheSequentialOneWrites) {
  fakes::FakeOrvane fake;
  // Three levels of braces make an array holding one object; with two it would be an object, and
  // the push_back calls below would not fit. With d00 to d39 added there are 41 uids.
  nlohmann::json hits = {{{"uid", "../up"}}};
  for (int i = 0; i < 40; ++i) hits.push_back({{"uid", fmt::format("d{:02}", i)}});
  fake.AddRoute({.method = "GET", .path = "/api/search", .query = {{"type", {"dash-db"}}},
                 .reply = fakes::Reply::JSON(200, hits.dump())});
  // Dashboards whose number ends in 9 name their folder by this id only, so its uid has to be
  // looked up.
  fake.AddRoute({.method = "GET", .path = "/api/folders/id/9",
                 .reply = fakes::Reply::JSON(200, R"({"id":9,"uid":"f9","title":"Nine"})")});
  // Atomic because the handler can run for several requests at the same time.
  std::atomic<int> in_flight{0}, most{0};
  fake.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    std::smatch m;
    static const std::regex kDashboard("/api/dashboards/uid/(.+)");
    if (!std::regex_match(r.path, m, kDashboard)) return std::nullopt;
    const std::string uid = m[1];
    int now = ++in_flight;
    // Raises the highest count to the current one if that is larger. A failed exchange reloads
    // seen, so the loop ends once the value is stored or another thread has stored one at least as
    // high.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Holds the request for a moment so that concurrent ones overlap and can be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Counted down before the answer leaves, so a client that sends its next request on receiving
    // this one is never counted twice.
    --in_flight;
    if (uid == "d00") return fakes::Reply::JSON(200, R"({"dashboard":{"uid":"d00"},"meta":{"folderUid":"f1"}})");
    // Endings 3 and 7 fail four dashboards each, and d05 gets a body that breaks off. Those are
    // the nine errors expected below.
    if (uid.ends_with("3")) return fakes::Reply::JSON(500, R"({"message":"database is locked"})");
    if (uid.ends_with("7")) return fakes::Reply::JSON(404, R"({"message":"Dashboard not found"})");
    if (uid == "d05") return fakes::Reply::JSON(200, "{\"dashboard\":");
    nlohmann::json answer = {{"dashboard", {{"uid", uid}, {"id", 1}, {"title", "T " + uid}, {"n", {1, 2.5}}}},
                             {"meta", {{"folderId", uid.ends_with("9") ? 9 : 0}}}};
    return fakes::Reply::JSON(200, answer.dump());
  });

  struct Run {
    std::string status, events;
    std::map<std::string, std::string> files;
    size_t requests = 0;
    int most = 0;
  };
  // Runs one pull with the given concurrency. The server is shared by both runs, so its record and
  // the highest count are reset first.
  auto pull = [&](size_t concurrency) {
    TempDir dir;
    std::ostringstream events, notes;
    sarkle::Console console(notes, notes, false);
    sarkle::orvane::ExportRequest request{Server(fake), {}, "sarkle-yaml", {"Dashboard"}, dir.str()};
    request.Concurrency = concurrency;
    fake.ClearRequests();
    most = 0;
    auto status = sarkle::orvane::Export(core::Context::Background(), request, events, console);
    return Run{status ? "" : status.error().message(), events.str(), ReadTree(dir.path()), fake.Requests().size(),
               most.load()};
  };
  Run one = pull(1), eight = pull(8);
  EXPECT_EQ(one.most, 1);
  // Shows that the setting has an effect; otherwise comparing the two runs would prove nothing.
  EXPECT_GT(eight.most, 1);
  EXPECT_LE(eight.most, 8);
  // The first error is that of d03, the first failing uid in listing order. The run with eight
  // must give the same text even if a later dashboard fails sooner.
  EXPECT_TRUE(one.status.starts_with("9 errors occurred:\n\t* Error retrieving dashboard d03: ")) << one.status;
  EXPECT_EQ(eight.status, one.status);
  EXPECT_EQ(eight.events, one.events);
  // One line for each uid, failures included.
  EXPECT_EQ(std::count(one.events.begin(), one.events.end(), '\n'), 41);
  EXPECT_EQ(eight.files, one.files);
  // The 41 uids less the nine that failed.
  EXPECT_EQ(one.files.size(), 32u);
  // Four dashboards share folder 9, so this also shows that fetching them together does not repeat
  // lookups a sequential pull makes once.
  EXPECT_EQ(eight.requests, one.requests);
}

TEST(SarkleExport, InvalidURLFailsEveryHandler) {
  // No server is needed: the URL has a space in its host and a port that is not a number, so it
  // fails before anything is sent.
  Outcome run = Export(sarkle::orvane::NewOrvaneConfig("http://exa mple:x/", "tok"), "sarkle-yaml");
  ASSERT_FALSE(run.status);
  EXPECT_NE(run.status.error().message().find("invalid Orvane URL"), std::string::npos);
  EXPECT_TRUE(run.files.empty());
}

TEST(SarkleExport, KindsAreTheSevenServerHandlers) {
  // The order is compared as well as the set of names.
  EXPECT_EQ(sarkle::orvane::ExportKinds(),
            (std::vector<std::string>{"Datasource", "DashboardFolder", "LibraryElement", "Dashboard", "AlertRuleGroup",
                                      "AlertNotificationPolicy", "AlertContactPoint"}));
}

}  // namespace
