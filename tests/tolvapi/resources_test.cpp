// The rotavo resource definitions against the fake rotavo API: listers,
// request bodies, type checks and data sources.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "fakes/rotavo/fake_rotavo.h"
#include "resources/rotavo/internal.h"
#include "resources/rotavo/rotavo.h"
#include "schema/schema.h"
#include "schema/typed.h"
#include "tolvapi/client.h"

namespace {

using json = nlohmann::json;
const core::Context kCtx = core::Context::Background();

std::string FirstError(const schema::Diagnostics& diags) {
  for (const auto& d : diags)
    if (d.severity == schema::Severity::Error) return d.summary;
  return "";
}

// The first error as "summary: detail".
std::string Failure(const schema::Diagnostics& diags) {
  for (const auto& d : diags)
    if (d.severity == schema::Severity::Error) return d.summary + ": " + d.detail;
  return "";
}

std::shared_ptr<common::Client> MetaFor(const fakes::FakeRotavo& f, std::shared_ptr<core::Clock> clock = nullptr) {
  auto meta = std::make_shared<common::Client>();
  meta->RotavoClient = *tolvapi::Client::New(f.URL(), "rtok", {.clock = std::move(clock)});
  return meta;
}

const common::Resource& Type(const std::string& name) {
  auto r = rotavo::FindResource(name);
  EXPECT_TRUE(r) << name;
  return *r;
}

TEST(RotavoCatalogue, EightTypesInOrderWithListers) {
  std::vector<std::string> names;
  for (const auto& r : rotavo::RotavoResources()) {
    names.push_back(r->Name);
    EXPECT_EQ(r->Category, "Rotavo");
    EXPECT_TRUE(r->ListIDsFunc) << r->Name;
    EXPECT_TRUE(r->IDType);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"orvane_rotavo_integration", "orvane_rotavo_route",
                                             "orvane_rotavo_escalation_chain", "orvane_rotavo_escalation",
                                             "orvane_rotavo_on_call_shift", "orvane_rotavo_schedule",
                                             "orvane_rotavo_outgoing_webhook", "orvane_rotavo_user_notification_rule"}));
  std::vector<std::string> sources;
  for (const auto& d : rotavo::RotavoDataSources()) {
    sources.push_back(d->Name);
    EXPECT_EQ(d->Category, "Rotavo");
    EXPECT_TRUE(d->Schema || d->PluginFrameworkSchema) << d->Name;
    if (!d->PluginFrameworkSchema) continue;
    schema::typed::MetadataResponse meta;
    d->PluginFrameworkSchema->Metadata(kCtx, {.ProviderTypeName = "other"}, meta);
    EXPECT_EQ(meta.TypeName, d->Name);
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"orvane_rotavo_escalation_chain", "orvane_rotavo_schedule",
                                               "orvane_rotavo_slack_channel", "orvane_rotavo_outgoing_webhook",
                                               "orvane_rotavo_user_group", "orvane_rotavo_team",
                                               "orvane_rotavo_integration", "orvane_rotavo_user",
                                               "orvane_rotavo_users"}));
}

TEST(RotavoListers, PagesInOrderAndStopsWithoutNewIDs) {
  fakes::FakeRotavo f({.page_size = 2});
  for (int i = 1; i <= 5; ++i) f.Add("escalation_chains", {{"id", "C" + std::to_string(i)}});
  auto ids = Type("orvane_rotavo_escalation_chain").ListIDsFunc(kCtx, MetaFor(f), std::any(42));
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"C1", "C2", "C3", "C4", "C5"}));

  // A server that ignores the page number answers the same page with a next link.
  fakes::FakeRotavo stuck;
  stuck.Handle([](const fakes::RecordedRequest&) {
    return fakes::Reply::JSON(200, R"({"next":"again","results":[{"id":"W1"}]})");
  });
  ids = Type("orvane_rotavo_outgoing_webhook").ListIDsFunc(kCtx, MetaFor(stuck), {});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"W1", "W1"}));
  EXPECT_EQ(stuck.Requests().size(), 2u);

  auto none = Type("orvane_rotavo_route").ListIDsFunc(kCtx, std::make_shared<common::Client>(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "client not configured for Orvane Rotavo API");
}

TEST(RotavoListers, AFailedPageFailsTheList) {
  fakes::FakeRotavo f({.page_size = 1});
  f.Add("routes", {{"id", "R1"}});
  f.Add("routes", {{"id", "R2"}});
  f.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.target.ends_with("page=2")) return fakes::Reply::JSON(400, R"({"detail":"bad"})");
    return std::nullopt;
  });
  auto ids = Type("orvane_rotavo_route").ListIDsFunc(kCtx, MetaFor(f), {});
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "GET " + f.URL() + "/api/v1/routes: 400 {detail: bad}");
}

