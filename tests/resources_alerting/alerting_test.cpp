// The alerting resource types' operations against the stateful fake instance,
// checked on the requests it records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <tuple>

#include "instance.h"
#include "client/provisioning/provisioning_client.h"
#include "common/helpers.h"
#include "provider/clients.h"
#include "provider/config.h"
#include "resources/orvane/alerting.h"
#include "resources/orvane/orvane.h"
#include "schema/schema.h"

namespace orvane {
namespace {

using nlohmann::json;
using schema::Value;

// Drives the alerting resources through their schema operations against an in-process fake and
// checks the resulting state, the error texts and the requests recorded on the way. A test seeds
// inst.orgs by organisation number, with stored objects or with a scripted answer for one path,
// then runs a resource with the client in meta and inspects the traffic through Sent. The fixture
// shortens the alerting retry limit to three seconds, so a test that runs into it ends quickly.
// Some tests call the helpers for model JSON, month names and retries directly.
class Alerting : public ::testing::Test {
 protected:
  // The transport's own retries are off: only the alerting retry repeats a call.
  Alerting() : inst(server), meta(Client()) { SetAlertingRetryLimit(std::chrono::seconds(3)); }
  // The limit is set through a free function and would outlast the fixture, so it goes back to 120
  // seconds, the value the retry limit test asserts first.
  ~Alerting() override { SetAlertingRetryLimit(std::chrono::seconds(120)); }

  // Builds the client by the provider's own route, defaults first and then CreateClients. The
  // lookup passed to SetDefaults answers an empty string to any name, so no outside setting comes
  // in through it. EXPECT is used because gtest's ASSERT macros cannot stand in a function that
  // returns a value.
  std::shared_ptr<common::Client> Client() {
    provider::ProviderConfig cfg;
    cfg.URL = server.URL();
    cfg.Auth = std::string("admin:admin");
    cfg.Retries = std::int64_t{0};
    EXPECT_TRUE(provider::SetDefaults(cfg, [](std::string_view) { return std::string(); }));
    auto got = provider::CreateClients(cfg);
    EXPECT_TRUE(got) << got.error().message();
    // A failed build has been recorded as a test failure by now; meta then holds a null pointer.
    return got ? *got : nullptr;
  }

  // The lookup result is dereferenced at once, so type must be the name of a registered resource.
  const schema::Resource& R(const std::string& type) { return *FindResource(type)->Schema; }
  const core::Context& ctx() { return bg; }

  // Takes the combined ID, organisation number first, as in "1:hook". Callers look at the
  // diagnostics before they dereference the state.
  schema::Resource::ReadResult Import(const std::string& type, const std::string& id) {
    return R(type).ImportAndRead(bg, id, std::any(meta));
  }
  // Copies the matching requests in the order recorded; an empty method or path matches anything.
  // Paths outside the provisioning API are dropped, so other calls of the client do not disturb
  // the counts. The comparison is on path, which has no query string.
  std::vector<fakes::RecordedRequest> Sent(const std::string& method, const std::string& path = {}) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : server.Requests())
      if ((method.empty() || r.method == method) && (path.empty() || r.path == path) && r.path.starts_with("/api/v1/provisioning/"))
        out.push_back(r);
    return out;
  }
  // Gives an empty string when there is no error, which lets a case table express success as "".
  static std::string Error(const schema::Diagnostics& d) {
    auto e = d.ToError();
    return e ? e->message() : std::string();
  }

  // Must stay declared ahead of inst and meta: members are constructed in this order, and the
  // constructor hands server to inst and reads its URL in Client(). Destruction runs in reverse,
  // so the server outlives both.
  fakes::FakeOrvane server;
  testing_instance::Instance inst;
  std::shared_ptr<common::Client> meta;
  core::Context bg = core::Context::Background();
};

// The block form of an email receiver, where addresses is a list, while the server keeps one
// string in its settings. An empty uid marks a receiver that has yet to be created.
Value::Map EmailBlock(const std::string& uid, const std::string& addresses) {
  return {{"uid", uid},
          {"addresses", Value::List{Value(addresses)}},
          {"disable_resolve_message", false},
          {"settings", Value::Map{}},
          {"single_email", false},
          {"message", ""},
          {"subject", ""}};
}

