// The synthetic-monitoring provider and its check handler against the fake
// service: settings, registration, time limits, documents, probe names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "fakes/syntheticmonitoring/fake_sm.h"
#include "sarkle/registry.h"
#include "sarkle/syntheticmonitoring/provider.h"
#include "smapi/smapi.h"

namespace {

using json = nlohmann::json;
using sarkle::Resource;
using sarkle::SyntheticMonitoringConfig;
namespace ssm = sarkle::syntheticmonitoring;

// Built on first use and shared by the tests; it is handed out by const reference.
const core::Context& ctx() {
  static const core::Context c = core::Context::Background();
  return c;
}

// SARKLE_HTTP_TIMEOUT for one test.
class TimeoutSetting {
 public:
  // A null value removes the variable, which also shields the test from a limit set in the
  // surrounding environment.
  explicit TimeoutSetting(const char* value) {
    if (value) setenv("SARKLE_HTTP_TIMEOUT", value, 1);
    else unsetenv("SARKLE_HTTP_TIMEOUT");
  }
  // Clears the variable at the end of the scope, also when an ASSERT returns early. Two settings
  // must not be nested, because the inner one would clear the outer one's value.
  ~TimeoutSetting() { unsetenv("SARKLE_HTTP_TIMEOUT"); }
};

// Configures an access token instead of stack ids, which is one of the two forms that Validate
// accepts.
std::shared_ptr<ssm::Provider> ProviderFor(const fakes::FakeSM& sm, std::string token = "smtok") {
  auto cfg = std::make_shared<SyntheticMonitoringConfig>();
  cfg->URL = sm.URL();
  cfg->AccessToken = std::move(token);
  return ssm::NewProvider(cfg);
}

// Callers often pass a temporary provider and keep the handler, so the handler must stay usable
// after the provider pointer is gone. at() throws if the list is empty.
std::shared_ptr<sarkle::Handler> HandlerOf(const std::shared_ptr<ssm::Provider>& p) { return p->GetHandlers().at(0); }

json Probe(int64_t id, const std::string& name, bool online, bool isPublic) {
  return {{"id", id}, {"name", name}, {"online", online}, {"public", isPublic}};
}

// Builds a check document. Passing nullopt as type leaves the metadata element out altogether,
// which GetUID treats as an error.
Resource Document(json spec, const std::string& name = "web", std::optional<std::string> type = "http") {
  json metadata{{"name", name}};
  if (type) metadata["type"] = *type;
  return Resource(json{{"apiVersion", "sarkle.orvane.dev/v1alpha1"}, {"kind", "SyntheticMonitoringCheck"},
                       {"metadata", metadata}, {"spec", std::move(spec)}});
}

// The order is stack, logs, metrics, while the messages name metrics before logs. The three share
// a type, so a swap would compile.
SyntheticMonitoringConfig Settings(std::string url, std::string publisher, int64_t stack, int64_t logs, int64_t metrics,
                                   std::string access) {
  SyntheticMonitoringConfig c;
  c.URL = std::move(url);
  c.Token = std::move(publisher);
  c.StackID = stack;
  c.LogsID = logs;
  c.MetricsID = metrics;
  c.AccessToken = std::move(access);
  return c;
}

// An expected error of "" stands for success. A stack counts only when complete: with a logs id of
// 0 the configuration is reported as "neither", just like an empty one.
TEST(SMProvider, ValidateWantsATokenOrAStackNotBoth) {
  struct Case {
    const char* name;
    SyntheticMonitoringConfig cfg;
    std::string error;
  } cases[] = {
      {"token", Settings("", "", 0, 0, 0, "t"), ""},
      {"stack", Settings("", "p", 1, 2, 3, ""), ""},
      {"both", Settings("", "p", 1, 2, 3, "t"),
       "both access token and stack configuration (stack id, metrics id, logs id, token) are set. Only one can be used"},
      {"neither", {}, "neither access token nor stack configuration (stack id, metrics id, logs id, token) are set. One "
                      "must be set"},
      {"stack without logs", Settings("", "p", 1, 0, 3, ""),
       "neither access token nor stack configuration (stack id, metrics id, logs id, token) are set. One must be set"},
  };
  for (auto& c : cases) {
    // The provider writes the default URL into the configuration it shares with the caller, so
    // each case gets a copy of its own that can be inspected afterwards.
    auto cfg = std::make_shared<SyntheticMonitoringConfig>(c.cfg);
    auto st = ssm::NewProvider(cfg)->Validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
    EXPECT_EQ(cfg->URL, ssm::kDefaultURL) << c.name << ": the default URL is filled in, also on failure";
  }
  // This configuration fails validation as well, yet a URL that was given must stay as it is.
  auto named = std::make_shared<SyntheticMonitoringConfig>(Settings("http://sm.test", "", 0, 0, 0, ""));
  (void)ssm::NewProvider(named)->Validate();
  EXPECT_EQ(named->URL, "http://sm.test");
}

TEST(SMProvider, ClientWithoutATokenRegistersTheStack) {
  // Keeps an inherited limit from cutting off the registration request.
  TimeoutSetting unset(nullptr);
  fakes::FakeSM sm;
  // Three different ids, so that the body check below would notice metrics and logs being swapped:
  // 33 is logs and 22 is metrics.
  auto cfg = std::make_shared<SyntheticMonitoringConfig>(
      Settings(sm.URL(), "pubtok", 11, 33, 22, ""));
  auto client = ssm::NewProvider(cfg)->Client(ctx());
  ASSERT_TRUE(client) << client.error().message();
  // The client must carry the token handed out by the service, not the publisher token used to
  // register.
  EXPECT_EQ((*client)->AccessToken(), sm.Token());
  auto reqs = sm.Requests();
  // Registration is the one request made; creating the client does not contact the service
  // further.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/register/install");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer pubtok");
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"stackId", 11}, {"metricsInstanceId", 22}, {"logsInstanceId", 33}}));

  // The test still holds the shared configuration, so changing it here reaches the new provider.
  // The refusal must come back with status, message and error code from the service.
  cfg->Token = "wrong";
  auto refused = ssm::NewProvider(cfg)->Client(ctx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(failed to install synthetic monitoring client : registration install request: status="401 Unauthorized", msg="invalid publisher token", err="unauthorized")");
}

