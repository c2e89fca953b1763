// The check and probe operations against the fake service: records built from
// configurations, read back into state, deletions, imports, data sources and
// listers.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "fakes/syntheticmonitoring/fake_sm.h"
#include "resources/syntheticmonitoring/syntheticmonitoring.h"
#include "schema/schema.h"
#include "smapi/smapi.h"

namespace {

using json = nlohmann::json;
using schema::Value;

// Built on first use and then shared by all calls; the returned reference stays valid because the
// object is static.
const core::Context& ctx() {
  static const core::Context c = core::Context::Background();
  return c;
}

// The name must be one that FindResource knows, because the result is dereferenced without a
// check.
const schema::Resource& Type(const char* name) { return *syntheticmonitoring::FindResource(name)->Schema; }
const schema::Resource& Check() { return Type("orvane_synthetic_monitoring_check"); }
const schema::Resource& ProbeType() { return Type("orvane_synthetic_monitoring_probe"); }

// Searches the registered data sources by name. An unknown name throws, so a misspelt one fails
// the test at once with the name as its message.
const schema::Resource& DataSource(const char* name) {
  for (const auto& d : syntheticmonitoring::SyntheticMonitoringDataSources())
    if (d->Name == name) return *d->Schema;
  throw std::runtime_error(name);
}

// Joins the summaries of errors with "; " and passes over warnings. An empty result therefore
// means no error, even if a warning was issued.
std::string Errors(const schema::Diagnostics& d) {
  std::string out;
  for (const auto& x : d)
    if (x.severity == schema::Severity::Error) out += (out.empty() ? "" : "; ") + x.summary;
  return out;
}

// Each test gets its own fake service in sm_, so checks, probes and recorded requests do not carry
// over from one test to another.
class SMOperations : public ::testing::Test {
 protected:
  // Makes a new client on each call, but they all point at the same fake service, so calls with
  // different clients still see the same records. The value inside std::any is a
  // shared_ptr<common::Client>, and a cast must name exactly that type.
  std::any Meta() {
    auto c = std::make_shared<common::Client>();
    c->SMAPI = smapi::NewClient(sm_.URL(), "smtok");
    return std::any(c);
  }

  // Plans a configuration and creates it; the state, or nothing with *err set.
  std::optional<Value::Map> Create(const schema::Resource& r, const std::string& config, std::string* err) {
    auto cfg = Value::FromJSON(config);
    EXPECT_TRUE(cfg) << config;
    auto plan = r.Plan(nullptr, cfg->AsMap());
    // Planning errors and create errors both end up in *err, so a caller cannot tell from the
    // return value which step refused the configuration.
    if (!plan) {
      *err = plan.error().message();
      return std::nullopt;
    }
    auto d = r.DataForCreate(plan->planned);
    *err = Errors(r.Create(ctx(), d, Meta()));
    // Relies on Errors giving an empty text for warnings alone: a create that only warns still
    // returns its state.
    if (!err->empty()) return std::nullopt;
    return d.State();
  }

  // Here settings is the JSON object for the single settings block, while extra is bare members
  // without braces. With extra set to "timeout":4000, the text ends in ],"timeout":4000}.
  static std::string CheckConfig(const std::string& settings, const std::string& extra = "") {
    return R"({"job":"web","target":"https://a.example/","probes":[1,2],"settings":[)" + settings + "]" +
           (extra.empty() ? "" : "," + extra) + "}";
  }

  // Index i follows the order of the service's check list, and at() throws if the service holds
  // fewer checks.
  json Stored(size_t i = 0) { return sm_.Checks().at(i); }