// Creates an object of the type from a configuration; the last request's body, or the error.
struct Created {
  json body;
  std::string error;
};
Created Create(const std::string& type, const std::string& config, const std::string& kind) {
  fakes::FakeRotavo f;
  auto meta = MetaFor(f);
  const auto& r = *Type(type).Schema;
  auto cfg = schema::Value::FromJSON(config);
  EXPECT_TRUE(cfg) << config;
  auto plan = r.Plan(nullptr, cfg->AsMap());
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message());
  auto d = r.DataForCreate(plan->planned);
  auto diags = r.Create(kCtx, d, std::any(meta));
  Created out;
  if (diags.HasError()) out.error = FirstError(diags);
  for (const auto& q : f.Requests())
    if (q.method == "POST") out.body = json::parse(q.body);
  EXPECT_TRUE(out.error.empty() == !f.Objects(kind).empty()) << type;
  return out;
}

TEST(RotavoCreate, BodiesPerType) {
  struct Case {
    std::string type, kind, config, body;
  };
  for (const auto& c : std::vector<Case>{
           {"orvane_rotavo_escalation", "escalation_policies",
            R"({"escalation_chain_id":"C1","position":2,"type":"wait","duration":300})",
            R"({"escalation_chain_id":"C1","position":2,"type":"wait","duration":300,"important":false,"manual_order":true})"},
           {"orvane_rotavo_escalation", "escalation_policies",
            R"({"escalation_chain_id":"C1","position":0,"type":"notify_person_next_each_time","persons_to_notify_next_each_time":["U1"]})",
            R"({"escalation_chain_id":"C1","position":0,"type":"notify_person_next_each_time","persons_to_notify_next_each_time":["U1"],"important":false,"manual_order":true})"},
           {"orvane_rotavo_escalation_chain", "escalation_chains", R"({"name":"c"})", R"({"name":"c","team_id":""})"},
           {"orvane_rotavo_route", "routes",
            R"({"integration_id":"I1","escalation_chain_id":"C1","position":0,"routing_regex":"x","slack":[{"channel_id":"S"}]})",
            R"({"integration_id":"I1","escalation_chain_id":"C1","position":0,"routing_regex":"x","routing_type":"regex",
                "slack":{"channel_id":"S","enabled":true},"telegram":{"id":null,"enabled":false},
                "msteams":{"id":null,"enabled":false},"manual_order":true})"},
           {"orvane_rotavo_schedule", "schedules", R"({"name":"s","type":"calendar","time_zone":"UTC","shifts":["S1"]})",
            R"({"team_id":"","name":"s","type":"calendar","ical_url_primary":null,"ical_url_overrides":null,
                "enable_web_overrides":false,"time_zone":"UTC","slack":{"channel_id":null,"user_group_id":null},"shifts":["S1"]})"},
           {"orvane_rotavo_on_call_shift", "on_call_shifts",
            R"({"name":"n","type":"rolling_users","start":"2024-01-01T00:00:00","duration":60,"rolling_users":[["U1"],["U2"]]})",
            R"({"team_id":"","type":"rolling_users","name":"n","level":0,"start":"2024-01-01T00:00:00","duration":60,
                "frequency":null,"users":null,"interval":null,"by_day":null,"by_month":null,"by_monthday":null,"source":3,
                "rolling_users":[["U1"],["U2"]],"time_zone":null,"start_rotation_from_user_index":0})"},
           {"orvane_rotavo_outgoing_webhook", "webhooks", R"({"name":"w","url":"https://h.example/","integration_filter":[]})",
            R"({"name":"w","team":"","url":"https://h.example/","trigger_type":"escalation","http_method":"POST",
                "data":null,"username":null,"password":null,"authorization_header":null,"trigger_template":null,
                "headers":null,"forward_all":false,"integration_filter":null,"is_webhook_enabled":true})"},
           {"orvane_rotavo_integration", "integrations",
            R"({"name":"i","type":"webhook","default_route":[{"escalation_chain_id":"C1"}]})",
            R"({"team_id":"","name":"i","type":"webhook",
                "templates":{"grouping_key":null,"resolve_signal":null,"acknowledge_signal":null,"source_link":null,
                  "slack":null,"web":null,"msteams":null,"telegram":null,"phone_call":null,"sms":null,"email":null},
                "default_route":{"id":"","escalation_chain_id":"C1","slack":{"channel_id":null,"enabled":false},
                  "telegram":{"id":null,"enabled":false},"msteams":{"id":null,"enabled":false}}})"},
       }) {
    auto got = Create(c.type, c.config, c.kind);
    EXPECT_EQ(got.error, "") << c.type;
    EXPECT_EQ(got.body, json::parse(c.body)) << c.type << " " << c.config;
  }
}