// The prior state holds receivers a and c, the plan holds a and one without a UID. So a is updated
// in place, the new one is posted, and c, missing from the plan, is deleted last.
TEST_F(Alerting, ContactPointUpdatePutsPostsThenDeletes) {
  const auto& r = R("orvane_contact_point");
  Value::Map prior{{"id", "2:ops"},
                   {"org_id", "2"},
                   {"name", "ops"},
                   {"email", Value::List{EmailBlock("a", "x@example.com"), EmailBlock("c", "x@example.com")}}};
  for (bool provenance : {false, true}) {
    server.ClearRequests();
    // The fake keeps what the first pass changed, so a and c are seeded again before the second.
    inst.orgs[2].alerting.receivers.clear();
    for (const char* uid : {"a", "c"})
      inst.orgs[2].alerting.receivers.push_back(
          {{"uid", uid}, {"name", "ops"}, {"type", "email"}, {"settings", {{"addresses", "x@example.com"}}}});
    Value::Map planned = prior;
    planned["disable_provenance"] = provenance;
    planned["email"] = Value::List{EmailBlock("a", "a@example.com"), EmailBlock("", "b@example.com")};
    schema::ResourceData d(&r, prior, planned);
    auto diags = r.Update(bg, d, std::any(meta));
    ASSERT_FALSE(diags.HasError()) << Error(diags);
    std::vector<std::string> order;
    for (const auto& q : Sent("")) {
      // Reads are passed over, so the test pins the writes and their order but not how often the
      // update lists receivers.
      if (q.method == "GET") continue;
      order.push_back(q.method + " " + q.path);
      EXPECT_EQ(q.Header("X-Orvane-Org-Id"), "2");
      // The header must be absent when provenance stays enabled, and a DELETE goes without it even
      // when disable_provenance is set.
      EXPECT_EQ(q.HasHeader("X-Disable-Provenance"), provenance && q.method != "DELETE") << q.target;
      if (provenance && q.method != "DELETE") {
        EXPECT_EQ(q.Header("X-Disable-Provenance"), "disabled");
      }
    }
    ASSERT_EQ(order, (std::vector<std::string>{"PUT /api/v1/provisioning/contact-points/a",
                                               "POST /api/v1/provisioning/contact-points",
                                               "DELETE /api/v1/provisioning/contact-points/c"}))
        << provenance;
    // The address list becomes a plain string and single_email turns into singleEmail. The
    // comparison is on the whole object, so it also shows that the empty message and subject are
    // not sent.
    auto put = json::parse(Sent("PUT")[0].body);
    EXPECT_EQ(put["settings"], (json{{"addresses", "a@example.com"}, {"singleEmail", false}})) << put.dump();
    EXPECT_EQ(d.Id(), "2:ops");
    EXPECT_EQ(d.Get("email").AsList().size(), 2u);
  }
}

TEST_F(Alerting, ContactPointDeleteTakesOnlyItsOwnName) {
  auto& receivers = inst.orgs[1].alerting.receivers;
  receivers = {{{"uid", "1"}, {"name", "ops"}, {"type", "email"}, {"settings", json::object()}},
               {{"uid", "2"}, {"name", "ops-team"}, {"type", "email"}, {"settings", json::object()}}};
  const auto& r = R("orvane_contact_point");
  // An empty name would list every receiver of the organisation.
  auto d = r.Data({{"id", "1:"}});
  // The ID is refused before any request goes out, so both receivers are still there afterwards.
  EXPECT_EQ(Error(r.Delete(bg, d, std::any(meta))), "invalid ID \"1:\": the contact point name is empty");
  EXPECT_TRUE(Sent("GET").empty());
  EXPECT_EQ(receivers.size(), 2u);
  // The server's name filter is not trusted to be exact.
  inst.orgs[1].alerting.scripts["/api/v1/provisioning/contact-points"] = {
      .body = json::array({receivers[0], receivers[1]}).dump()};
  d = r.Data({{"id", "1:ops"}});
  ASSERT_FALSE(r.Delete(bg, d, std::any(meta)).HasError());
  // The scripted list also contains ops-team, which merely begins with the wanted name. Delete has
  // to compare names itself and leave UID 2 alone.
  auto deletes = Sent("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/api/v1/provisioning/contact-points/1");
}