  fakes::FakeSM sm_;
};

// Follows one configuration to the stored record and back into state, since several values have a
// different form on the two sides.
TEST_F(SMOperations, CreateSendsTheBuiltCheckAndReadsItBack) {
  std::string err;
  auto state = Create(Check(),
                      CheckConfig(R"({"http":[{"method":"POST","proxy_connect_headers":["X-Proxy: 1"],
                                      "tls_config":[{"ca_cert":"-----PEM-----"}],
                                      "fail_if_header_matches_regexp":[{"header":"h","regexp":"a"},
                                                                       {"header":"h","regexp":"a","allow_missing":true}]}]})",
                                  R"("labels":{"env":"prod"})"),
                      &err);
  ASSERT_TRUE(state) << err;
  const json sent = Stored();
  const json& http = sent["settings"]["http"];
  EXPECT_EQ(http["method"], "POST");
  EXPECT_EQ(http["proxyConnectHeaders"], json{"X-Proxy: 1"}) << "configured proxy headers are sent";
  // The certificate is plain text in the configuration and base64 in the request; the state
  // further down must show the plain text again.
  EXPECT_EQ(http["tlsConfig"]["caCert"], "LS0tLS1QRU0tLS0tLQ==");
  // The two matches differ only in allow_missing, so both must survive. Comparing header and
  // regexp alone would merge them into one.
  EXPECT_EQ(http["failIfHeaderMatchesRegexp"].size(), 2u);
  // The label map of the configuration becomes a list of name and value pairs for the service.
  EXPECT_EQ(sent["labels"], (json{{{"name", "env"}, {"value", "prod"}}}));
  // The configuration sets no timeout, so this is the default for an HTTP check.
  EXPECT_EQ(sent["timeout"], 3000);

  // The identifier in state is the service's number written as text.
  EXPECT_EQ(state->at("id"), Value(std::to_string(sent["id"].get<int64_t>())));
  EXPECT_EQ(state->at("tenant_id"), Value(1));
  const Value& block = state->at("settings").AsList().at(0)["http"].AsList().at(0);
  EXPECT_EQ(block["method"], Value("POST"));
  EXPECT_EQ(block["proxy_connect_headers"].AsList(), Value::List{Value("X-Proxy: 1")});
  EXPECT_EQ(block["tls_config"].AsList().at(0)["ca_cert"], Value("-----PEM-----"));
  EXPECT_EQ(block["fail_if_header_matches_regexp"].AsList().size(), 2u);
}

// The service has to recognise the record it should replace, so the update must carry the stored
// id and tenant, neither of which is in the configuration.
TEST_F(SMOperations, UpdateSendsTheStoredCheckWithItsNumber) {
  std::string err;
  auto state = Create(Check(), CheckConfig(R"({"ping":[{}]})"), &err);
  ASSERT_TRUE(state) << err;
  auto cfg = Value::FromJSON(CheckConfig(R"({"ping":[{"payload_size":100}]})", R"("enabled":false)"));
  // Planning against the created state is what makes this an update; the new payload size and
  // enabled flag are the differences it must find.
  auto plan = Check().Plan(&*state, cfg->AsMap());
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(plan->changed);
  schema::ResourceData d(&Check(), *state, plan->planned);
  ASSERT_EQ(Errors(Check().Update(ctx(), d, Meta())), "");
  // Still one check: the update replaced the record and did not add a second.
  ASSERT_EQ(sm_.Checks().size(), 1u);
  const json stored = Stored();
  EXPECT_EQ(std::to_string(stored["id"].get<int64_t>()), state->at("id").AsString());
  EXPECT_EQ(stored["tenantId"], 1);
  // False must be sent explicitly, because an omitted value could not switch the check off.
  EXPECT_EQ(stored["enabled"], false);
  EXPECT_EQ(stored["settings"]["ping"]["payloadSize"], 100);
  EXPECT_EQ(d.State().at("enabled"), Value(false));
}

