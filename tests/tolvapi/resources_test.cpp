// The rotavo resource definitions against the fake rotavo API: listers,
// request bodies, type checks and data sources.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "fakes/rotavo/fake_rotavo.h"
#include "resources/rotavo/rotavo.h"
#include "schema/schema.h"
#include "tolvapi/client.h"

namespace {

using json = nlohmann::json;
const core::Context kCtx = core::Context::Background();

std::string FirstError(const schema::Diagnostics& diags) {
  for (const auto& d : diags)
    if (d.severity == schema::Severity::Error) return d.summary;
  return "";
}

std::shared_ptr<common::Client> MetaFor(const fakes::FakeRotavo& f) {
  auto meta = std::make_shared<common::Client>();
  meta->RotavoClient = *tolvapi::Client::New(f.URL(), "rtok");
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
  EXPECT_EQ(rotavo::RotavoDataSources().size(), 7u);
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

TEST(RotavoDataSources, ZeroOneOrMoreMatches) {
  fakes::FakeRotavo f;
  f.Add("escalation_chains", {{"id", "C1"}, {"name", "one"}});
  f.Add("escalation_chains", {{"id", "C2"}, {"name", "two"}});
  f.Add("escalation_chains", {{"id", "C3"}, {"name", "two"}});
  std::shared_ptr<common::DataSource> chain;
  for (const auto& ds : rotavo::RotavoDataSources())
    if (ds->Name == "orvane_rotavo_escalation_chain") chain = ds;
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

}  // namespace