// Stores one webhook receiver with raw settings per case and imports it, to pin which JSON types
// are converted and how a refusal is worded.
TEST_F(Alerting, ContactPointReadConvertsSettings) {
  struct Case {
    json settings;
    std::string error;  // empty: reads, with max_alerts
    int64_t maxAlerts = 0;
  };
  // A fraction is cut towards zero, so -2.9 gives -2 where rounding or flooring would give -3. A
  // numeric string is parsed as a whole: "25" reads as 25, but "2x" is an error and not 2. Other
  // type mismatches are refused with the setting's name instead of being turned into text.
  const std::vector<Case> cases = {
      {{{"url", "u"}, {"maxAlerts", 10}}, "", 10},
      {{{"url", "u"}, {"maxAlerts", -2.9}}, "", -2},
      {{{"url", "u"}, {"maxAlerts", "25"}}, "", 25},
      {{{"url", "u"}, {"maxAlerts", "2x"}}, "failed to parse value of 'maxAlerts' to integer: parsing \"2x\": invalid syntax"},
      {{{"url", "u"}, {"maxAlerts", true}}, "unexpected type bool for 'maxAlerts': true"},
      {{{"url", 12}}, "contact point setting \"url\": expected a string, got number"},
      {{{"url", "u"}, {"username", false}}, "contact point setting \"username\": expected a string, got bool"},
      {json::array({1}), "contact point settings: expected an object, got array"},
  };
  for (const auto& c : cases) {
    inst.orgs[1].alerting.receivers = {{{"uid", "w"}, {"name", "hook"}, {"type", "webhook"}, {"settings", c.settings}}};
    auto got = Import("orvane_contact_point", "1:hook");
    if (!c.error.empty()) {
      EXPECT_EQ(Error(got.diagnostics), c.error) << c.settings.dump();
      continue;
    }
    ASSERT_FALSE(got.diagnostics.HasError()) << Error(got.diagnostics);
    const Value& block = (*got.state)["webhook"].AsList().at(0);
    EXPECT_EQ(block["max_alerts"], Value(c.maxAlerts)) << c.settings.dump();
    // Settings that have their own field, here url and maxAlerts, must not turn up a second time
    // in the free-form settings map.
    EXPECT_TRUE(block["settings"].AsMap().empty()) << c.settings.dump();
  }
}