TEST(RotavoCreate, TypeChecksRefuseBeforeAnyRequest) {
  struct Case {
    std::string type, kind, config, message;
  };
  for (const auto& c : std::vector<Case>{
           {"orvane_rotavo_escalation", "escalation_policies",
            R"({"escalation_chain_id":"C1","position":0,"type":"notify_persons","duration":300})",
            "duration can not be set with type: notify_persons"},
           {"orvane_rotavo_escalation", "escalation_policies",
            R"({"escalation_chain_id":"C1","position":0,"type":"wait","group_to_notify":"G"})",
            "notify_to_group can not be set with type: wait"},
           {"orvane_rotavo_schedule", "schedules", R"({"name":"s","type":"ical","time_zone":"UTC"})",
            "time_zone can not be set with type: ical"},
           {"orvane_rotavo_schedule", "schedules", R"({"name":"s","type":"ical","shifts":["S"],"time_zone":"UTC"})",
            "shifts can not be set with type: ical"},
           {"orvane_rotavo_schedule", "schedules", R"({"name":"s","type":"calendar","ical_url_primary":"u"})",
            "ical_url_primary can not be set with type: calendar"},
           {"orvane_rotavo_on_call_shift", "on_call_shifts",
            R"({"name":"n","type":"single_event","start":"s","duration":1,"frequency":"daily","interval":1,"time_zone":"UTC"})",
            "frequency can not be set with type: single_event"},
           {"orvane_rotavo_on_call_shift", "on_call_shifts",
            R"({"name":"n","type":"rolling_users","start":"s","duration":1,"users":["U"]})",
            "`users` can not be set with type: rolling_users, use `rolling_users` field instead"},
           {"orvane_rotavo_on_call_shift", "on_call_shifts",
            R"({"name":"n","type":"recurrent_event","start":"s","duration":1,"rolling_users":[["U"]]})",
            "`rolling_users` can not be set with type: recurrent_event, use `users` field instead"},
           {"orvane_rotavo_on_call_shift", "on_call_shifts",
            R"({"name":"n","type":"rolling_users","start":"s","duration":1,"rolling_users":[["U"],[]]})",
            "`rolling_users` can not include an empty group"},
       })
    EXPECT_EQ(Create(c.type, c.config, c.kind).error, c.message) << c.config;
}

// Updates the stored object of the kind with the state; the PUT body, or the error.
Created Update(const std::string& type, const std::string& kind, const std::string& state) {
  fakes::FakeRotavo f;
  auto st = schema::Value::FromJSON(state);
  EXPECT_TRUE(st) << state;
  f.Add(kind, {{"id", st->AsMap().at("id").AsString()}});
  const auto& r = *Type(type).Schema;
  auto d = r.Data(st->AsMap());
  auto diags = r.Update(kCtx, d, std::any(MetaFor(f)));
  Created out;
  if (diags.HasError()) out.error = FirstError(diags);
  for (const auto& q : f.Requests())
    if (q.method == "PUT") out.body = json::parse(q.body);
  return out;
}

