/*
 * Drives the provisioning client against a fake server, then checks the provisioning records on
 * their own. The fixture holds the server and a client made for it; its tests prepare shared
 * request bodies and give tables of calls to Run, two of them first looking straight at the
 * requests the server recorded. The last two tests need no server: they encode, decode and
 * validate the models directly. Order matters in two places: parameters need their defaults before
 * their own values, and a call must have succeeded before the latest recorded request is read.
 */
#include "client/provisioning/provisioning_client.h"

#include <gtest/gtest.h>

#include "area_case.h"
#include "client/formats.h"

namespace {

using namespace client::provisioning;
using area_test::Is;
using area_test::Names;
using area_test::Text;
using Q = area_test::Query;

// Answers a case with a body of a content type.
fakes::Reply Typed(int status, std::string type, std::string body) {
  // Takes status and body from the JSON reply, so only the headers differ.
  fakes::Reply r = fakes::Reply::JSON(status, std::move(body));
  // The assignment replaces the whole header list instead of adding to it, so the reply has
  // exactly one Content-Type, the one given.
  r.headers = {{"Content-Type", std::move(type)}};
  return r;
}

// GoogleTest makes a new fixture for each test, so the requests recorded by one table are not seen
// by the next.
struct Provisioning : ::testing::Test {
  // Must stay above api: members are destroyed in reverse order, so the fixture lets go of the
  // client before the server goes away.
  fakes::FakeOrvane server;
  std::shared_ptr<client::OrvaneHTTPAPI> api;
  // The setup is in the constructor, so both members are ready before any test body starts.
  Provisioning() {
    server.LoadArea("provisioning");
    api = area_test::ClientFor(server);
  }
};

// Templates show three degrees of reading a failed answer. The documented 404 of the list ignores
// its body and prints none; the documented 400 of a put has a payload, which prints as {} even
// when the body is empty; an undocumented status such as 500 gives the general error without a
// type.
TEST_F(Provisioning, Templates) {
  // No text is set, and the unset text is left out instead of being sent as null, so the put sends
  // {}.
  auto content = std::make_shared<models::NotificationTemplateContent>();
  // A null inside the list stays as an entry, whereas an answer that is null as a whole gives a
  // null list; both are successes. The put without WithBody sends no body, which is different from
  // the {} of an empty content. A 204 has no payload, so its text ends with the name of the
  // answer.
  area_test::Run(server, *api, {
      {"list", [](auto& a) { return Text(a.Provisioning->GetTemplates()); },
       "GET", "/api/v1/provisioning/templates", {}, std::nullopt,
       R"([GET /v1/provisioning/templates][200] getTemplatesOk [{"name":"t1","template":"{{ define \"t1\" }}x{{ end }}"},null])"},
      {"list answered null is no list", [](auto& a) { return Text(a.Provisioning->GetTemplates()); },
       "GET", "/api/v1/provisioning/templates", {}, std::nullopt,
       "[GET /v1/provisioning/templates][200] getTemplatesOk null", 0, nullptr, fakes::Reply::JSON(200, "null")},
      {"list answered 404", [](auto& a) { return Text(a.Provisioning->GetTemplates()); },
       "GET", "/api/v1/provisioning/templates", {}, std::nullopt,
       "[GET /v1/provisioning/templates][404] getTemplatesNotFound", 404, Is<GetTemplatesNotFound>,
       fakes::Reply::JSON(404, R"({"message":"x"})")},
      {"one", [](auto& a) { return Text(a.Provisioning->GetTemplate("t1")); },
       "GET", "/api/v1/provisioning/templates/t1", {}, std::nullopt,
       R"([GET /v1/provisioning/templates/{name}][200] getTemplateOk {"name":"t1","provenance":"api","template":"x"})"},
      {"one answered 500", [](auto& a) { return Text(a.Provisioning->GetTemplate("t1")); },
       "GET", "/api/v1/provisioning/templates/t1", {}, std::nullopt,
       R"([GET /v1/provisioning/templates/{name}] GetTemplate (status 500): {})", 500, nullptr,
       fakes::Reply::JSON(500, "{}")},
      {"put an empty text without provenance",
       [content](auto& a) { return Text(a.Provisioning->PutTemplate(NewPutTemplateParams().WithName("t1").WithBody(content))); },
       "PUT", "/api/v1/provisioning/templates/t1", {}, std::string("{}"),
       R"([PUT /v1/provisioning/templates/{name}][202] putTemplateAccepted {"name":"t1","template":"x"})"},
      {"put refused with an empty body",
       [](auto& a) { return Text(a.Provisioning->PutTemplate(NewPutTemplateParams().WithName("t1"))); },
       "PUT", "/api/v1/provisioning/templates/t1", {}, std::nullopt,
       "[PUT /v1/provisioning/templates/{name}][400] putTemplateBadRequest {}", 400, Is<PutTemplateBadRequest>,
       fakes::Reply::JSON(400, "")},
      {"delete", [](auto& a) { return Text(a.Provisioning->DeleteTemplate("t1")); },
       "DELETE", "/api/v1/provisioning/templates/t1", {}, std::nullopt,
       "[DELETE /v1/provisioning/templates/{name}][204] deleteTemplateNoContent"},
      {"delete answered 404 is undocumented", [](auto& a) { return Text(a.Provisioning->DeleteTemplate("t1")); },
       "DELETE", "/api/v1/provisioning/templates/t1", {}, std::nullopt,
       "[DELETE /v1/provisioning/templates/{name}] DeleteTemplate (status 404): {}", 404, nullptr,
       fakes::Reply::JSON(404, "{}")},
  });
}

// Covers single rules and rule groups, with the duration in "for" as the most delicate field: it
// is a length of time in the record and a text on the wire.
TEST_F(Provisioning, RulesAndGroups) {
  auto rule = std::make_shared<models::ProvisionedAlertRule>();
  rule->Title = "High";
  // 90 seconds are written as "1m30s", the form expected in kRule below.
  rule->For = std::chrono::seconds(90);
  // The group has only a title, so its body is {"rules":null,"title":"g1"}: the unset rules are
  // written as null, while the unset folder and interval are left out.
  auto group = std::make_shared<models::AlertRuleGroup>();
  group->Title = "g1";
  // The header goes only when set, also when empty.
  server.ClearRequests();
  // ASSERT_TRUE rather than EXPECT_TRUE: the recorded list has just been cleared, and back() on a
  // list that is still empty is undefined. A failed call must therefore end the test here.
  ASSERT_TRUE(api->Provisioning->DeleteAlertRule(NewDeleteAlertRuleParams().WithUID("r1")));
  EXPECT_FALSE(server.Requests().back().HasHeader("X-Disable-Provenance"));
  // The same call with the header set; back() now gives this second request and no longer the
  // first.
  ASSERT_TRUE(api->Provisioning->DeleteAlertRule(NewDeleteAlertRuleParams().WithUID("r1").WithXDisableProvenance("true")));
  EXPECT_EQ(server.Requests().back().Header("X-Disable-Provenance"), "true");
  // The body that both post rows must send. Its keys are in alphabetical order, and the comparison
  // depends on that. Required fields without a value appear as null, the unset uid is missing, and
  // a time that was never set is written as the first day of year 1.
  const std::string kRule =
      R"({"condition":null,"data":null,"execErrState":null,"folderUID":null,"for":"1m30s","noDataState":null,)"
      R"("orgID":null,"ruleGroup":null,"title":"High","updated":"0001-01-01T00:00:00.000Z"})";
  // Durations come back in a normal form, such as "24h0m0s" or "1h30m0s". A number in "for" and
  // the text "soon" both fail a 200 answer; these rows accept any error in their check, so the
  // text is what pins the failure. A 404 for one rule ignores its body, which is why "not json"
  // does no harm there. For groups, the get drops the 404 body while the delete keeps it.
  // GetAlertRuleGroup and DeleteAlertRuleGroup take the group before the folder, the reverse of
  // the path.
  area_test::Run(server, *api, {
      {"list: null entries stay", [](auto& a) { return Text(a.Provisioning->GetAlertRules()); },
       "GET", "/api/v1/provisioning/alert-rules", {}, std::nullopt,
       R"([GET /v1/provisioning/alert-rules][200] getAlertRulesOk [null,{"condition":null,"data":null,"execErrState":null,)"
       R"("folderUID":"f1","for":"1m30s","noDataState":null,"orgID":1,"ruleGroup":"g1","title":"High","uid":"r1",)"
       R"("updated":"0001-01-01T00:00:00.000Z"}])"},
      {"list answered []", [](auto& a) { return Text(a.Provisioning->GetAlertRules()); },
       "GET", "/api/v1/provisioning/alert-rules", {}, std::nullopt,
       "[GET /v1/provisioning/alert-rules][200] getAlertRulesOk []", 0, nullptr, fakes::Reply::JSON(200, "[]")},
      {"one: lenient duration, zero range end left out", [](auto& a) { return Text(a.Provisioning->GetAlertRule("r1")); },
       "GET", "/api/v1/provisioning/alert-rules/r1", {}, std::nullopt,
       R"([GET /v1/provisioning/alert-rules/{UID}][200] getAlertRuleOk {"condition":null,"data":[{"model":{"n":2},"refId":"A",)"
       R"("relativeTimeRange":{"from":600}}],"execErrState":null,"folderUID":null,"for":"24h0m0s","noDataState":null,)"
       R"("orgID":null,"ruleGroup":null,"title":"High","uid":"r1","updated":"2026-01-02T03:04:05.000Z"})"},
      {"one: 404 body not read", [](auto& a) { return Text(a.Provisioning->GetAlertRule("r1")); },
       "GET", "/api/v1/provisioning/alert-rules/r1", {}, std::nullopt,
       "[GET /v1/provisioning/alert-rules/{UID}][404] getAlertRuleNotFound", 404, Is<GetAlertRuleNotFound>,
       fakes::Reply::JSON(404, "not json")},
      {"one: a number in for fails", [](auto& a) { return Text(a.Provisioning->GetAlertRule("r1")); },
       "GET", "/api/v1/provisioning/alert-rules/r1", {}, std::nullopt,
       "ProvisionedAlertRule.for: cannot decode a number into a duration text", 0,
       [](const core::Error&) { return true; }, fakes::Reply::JSON(200, R"({"for":90})")},
      {"one: a bad duration text fails", [](auto& a) { return Text(a.Provisioning->GetAlertRule("r1")); },
       "GET", "/api/v1/provisioning/alert-rules/r1", {}, std::nullopt,
       "unable to parse soon as duration", 0, [](const core::Error&) { return true; },
       fakes::Reply::JSON(200, R"({"for":"soon"})")},
      {"post with provenance",
       [rule](auto& a) { return Text(a.Provisioning->PostAlertRule(NewPostAlertRuleParams().WithBody(rule).WithXDisableProvenance("true"))); },
       "POST", "/api/v1/provisioning/alert-rules", {}, kRule,
       R"([POST /v1/provisioning/alert-rules][201] postAlertRuleCreated {"condition":null,"data":null,"execErrState":null,)"
       R"("folderUID":null,"for":"0s","noDataState":null,"orgID":null,"ruleGroup":null,"title":null,"uid":"new",)"
       R"("updated":"0001-01-01T00:00:00.000Z"})"},
      {"post refused", [rule](auto& a) { return Text(a.Provisioning->PostAlertRule(NewPostAlertRuleParams().WithBody(rule))); },
       "POST", "/api/v1/provisioning/alert-rules", {}, kRule,
       R"([POST /v1/provisioning/alert-rules][400] postAlertRuleBadRequest {"message":"bad"})", 400,
       Is<PostAlertRuleBadRequest>, fakes::Reply::JSON(400, R"({"message":"bad"})")},
      {"put without a body", [](auto& a) { return Text(a.Provisioning->PutAlertRule(NewPutAlertRuleParams().WithUID("r1"))); },
       "PUT", "/api/v1/provisioning/alert-rules/r1", {}, std::nullopt,
       R"([PUT /v1/provisioning/alert-rules/{UID}][200] putAlertRuleOk {"condition":null,"data":null,"execErrState":null,)"
       R"("folderUID":null,"for":"1h30m0s","noDataState":null,"orgID":null,"ruleGroup":null,"title":null,"uid":"r1",)"
       R"("updated":"0001-01-01T00:00:00.000Z"})"},
      {"delete", [](auto& a) { return Text(a.Provisioning->DeleteAlertRule(NewDeleteAlertRuleParams().WithUID("r1"))); },
       "DELETE", "/api/v1/provisioning/alert-rules/r1", {}, std::nullopt,
       "[DELETE /v1/provisioning/alert-rules/{UID}][204] deleteAlertRuleNoContent"},
      {"group: group first, folder second", [](auto& a) { return Text(a.Provisioning->GetAlertRuleGroup("g1", "f1")); },
       "GET", "/api/v1/provisioning/folder/f1/rule-groups/g1", {}, std::nullopt,
       R"([GET /v1/provisioning/folder/{FolderUID}/rule-groups/{Group}][200] getAlertRuleGroupOk {"folderUid":"f1","interval":60,"rules":null,"title":"g1"})"},
      {"group: 404", [](auto& a) { return Text(a.Provisioning->GetAlertRuleGroup("g1", "f1")); },
       "GET", "/api/v1/provisioning/folder/f1/rule-groups/g1", {}, std::nullopt,
       "[GET /v1/provisioning/folder/{FolderUID}/rule-groups/{Group}][404] getAlertRuleGroupNotFound", 404,
       Is<GetAlertRuleGroupNotFound>, fakes::Reply::JSON(404, "")},
      {"group: put",
       [group](auto& a) {
         // Named setters make the order of folder and group irrelevant here, in contrast to the
         // two-argument get and delete. Both values go into the path and not into the body, which
         // holds just what the group record has set.
         return Text(a.Provisioning->PutAlertRuleGroup(
             NewPutAlertRuleGroupParams().WithBody(group).WithFolderUID("f1").WithGroup("g1").WithXDisableProvenance("")));
       },
       "PUT", "/api/v1/provisioning/folder/f1/rule-groups/g1", {}, std::string(R"({"rules":null,"title":"g1"})"),
       R"([PUT /v1/provisioning/folder/{FolderUID}/rule-groups/{Group}][200] putAlertRuleGroupOk {"folderUid":"f1","rules":[],"title":"g1"})"},
      {"group: delete", [](auto& a) { return Text(a.Provisioning->DeleteAlertRuleGroup("g1", "f1")); },
       "DELETE", "/api/v1/provisioning/folder/f1/rule-groups/g1", {}, std::nullopt,
       "[DELETE /v1/provisioning/folder/{FolderUID}/rule-groups/{Group}][204] deleteAlertRuleGroupNoContent"},
      {"group: delete answered 404 keeps the body", [](auto& a) { return Text(a.Provisioning->DeleteAlertRuleGroup("g1", "f1")); },
       "DELETE", "/api/v1/provisioning/folder/f1/rule-groups/g1", {}, std::nullopt,
       R"([DELETE /v1/provisioning/folder/{FolderUID}/rule-groups/{Group}][404] deleteAlertRuleGroupNotFound {"message":"x"})",
       404, Is<DeleteAlertRuleGroupNotFound>, fakes::Reply::JSON(404, R"({"message":"x"})")},
      {"group: delete answered 409", [](auto& a) { return Text(a.Provisioning->DeleteAlertRuleGroup("g1", "f1")); },
       "DELETE", "/api/v1/provisioning/folder/f1/rule-groups/g1", {}, std::nullopt,
       "[DELETE /v1/provisioning/folder/{FolderUID}/rule-groups/{Group}] DeleteAlertRuleGroup (status 409): {}", 409,
       nullptr, fakes::Reply::JSON(409, "{}")},
  });
}

// Contact points accept changes with 202 instead of 200 or 201, and the answers differ: post
// returns the stored point, put a message, and delete a body that is not read.
TEST_F(Provisioning, ContactPoints) {
  // With nothing set, settings and type are still written as null because they are required; name
  // and uid are left out. Post and put share this point.
  auto point = std::make_shared<models::EmbeddedContactPoint>();
  // An empty name behaves like no name: the query stays empty and the request asks for the full
  // list. With "ops" the name is sent as the query value. The refused put passes no body, so it
  // expects nullopt although its method and path are the same as in the accepted one.
  area_test::Run(server, *api, {
      {"list; an empty name is not sent",
       [](auto& a) { return Text(a.Provisioning->GetContactpoints(NewGetContactpointsParams().WithName(""))); },
       "GET", "/api/v1/provisioning/contact-points", {}, std::nullopt,
       R"([GET /v1/provisioning/contact-points][200] getContactpointsOk [{"name":"ops","settings":{"addresses":"ops@example.com"},"type":"email","uid":"c1"}])"},
      {"list by name", [](auto& a) { return Text(a.Provisioning->GetContactpoints(NewGetContactpointsParams().WithName("ops"))); },
       "GET", "/api/v1/provisioning/contact-points", Q{{"name", "ops"}}, std::nullopt,
       R"([GET /v1/provisioning/contact-points][200] getContactpointsOk [{"name":"ops","settings":{"addresses":"ops@example.com"},"type":"email","uid":"c1"}])"},
      {"post an empty receiver",
       [point](auto& a) { return Text(a.Provisioning->PostContactpoints(NewPostContactpointsParams().WithBody(point))); },
       "POST", "/api/v1/provisioning/contact-points", {}, std::string(R"({"settings":null,"type":null})"),
       R"([POST /v1/provisioning/contact-points][202] postContactpointsAccepted {"name":"ops","settings":{"url":"https://hooks.example.com"},"type":"webhook","uid":"c2"})"},
      {"put", [point](auto& a) { return Text(a.Provisioning->PutContactpoint(NewPutContactpointParams().WithUID("c1").WithBody(point))); },
       "PUT", "/api/v1/provisioning/contact-points/c1", {}, std::string(R"({"settings":null,"type":null})"),
       R"([PUT /v1/provisioning/contact-points/{UID}][202] putContactpointAccepted {"message":"contactpoint updated"})"},
      {"put refused", [](auto& a) { return Text(a.Provisioning->PutContactpoint(NewPutContactpointParams().WithUID("c1"))); },
       "PUT", "/api/v1/provisioning/contact-points/c1", {}, std::nullopt,
       R"([PUT /v1/provisioning/contact-points/{UID}][400] putContactpointBadRequest {"message":"bad"})", 400,
       Is<PutContactpointBadRequest>, fakes::Reply::JSON(400, R"({"message":"bad"})")},
      {"delete: the body is not read", [](auto& a) { return Text(a.Provisioning->DeleteContactpoints("c1")); },
       "DELETE", "/api/v1/provisioning/contact-points/c1", {}, std::nullopt,
       "[DELETE /v1/provisioning/contact-points/{UID}][202] deleteContactpointsAccepted"},
      {"delete answered 404", [](auto& a) { return Text(a.Provisioning->DeleteContactpoints("c1")); },
       "DELETE", "/api/v1/provisioning/contact-points/c1", {}, std::nullopt,
       "[DELETE /v1/provisioning/contact-points/{UID}] DeleteContactpoints (status 404): {}", 404, nullptr,
       fakes::Reply::JSON(404, "{}")},
  });
}

// Mute timings are the only table here with a typed conflict: a put answered 409 keeps its nested
// body, while a 403 for the list is undocumented.
TEST_F(Provisioning, MuteTimings) {
  // Only the name is set, so the intervals are sent as null. Post and put use the same record and
  // expect the same body.
  auto timing = std::make_shared<models::MuteTimeInterval>();
  timing->Name = "nights";
  // The name of a put goes into the path through WithName, separately from the name in the body.
  // For a delete, an empty version is dropped while "3" becomes the query version=3. The parts of
  // an interval that have no value, such as months and years, are printed as null. The 404 for one
  // timing prints no payload although the server sends {}.
  area_test::Run(server, *api, {
      {"list", [](auto& a) { return Text(a.Provisioning->GetMuteTimings()); },
       "GET", "/api/v1/provisioning/mute-timings", {}, std::nullopt,
       R"([GET /v1/provisioning/mute-timings][200] getMuteTimingsOk [{"name":"weekends","time_intervals":[{"days_of_month":null,"months":null,"times":null,"weekdays":["saturday","sunday"],"years":null}]}])"},
      {"list answered 403 is undocumented", [](auto& a) { return Text(a.Provisioning->GetMuteTimings()); },
       "GET", "/api/v1/provisioning/mute-timings", {}, std::nullopt,
       "[GET /v1/provisioning/mute-timings] GetMuteTimings (status 403): {}", 403, nullptr, fakes::Reply::JSON(403, "{}")},
      {"one", [](auto& a) { return Text(a.Provisioning->GetMuteTiming("weekends")); },
       "GET", "/api/v1/provisioning/mute-timings/weekends", {}, std::nullopt,
       R"([GET /v1/provisioning/mute-timings/{name}][200] getMuteTimingOk {"name":"weekends","time_intervals":null})"},
      {"one answered 404", [](auto& a) { return Text(a.Provisioning->GetMuteTiming("weekends")); },
       "GET", "/api/v1/provisioning/mute-timings/weekends", {}, std::nullopt,
       "[GET /v1/provisioning/mute-timings/{name}][404] getMuteTimingNotFound", 404, Is<GetMuteTimingNotFound>,
       fakes::Reply::JSON(404, "{}")},
      {"post", [timing](auto& a) { return Text(a.Provisioning->PostMuteTiming(NewPostMuteTimingParams().WithBody(timing))); },
       "POST", "/api/v1/provisioning/mute-timings", {}, std::string(R"({"name":"nights","time_intervals":null})"),
       R"([POST /v1/provisioning/mute-timings][201] postMuteTimingCreated {"name":"nights","time_intervals":[]})"},
      {"put", [timing](auto& a) { return Text(a.Provisioning->PutMuteTiming(NewPutMuteTimingParams().WithName("nights").WithBody(timing))); },
       "PUT", "/api/v1/provisioning/mute-timings/nights", {}, std::string(R"({"name":"nights","time_intervals":null})"),
       R"([PUT /v1/provisioning/mute-timings/{name}][202] putMuteTimingAccepted {"name":"nights","time_intervals":null})"},
      {"put in conflict", [](auto& a) { return Text(a.Provisioning->PutMuteTiming(NewPutMuteTimingParams().WithName("nights"))); },
       "PUT", "/api/v1/provisioning/mute-timings/nights", {}, std::nullopt,
       R"([PUT /v1/provisioning/mute-timings/{name}][409] putMuteTimingConflict {"body":{"messageId":"x","statusCode":409}})",
       409, Is<PutMuteTimingConflict>, fakes::Reply::JSON(409, R"({"body":{"messageId":"x","statusCode":409}})")},
      {"delete: an empty version is not sent",
       [](auto& a) { return Text(a.Provisioning->DeleteMuteTiming(NewDeleteMuteTimingParams().WithName("nights").WithVersion(""))); },
       "DELETE", "/api/v1/provisioning/mute-timings/nights", {}, std::nullopt,
       "[DELETE /v1/provisioning/mute-timings/{name}][204] deleteMuteTimingNoContent"},
      {"delete with a version",
       [](auto& a) { return Text(a.Provisioning->DeleteMuteTiming(NewDeleteMuteTimingParams().WithName("nights").WithVersion("3"))); },
       "DELETE", "/api/v1/provisioning/mute-timings/nights", Q{{"version", "3"}}, std::nullopt,
       "[DELETE /v1/provisioning/mute-timings/{name}][204] deleteMuteTimingNoContent"},
  });
}

// A policy tree is one record that contains further records of its own kind, so a nested route is
// printed by the same rules as the root.
TEST_F(Provisioning, PolicyTree) {
  // An empty root still writes its three lists as null, but leaves out the receiver and the
  // matchers, which have no value.
  auto route = std::make_shared<models::Route>();
  // In the first row the root has no matchers key and the nested route has one, since that field
  // appears only with content. Reset is a DELETE on the same path, answered 202 with a message. A
  // put without WithBody sends no body and meets the typed 400.
  area_test::Run(server, *api, {
      {"get", [](auto& a) { return Text(a.Provisioning->GetPolicyTree()); },
       "GET", "/api/v1/provisioning/policies", {}, std::nullopt,
       R"([GET /v1/provisioning/policies][200] getPolicyTreeOk {"group_by":null,"mute_time_intervals":null,"receiver":"ops",)"
       R"("routes":[{"group_by":null,"matchers":[{"isRegex":false,"name":"team","value":"db"}],"mute_time_intervals":null,)"
       R"("receiver":"db","routes":null}]})"},
      {"get answered 404 is undocumented", [](auto& a) { return Text(a.Provisioning->GetPolicyTree()); },
       "GET", "/api/v1/provisioning/policies", {}, std::nullopt,
       "[GET /v1/provisioning/policies] GetPolicyTree (status 404): {}", 404, nullptr, fakes::Reply::JSON(404, "{}")},
      {"put an empty tree", [route](auto& a) { return Text(a.Provisioning->PutPolicyTree(NewPutPolicyTreeParams().WithBody(route))); },
       "PUT", "/api/v1/provisioning/policies", {}, std::string(R"({"group_by":null,"mute_time_intervals":null,"routes":null})"),
       R"([PUT /v1/provisioning/policies][202] putPolicyTreeAccepted {"message":"policies updated"})"},
      {"put refused", [](auto& a) { return Text(a.Provisioning->PutPolicyTree(NewPutPolicyTreeParams())); },
       "PUT", "/api/v1/provisioning/policies", {}, std::nullopt,
       R"([PUT /v1/provisioning/policies][400] putPolicyTreeBadRequest {"message":"bad"})", 400, Is<PutPolicyTreeBadRequest>,
       fakes::Reply::JSON(400, R"({"message":"bad"})")},
      {"reset", [](auto& a) { return Text(a.Provisioning->ResetPolicyTree()); },
       "DELETE", "/api/v1/provisioning/policies", {}, std::nullopt,
       R"([DELETE /v1/provisioning/policies][202] resetPolicyTreeAccepted {"message":"reset"})"},
  });
}

// Exports can come in several formats, chosen by query or by Accept, but the client decodes only
// some of them. The rows also fix which query values are sent when defaults are applied, and when
// they are not.
TEST_F(Provisioning, Exports) {
  // Made outside the table because the Accept header is read from the recorded request. The
  // assertion stops the test before back() if the call failed.
  ASSERT_TRUE(api->Provisioning->GetPolicyTreeExport());
  // The types are compared as five separate header values in this order; one joined value would
  // not match.
  EXPECT_EQ(server.Requests().back().Headers("Accept"),
            (std::vector<std::string>{"application/json", "application/terraform+hcl", "application/yaml", "text/hcl",
                                      "text/yaml"}));
  // The text of an export with nothing in it: the four lists are null and apiVersion is missing,
  // because it is left out while unset. It serves the row whose 200 answer has an empty body.
  const std::string kEmpty = R"({"contactPoints":null,"groups":null,"muteTimes":null,"policies":null})";
  // Without parameters no query is sent, so the defaults are not implied by the constructor.
  // Although the request offers yaml, an answer of type text/yaml fails with "no consumer" and
  // carries no status. In exported rules "for" is a number, 300, unlike the duration text of the
  // rule records. The defaults of contact points also include decrypt=false.
  area_test::Run(server, *api, {
      {"rules: the constructor applies no default",
       [](auto& a) { return Text(a.Provisioning->GetAlertRulesExport()); },
       "GET", "/api/v1/provisioning/alert-rules/export", {}, std::nullopt,
       R"([GET /v1/provisioning/alert-rules/export][200] getAlertRulesExportOk {"apiVersion":1,"contactPoints":null,)"
       R"("groups":[{"folder":"f1","interval":60,"name":"g1","rules":[{"data":null,"for":300,"uid":"r1"}]}],"muteTimes":null,"policies":null})"},
      {"rules: defaults clear the rule and folders",
       [](auto& a) {
         // The rule and the folders are set first on purpose, so that the next step has something
         // to clear.
         auto p = NewGetAlertRulesExportParams().WithRuleUID("r1").WithFolderUID({"a", "b"});
         // Resets the whole parameter set and does not just fill gaps: the rule and both folders
         // vanish, and only download=false and format=yaml are sent. Code that wants defaults must
         // apply them before its own values.
         p.SetDefaults();
         return Text(a.Provisioning->GetAlertRulesExport(p));
       },
       "GET", "/api/v1/provisioning/alert-rules/export", Q{{"download", "false"}, {"format", "yaml"}}, std::nullopt,
       R"([GET /v1/provisioning/alert-rules/export][200] getAlertRulesExportOk {"apiVersion":1,"contactPoints":null,)"
       R"("groups":[{"folder":"f1","interval":60,"name":"g1","rules":[{"data":null,"for":300,"uid":"r1"}]}],"muteTimes":null,"policies":null})"},
      {"rules: folders joined, empty format not sent",
       [](auto& a) {
         // Folders a and b become the single value "a,b". The download flag is sent although it is
         // false, because it was set, whereas the empty format is dropped. So a false flag differs
         // from an unset one, but an empty text does not.
         return Text(a.Provisioning->GetAlertRulesExport(
             NewGetAlertRulesExportParams().WithFolderUID({"a", "b"}).WithFormat("").WithDownload(false).WithGroup("g")));
       },
       "GET", "/api/v1/provisioning/alert-rules/export", Q{{"download", "false"}, {"folderUid", "a,b"}, {"group", "g"}},
       std::nullopt, "[GET /v1/provisioning/alert-rules/export][200] getAlertRulesExportOk " + kEmpty, 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"rules: a yaml answer has no consumer",
       [](auto& a) { return Text(a.Provisioning->GetAlertRulesExport(NewGetAlertRulesExportParams().WithFormat("yaml"))); },
       "GET", "/api/v1/provisioning/alert-rules/export", Q{{"format", "yaml"}}, std::nullopt,
       R"(no consumer: "text/yaml")", 0, [](const core::Error&) { return true; }, Typed(200, "text/yaml", "groups: []")},
      {"rules: 404", [](auto& a) { return Text(a.Provisioning->GetAlertRulesExport()); },
       "GET", "/api/v1/provisioning/alert-rules/export", {}, std::nullopt,
       "[GET /v1/provisioning/alert-rules/export][404] getAlertRulesExportNotFound", 404,
       Is<GetAlertRulesExportNotFound>, fakes::Reply::JSON(404, R"({"message":"x"})")},
      {"one rule", [](auto& a) { return Text(a.Provisioning->GetAlertRuleExport(NewGetAlertRuleExportParams().WithUID("r1"))); },
       "GET", "/api/v1/provisioning/alert-rules/r1/export", {}, std::nullopt,
       R"([GET /v1/provisioning/alert-rules/{UID}/export][200] getAlertRuleExportOk {"apiVersion":1,"contactPoints":null,"groups":null,"muteTimes":null,"policies":null})"},
      {"one group",
       [](auto& a) {
         // Folder and group fill the path, so only the format remains for the query. Neither
         // defaults nor a download flag appear, as none were asked for.
         return Text(a.Provisioning->GetAlertRuleGroupExport(
             NewGetAlertRuleGroupExportParams().WithFolderUID("f1").WithGroup("g1").WithFormat("json")));
       },
       "GET", "/api/v1/provisioning/folder/f1/rule-groups/g1/export", Q{{"format", "json"}}, std::nullopt,
       R"([GET /v1/provisioning/folder/{FolderUID}/rule-groups/{Group}/export][200] getAlertRuleGroupExportOk {"apiVersion":1,"contactPoints":null,"groups":null,"muteTimes":null,"policies":null})"},
      {"contact points after the defaults",
       [](auto& a) { return Text(a.Provisioning->GetContactpointsExport(NewGetContactpointsExportParams().WithDefaults())); },
       "GET", "/api/v1/provisioning/contact-points/export", Q{{"decrypt", "false"}, {"download", "false"}, {"format", "yaml"}},
       std::nullopt,
       R"([GET /v1/provisioning/contact-points/export][200] getContactpointsExportOk {"contactPoints":[{"name":"ops","receivers":[{"type":"email","uid":"c1"}]}],"groups":null,"muteTimes":null,"policies":null})"},
      {"contact points refused",
       [](auto& a) { return Text(a.Provisioning->GetContactpointsExport()); },
       "GET", "/api/v1/provisioning/contact-points/export", {}, std::nullopt,
       R"([GET /v1/provisioning/contact-points/export][403] getContactpointsExportForbidden {"message":"no"})", 403,
       Is<GetContactpointsExportForbidden>, fakes::Reply::JSON(403, R"({"message":"no"})")},
      {"mute timings", [](auto& a) { return Text(a.Provisioning->ExportMuteTimings()); },
       "GET", "/api/v1/provisioning/mute-timings/export", {}, std::nullopt,
       R"([GET /v1/provisioning/mute-timings/export][200] exportMuteTimingsOk {"contactPoints":null,"groups":null,"muteTimes":[],"policies":null})"},
      {"one mute timing: the name after the defaults stays",
       [](auto& a) {
         // Shows both sides of the reset: the name "x" set before WithDefaults is lost, and
         // "weekends" set after it reaches the path. Were the last setter moved forward, the path
         // would have no name.
         return Text(a.Provisioning->ExportMuteTiming(NewExportMuteTimingParams().WithName("x").WithDefaults().WithName("weekends")));
       },
       "GET", "/api/v1/provisioning/mute-timings/weekends/export", Q{{"download", "false"}, {"format", "yaml"}}, std::nullopt,
       R"([GET /v1/provisioning/mute-timings/{name}/export][200] exportMuteTimingOk {"apiVersion":1,"contactPoints":null,"groups":null,"muteTimes":null,"policies":null})"},
      {"policy tree: no query", [](auto& a) { return Text(a.Provisioning->GetPolicyTreeExport()); },
       "GET", "/api/v1/provisioning/policies/export", {}, std::nullopt,
       R"([GET /v1/provisioning/policies/export][200] getPolicyTreeExportOk {"contactPoints":null,"groups":null,"muteTimes":null,)"
       R"("policies":[{"group_by":null,"mute_time_intervals":null,"orgId":1,"receiver":"ops","routes":null}]})"},
      {"policy tree: 404 keeps the body", [](auto& a) { return Text(a.Provisioning->GetPolicyTreeExport()); },
       "GET", "/api/v1/provisioning/policies/export", {}, std::nullopt,
       R"([GET /v1/provisioning/policies/export][404] getPolicyTreeExportNotFound {"message":"x"})", 404,
       Is<GetPolicyTreeExportNotFound>, fakes::Reply::JSON(404, R"({"message":"x"})")},
  });
}

// Checks a single rule record: which fields are required, which values and lengths are allowed,
// and which field may not be set in a request.
TEST(ProvisioningRecords, RuleValidation) {
  const auto& formats = *client::Formats::Default();
  models::ProvisionedAlertRule empty;
  // One pass reports all nine missing fields, so the validation of a rule collects its failures
  // and does not stop at the first.
  EXPECT_EQ(Names(empty.Validate(formats)), (std::vector<std::string>{"condition", "data", "execErrState", "folderUID", "for",
                                                                       "noDataState", "orgID", "ruleGroup", "title"}));
  // Encoding does not validate: an incomplete rule is still written. Here "for" is null because it
  // was never set, which is different from a duration of zero.
  EXPECT_EQ(empty.EncodeJSON().dump(),
            R"({"condition":null,"data":null,"execErrState":null,"folderUID":null,"for":null,"noDataState":null,)"
            R"("orgID":null,"ruleGroup":null,"title":null,"updated":"0001-01-01T00:00:00.000Z"})");

  // Builds a new correct rule on each call. Each case changes one thing in its own copy, so a
  // failure can come only from that change.
  auto valid = [] {
    models::ProvisionedAlertRule r;
    r.Condition = "A";
    // An empty list is enough: the field must be present, but need not have queries in it.
    r.Data = std::vector<std::shared_ptr<models::AlertQuery>>{};
    r.ExecErrState = "Error";
    r.FolderUID = "f";
    // Zero counts as a value, so the required check passes; only an unset duration fails.
    r.For = std::chrono::nanoseconds(0);
    r.NoDataState = "NoData";
    r.OrgID = 1;
    r.RuleGroup = "g";
    r.Title = "t";
    return r;
  };
  // A code of 0 means that the case compares names only. The table gives 606 for a value that is
  // not allowed, with upper and lower case distinct ("ok" fails), 603 for a text that is too long,
  // 604 for an empty title and 605 for a uid with a dot. Length is counted in characters: 95 times
  // "a" plus 95 two-byte letters are 285 bytes but 190 characters, and pass. A null query in data
  // is skipped, and a failure inside the settings has a dotted name.
  struct Case {
    std::string name;
    std::function<void(models::ProvisionedAlertRule&)> change;
    std::vector<std::string> failures;
    int code = 0;
  } cases[] = {
      {"valid", [](auto&) {}, {}},
      {"KeepLast", [](auto& r) { r.ExecErrState = "KeepLast"; }, {"execErrState"}, 606},
      {"ok in lower case", [](auto& r) { r.ExecErrState = "ok"; }, {"execErrState"}, 606},
      {"noData Error", [](auto& r) { r.NoDataState = "Error"; }, {"noDataState"}, 606},
      {"190 characters", [](auto& r) { r.Title = std::string(95, 'a') + [] { std::string s; for (int i = 0; i < 95; ++i) s += "\xC3\xA9"; return s; }(); }, {}},
      {"191 characters", [](auto& r) { r.Title = std::string(191, 'a'); }, {"title"}, 603},
      {"empty title", [](auto& r) { r.Title = ""; }, {"title"}, 604},
      {"uid a.b", [](auto& r) { r.UID = "a.b"; }, {"uid"}, 605},
      {"uid of 41", [](auto& r) { r.UID = std::string(41, 'a'); }, {"uid"}, 603},
      {"bad query in data", [](auto& r) { r.Data->push_back(nullptr); }, {}},
      {"bad settings", [](auto& r) { r.NotificationSettings = std::make_shared<models::AlertRuleNotificationSettings>(); },
       {"notification_settings.receiver"}},
  };
  for (const auto& c : cases) {
    // Adds the case name to the messages of failures in this turn, as the checks below share the
    // same lines for all cases.
    SCOPED_TRACE(c.name);
    // Taken anew in each turn, so that no change carries over to the next case.
    auto r = valid();
    c.change(r);
    auto v = r.Validate(formats);
    EXPECT_EQ(Names(v), c.failures);
    // The code is read only if the case names one and a failure is really there. When an expected
    // failure is missing, the comparison of names above has already reported it, and this guard
    // keeps the indexing from touching an empty list.
    if (c.code && v && !v->members.empty()) {
      // Looks at the first failure only, which is enough because the cases with a code expect
      // exactly one.
      EXPECT_EQ(v->members[0].code, c.code);
    }
  }

  auto updated = valid();
  // The parse result is dereferenced without a test, which relies on this fixed text being a valid
  // date and time.
  updated.Updated = *models::DateTime::Parse("2026-01-02T03:04:05Z");
  auto ctx = core::Context::Background();
  // The plain context says nothing about a request, so a rule that has its update time set passes,
  // as it would when it comes from the server.
  EXPECT_FALSE(updated.ContextValidate(ctx, formats).has_value());
  // The same rule fails once the context is marked as a request: the update time may be read but
  // not sent. The mark is the only difference between the two checks.
  EXPECT_EQ(Names(updated.ContextValidate(models::WithOperationRequest(ctx), formats)), std::vector<std::string>{"updated"});
}

// Follows validation into lists and trees, where a failure is named by its path with indexes
// counted from zero, and then checks the decoding limits and the export record.
TEST(ProvisioningRecords, ListsTreesAndExports) {
  const auto& formats = *client::Formats::Default();
  // A group of rules: the third rule's failure is named rules.2, later ones unchecked.
  models::AlertRuleGroup group;
  // Only the rules appear when nothing is set; the other group fields are left out.
  EXPECT_EQ(group.EncodeJSON().dump(), R"({"rules":null})");
  // Unset rules are not a failure, unlike the unset data of a single rule above.
  EXPECT_FALSE(group.Validate(formats));

  // Contact points: empty elements skipped, the first failure ends the walk.
  models::ContactPoints points;
  // This empty point takes index 0. It lacks type and settings, yet it must not be reported.
  points.push_back(std::make_shared<models::EmbeddedContactPoint>());
  auto slack = std::make_shared<models::EmbeddedContactPoint>();
  // The capital letter makes the type invalid, since allowed values are compared exactly.
  slack->Type = "Slack";
  // Gives the point its required settings, so that the type is left as its only failure.
  slack->Settings = models::JSON::object();
  points.push_back(slack);
  // The index is 1 and not 0: skipped elements still count in the path.
  EXPECT_EQ(Names(points.Validate(formats)), std::vector<std::string>{"1.type"});
  auto provisioned = std::make_shared<models::EmbeddedContactPoint>();
  provisioned->Provenance = "api";
  // Marked as a request, because read-only fields such as provenance are checked only then.
  auto request = models::WithOperationRequest(core::Context::Background());
  // Proves that this point fails by itself, which gives the list check below its meaning.
  EXPECT_EQ(Names(provisioned->ContextValidate(request, formats)), std::vector<std::string>{"provenance"});
  models::ContactPoints after_empty{std::make_shared<models::EmbeddedContactPoint>(), provisioned};
  // Here an empty element ends the walk instead of being skipped: the point at index 1 has just
  // failed alone, yet the list reports nothing. This differs from Validate above, which goes past
  // the empty element.
  EXPECT_FALSE(after_empty.ContextValidate(request, formats));

  // Policy trees: a missing matcher field deep in the tree.
  models::Route tree;
  // ASSERT_TRUE because the check below needs the decoded tree. The null route at index 0 is
  // accepted and keeps its place.
  ASSERT_TRUE(tree.DecodeJSON(models::JSON::parse(
      R"({"routes":[null,{"routes":[{"matchers":[{"isRegex":false,"name":""},{"name":"x"}]}]}]})")));
  // The path goes through route 1, past the null, to its route 0 and matcher 0, which has a name
  // and isRegex but no value. Its empty name is no failure, since it is present. Matcher 1 also
  // lacks a value but is not reported, because the walk ends at the first matcher that fails.
  EXPECT_EQ(Names(tree.Validate(formats)), std::vector<std::string>{"routes.1.routes.0.matchers.0.value"});
  // A tree deeper than the nesting limit fails that answer only.
  std::string deep;
  // Opens 1200 routes inside each other, 200 more than the decoder allows.
  for (int i = 0; i < 1200; ++i) deep += R"({"routes":[)";
  deep += "null";
  // Closes as many levels as were opened, so the text is valid JSON and only its depth can be
  // refused.
  for (int i = 0; i < 1200; ++i) deep += "]}";
  models::Route too_deep;
  // Parsing the text succeeds; it is the decoding into routes that counts the levels and returns a
  // failure.
  auto st = too_deep.DecodeJSON(models::JSON::parse(deep));
  // The error may be read only from a failed status, so the test stops here if the decoding went
  // through.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Route is nested deeper than 1000 levels");

  models::AlertingFileExport file;
  EXPECT_EQ(file.EncodeJSON().dump(), R"({"contactPoints":null,"groups":null,"muteTimes":null,"policies":null})");
  // emplace() without arguments makes an empty list that is present. Each of the four then changes
  // from null to [] in the output, so the record keeps "no list" and "empty list" apart.
  file.ContactPoints.emplace();
  file.Groups.emplace();
  file.MuteTimes.emplace();
  file.Policies.emplace();
  EXPECT_EQ(file.EncodeJSON().dump(), R"({"contactPoints":[],"groups":[],"muteTimes":[],"policies":[]})");
  // The length must be given, because a string made from the bare literal would end at the first
  // zero byte and be empty. It counts 2 leading zero bytes, 50 characters of JSON and 1 trailing
  // zero byte, 53 in all, and must be adjusted whenever the text changes. The decoder accepts the
  // zero bytes around the JSON.
  ASSERT_TRUE(file.UnmarshalBinary(std::string("\0\0{\"groups\":[{\"rules\":[{},{},{\"noDataState\":\"x\"}]}]}\0", 53)));
  // The two empty rules before it pass, so exported rules do not have the required fields of a
  // provisioned rule; only the unknown value in the third is reported.
  EXPECT_EQ(Names(file.Validate(formats)), std::vector<std::string>{"groups.0.rules.2.noDataState"});
  EXPECT_FALSE(file.UnmarshalBinary("not json"));
  // The failed decoding before this line left the record as it was: the one group of the earlier
  // successful call is still there.
  EXPECT_EQ(file.Groups->size(), 1u);

  models::RelativeTimeRange range;
  range.From = 600;
  // The end was never set and is left out, as in the answer for one rule above, where a range
  // prints only its start.
  EXPECT_EQ(range.EncodeJSON().dump(), R"({"from":600})");
}

}  // namespace