// The server answers secure settings redacted; a read keeps what the prior
// block of the same receiver holds.
TEST_F(Alerting, ContactPointReadKeepsSecureFieldsOfTheSameReceiver) {
  // Two settings come back as a marker and sound comes back in clear, so one read exercises both
  // treatments.
  const json redacted = {{"userKey", "[REDACTED]"}, {"apiToken", "[REDACTED]"}, {"sound", "bell"}};
  inst.orgs[1].alerting.receivers = {
      {{"uid", "p1"}, {"name", "push"}, {"type", "pushover"}, {"settings", redacted}},
      {{"uid", "p2"}, {"name", "push"}, {"type", "pushover"}, {"settings", redacted}},
      {{"uid", "e1"}, {"name", "push"}, {"type", "email"}, {"settings", {{"addresses", "a@example.com"}}}},
  };
  // The prior sound is "horn" while the server says "bell", which makes it visible from which side
  // a value was taken.
  auto prior = [](const std::string& uid, const std::string& userKey, const std::string& apiToken) {
    return Value(Value::Map{{"uid", uid}, {"user_key", userKey}, {"api_token", apiToken},
                            {"sound", "horn"}, {"settings", Value::Map{}}});
  };
  const auto& r = R("orvane_contact_point");
  auto d = r.Data({{"id", "1:push"},
                   {"name", "push"},
                   {"pushover", Value::List{prior("p1", "user-1", ""),             // same UID, one field empty
                                            prior("other", "user-x", "token-x")}},  // another UID
                   {"email", Value::List{Value(EmailBlock("e1", "old@example.com"))}}});
  auto diags = r.Read(bg, d, std::any(meta));
  ASSERT_FALSE(diags.HasError()) << Error(diags);
  // Held in a named local because blocks is a reference into it.
  const Value pushover = d.Get("pushover");
  const auto& blocks = pushover.AsList();
  ASSERT_EQ(blocks.size(), 2u);
  // Indexed by UID so that the checks do not depend on the order of the blocks.
  std::map<std::string, Value> byUID;
  for (const auto& b : blocks) byUID[b["uid"].AsString()] = b;
  struct Want {
    std::string uid, userKey, apiToken;
  };
  // For p1 the prior values win, and the empty token stays empty instead of becoming the marker.
  // For p2 there is no prior block with its UID, so the marker is stored as received; the values
  // under UID "other" must not slip into it, although that block sits at the same list position.
  for (const Want& w : std::vector<Want>{{"p1", "user-1", ""}, {"p2", "[REDACTED]", "[REDACTED]"}}) {
    const Value& b = byUID.at(w.uid);
    EXPECT_EQ(b["user_key"], Value(w.userKey)) << w.uid;
    EXPECT_EQ(b["api_token"], Value(w.apiToken)) << w.uid;
    EXPECT_EQ(b["sound"], Value("bell")) << w.uid;  // not a secure field: the server's value
  }
  // A kind without secure fields takes everything from the server.
  EXPECT_EQ(d.Get("email").AsList().at(0)["addresses"], Value(Value::List{Value("a@example.com")}));
}

// Runs the same create in two organisations, with a server that answers 500 once. Organisation 1
// gives up after one PUT and leaves the ID empty; organisation 2 sends a second PUT, which
// succeeds.
TEST_F(Alerting, TemplatePutRetriedOn500OnlyFromOrganisationTwo) {
  const auto& r = R("orvane_message_template");
  for (int64_t org : {1, 2}) {
    server.ClearRequests();
    const std::string path = "/api/v1/provisioning/templates/greeting";
    // With times at 1 the script covers the first request to this path, and a repeated one reaches
    // the fake's normal handling.
    inst.orgs[org].alerting.scripts[path] = {.status = 500, .times = 1, .body = R"({"message":"busy"})"};
    auto d = r.DataForCreate({{"org_id", std::to_string(org)}, {"name", "greeting"}, {"template", "  Hello\n"}});
    auto diags = r.Create(bg, d, std::any(meta));
    const auto puts = Sent("PUT", path);
    if (org == 1) {
      EXPECT_TRUE(diags.HasError());
      EXPECT_EQ(puts.size(), 1u);
      EXPECT_EQ(d.Id(), "");
    } else {
      EXPECT_FALSE(diags.HasError()) << Error(diags);
      ASSERT_EQ(puts.size(), 2u);
      // The first pause of the retry is half a second. Only the lower bound is checked, since a
      // loaded machine may take longer.
      EXPECT_GE(puts[1].at - puts[0].at, std::chrono::milliseconds(500));
      EXPECT_EQ(d.Id(), "2:greeting");
      EXPECT_FALSE(puts[0].HasHeader("X-Disable-Provenance"));
    }
  }
}