TEST(RotavoUpdate, BodiesPerType) {
  struct Case {
    std::string type, kind, state, body;
  };
  for (const auto& c : std::vector<Case>{
           {"orvane_rotavo_escalation_chain", "escalation_chains", R"({"id":"C1","name":"c2"})", R"({"name":"c2","team_id":""})"},
           {"orvane_rotavo_escalation", "escalation_policies",
            R"({"id":"E1","escalation_chain_id":"C1","position":1,"type":"wait","duration":60})",
            R"({"position":1,"type":"wait","duration":60,"important":false,"manual_order":true})"},
           {"orvane_rotavo_escalation", "escalation_policies",
            R"({"id":"E1","escalation_chain_id":"C1","position":0,"type":"notify_person_next_each_time","persons_to_notify_next_each_time":["U1"],"important":true})",
            R"({"position":0,"type":"notify_person_next_each_time","persons_to_notify_next_each_time":["U1"],"important":true,"manual_order":true})"},
           {"orvane_rotavo_route", "routes",
            R"({"id":"R1","integration_id":"I1","escalation_chain_id":"C2","position":1,"routing_regex":"y","routing_type":"jinja2"})",
            R"({"escalation_chain_id":"C2","position":1,"routing_regex":"y","routing_type":"jinja2","manual_order":true,
                "slack":{"channel_id":null,"enabled":false},"telegram":{"id":null,"enabled":false},"msteams":{"id":null,"enabled":false}})"},
           {"orvane_rotavo_schedule", "schedules", R"({"id":"S1","name":"s2","type":"calendar","time_zone":"UTC","shifts":["H1"]})",
            R"({"name":"s2","team_id":"","ical_url_primary":null,"ical_url_overrides":null,"time_zone":"UTC",
                "enable_web_overrides":false,"slack":{"channel_id":null,"user_group_id":null},"shifts":["H1"]})"},
           {"orvane_rotavo_schedule", "schedules", R"({"id":"S1","name":"s3","type":"ical","ical_url_primary":"https://cal.example/p"})",
            R"({"name":"s3","team_id":"","ical_url_primary":"https://cal.example/p","ical_url_overrides":null,
                "enable_web_overrides":false,"slack":{"channel_id":null,"user_group_id":null},"shifts":null})"},
           {"orvane_rotavo_on_call_shift", "on_call_shifts",
            R"({"id":"H1","name":"n","type":"recurrent_event","start":"2024-01-01T00:00:00","duration":3600,"frequency":"weekly","interval":2,"by_day":["MO"],"users":["U1"],"time_zone":"UTC","level":1})",
            R"({"type":"recurrent_event","name":"n","team_id":"","level":1,"start":"2024-01-01T00:00:00","duration":3600,
                "frequency":"weekly","users":["U1"],"interval":2,"by_day":["MO"],"by_month":null,"by_monthday":null,"source":3,
                "rolling_users":null,"time_zone":"UTC","start_rotation_from_user_index":null})"},
           {"orvane_rotavo_outgoing_webhook", "webhooks", R"({"id":"W1","name":"w2","url":"https://h.example/x","http_method":"PUT","trigger_type":"resolve",
                "forward_whole_payload":true,"is_webhook_enabled":true})",
            R"({"name":"w2","team":"","url":"https://h.example/x","trigger_type":"resolve","http_method":"PUT",
                "data":null,"username":null,"password":null,"authorization_header":null,"trigger_template":null,
                "headers":null,"forward_all":true,"integration_filter":null,"is_webhook_enabled":true})"},
           {"orvane_rotavo_integration", "integrations",
            R"({"id":"I1","name":"i2","type":"webhook","templates":[{"slack":[{"title":"T"}]}],"default_route":[{"id":"R0","escalation_chain_id":"C1"}]})",
            R"({"name":"i2","team_id":"",
                "templates":{"grouping_key":null,"resolve_signal":null,"acknowledge_signal":null,"source_link":null,
                  "slack":{"title":"T","message":null,"image_url":null},"web":{"title":null,"message":null,"image_url":null},
                  "msteams":{"title":null,"message":null,"image_url":null},"telegram":{"title":null,"message":null,"image_url":null},
                  "phone_call":{"title":null},"sms":{"title":null},"email":{"title":null,"message":null}},
                "default_route":{"id":"R0","escalation_chain_id":"C1","slack":{"channel_id":null,"enabled":false},
                  "telegram":{"id":null,"enabled":false},"msteams":{"id":null,"enabled":false}}})"},
       }) {
    auto got = Update(c.type, c.kind, c.state);
    EXPECT_EQ(got.error, "") << c.type;
    EXPECT_EQ(got.body, json::parse(c.body)) << c.type << " " << c.state;
  }
}

TEST(RotavoOnCallShift, RangeChecks) {
  const auto& r = *Type("orvane_rotavo_on_call_shift").Schema;
  const std::string base = R"("name":"n","type":"recurrent_event","start":"2024-01-01T00:00:00")";
  struct Case {
    std::string extra, error;  // no error: accepted
  };
  for (const auto& c : std::vector<Case>{
           {R"("duration":0,"by_month":[1,12],"by_monthday":[-31,0,31],"interval":1,"frequency":"daily")", ""},
           {R"("duration":-1)", "expected duration to be at least (0), got -1"},
           {R"("duration":1,"by_month":[0])", "expected by_month.0 to be in the range (1 - 12), got 0"},
           {R"("duration":1,"by_month":[13])", "expected by_month.0 to be in the range (1 - 12), got 13"},
           {R"("duration":1,"by_monthday":[32])", "expected by_monthday.0 to be in the range (-31 - 31), got 32"},
           {R"("duration":1,"by_monthday":[-32])", "expected by_monthday.0 to be in the range (-31 - 31), got -32"},
           {R"("duration":1,"interval":0,"frequency":"daily")", "expected interval to be at least (1), got 0"},
           {R"("duration":1,"start_rotation_from_user_index":-1)",
            "expected start_rotation_from_user_index to be at least (0), got -1"},
           {R"("duration":1,"interval":1)", "\"interval\": all of `frequency` must be specified"},
           {R"("duration":1,"frequency":"Daily","interval":1)",
            R"(expected frequency to be one of ["hourly" "daily" "weekly" "monthly"], got Daily)"},
           {R"("duration":1,"by_day":["mo"])", R"(expected by_day.0 to be one of ["MO" "TU" "WE" "TH" "FR" "SA" "SU"], got mo)"},
           {R"("duration":1,"time_zone":"")", R"(expected "time_zone" to not be an empty string)"},
       }) {
    auto cfg = schema::Value::FromJSON("{" + base + "," + c.extra + "}");
    ASSERT_TRUE(cfg) << c.extra;
    auto diags = r.Validate(cfg->AsMap());
    std::string got;
    for (const auto& d : diags)
      if (d.severity == schema::Severity::Error) {
        got = d.summary + (d.detail.empty() ? "" : ": " + d.detail);
        break;
      }
    EXPECT_EQ(got, c.error) << c.extra;
  }
}