// Scripted and multihttp checks default to 5000 and the HTTP check to 3000. A configured timeout
// wins over the default, as the 4000 row shows.
TEST_F(SMOperations, LongRunningKindsGetTheLongerTimeout) {
  const std::pair<std::string, int64_t> cases[] = {
      {CheckConfig(R"({"scripted":[{"script":"run"}]})"), 5000},
      {CheckConfig(R"({"multihttp":[{"entries":[]}]})"), 5000},
      {CheckConfig(R"({"multihttp":[{"entries":[]}]})", R"("timeout":4000)"), 4000},
      {CheckConfig(R"({"http":[{}]})"), 3000},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string err;
    ASSERT_TRUE(Create(Check(), cases[i].first, &err)) << cases[i].first << ": " << err;
    // The created checks pile up in the same service, so case i is found at index i. A case whose
    // create failed would shift the later ones, which is why the line before asserts.
    EXPECT_EQ(Stored(i)["timeout"], cases[i].second) << cases[i].first;
  }
}

// Each bad value must be refused with its exact message before a request goes out.
TEST_F(SMOperations, SettingsThatDoNotBuildSendNothing) {
  // Wraps one entry in a multihttp block, so the cases below spell out just the part that is
  // wrong.
  auto entry = [](const std::string& body) { return R"({"multihttp":[{"entries":[)" + body + "]}]}"; };
  // Spelling counts: the method "post" is refused for its lower case, and "json-path-value" for
  // its hyphens, whereas the next test passes "json_path_value". Errors inside multihttp entries
  // gain a second prefix, which names the MultiHTTP settings.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"http":[{"method":"post"}]})", R"(invalid settings: invalid method "post")"},
      {R"({"ping":[{"ip_version":"v4"}]})", R"(invalid settings: invalid ip_version "v4")"},
      {R"({"dns":[{"record_type":"MXX"}]})", R"(invalid settings: invalid record_type "MXX")"},
      {entry(R"({"request":[{"method":"GOT","url":"https://a.example/"}]})"),
       R"(invalid settings: invalid MultiHTTP settings: invalid method "GOT")"},
      {entry(R"({"request":[{"method":"GET","url":"u"}],"assertions":[{"type":"foo"}]})"),
       R"(invalid settings: invalid MultiHTTP settings: invalid assertion type "foo")"},
      {entry(R"({"request":[{"method":"GET","url":"u"}],"assertions":[{"type":"json-path-value"}]})"),
       R"(invalid settings: invalid MultiHTTP settings: invalid assertion type "json-path-value")"},
      {entry(R"({"request":[{"method":"GET","url":"u"}],"assertions":[{"type":"TEXT","subject":"BODY"}]})"),
       R"(invalid settings: invalid MultiHTTP settings: invalid assertion subject "BODY")"},
      {entry(R"({"request":[{"method":"GET","url":"u"}],"variables":[{"type":"XPATH"}]})"),
       R"(invalid settings: invalid MultiHTTP settings: invalid variable type "XPATH")"},
      {entry(R"({"assertions":[]})"), "invalid settings: invalid MultiHTTP settings: request is empty"},
  };
  for (const auto& [settings, want] : cases) {
    std::string err;
    EXPECT_FALSE(Create(Check(), CheckConfig(settings), &err)) << settings;
    EXPECT_EQ(err, want) << settings;
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_TRUE(sm_.Requests().empty());
}

// Two steps, one with all parts filled and one with a bare request, show what reading adds,
// changes or leaves unset.
TEST_F(SMOperations, MultiStepChecksReadBack) {
  std::string err;
  auto state = Create(Check(), CheckConfig(R"j({"multihttp":[{"entries":[
      {"request":[{"method":"POST","url":"https://a.example/login","body":[{"payload":"x=1"}]}],
       "assertions":[{"type":"json_path_value","subject":"RESPONSE_BODY","expression":"$.ok","value":"true"},
                     {"type":"TEXT"}],
       "variables":[{"type":"regex","name":"token","expression":"t=([a-z]+)x"}]},
      {"request":[{"method":"GET","url":"https://a.example/home"}]}]}]})j"),
                      &err);
  ASSERT_TRUE(state) << err;
  const Value& entries = state->at("settings").AsList().at(0)["multihttp"].AsList().at(0)["entries"];
  ASSERT_EQ(entries.AsList().size(), 2u);
  const Value& first = entries.AsList()[0];
  // Configured in lower case and read back in upper case; the variable type below behaves the same
  // way.
  EXPECT_EQ(first["assertions"].AsList()[0]["type"], Value("JSON_PATH_VALUE"));
  EXPECT_EQ(first["assertions"].AsList()[0]["subject"], Value("RESPONSE_BODY"));
  // The second assertion was configured with a type alone, so its subject has to stay unset in
  // state or the next plan could see a difference.
  EXPECT_TRUE(first["assertions"].AsList()[1]["subject"].IsZero()) << "the default subject is not written";
  EXPECT_EQ(first["variables"].AsList()[0]["type"], Value("REGEX"));
  EXPECT_EQ(first["request"].AsList()[0]["body"].AsList()[0]["payload"], Value("x=1"));
  const Value& second = entries.AsList()[1]["request"].AsList()[0];
  // The second request set neither headers nor body, and the read must not invent empty blocks for
  // them.
  EXPECT_TRUE(second["headers"].IsZero());
  EXPECT_TRUE(second["body"].IsZero());
  // The service holds the payload "x=1" as base64, while the state above shows the plain text.
  EXPECT_EQ(Stored()["settings"]["multihttp"]["entries"][0]["request"]["body"]["payload"], "eD0x");
}