TEST(SMProvider, HTTPTimeoutSetting) {
  fakes::FakeSM sm;
  sm.AddCheck({{"id", 1}, {"job", "slow"}, {"settings", {{"ping", json::object()}}}});
  {
    // A value that does not parse fails both ways in, creating the client and listing, with the
    // same message and before anything is sent.
    TimeoutSetting bad("abc");
    auto client = ProviderFor(sm)->Client(ctx());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), R"(parsing "abc": invalid syntax)");
    auto listed = HandlerOf(ProviderFor(sm))->ListRemote(ctx());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), R"(parsing "abc": invalid syntax)");
    EXPECT_TRUE(sm.Requests().empty());
  }
  // The delayed reply serves one request. It answers the first listing below, and the second one
  // gets the stored check instead.
  sm.Script("/api/v1/check/list", {fakes::Reply{.body = "[]", .delay = std::chrono::milliseconds(1500)}});
  {
    // A limit of 1 second runs out before the reply, which is held back for 1500 ms.
    TimeoutSetting short_("1");
    auto listed = HandlerOf(ProviderFor(sm))->ListRemote(ctx());
    ASSERT_FALSE(listed) << "the overall limit ends the request";
    EXPECT_TRUE(listed.error().message().starts_with("failed to get checks list: sending check list request: "))
        << listed.error().message();
  }
  {
    // 0 is accepted as a value and the listing completes. The result is "ping.slow" rather than
    // the scripted empty list, because that reply has been used up.
    TimeoutSetting none("0");
    auto listed = HandlerOf(ProviderFor(sm))->ListRemote(ctx());
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, std::vector<std::string>{"ping.slow"});
  }
}

// The type is chosen in the order ping, http, tcp, dns, whatever the order in the settings: check
// "a" has http and ping and becomes "ping.a". A check with none of the four gets an empty type,
// hence ".trace".
TEST(SMHandler, IdentifiersNameTheFirstOfPingHTTPTCPAndDNS) {
  fakes::FakeSM sm;
  sm.AddCheck({{"id", 1}, {"job", "a"}, {"settings", {{"http", json::object()}, {"ping", json::object()}}}});
  sm.AddCheck({{"id", 2}, {"job", "b"}, {"settings", {{"dns", json::object()}, {"tcp", json::object()}}}});
  sm.AddCheck({{"id", 3}, {"job", "trace"}, {"settings", {{"traceroute", json::object()}}}});
  sm.AddCheck({{"id", 4}, {"job", "home"}, {"settings", {{"http", json::object()}}}});
  auto listed = HandlerOf(ProviderFor(sm))->ListRemote(ctx());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"ping.a", "tcp.b", ".trace", "http.home"}));

  // The identifier with an empty type must also work for reading: whatever ListRemote returns can
  // be given back to GetByUID.
  auto trace = HandlerOf(ProviderFor(sm))->GetByUID(ctx(), ".trace");
  ASSERT_TRUE(trace) << trace.error().message();
  EXPECT_EQ(trace->GetMetadata("type"), "");
  EXPECT_EQ(trace->Name(), "trace");

  auto missing = HandlerOf(ProviderFor(sm))->GetByUID(ctx(), "http.nothing");
  ASSERT_FALSE(missing);
  // Absence must be recognisable as ErrNotFound, so that callers can tell it from a failed
  // request.
  EXPECT_TRUE(missing.error().Is(sarkle::ErrNotFound));
}