TEST(RotavoUpdate, RefusesStepFieldsOfAnotherType) {
  fakes::FakeRotavo f;
  f.Add("escalation_policies", {{"id", "E1"}, {"escalation_chain_id", "C1"}, {"type", "wait"}});
  const auto& r = *Type("orvane_rotavo_escalation").Schema;
  auto d = r.Data(schema::Value::FromJSON(R"({"id":"E1","escalation_chain_id":"C1","position":0,
      "type":"notify_persons","duration":300})")->AsMap());
  auto diags = r.Update(kCtx, d, std::any(MetaFor(f)));
  ASSERT_TRUE(diags.HasError());
  EXPECT_EQ(FirstError(diags), "duration can not be set with type: notify_persons");
  EXPECT_TRUE(f.Requests().empty());
}

TEST(RotavoIntegration, FlattenTemplates) {
  using tolvapi::Templates;
  struct Case {
    std::string name;
    std::optional<Templates> in;
    std::string out;
  };
  Templates allNull;
  allNull.Slack.emplace();
  allNull.MSTeams.emplace();
  allNull.PhoneCall.emplace();
  allNull.Email.emplace();
  Templates emptyKey;
  emptyKey.GroupingKey = "";
  Templates teams;
  teams.MSTeams.emplace().Title = "T";
  Templates mixed;
  mixed.SourceLink = "l";
  mixed.Slack.emplace().ImageURL = "i";
  mixed.PhoneCall.emplace().Title = "p";
  mixed.Email.emplace().Message = "m";
  mixed.Web.emplace();
  for (const auto& c : std::vector<Case>{
           {"no templates object", std::nullopt, "[]"},
           {"every member null", allNull, "[]"},
           {"an empty text is kept", emptyKey, R"([{"grouping_key":""}])"},
           {"msteams answers as microsoft_teams", teams, R"([{"microsoft_teams":[{"title":"T"}]}])"},
           {"only members the answer carries", mixed,
            R"([{"source_link":"l","slack":[{"image_url":"i"}],"phone_call":[{"title":"p"}],"email":[{"message":"m"}]}])"},
       })
    EXPECT_EQ(json::parse(schema::Value(rotavo::flattenTemplates(c.in)).ToJSON()), json::parse(c.out)) << c.name;
}

TEST(RotavoIntegration, SuppressTemplatesDiff) {
  const schema::Resource* r = Type("orvane_rotavo_integration").Schema.get();
  struct Case {
    std::string name, before, after, oldText, newText;
    bool suppressed;
  };
  for (const auto& c : std::vector<Case>{
           {"equal records", R"([{"grouping_key":"a","slack":[{"title":"T"}]}])",
            R"([{"grouping_key":"a","slack":[{"title":"T"}]}])", "0", "1", true},
           {"both without a block", "[]", "[]", "x", "y", true},
           {"exactly one text empty", R"([{"grouping_key":"a"}])", R"([{"grouping_key":"a"}])", "", "a", false},
           {"a differing value", R"([{"grouping_key":"a"}])", R"([{"grouping_key":"b"}])", "a", "b", false},
           {"a differing nested value", R"([{"slack":[{"title":"T"}]}])", R"([{"slack":[{"title":"U"}]}])", "T", "U",
            false},
           {"more entries", R"([{"grouping_key":"a"}])", R"([{"grouping_key":"a","source_link":"s"}])", "1", "2",
            false},
           {"another key of the same count", R"([{"grouping_key":"a"}])", R"([{"source_link":"a"}])", "a", "b", false},
       }) {
    schema::Value::Map state{{"id", schema::Value("I1")}}, planned = state;
    state["templates"] = *schema::Value::FromJSON(c.before);
    planned["templates"] = *schema::Value::FromJSON(c.after);
    schema::ResourceData d(r, state, planned);
    EXPECT_EQ(rotavo::suppressTemplatesDiff("templates.0.grouping_key", c.oldText, c.newText, d), c.suppressed)
        << c.name;
  }
}