// The state function trims white space at both ends, including the multi-byte kinds in the third
// case, and leaves the same kind of character alone inside the text.
TEST_F(Alerting, TemplateStateDropsUnicodeWhiteSpaceAround) {
  const auto& normalise = R("orvane_message_template").Schema.at("template")->StateFunc;
  ASSERT_TRUE(normalise);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Hello\n", "Hello"},
      {"Hello", "Hello"},
      {"\xC2\xA0{{ define \"x\" }}\xE3\x80\x80ok{{ end }}\xE2\x80\xA8", "{{ define \"x\" }}\xE3\x80\x80ok{{ end }}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalise(Value(in), std::any(meta)), want) << in;
}

// Calls the retry helper directly, with 500 as the status to repeat. When the context ends between
// attempts, the caller should get the server's last answer, not a cancellation error that hides
// it.
TEST_F(Alerting, AnEndedRetryReportsTheServersAnswer) {
  const std::string path = "/api/v1/provisioning/templates";
  inst.orgs[2].alerting.scripts[path] = {.status = 500, .times = 5};
  // WithOrgID changes the object it is called on, so it is applied to a clone and the client in
  // meta keeps its organisation.
  auto api = meta->OrvaneAPI->Clone();
  api->WithOrgID(2);
  // The caller's context ends after the server's first 500 answer: no pause, no second attempt.
  core::Context call = bg.WithCancel();
  int calls = 0;
  auto st = RetryAlertingCall(call, 2, {500}, [&]() -> core::Status {
    auto resp = api->Provisioning->GetTemplatesWithParams(client::provisioning::NewGetTemplatesParams());
    ++calls;
    // Cancelling after the response has arrived lets the request itself finish, so the error
    // returned below is the real 500.
    call.Cancel();
    if (!resp) return core::Fail(resp.error());
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().status(), 500) << st.error().message();
  EXPECT_NE(st.error().message().find("GetTemplates (status 500)"), std::string::npos) << st.error().message();
  EXPECT_FALSE(st.error().Is(core::kCanceled));
}

// Seeds folder f with rule cpu in group infra and rule disk in group other, then tries the ways a
// group or rule name can clash.
TEST_F(Alerting, RuleGroupDuplicateNames) {
  auto rule = [](const std::string& title, const std::string& group) {
    return json{{"uid", title}, {"title", title}, {"folderUID", "f"}, {"ruleGroup", group}, {"condition", "A"},
                {"for", "1m"},  {"noDataState", "OK"}, {"execErrState", "OK"}, {"orgID", 1}, {"data", json::array()}};
  };
  inst.orgs[1].alerting.rules = {rule("cpu", "infra"), rule("disk", "other")};
  const auto& r = R("orvane_rule_group");
  auto block = [](const std::string& name) {
    return Value::Map{{"name", name},
                      {"condition", "A"},
                      {"for", "5m"},
                      {"data", Value::List{Value::Map{{"ref_id", "A"},
                                                      {"datasource_uid", "prom"},
                                                      {"model", R"({"refId":"A"})"},
                                                      {"relative_time_range",
                                                       Value::List{Value::Map{{"from", 600}, {"to", 0}}}}}}}};
  };
  struct Case {
    std::string group;
    Value::List rules;
    bool create;
    std::string error;
    // True when the rules are listed more than once, the sign that the check was repeated.
    bool retried;
  };
  // An existing group and a name used twice within the plan fail at once. A name held by another
  // group is checked again until the fixture's three seconds are over, and this happens in
  // organisation 1 too, unlike the retry on 500 for templates. In the update, cpu already belongs
  // to infra itself and so is no clash.
  const std::vector<Case> cases = {
      {"infra", {block("mem")}, true, "rule group with name \"infra\" already exists", false},
      {"new", {block("mem"), block("mem")}, true, "rule with name \"mem\" is defined more than once", false},
      {"new", {block("disk")}, true, "rule with name \"disk\" already exists in the folder", true},
      {"infra", {block("cpu"), block("mem")}, false, "", false},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    Value::Map planned{{"org_id", "1"}, {"name", c.group}, {"folder_uid", "f"}, {"interval_seconds", 60},
                       {"rule", c.rules}};
    // An update starts from a state that holds just the ID, in the form organisation, folder,
    // group: "1:f:infra".
    auto d = c.create ? r.DataForCreate(planned) : schema::ResourceData(&r, {{"id", "1:f:" + c.group}}, planned);
    auto diags = c.create ? r.Create(bg, d, std::any(meta)) : r.Update(bg, d, std::any(meta));
    EXPECT_EQ(Error(diags), c.error) << c.group;
    EXPECT_EQ(Sent("GET", "/api/v1/provisioning/alert-rules").size() > 1, c.retried) << c.error;
    // A refused plan must not write anything; the accepted update sends the whole group in one
    // PUT.
    EXPECT_EQ(Sent("PUT").size(), c.error.empty() ? 1u : 0u) << c.error;
  }
  // The update sent both rules with the stripped model and the duration in seconds.
  auto group = Import("orvane_rule_group", "1:f:infra");
  ASSERT_FALSE(group.diagnostics.HasError()) << Error(group.diagnostics);
  const auto& rules = (*group.state)["rule"].AsList();
  ASSERT_EQ(rules.size(), 2u);
  // Index 1 is mem, the rule added by the update. Its "5m" comes back from the server's seconds in
  // the longer spelling.
  EXPECT_EQ(rules[1]["for"], Value("5m0s"));
}

// Drops intervalMs 1000 and maxDataPoints 43200 when they are numbers, and 1000.0 counts as 1000.
// The string "43200" and the interval 2000 stay. An object is written out again with sorted keys
// and with <, > and & escaped, while input that is no object comes back byte for byte, as the
// space in [1, 2] shows.
TEST_F(Alerting, NormalizeModelJSON) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"refId":"A","intervalMs":1000,"maxDataPoints":43200})", R"({"refId":"A"})"},
      {R"({"intervalMs":2000,"maxDataPoints":"43200","b":1,"a":"<&>"})",
       R"({"a":"\u003c\u0026\u003e","b":1,"intervalMs":2000,"maxDataPoints":"43200"})"},
      {R"({"intervalMs":1000.0})", "{}"},
      {R"([1, 2])", R"([1, 2])"},
      {"not json", "not json"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeModelJSON(in), want) << in;
}