// Puts records straight into the service, including shapes that this resource would not write, and
// checks what a read makes of them.
TEST_F(SMOperations, ReadFollowsTheService) {
  sm_.AddCheck({{"id", 5}, {"job", "web"}, {"target", "t"}, {"probes", {1}},
                {"settings", {{"browser", {{"script", ""}}}}}});
  // This record has two kinds of settings at once. The read keeps dns and leaves the http block
  // unset.
  sm_.AddCheck({{"id", 6}, {"job", "dns"}, {"target", "a.example"}, {"probes", {1}},
                {"settings", {{"dns", {{"recordType", "MX"}, {"port", 53}}}, {"http", json::object()}}}});

  auto browser = Check().ImportAndRead(ctx(), "5", Meta());
  ASSERT_TRUE(browser.state) << Errors(browser.diagnostics);
  EXPECT_TRUE(browser.state->at("settings").AsList().empty()) << "no block for browser checks";
  EXPECT_TRUE(browser.state->at("labels").AsMap().empty());

  auto dns = Check().ImportAndRead(ctx(), "6", Meta());
  ASSERT_TRUE(dns.state) << Errors(dns.diagnostics);
  const Value& settings = dns.state->at("settings").AsList().at(0);
  EXPECT_EQ(settings["dns"].AsList().at(0)["record_type"], Value("MX"));
  EXPECT_TRUE(settings["http"].IsZero()) << "only the first kind is read";

  // Labels removed in the service: the state's labels go too.
  Value::Map prior = *dns.state;
  // The stored check has no labels, so this label exists only in the prior state. The read must
  // clear it, otherwise the removal in the service would go unnoticed.
  prior["labels"] = Value(Value::Map{{"env", Value("prod")}});
  auto d = Check().Data(prior);
  ASSERT_FALSE(Check().Read(ctx(), d, Meta()).HasError());
  EXPECT_TRUE(d.State().at("labels").AsMap().empty());

  // A missing check drops the state and gives exactly one warning, so a later plan can create it
  // again.
  auto gone = Check().ImportAndRead(ctx(), "99", Meta());
  EXPECT_FALSE(gone.state);
  EXPECT_FALSE(gone.diagnostics.HasError());
  ASSERT_EQ(gone.diagnostics.size(), 1u);
  EXPECT_EQ(gone.diagnostics[0].summary, "check with ID \"99\" is in Terraform state, but no longer exists in Orvane");

  // The imports above made requests; clearing them lets the last assertion cover just the
  // malformed identifiers.
  sm_.ClearRequests();
  auto bad = Check().ImportAndRead(ctx(), "abc", Meta());
  EXPECT_EQ(Errors(bad.diagnostics), R"(expected int for field "id", got "abc")");
  auto d2 = Check().Data({{"id", Value("abc")}});
  // Delete refuses the same text as import does, also before calling the service.
  EXPECT_EQ(Errors(Check().Delete(ctx(), d2, Meta())), R"(expected int for field "id", got "abc")");
  EXPECT_TRUE(sm_.Requests().empty());
}