TEST(RotavoNotificationRule, CreateUpdateDelete) {
  namespace typed = schema::typed;
  fakes::FakeRotavo f;
  auto rule = rotavo::resourceUserNotificationRule()->PluginFrameworkSchema;
  typed::ConfigureResponse cr;
  rule->Configure(kCtx, {.ProviderData = std::any(MetaFor(f))}, cr);
  ASSERT_FALSE(cr.Diagnostics.HasError());
  auto def = typed::SchemaOf(kCtx, *rule);
  auto config = [&](const std::string& text) { return typed::Data(def, schema::Value::FromJSON(text)->AsMap(), false); };
  auto lastBody = [&](const std::string& method) {
    json body;
    for (const auto& q : f.Requests())
      if (q.method == method) body = q.body.empty() ? json() : json::parse(q.body);
    return body;
  };

  EXPECT_TRUE(typed::ValidateConfig(kCtx, config(R"({"user_id":"U1","type":"wait","duration":120})")).HasError());

  // Created without the important flag and without position; read back from the answer.
  auto wait = config(R"({"user_id":"U1","type":"wait","duration":300})");
  ASSERT_FALSE(typed::ValidateConfig(kCtx, wait).HasError());
  auto plan = typed::PlanResourceChange(kCtx, typed::Data(), wait);
  ASSERT_FALSE(plan.Diagnostics.HasError());
  typed::CreateResponse created;
  rule->Create(kCtx, {.Config = wait, .Plan = plan.Planned}, created);
  ASSERT_FALSE(created.Diagnostics.HasError()) << Failure(created.Diagnostics);
  EXPECT_EQ(lastBody("POST"), json::parse(R"({"user_id":"U1","type":"wait","duration":300,"manual_order":true})"));
  ASSERT_EQ(f.Objects("personal_notification_rules").size(), 1u);
  const std::string id = f.Objects("personal_notification_rules")[0]["id"];
  EXPECT_EQ(created.State.raw["id"], schema::Value(id));
  EXPECT_EQ(created.State.raw["duration"], schema::Value(std::int64_t{300}));
  EXPECT_EQ(created.State.raw["user_id"], schema::Value("U1"));

  // A change of type updates in place and sends it; user or importance replace.
  auto sms = config(R"({"user_id":"U1","type":"notify_by_sms","position":2})");
  auto change = typed::PlanResourceChange(kCtx, created.State, sms);
  ASSERT_FALSE(change.Diagnostics.HasError());
  EXPECT_TRUE(change.RequiresReplace.empty());
  typed::UpdateResponse updated;
  rule->Update(kCtx, {.Config = sms, .Plan = change.Planned, .State = created.State}, updated);
  ASSERT_FALSE(updated.Diagnostics.HasError()) << Failure(updated.Diagnostics);
  EXPECT_EQ(lastBody("PUT"), json::parse(R"({"type":"notify_by_sms","position":2,"manual_order":true})"));
  EXPECT_TRUE(f.Requests().back().path.ends_with("/personal_notification_rules/" + id + "/"));
  EXPECT_EQ(updated.State.raw["type"], schema::Value("notify_by_sms"));
  for (const auto* other : {R"({"user_id":"U2","type":"notify_by_sms","position":2})",
                            R"({"user_id":"U1","type":"notify_by_sms","position":2,"important":true})"}) {
    auto replace = typed::PlanResourceChange(kCtx, updated.State, config(other));
    EXPECT_EQ(replace.RequiresReplace.size(), 1u) << other;
  }

  typed::DeleteResponse deleted;
  rule->Delete(kCtx, {.State = updated.State}, deleted);
  ASSERT_FALSE(deleted.Diagnostics.HasError()) << Failure(deleted.Diagnostics);
  EXPECT_EQ(f.Requests().back().method, "DELETE");
  EXPECT_TRUE(f.Objects("personal_notification_rules").empty());

  // Gone: read drops it silently, a second delete reports the API's answer.
  typed::ReadResponse read;
  rule->Read(kCtx, {.State = updated.State}, read);
  EXPECT_FALSE(read.Diagnostics.HasError());
  EXPECT_TRUE(read.State.null);
  typed::DeleteResponse again;
  rule->Delete(kCtx, {.State = updated.State}, again);
  EXPECT_EQ(Failure(again.Diagnostics), "Unable to Delete Resource: DELETE " + f.URL() +
                                            "/api/v1/personal_notification_rules/" + id + "/: 404 {detail: Not found.}");
}