TEST_F(Alerting, ModelThatIsNoObjectIsLoggedWithTheParseError) {
  std::vector<std::string> lines;
  common::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  // The second member is a fragment expected in the log line. The last input is well-formed JSON
  // with 1200 nested arrays, and is reported for its depth before its being an array matters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "syntax error while parsing value - invalid literal; last read: 'no'"},
      {"[1, 2]", "JSON object: cannot decode an array into an object"},
      {"{\"a\":", "unexpected end of input"},
      {std::string(1200, '[') + std::string(1200, ']'), "is nested deeper than 1000 levels"},
  };
  for (const auto& [in, why] : cases) {
    lines.clear();
    EXPECT_EQ(normalizeModelJSON(in), in);
    // One call logs exactly one line; lines is cleared at the start of each round.
    ASSERT_EQ(lines.size(), 1u) << in;
    EXPECT_NE(lines[0].find("[ERROR] Unexpected unmarshal failure for model: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
  }
  common::SetLogSink(nullptr);
}

// True means the difference is hidden. Month names and numbers are equal in either direction and
// in ranges, so "may:august" matches "5:8". Matching is strict otherwise: a capital letter or a
// leading zero makes the values differ.
TEST_F(Alerting, SuppressMonthDiff) {
  const schema::ResourceData d = R("orvane_mute_timing").Data();
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"may:august", "5:8", true}, {"1:3", "january:march", true}, {"december", "12", true},
      {"May", "5", false},         {"01", "1", false},             {"june", "july", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(suppressMonthDiff("months.0", a, b, d), same) << a << " " << b;
}

TEST_F(Alerting, PolicyReadsEveryMatcherFormAndRefusesDeepTrees) {
  // Wraps a list of child routes in one more route; nesting the calls builds a tree of the wanted
  // depth.
  auto route = [](json children) { return json{{"receiver", "r"}, {"routes", children}}; };
  auto& a = inst.orgs[2].alerting;
  // The four object matchers run through the combinations of isEqual and isRegex, giving =, !=, =~
  // and !~. The match and match_re maps add = and =~. The null after the route must be skipped,
  // which is why one policy is expected below.
  a.policy = {{"receiver", "root"},
              {"group_by", {"alertname"}},
              {"routes",
               {{{"receiver", "r"},
                 {"matchers", {{{"name", "a"}, {"value", "1"}, {"isEqual", true}, {"isRegex", false}},
                               {{"name", "b"}, {"value", "2"}, {"isEqual", false}, {"isRegex", false}},
                               {{"name", "c"}, {"value", "3"}, {"isEqual", true}, {"isRegex", true}},
                               {{"name", "d"}, {"value", "4"}, {"isEqual", false}, {"isRegex", true}}}},
                 {"match", {{"e", "5"}}},
                 {"match_re", {{"f", "6"}}}},
                nullptr}}};
  auto got = Import("orvane_notification_policy", "2:policy");
  ASSERT_FALSE(got.diagnostics.HasError()) << Error(got.diagnostics);
  EXPECT_EQ(got.state->at("id"), Value("2:policy"));
  // A set, because the order in which the three forms are merged is not part of the check.
  std::set<std::string> matchers;
  const auto& policies = got.state->at("policy").AsList();
  ASSERT_EQ(policies.size(), 1u);
  for (const auto& m : policies[0]["matcher"].AsList())
    matchers.insert(m["label"].AsString() + m["match"].AsString() + m["value"].AsString());
  EXPECT_EQ(matchers, (std::set<std::string>{"a=1", "b!=2", "c=~3", "d!~4", "e=5", "f=~6"}));

  // Five levels below the root cannot be held by the schema's four.
  a.policy = {{"receiver", "root"}, {"routes", {route({route({route({route({route(json::array())})})})})}}};
  got = Import("orvane_notification_policy", "2:policy");
  EXPECT_EQ(Error(got.diagnostics),
            "the notification policy tree of organisation 2 has routes below level 4 (under route 1.1.1.1), which "
            "this resource cannot hold");
  // The matcher array lacks its third element. The read reports the route and the number of values
  // found instead of reaching for a missing one.
  a.policy = {{"receiver", "root"}, {"routes", {{{"receiver", "r"}, {"object_matchers", json::array({json::array({"a", "="})})}}}}};
  got = Import("orvane_notification_policy", "2:policy");
  EXPECT_EQ(Error(got.diagnostics),
            "the notification policy route 1 has a matcher of 2 values, expected label, operator and value");
}

// The name nights is referenced four times: at the root, twice in one route and once in a nested
// route.
TEST_F(Alerting, MuteTimingDeleteRemovesEveryReferenceOnce) {
  auto& a = inst.orgs[1].alerting;
  a.mute_timings = {{{"name", "nights"}, {"time_intervals", json::array()}}};
  a.policy = {{"receiver", "root"},
              {"mute_time_intervals", {"nights"}},
              {"routes",
               {{{"receiver", "r"},
                 {"mute_time_intervals", {"nights", "weekends", "nights"}},
                 {"routes", {{{"receiver", "s"}, {"mute_time_intervals", {"nights"}}}}}}}}};
  const auto& r = R("orvane_mute_timing");
  auto d = r.Data({{"id", "1:nights"}});
  ASSERT_FALSE(r.Delete(bg, d, std::any(meta)).HasError());
  const auto puts = Sent("PUT", "/api/v1/provisioning/policies");
  // The references are removed from the tree together and written back in a single PUT, not one
  // per reference.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body.find("nights"), std::string::npos) << puts[0].body;
  EXPECT_NE(puts[0].body.find("weekends"), std::string::npos);
  EXPECT_EQ(Sent("DELETE").size(), 1u);
  // The reference a points into the fake's own state, so this shows that the deletion took effect
  // on the server side.
  EXPECT_TRUE(a.mute_timings.empty());
}

// The organisation prefix is split off first; what remains needs a colon between folder and group.
// The message therefore quotes "no-colon" without "1:", and no request is sent.
TEST_F(Alerting, MalformedIdentifiers) {
  auto got = Import("orvane_rule_group", "1:no-colon");
  EXPECT_EQ(Error(got.diagnostics), "invalid ID \"no-colon\"");
  EXPECT_TRUE(Sent("GET").empty());
}

}  // namespace
}  // namespace orvane