// A failing call must surface as one line with the status and its reason phrase, the service's
// message and its error text.
TEST_F(SMOperations, ServiceErrorsAreTheDiagnostic) {
  sm_.Script("/api/v1/check/3", {fakes::FakeSM::Error(500, "down", "db")});
  auto failed = Check().ImportAndRead(ctx(), "3", Meta());
  EXPECT_EQ(Errors(failed.diagnostics),
            R"(check get request: status="500 Internal Server Error", msg="down", err="db")");

  auto d = Check().Data({{"id", Value("3")}});
  // Here the check does not exist, and delete reports the 404 as an error, although a read treats
  // a missing check as a warning.
  EXPECT_EQ(Errors(Check().Delete(ctx(), d, Meta())), R"(check delete request: status="404 Not Found", msg="check not found", err="no such id")");
  sm_.AddCheck({{"id", 3}, {"job", "x"}});
  // The same resource data succeeds once the check exists, so the failed delete did not spoil it.
  EXPECT_EQ(Errors(Check().Delete(ctx(), d, Meta())), "");
  EXPECT_TRUE(sm_.Checks().empty());
}

// An empty client has no SMAPI set. Resource and lister must both notice this before calling, and
// each has its own message.
TEST_F(SMOperations, WithoutAClientNothingIsCalled) {
  auto d = Check().Data({{"id", Value("3")}});
  auto diags = Check().Read(ctx(), d, std::any(std::make_shared<common::Client>()));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].summary, "the SM client is required for this resource. Set the sm_access_token provider attribute");
  auto listed = syntheticmonitoring::FindResource("orvane_synthetic_monitoring_probe")
                    ->ListIDsFunc(ctx(), std::make_shared<common::Client>(), {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "client not configured for SM API");
  EXPECT_TRUE(sm_.Requests().empty());
}

// Checks come back in the service's order, 12 before 7, and not sorted. The public probe 1 is left
// out, as the lister answers private ones only.
TEST_F(SMOperations, ListersAnswerChecksAndPrivateProbes) {
  sm_.AddCheck({{"id", 12}});
  sm_.AddCheck({{"id", 7}});
  sm_.AddProbe({{"id", 1}, {"public", true}});
  sm_.AddProbe({{"id", 3}, {"public", false}});
  // The listers take the client pointer itself and not the std::any that the resource operations
  // receive, so it is unwrapped here.
  auto client = std::any_cast<std::shared_ptr<common::Client>>(Meta());
  auto checks = syntheticmonitoring::FindResource("orvane_synthetic_monitoring_check")->ListIDsFunc(ctx(), client, {});
  ASSERT_TRUE(checks);
  EXPECT_EQ(*checks, (std::vector<std::string>{"12", "7"}));
  auto probes = syntheticmonitoring::FindResource("orvane_synthetic_monitoring_probe")->ListIDsFunc(ctx(), client, {});
  ASSERT_TRUE(probes);
  EXPECT_EQ(*probes, std::vector<std::string>{"3"});
}

// ---- probes

constexpr const char* kProbeConfig = R"({"name":"office","latitude":52.52,"longitude":13.405,"region":"EMEA",
                                         "labels":{"site":"hq"},"disable_scripted_checks":true})";