TEST(RotavoRead, ImportReadsEveryAttribute) {
  fakes::FakeRotavo f;
  f.Add("routes", {{"id", "R1"}, {"integration_id", "I1"}, {"escalation_chain_id", "C1"}, {"position", 3},
                   {"routing_regex", "x"}, {"routing_type", "jinja2"}, {"slack", {{"channel_id", "S"}, {"enabled", true}}}});
  auto got = Type("orvane_rotavo_route").Schema->ImportAndRead(kCtx, "R1", std::any(MetaFor(f)));
  ASSERT_TRUE(got.state) << (got.diagnostics.HasError() ? FirstError(got.diagnostics) : "");
  EXPECT_EQ((*got.state)["position"].AsInt(), 3);
  EXPECT_EQ((*got.state)["routing_type"].AsString(), "jinja2");
  EXPECT_TRUE((*got.state)["slack"].IsNull() || (*got.state)["slack"].AsList().empty());

  auto gone = Type("orvane_rotavo_schedule").Schema->ImportAndRead(kCtx, "nope", std::any(MetaFor(f)));
  EXPECT_FALSE(gone.state);
}

std::shared_ptr<common::DataSource> Source(const std::string& name) {
  for (const auto& ds : rotavo::RotavoDataSources())
    if (ds->Name == name) return ds;
  ADD_FAILURE() << name;
  return nullptr;
}

// A typed-model data source configured once and read with the configuration;
// a fresh one each time, as a catalogue entry keeps its first client.
schema::typed::ReadDataSourceResponse ReadTyped(const std::shared_ptr<schema::typed::DataSource>& src,
                                                const std::any& meta, schema::Value::Map config) {
  schema::typed::ConfigureResponse cr;
  src->Configure(kCtx, {.ProviderData = meta}, cr);
  EXPECT_FALSE(cr.Diagnostics.HasError());
  auto def = schema::typed::SchemaOf(kCtx, *src);
  schema::typed::ReadDataSourceResponse resp;
  src->Read(kCtx, {.Config = schema::typed::Data(def, std::move(config), false)}, resp);
  return resp;
}

TEST(RotavoDataSources, UserByNameZeroOneOrMore) {
  fakes::FakeRotavo f;
  f.Add("users", {{"id", "U1"}, {"username", "ann"}, {"email", "ann@example.test"}, {"role", "admin"}});
  f.Add("users", {{"id", "U2"}, {"username", "bob"}, {"email", "b1@example.test"}, {"role", "user"}});
  f.Add("users", {{"id", "U3"}, {"username", "bob"}, {"email", "b2@example.test"}, {"role", "user"}});
  auto one = ReadTyped(rotavo::newUserDataSource(), std::any(MetaFor(f)), {{"username", schema::Value("ann")}});
  ASSERT_FALSE(one.Diagnostics.HasError()) << Failure(one.Diagnostics);
  EXPECT_EQ(one.State.raw["id"], schema::Value("U1"));
  EXPECT_EQ(one.State.raw["username"], schema::Value("ann"));
  EXPECT_EQ(one.State.raw["email"], schema::Value("ann@example.test"));
  EXPECT_EQ(one.State.raw["role"], schema::Value("admin"));
  ASSERT_FALSE(f.Requests().empty());
  EXPECT_EQ(f.Requests().back().target, "/api/v1/users/?username=ann");

  struct Case {
    std::string name, failure;
  };
  for (const auto& c : std::vector<Case>{
           {"cy", "user not found: couldn't find a user matching: cy"},
           {"bob", "more than one user found: more than one user found matching: bob"},
       }) {
    auto got = ReadTyped(rotavo::newUserDataSource(), std::any(MetaFor(f)), {{"username", schema::Value(c.name)}});
    EXPECT_EQ(Failure(got.Diagnostics), c.failure);
    EXPECT_TRUE(got.State.null) << c.name;
  }

  f.Script("/api/v1/users/", {fakes::Reply::JSON(400, R"({"detail":"bad"})")});
  auto failed = ReadTyped(rotavo::newUserDataSource(), std::any(MetaFor(f)), {{"username", schema::Value("ann")}});
  EXPECT_EQ(Failure(failed.Diagnostics), "Failed to list users: GET " + f.URL() + "/api/v1/users/: 400 {detail: bad}");

  auto unconfigured = ReadTyped(rotavo::newUserDataSource(), std::any(std::make_shared<common::Client>()),
                                {{"username", schema::Value("ann")}});
  EXPECT_EQ(FirstError(unconfigured.Diagnostics),
            "the Rotavo client is required for this resource. Set the rotavo_access_token provider attribute");

  schema::typed::ConfigureResponse wrong;
  rotavo::newUsersDataSource()->Configure(kCtx, {.ProviderData = std::any(7)}, wrong);
  ASSERT_TRUE(wrong.Diagnostics.HasError());
  EXPECT_EQ(Failure(wrong.Diagnostics), "Unexpected Resource Configure Type: Expected *common.Client, got: int. "
                                        "Please report this issue to the provider developers.");
}

