// Recording rules and their remote-write target.
#include "client/recording_rules/recording_rules_client.h"

#include <gtest/gtest.h>

#include "area_case.h"

namespace {

using namespace client::recording_rules;
using area_test::Is;
using area_test::Text;

// Runs the recording-rule and write-target calls through one table against a local fake server,
// comparing the request that arrives and the text of the typed answer. The rule, its expected body
// and the write target are built first and shared by the rows that send them. There is no fixture,
// so the test loads the area itself before the table runs; rows without their own Reply rely on
// it. The client is made after the server and, as a local, is destroyed before it.
TEST(RecordingRulesArea, RulesAndWriteTarget) {
  fakes::FakeOrvane server;
  server.LoadArea("recording_rules");
  auto api = area_test::ClientFor(server);
  auto rule = std::make_shared<models::RecordingRuleJSON>();
  rule->Name = "new";
  // The second entry is a null JSON value. It must reach the server as null in its place, not be
  // dropped from the list, as the expected body shows.
  rule->Queries = std::vector<models::JSON>{models::JSON{{"refId", "A"}}, models::JSON()};
  // Create and test send the same rule, so they share this body. Fields left unset, such as the
  // interval, do not appear in it.
  const std::string sent = R"({"name":"new","queries":[{"refId":"A"},null]})";
  // Nothing is set on the target, and unlike a rule it has no field that is written as null, so
  // its body is {}.
  auto target = std::make_shared<models::PrometheusRemoteWriteTargetJSON>();
  // Status 422 has its own error class for testing a rule and for setting the write target, so
  // those rows name it. For creating a rule or reading the target the same status ends in the
  // general error, and the class check is nullptr. A 200 with no body gives a null list, not an
  // error. The number given to DeleteRecordingRule goes into the path unchecked: -1 is sent as
  // /api/recording-rules/-1 and the server answers. The answer text keeps the {recordingRuleID}
  // placeholder instead of the number.
  area_test::Run(server, *api, {
      {"list", [](auto& a) { return Text(a.RecordingRules->ListRecordingRules()); },
       "GET", "/api/recording-rules", {}, std::nullopt,
       R"([GET /recording-rules][200] listRecordingRulesOk [{"active":true,"dest_data_source_uid":"prom","id":"r1","interval":60,"name":"up rate","prom_name":"up_5m","queries":[{"refId":"A"},null],"range":300,"target_ref_id":"A"}])"},
      {"list, empty body: no list", [](auto& a) { return Text(a.RecordingRules->ListRecordingRules()); },
       "GET", "/api/recording-rules", {}, std::nullopt, "[GET /recording-rules][200] listRecordingRulesOk null", 0,
       nullptr, fakes::Reply::JSON(200, "")},
      {"create", [rule](auto& a) { return Text(a.RecordingRules->CreateRecordingRule(rule)); },
       "POST", "/api/recording-rules", {}, sent,
       R"([POST /recording-rules][200] createRecordingRuleOk {"id":"r2","name":"new","queries":[]})"},
      {"create answered 422 is undocumented", [rule](auto& a) { return Text(a.RecordingRules->CreateRecordingRule(rule)); },
       "POST", "/api/recording-rules", {}, sent, "[POST /recording-rules] createRecordingRule (status 422): {}", 422,
       nullptr, fakes::Reply::JSON(422, "{}")},
      {"update: an empty rule carries only queries as null",
       [](auto& a) { return Text(a.RecordingRules->UpdateRecordingRule(std::make_shared<models::RecordingRuleJSON>())); },
       "PUT", "/api/recording-rules", {}, std::string(R"({"queries":null})"),
       R"([PUT /recording-rules][200] updateRecordingRuleOk {"active":true,"id":"r2","name":"changed","queries":null})"},
      {"delete by number", [](auto& a) { return Text(a.RecordingRules->DeleteRecordingRule(3)); },
       "DELETE", "/api/recording-rules/3", {}, std::nullopt,
       R"([DELETE /recording-rules/{recordingRuleID}][200] deleteRecordingRuleOk {"message":"Rule deleted"})"},
      {"delete with a negative id", [](auto& a) { return Text(a.RecordingRules->DeleteRecordingRule(-1)); },
       "DELETE", "/api/recording-rules/-1", {}, std::nullopt,
       R"([DELETE /recording-rules/{recordingRuleID}][404] deleteRecordingRuleNotFound {"message":"x"})", 404,
       Is<DeleteRecordingRuleNotFound>, fakes::Reply::JSON(404, R"({"message":"x"})")},
      {"test", [rule](auto& a) { return Text(a.RecordingRules->TestCreateRecordingRule(rule)); },
       "POST", "/api/recording-rules/test", {}, sent,
       R"([POST /recording-rules/test][200] testCreateRecordingRuleOk {"message":"Rule is valid"})"},
      {"test answered 422", [rule](auto& a) { return Text(a.RecordingRules->TestCreateRecordingRule(rule)); },
       "POST", "/api/recording-rules/test", {}, sent,
       R"([POST /recording-rules/test][422] testCreateRecordingRuleUnprocessableEntity {"message":"bad query"})", 422,
       Is<TestCreateRecordingRuleUnprocessableEntity>, fakes::Reply::JSON(422, R"({"message":"bad query"})")},
      {"write target", [](auto& a) { return Text(a.RecordingRules->GetRecordingRuleWriteTarget()); },
       "GET", "/api/recording-rules/writer", {}, std::nullopt,
       R"([GET /recording-rules/writer][200] getRecordingRuleWriteTargetOk {"data_source_uid":"prom","id":"w1","remote_write_path":"/api/write"})"},
      {"write target answered 422 is undocumented", [](auto& a) { return Text(a.RecordingRules->GetRecordingRuleWriteTarget()); },
       "GET", "/api/recording-rules/writer", {}, std::nullopt,
       "[GET /recording-rules/writer] getRecordingRuleWriteTarget (status 422): {}", 422, nullptr,
       fakes::Reply::JSON(422, "{}")},
      {"set the write target: an empty one is {}",
       [target](auto& a) { return Text(a.RecordingRules->CreateRecordingRuleWriteTarget(target)); },
       "POST", "/api/recording-rules/writer", {}, std::string("{}"),
       R"([POST /recording-rules/writer][200] createRecordingRuleWriteTargetOk {"data_source_uid":"prom","id":"w1"})"},
      {"set the write target answered 422",
       [target](auto& a) { return Text(a.RecordingRules->CreateRecordingRuleWriteTarget(target)); },
       "POST", "/api/recording-rules/writer", {}, std::string("{}"),
       R"([POST /recording-rules/writer][422] createRecordingRuleWriteTargetUnprocessableEntity {"message":"x"})", 422,
       Is<CreateRecordingRuleWriteTargetUnprocessableEntity>, fakes::Reply::JSON(422, R"({"message":"x"})")},
      {"delete the write target", [](auto& a) { return Text(a.RecordingRules->DeleteRecordingRuleWriteTarget()); },
       "DELETE", "/api/recording-rules/writer", {}, std::nullopt,
       R"([DELETE /recording-rules/writer][200] deleteRecordingRuleWriteTargetOk {"message":"Target deleted"})"},
  });
}

}  // namespace