// The token is handed out when the probe is created, so this state is where a user gets it from.
TEST_F(SMOperations, ProbeCreateKeepsTheTokenInBase64) {
  std::string err;
  auto state = Create(ProbeType(), kProbeConfig, &err);
  ASSERT_TRUE(state) << err;
  const json sent = sm_.Probes().at(0);
  EXPECT_EQ(sent["capabilities"]["disableScriptedChecks"], true);
  // Compared as a 32-bit float because the service keeps coordinates in that precision.
  EXPECT_FLOAT_EQ(sent["latitude"].get<float>(), 52.52f);
  EXPECT_EQ(state->at("auth_token"), Value("cHJvYmUtMQ=="));
  EXPECT_EQ(state->at("id"), Value(std::to_string(sent["id"].get<int64_t>())));
  EXPECT_EQ(state->at("labels").AsMap().at("site"), Value("hq"));

  // A stored latitude narrowed to 32 bits is no change.
  auto cfg = Value::FromJSON(kProbeConfig);
  // As a 32-bit float, 52.52 becomes about 52.5200005. An exact comparison with the configured
  // number would report a change on each plan.
  auto plan = ProbeType().Plan(&*state, cfg->AsMap());
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->changed);
}

// An import takes either the probe number alone or number and token joined by a colon. The token
// is kept as given and must be valid base64.
TEST_F(SMOperations, ProbeImportIdentifiers) {
  sm_.AddProbe({{"id", 4}, {"name", "office"}});
  // Both halves around the colon must be filled: ":dG9rZW4=" lacks the number and "4:" the token,
  // and both give the format error.
  struct Case {
    std::string id, error, token;
  } cases[] = {
      {"4", "", ""},
      {"4:dG9rZW4=", "", "dG9rZW4="},
      {":dG9rZW4=", "invalid id \":dG9rZW4=\", expected format 'probe_id:auth_token'", ""},
      {"4:", "invalid id \"4:\", expected format 'probe_id:auth_token'", ""},
      {"4:not base64!", "invalid auth_token \"not base64!\", expecting a base64-encoded string", ""},
      {"x", "expected int for field \"id\", got \"x\"", ""},
  };
  for (const auto& c : cases) {
    auto read = ProbeType().ImportAndRead(ctx(), c.id, Meta());
    EXPECT_EQ(Errors(read.diagnostics), c.error) << c.id;
    // Refused identifiers end here; the checks below concern the two that import.
    if (!c.error.empty()) continue;
    ASSERT_TRUE(read.state) << c.id;
    // The token is cut off the identifier, so "4:dG9rZW4=" is stored under the id "4" like the
    // plain form.
    EXPECT_EQ(read.state->at("id"), Value("4")) << c.id;
    // Without a token in the identifier the attribute may be missing from the state altogether,
    // hence the count before at().
    EXPECT_EQ(read.state->count("auth_token") ? read.state->at("auth_token").AsString() : "", c.token) << c.id;
    EXPECT_TRUE(read.state->at("labels").AsMap().empty()) << c.id;
  }
}