TEST(RotavoDataSources, UsersEveryPageInOrder) {
  fakes::FakeRotavo f({.page_size = 2});
  for (int i = 1; i <= 5; ++i)
    f.Add("users", {{"id", "U" + std::to_string(i)}, {"username", "u" + std::to_string(i)},
                    {"email", "u@example.test"}, {"role", "user"}});
  auto got = ReadTyped(rotavo::newUsersDataSource(), std::any(MetaFor(f)), {});
  ASSERT_FALSE(got.Diagnostics.HasError()) << Failure(got.Diagnostics);
  EXPECT_EQ(got.State.raw["id"], schema::Value("rotavo_users"));
  std::vector<std::string> ids, targets;
  for (const auto& u : got.State.raw["users"].AsList()) ids.push_back(u["id"].AsString());
  for (const auto& r : f.Requests()) targets.push_back(r.target);
  EXPECT_EQ(ids, (std::vector<std::string>{"U1", "U2", "U3", "U4", "U5"}));
  EXPECT_EQ(got.State.raw["users"].AsList()[2]["username"], schema::Value("u3"));
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/users/?page=1", "/api/v1/users/?page=2",
                                               "/api/v1/users/?page=3"}));

  fakes::FakeRotavo empty;
  auto none = ReadTyped(rotavo::newUsersDataSource(), std::any(MetaFor(empty)), {});
  ASSERT_FALSE(none.Diagnostics.HasError());
  EXPECT_TRUE(none.State.raw["users"].AsList().empty());

  // A failed later page stores nothing.
  f.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.target.ends_with("page=2")) return fakes::Reply::JSON(400, R"({"detail":"bad"})");
    return std::nullopt;
  });
  auto failed = ReadTyped(rotavo::newUsersDataSource(), std::any(MetaFor(f)), {});
  EXPECT_EQ(FirstError(failed.Diagnostics), "Failed to list users");
  EXPECT_TRUE(failed.State.null);
}

TEST(RotavoDataSources, ZeroOneOrMoreMatches) {
  fakes::FakeRotavo f;
  f.Add("escalation_chains", {{"id", "C1"}, {"name", "one"}});
  f.Add("escalation_chains", {{"id", "C2"}, {"name", "two"}});
  f.Add("escalation_chains", {{"id", "C3"}, {"name", "two"}});
  auto chain = Source("orvane_rotavo_escalation_chain");
  ASSERT_TRUE(chain);
  auto read = [&](const std::string& name) {
    auto d = chain->Schema->Data({{"name", schema::Value(name)}});
    auto diags = chain->Schema->Read(kCtx, d, std::any(MetaFor(f)));
    return diags.HasError() ? FirstError(diags) : d.Id();
  };
  EXPECT_EQ(read("one"), "C1");
  EXPECT_EQ(read("none"), "couldn't find an escalation chain matching: none");
  EXPECT_EQ(read("two"), "more than one escalation chain found matching: two");
}

TEST(RotavoDataSources, TeamFoundLateOrNever) {
  using namespace std::chrono_literals;
  fakes::FakeRotavo f;
  f.Add("teams", {{"id", "T2"}, {"name", "twice"}});
  f.Add("teams", {{"id", "T3"}, {"name", "twice"}});
  auto clock = std::make_shared<fakes::FakeClock>();
  // The team appears 20 s (of the fake clock) after the look-up starts.
  f.Handle([&](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    if (clock->Elapsed() >= 20s && f.Objects("teams").size() == 2)
      f.Add("teams", {{"id", "T1"}, {"name", "late"}, {"email", "t@example.test"}, {"avatar_url", "https://a.example/t"}});
    return std::nullopt;
  });
  auto team = Source("orvane_rotavo_team");
  ASSERT_TRUE(team);
  auto d = team->Schema->Data({});
  auto read = [&](const std::string& name) {
    f.ClearRequests();
    d = team->Schema->Data({{"name", schema::Value(name)}});
    auto diags = team->Schema->Read(kCtx, d, std::any(MetaFor(f, clock)));
    return FirstError(diags);
  };

  EXPECT_EQ(read("late"), "");
  EXPECT_EQ(d.Id(), "T1");
  EXPECT_EQ(d.GetString("email"), "t@example.test");
  EXPECT_EQ(d.GetString("avatar_url"), "https://a.example/t");
  EXPECT_GE(clock->Elapsed(), 20s);
  EXPECT_LT(clock->Elapsed(), 30s);
  EXPECT_EQ(f.Requests().size(), 7u) << "tries after 0.5, 1, 2, 4, 8 and 10 s";

  const auto before = clock->Elapsed();
  EXPECT_EQ(read("twice"), "more than one team found matching: twice");
  EXPECT_EQ(f.Requests().size(), 1u);
  EXPECT_EQ(clock->Elapsed(), before);

  EXPECT_EQ(read("ghost"), "couldn't find a team matching: ghost");
  EXPECT_EQ(clock->Elapsed() - before, 60s);
  EXPECT_EQ(f.Requests().size(), 10u);
}

}  // namespace