TEST(SMHandler, FetchWritesProbeNamesOfOnlinePublicProbes) {
  fakes::FakeSM sm;
  // Probe 1 is public and online, 7 is private, 2 is offline and 9 does not exist.
  sm.AddCheck({{"id", 7}, {"tenantId", 1}, {"job", "homepage"}, {"probes", {1, 7, 9, 2}},
               {"settings", {{"http", {{"method", "POST"}}}}}});
  sm.AddProbe(Probe(1, "Paris", true, true));
  sm.AddProbe(Probe(7, "office", true, false));
  sm.AddProbe(Probe(2, "Lima", false, true));
  auto handler = HandlerOf(ProviderFor(sm));
  auto doc = handler->GetByUID(ctx(), "http.homepage");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->GetMetadata("type"), "http");
  // Probes that cannot be named become empty strings instead of being dropped, so the list keeps
  // its length and positions: 1, 7, 9, 2 gives Paris and three blanks.
  EXPECT_EQ(doc->GetSpecValue("probes"), (json{"Paris", "", "", ""}));
  // The stored check sets just the method; the remaining fields appear with their default values.
  EXPECT_EQ(doc->GetSpecValue("settings"),
            (json{{"http", {{"ipVersion", "Any"}, {"method", "POST"}, {"noFollowRedirects", false},
                            {"failIfSSL", false}, {"failIfNotSSL", false}}}}));
  EXPECT_EQ(doc->GetSpecValue("id"), 7);

  // The id is still there after fetching. Unprepare strips the fields that belong to the server
  // and keeps the ones a user edits, including frequency and labels, which the stored check never
  // set.
  Resource written = handler->Unprepare(*doc);
  for (const char* gone : {"tenantId", "id", "modified", "created"}) EXPECT_FALSE(written.Spec().contains(gone)) << gone;
  for (const char* kept : {"job", "settings", "probes", "frequency", "labels"})
    EXPECT_TRUE(written.Spec().contains(kept)) << kept;
  // The handler remembers the names it has given out, so the same document asked for twice gets
  // "check-homepage" and then "check-homepage-2".
  EXPECT_EQ(handler->ResourceFilePath(written, "yaml"), "synthetic-monitoring/check-homepage.yaml");
  EXPECT_EQ(handler->ResourceFilePath(written, "yaml"), "synthetic-monitoring/check-homepage-2.yaml")
      << "a file name already given out is numbered";
  EXPECT_EQ(handler->ResourceFilePath(Document(json::object(), "../etc", "http"), "yaml"),
            "synthetic-monitoring/check-..%2Fetc.yaml")
      << "the job is one path segment";
}

TEST(SMHandler, DocumentChecks) {
  // An empty configuration is enough, since the methods tested here work on documents without a
  // service.
  auto p = ssm::NewProvider(std::make_shared<SyntheticMonitoringConfig>());
  auto h = HandlerOf(p);
  auto uid = h->GetUID(Document(json::object(), "web", std::nullopt));
  ASSERT_FALSE(uid);
  EXPECT_EQ(uid.error().message(), "SyntheticMonitoringCheck web lacks a type metadata element");
  EXPECT_EQ(*h->GetUID(Document(json::object())), "http.web");

  struct Case {
    const char* name;
    Resource doc;
    std::string error;
  } cases[] = {
      {"matching type", Document({{"settings", {{"http", json::object()}}}}), ""},
      {"wrong type", Document({{"settings", {{"ping", json::object()}}}}), "type 'http' is incorrect"},
      {"job mismatch", Document({{"job", "a"}, {"settings", {{"http", json::object()}}}}, "b"),
       "job 'a' and name 'b', don't match"},
  };
  for (auto& c : cases) {
    auto st = h->Validate(c.doc);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
  }
  auto spec = h->GetSpecUID(Document(json::object()));
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(), "GetSpecUID not implemented for Synthetic Monitoring");

  Resource existing = Document({{"id", 5}, {"tenantId", 2}});
  // Prepare carries id and tenantId over from the existing document and fills a missing job from
  // the metadata name.
  Resource filled = h->Prepare(existing, Document({{"target", "x"}}));
  EXPECT_EQ(filled.GetSpecValue("id"), 5);
  EXPECT_EQ(filled.GetSpecValue("tenantId"), 2);
  EXPECT_EQ(filled.GetSpecValue("job"), "web");
  // Only an absent job is filled in; one that is present but empty is left alone.
  Resource kept = h->Prepare(existing, Document({{"job", ""}}));
  EXPECT_EQ(kept.GetSpecValue("job"), "");
}

TEST(SMHandler, PushTurnsProbeNamesIntoIDs) {
  fakes::FakeSM sm;
  sm.AddProbe(Probe(4, "Paris", true, true));
  auto h = HandlerOf(ProviderFor(sm));
  ASSERT_TRUE(h->Add(ctx(), Document({{"job", "web"}, {"target", "https://a.example/"}, {"probes", {"Paris", "Nowhere"}},
                                      {"settings", {{"http", json::object()}}}})));
  auto checks = sm.Checks();
  ASSERT_EQ(checks.size(), 1u);
  // Names are looked up position by position: Paris becomes 4, and a name the service does not
  // know becomes 0 without failing the push.
  EXPECT_EQ(checks[0]["probes"], (json{4, 0}));

  auto bad = h->Add(ctx(), Document({{"job", "web"}, {"frequency", "often"}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("input file is invalid: ")) << bad.error().message();
  // A frequency given as text is rejected while the document is decoded, so the service still
  // holds just the first check.
  EXPECT_EQ(sm.Checks().size(), 1u);
}

}  // namespace