// Deleting a probe removes it from the checks that use it, but a check must keep at least one
// probe. The whole list has to be examined before the first check is updated, or a refusal would
// leave some checks already altered.
TEST_F(SMOperations, ProbeDeleteRefusesBeforeChangingAnyCheck) {
  sm_.AddProbe({{"id", 4}});
  sm_.AddCheck({{"id", 1}, {"job", "shared"}, {"probes", {2, 4, 9}}});
  sm_.AddCheck({{"id", 2}, {"job", "sole"}, {"probes", {4}}});
  auto d = ProbeType().Data({{"id", Value("4")}});
  EXPECT_EQ(Errors(ProbeType().Delete(ctx(), d, Meta())),
            "could not delete probe 4. It is the only probe for check \"sole\".\nYou must also taint the check, or "
            "assign a new probe to it before deleting this probe.");
  // The check "shared" comes first and could have lost probe 4 without harm. It is unchanged, so
  // the refusal over "sole" came before any update.
  EXPECT_EQ(sm_.Checks().at(0)["probes"], (json{2, 4, 9})) << "no check changed";
  EXPECT_EQ(sm_.Probes().size(), 1u);

  // The scripted list leaves out the check "sole", so nothing stands in the way of the delete
  // although the service still stores that check.
  sm_.Script("/api/v1/check/list", {fakes::Reply::JSON(200, R"([{"id":1,"job":"shared","probes":[2,4,9]}])")});
  EXPECT_EQ(Errors(ProbeType().Delete(ctx(), d, Meta())), "");
  // Probe 4 is taken out and the others keep their order: 2, 4, 9 becomes 2, 9.
  EXPECT_EQ(sm_.Checks().at(0)["probes"], (json{2, 9}));
  EXPECT_TRUE(sm_.Probes().empty());

  sm_.ClearRequests();
  auto bad = ProbeType().Data({{"id", Value("four")}});
  EXPECT_EQ(Errors(ProbeType().Delete(ctx(), bad, Meta())), R"(expected int for field "id", got "four")");
  EXPECT_TRUE(sm_.Requests().empty());
}

// Probes 1 and 3 share the name Paris, which shows how each data source treats a duplicate.
TEST_F(SMOperations, ProbeDataSources) {
  sm_.AddProbe({{"id", 1}, {"name", "Paris"}, {"public", true}, {"labels", {{{"name", "a"}, {"value", "b"}}}}});
  sm_.AddProbe({{"id", 2}, {"name", "Lima"}, {"deprecated", true}});
  sm_.AddProbe({{"id", 3}, {"name", "Paris"}});

  const auto& one = DataSource("orvane_synthetic_monitoring_probe");
  auto d = one.DataForCreate({{"name", Value("Paris")}});
  ASSERT_EQ(Errors(one.Read(ctx(), d, Meta())), "");
  EXPECT_EQ(d.Id(), "1") << "the first of that name";
  EXPECT_EQ(d.State().at("labels").AsMap().at("a"), Value("b"));
  // The data source has no token attribute, as a probe looked up by name does not reveal one.
  EXPECT_FALSE(one.Schema.count("auth_token"));
  auto missing = one.DataForCreate({{"name", Value("Oslo")}});
  EXPECT_EQ(Errors(one.Read(ctx(), missing, Meta())), "Probe with name Oslo not found");

  const auto& all = DataSource("orvane_synthetic_monitoring_probes");
  for (bool filter : {true, false}) {
    auto p = all.DataForCreate({{"filter_deprecated", Value(filter)}});
    ASSERT_EQ(Errors(all.Read(ctx(), p, Meta())), "");
    EXPECT_EQ(p.Id(), "probes");
    // The result maps names to ids, so the two Paris probes share one key and the later id, 3,
    // remains. The single lookup above picks the first, 1.
    Value::Map want{{"Paris", Value(3)}};
    // The deprecated probe appears only when the filter is off.
    if (!filter) want["Lima"] = Value(2);
    EXPECT_EQ(p.State().at("probes").AsMap(), want) << filter;
  }
}

// Validation alone refuses the label, with no plan or client involved. The message quotes the
// label as name=value; the test fixes just that beginning and leaves the reason after the colon
// open.
TEST_F(SMOperations, ProbeLabelsAreValidated) {
  auto cfg = Value::FromJSON(R"({"name":"p","latitude":1,"longitude":2,"region":"r","labels":{"bad name":"v"}})");
  auto diags = ProbeType().Validate(cfg->AsMap());
  EXPECT_TRUE(Errors(diags).starts_with("invalid label \"bad name=v\": ")) << Errors(diags);
}

}  // namespace
