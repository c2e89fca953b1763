/*
 * Exercises the data source client against a fake server, call by call. Most tests hand a table to
 * area_test::Run, where a row pairs one client call with the method, path and body the server
 * should see and the text the result should turn into. Answers come from the data loaded for the
 * area, unless a row brings its own reply. The record test needs no server: it decodes, validates
 * and writes models directly. In the tables the outcome depends on the status, so a 2xx answer
 * still counts as an error when the operation does not list it.
 */
#include "client/datasources/datasources_client.h"

#include <gtest/gtest.h>

#include "area_case.h"
#include "client/formats.h"

namespace {

using namespace client::datasources;
using area_test::Is;
using area_test::Text;

// Reads by list, uid, name and id, with three kinds of failure kept apart. A listed status such as
// 404 by uid becomes its own error type, and its text includes the message. An unlisted status,
// even 204, becomes a general error worded "(status 204): {}". A listed status whose body cannot
// be parsed gives only the parser's error: the truncated 404 is neither a
// GetDataSourceByUIDNotFound nor an error with code 404. Which statuses are listed differs per
// call: 404 is typed by uid but general by name.
TEST(DatasourcesArea, Lookups) {
  // Declared before the client made from it, so it is destroyed after the client.
  fakes::FakeOrvane server;
  server.LoadArea("datasources");
  auto api = area_test::ClientFor(server);

  // Row fields are positional: name, call, method, path, an entry left empty here, the body sent
  // (nullopt for none), the expected text, then optionally the error code, an error check and a
  // reply. A row with its own reply must therefore fill the two fields before it, hence "0,
  // nullptr" on successes. Code 0 also goes with a decoding error, which carries no HTTP status.
  // Path arguments are escaped as one segment: "a/b c" must arrive as a%2Fb%20c, or the slash
  // would split the uid in two.
  area_test::Run(server, *api, {
      {"list",
       [](auto& a) { return Text(a.Datasources->GetDataSources()); },
       "GET", "/api/datasources", {}, std::nullopt,
       R"([GET /datasources][200] getDataSourcesOk [{"access":"proxy","id":1,"isDefault":true,"name":"Prometheus","type":"prometheus","uid":"prom"},{"id":2,"jsonData":{"maxConcurrentShardRequests":10},"name":"Provisioned","readOnly":true,"type":"elasticsearch","uid":"ro"}])"},
      {"list: the lister reads read-only and uid",
       [](client::OrvaneHTTPAPI& a) -> core::Result<std::string> {
         auto r = a.Datasources->GetDataSources();
         // Passes a failed call on as this lambda's own error, so the payload is read only from a
         // success and Run still sees the cause.
         if (!r) return core::Fail(r.error());
         std::string out;
         // Reads the fields themselves, where the row above checks only the written text. The
         // first record has no readOnly key, so it reads as false and adds "prom "; the second
         // adds "ro(ro) ". Together they give "prom ro(ro) ", trailing blank included. Entries are
         // dereferenced unchecked, so the loaded list must hold no null.
         for (const auto& item : (*r)->GetPayload()) out += item->UID + (item->ReadOnly ? "(ro) " : " ");
         return out;
       },
       "GET", "/api/datasources", {}, std::nullopt, "prom ro(ro) "},
      {"list, empty body gives no entries",
       [](client::OrvaneHTTPAPI& a) -> core::Result<std::string> {
         auto r = a.Datasources->GetDataSources();
         if (!r) return core::Fail(r.error());
         // An empty 200 body is a success with a payload of size 0. The size alone does not tell a
         // missing list from an empty one; the next rows do that through the text, where an empty
         // body and a null body are written as null but [] stays [].
         return std::to_string((*r)->GetPayload().size());
       },
       "GET", "/api/datasources", {}, std::nullopt, "0", 0, nullptr, fakes::Reply::JSON(200, "")},
      {"list, empty body: no list, written as null",
       [](auto& a) { return Text(a.Datasources->GetDataSources()); },
       "GET", "/api/datasources", {}, std::nullopt, "[GET /datasources][200] getDataSourcesOk null", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"list, null body: no list",
       [](auto& a) { return Text(a.Datasources->GetDataSources()); },
       "GET", "/api/datasources", {}, std::nullopt, "[GET /datasources][200] getDataSourcesOk null", 0, nullptr,
       fakes::Reply::JSON(200, "null")},
      {"list, empty array stays an empty list",
       [](auto& a) { return Text(a.Datasources->GetDataSources()); },
       "GET", "/api/datasources", {}, std::nullopt, "[GET /datasources][200] getDataSourcesOk []", 0, nullptr,
       fakes::Reply::JSON(200, "[]")},
      {"by uid: maps written with sorted keys",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByUID("prom")); },
       "GET", "/api/datasources/uid/prom", {}, std::nullopt,
       R"([GET /datasources/uid/{uid}][200] getDataSourceByUidOk {"access":"proxy","accessControl":{"a":false,"b":true},"id":1,"jsonData":{"httpMethod":"POST"},"name":"Prometheus","orgId":1,"secureJsonFields":{"basicAuthPassword":false,"password":true},"type":"prometheus","uid":"prom","url":"http://prom:9090"})"},
      {"by uid, empty body is an empty record",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByUID("prom")); },
       "GET", "/api/datasources/uid/prom", {}, std::nullopt, "[GET /datasources/uid/{uid}][200] getDataSourceByUidOk {}", 0,
       nullptr, fakes::Reply::JSON(200, "")},
      {"by uid, not found",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByUID("missing")); },
       "GET", "/api/datasources/uid/missing", {}, std::nullopt,
       R"([GET /datasources/uid/{uid}][404] getDataSourceByUidNotFound {"message":"Data source not found"})", 404,
       Is<GetDataSourceByUIDNotFound>},
      {"by uid, 404 with a truncated body gives the decoding error",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByUID("truncated")); },
       "GET", "/api/datasources/uid/truncated", {}, std::nullopt,
       "[json.exception.parse_error.101] parse error at line 1, column 12: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal", 0,
       [](const core::Error& e) { return !GetDataSourceByUIDNotFound::From(e) && !client::IsCode(e, 404); }},
      {"by uid, 204 is undocumented",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByUID("prom")); },
       "GET", "/api/datasources/uid/prom", {}, std::nullopt, "[GET /datasources/uid/{uid}] getDataSourceByUID (status 204): {}",
       204, nullptr, fakes::Reply::JSON(204, "")},
      {"by uid, 418",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByUID("prom")); },
       "GET", "/api/datasources/uid/prom", {}, std::nullopt, "[GET /datasources/uid/{uid}] getDataSourceByUID (status 418): {}",
       418, nullptr, fakes::Reply::JSON(418, "{}")},
      {"by uid: slash and blank escaped as one segment",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByUID("a/b c")); },
       "GET", "/api/datasources/uid/a%2Fb%20c", {}, std::nullopt, "[GET /datasources/uid/{uid}][200] getDataSourceByUidOk {}", 0,
       nullptr, fakes::Reply::JSON(200, "{}")},
      {"by name",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByName("Prometheus")); },
       "GET", "/api/datasources/name/Prometheus", {}, std::nullopt,
       R"([GET /datasources/name/{name}][200] getDataSourceByNameOk {"id":1,"name":"Prometheus","uid":"prom"})"},
      {"by name, 404 is an API error",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByName("missing")); },
       "GET", "/api/datasources/name/missing", {}, std::nullopt,
       "[GET /datasources/name/{name}] getDataSourceByName (status 404): {}", 404},
      {"by id: the id is text",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByID("1")); },
       "GET", "/api/datasources/1", {}, std::nullopt,
       R"([GET /datasources/{id}][200] getDataSourceByIdOk {"id":1,"name":"Prometheus","uid":"prom"})"},
      {"by id, 400",
       [](auto& a) { return Text(a.Datasources->GetDataSourceByID("x")); },
       "GET", "/api/datasources/x", {}, std::nullopt,
       R"([GET /datasources/{id}][400] getDataSourceByIdBadRequest {"message":"id is invalid"})", 400,
       Is<GetDataSourceByIDBadRequest>, fakes::Reply::JSON(400, R"({"message":"id is invalid"})")},
      {"id by name",
       [](auto& a) { return Text(a.Datasources->GetDataSourceIDByName("Prometheus")); },
       "GET", "/api/datasources/id/Prometheus", {}, std::nullopt,
       R"([GET /datasources/id/{name}][200] getDataSourceIdByNameOk {"id":1})"},
      {"id by name, 400 is undocumented",
       [](auto& a) { return Text(a.Datasources->GetDataSourceIDByName("Prometheus")); },
       "GET", "/api/datasources/id/Prometheus", {}, std::nullopt,
       "[GET /datasources/id/{name}] getDataSourceIdByName (status 400): {}", 400, nullptr, fakes::Reply::JSON(400, "{}")},
  });
}

// Checks the models without a server: what is written when fields are unset, what decoding
// accepts, and what Validate reports.
TEST(DatasourcesArea, Records) {
  const auto& formats = *client::Formats::Default();
  models::DataSource empty;
  // Unset fields of this record are left out altogether, which is also why an empty answer by uid
  // prints as {}.
  EXPECT_EQ(*empty.MarshalBinary(), "{}");

  models::DataSource ds;
  ASSERT_TRUE(ds.UnmarshalBinary(R"({"UID":"x","jsonData":10})"));  // keys match regardless of case
  EXPECT_EQ(ds.UID, "x");
  // jsonData takes any JSON value, not just an object: a bare number is decoded and kept.
  EXPECT_EQ(ds.JSONData, models::JSON(10.0));

  // The id here is required, and required means present rather than non-zero. Decoding does not
  // enforce it: "{}" decodes without error, and only Validate notices the gap.
  models::GetDataSourceIDByNameOKBody id;
  ASSERT_TRUE(id.UnmarshalBinary("{}"));
  auto v = id.Validate(formats);
  // Validate returns something that is true when there is an error, so true here means the record
  // is invalid. The assertion also guards the dereference on the next line.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Error(), "validation failure list:\nid in body is required");
  // A required field is written as null when missing, unlike the optional fields of DataSource,
  // which disappear. The add and update answers below print null members in the same way.
  EXPECT_EQ(*id.MarshalBinary(), R"({"id":null})");
  // Decodes into the same object again; a present 0 now satisfies the requirement, so Validate has
  // nothing to report.
  ASSERT_TRUE(id.UnmarshalBinary(R"({"id":0})"));
  EXPECT_FALSE(id.Validate(formats));
}

}  // namespace

namespace {

using namespace client::datasources;
using area_test::Is;
using area_test::Slots;
using area_test::Text;

// Covers adding, updating and deleting, checking the body sent as well as the answer. Only the
// first row uses the loaded answer; the others supply their own, so they can reach conflict,
// forbidden and not-found outcomes without changing the server's data.
TEST(DatasourcesArea, Changes) {
  fakes::FakeOrvane server;
  server.LoadArea("datasources");
  auto api = area_test::ClientFor(server);
  // Shared by the two add rows. The lambdas capture the pointer by value, so both send this one
  // record, and changing a field here means changing the expected body in both rows.
  auto add = std::make_shared<models::AddDataSourceCommand>();
  add->Name = "Influx";
  add->Type = "influxdb";
  // An empty object is a value, not an unset field: the expected body contains "jsonData":{}.
  add->JSONData = models::JSON::object();
  auto update = std::make_shared<models::UpdateDataSourceCommand>();
  update->URL = "http://influxdb";
  update->Version = 3;
  // The outer braces are the map and the inner pair is one entry, sent as
  // "secureJsonData":{"token":"t"}. The three update rows expect the same body, holding only the
  // three fields set here, with its keys in sorted order.
  update->SecureJSONData = {{"token", "t"}};
  // Answers may be partial. For the update by id, the reply has just id and message, so datasource
  // and name are printed as null instead of failing the call. A status is judged per operation:
  // 404 is typed when deleting by uid, but a general error when updating by uid.
  area_test::Run(server, *api, {
      {"add", [add](auto& a) { return Text(a.Datasources->AddDataSource(add)); },
       "POST", "/api/datasources", {}, std::string(R"({"jsonData":{},"name":"Influx","type":"influxdb"})"),
       R"([POST /datasources][200] addDataSourceOk {"datasource":{"name":"Influx","type":"influxdb","uid":"new1"},"id":5,"message":"Datasource added","name":"Influx"})"},
      {"add answered 409", [add](auto& a) { return Text(a.Datasources->AddDataSource(add)); },
       "POST", "/api/datasources", {}, std::string(R"({"jsonData":{},"name":"Influx","type":"influxdb"})"),
       R"([POST /datasources][409] addDataSourceConflict {"message":"exists"})", 409, Is<AddDataSourceConflict>,
       fakes::Reply::JSON(409, R"({"message":"exists"})")},
      {"add without a body answered 200 without the record", [](auto& a) {
         // The params form allows the body to be left out, which the test expects as no body at
         // all (nullopt), not as "{}" or "null". The empty 200 answer still counts as success,
         // with all four members of the payload written as null.
         return Text(a.Datasources->AddDataSourceWithParams(NewAddDataSourceParams()));
       },
       "POST", "/api/datasources", {}, std::nullopt,
       R"([POST /datasources][200] addDataSourceOk {"datasource":null,"id":null,"message":null,"name":null})", 0,
       nullptr, fakes::Reply::JSON(200, "")},
      {"update by id", [update](auto& a) { return Text(a.Datasources->UpdateDataSourceByID("12", update)); },
       "PUT", "/api/datasources/12", {}, std::string(R"({"secureJsonData":{"token":"t"},"url":"http://influxdb","version":3})"),
       R"([PUT /datasources/{id}][200] updateDataSourceByIdOk {"datasource":null,"id":12,"message":"Datasource updated","name":null})",
       0, nullptr, fakes::Reply::JSON(200, R"({"id":12,"message":"Datasource updated"})")},
      {"update by uid answered 404 is undocumented",
       [update](auto& a) { return Text(a.Datasources->UpdateDataSourceByUID("a/b", update)); },
       "PUT", "/api/datasources/uid/a%2Fb", {}, std::string(R"({"secureJsonData":{"token":"t"},"url":"http://influxdb","version":3})"),
       "[PUT /datasources/uid/{uid}] updateDataSourceByUID (status 404): {}", 404, nullptr,
       fakes::Reply::JSON(404, "{}")},
      {"update by uid answered 403", [update](auto& a) { return Text(a.Datasources->UpdateDataSourceByUID("u", update)); },
       "PUT", "/api/datasources/uid/u", {}, std::string(R"({"secureJsonData":{"token":"t"},"url":"http://influxdb","version":3})"),
       R"([PUT /datasources/uid/{uid}][403] updateDataSourceByUidForbidden {"message":"no"})", 403,
       Is<UpdateDataSourceByUIDForbidden>, fakes::Reply::JSON(403, R"({"message":"no"})")},
      {"delete by uid", [](auto& a) { return Text(a.Datasources->DeleteDataSourceByUID("u")); },
       "DELETE", "/api/datasources/uid/u", {}, std::nullopt,
       R"([DELETE /datasources/uid/{uid}][200] deleteDataSourceByUidOk {"message":"Data source deleted"})", 0, nullptr,
       fakes::Reply::JSON(200, R"({"message":"Data source deleted"})")},
      {"delete by uid answered 404", [](auto& a) { return Text(a.Datasources->DeleteDataSourceByUID("u")); },
       "DELETE", "/api/datasources/uid/u", {}, std::nullopt,
       R"([DELETE /datasources/uid/{uid}][404] deleteDataSourceByUidNotFound {"message":"gone"})", 404,
       Is<DeleteDataSourceByUIDNotFound>, fakes::Reply::JSON(404, R"({"message":"gone"})")},
      {"delete by id", [](auto& a) { return Text(a.Datasources->DeleteDataSourceByID("7")); },
       "DELETE", "/api/datasources/7", {}, std::nullopt,
       R"([DELETE /datasources/{id}][200] deleteDataSourceByIdOk {"message":"x"})", 0, nullptr,
       fakes::Reply::JSON(200, R"({"message":"x"})")},
      {"delete by name", [](auto& a) { return Text(a.Datasources->DeleteDataSourceByName("My DS")); },
       "DELETE", "/api/datasources/name/My%20DS", {}, std::nullopt,
       R"([DELETE /datasources/name/{name}][200] deleteDataSourceByNameOk {"id":3,"message":"x"})", 0, nullptr,
       fakes::Reply::JSON(200, R"({"id":3,"message":"x"})")},
  });
}

// Proxy calls, whose successes carry no payload: the first row answers 200 with text that is not
// JSON and still succeeds. No area data is loaded, so a row added here needs its own reply. The
// accepted success status depends on the verb: 200 serves GET but is an error for POST, while 202
// serves POST and DELETE but is an error for GET.
TEST(DatasourcesArea, ProxyCalls) {
  fakes::FakeOrvane server;
  auto api = area_test::ClientFor(server);
  auto post = [](models::AnyBody body, int) {
    // Builds the call for a row. The body is captured by value because the parameter is gone by
    // the time Run invokes the lambda.
    return [body](client::OrvaneHTTPAPI& a) {
      // A POST has two possible successes, so Slots puts the filled one in front of the text: 201
      // gives "first", 202 gives "second". An error has no such prefix.
      return Slots(a.Datasources->DatasourceProxyPOSTcalls(
          NewDatasourceProxyPOSTcallsParams().WithID("7").WithDatasourceProxyRoute("series/list").WithDatasourceProxyParam(body)));
    };
  };
  // The explicit length is needed because the literal contains a zero byte; without it the string
  // would end after "a". The four bytes are a, 0x00, 0xFF and {, which are neither valid UTF-8 nor
  // JSON, so the row passes only if Bytes are sent unchanged.
  const std::string raw("a\0\xff{", 4);
  // The route is one escaped segment, so series/list becomes series%2Flist. Letters and $ & + = :
  // @ stay as they are, while ; , ( ) * ! ' blank and ? are encoded. A percent sign is encoded
  // too: passing "%2F" sends %252F, so callers must give the route unescaped. An empty route
  // leaves the path ending in a slash. For bodies, a JSON null is sent as the text "null", which
  // differs from sending none.
  area_test::Run(server, *api, {
      {"get: the body is not read", [](auto& a) { return Text(a.Datasources->DatasourceProxyGETcalls("7", "series/list")); },
       "GET", "/api/datasources/proxy/7/series%2Flist", {}, std::nullopt,
       "[GET /datasources/proxy/{id}/{datasource_proxy_route}][200] datasourceProxyGETcallsOk", 0, nullptr,
       fakes::Reply::JSON(200, "not json")},
      {"get: sub-delimiters of a route are encoded but for $ & + =",
       [](auto& a) { return Text(a.Datasources->DatasourceProxyGETcalls("7", "q;a,b=(c)*!'$&+:@ ?")); },
       "GET", "/api/datasources/proxy/7/q%3Ba%2Cb=%28c%29%2A%21%27$&+:@%20%3F", {}, std::nullopt,
       "[GET /datasources/proxy/{id}/{datasource_proxy_route}][200] datasourceProxyGETcallsOk", 0, nullptr,
       fakes::Reply::JSON(200, "{}")},
      {"get by uid answered 202 is no success of a GET",
       [](auto& a) { return Text(a.Datasources->DatasourceProxyGETByUIDcalls("u", "")); },
       "GET", "/api/datasources/proxy/uid/u/", {}, std::nullopt,
       "[GET /datasources/proxy/uid/{uid}/{datasource_proxy_route}] datasourceProxyGETByUIDcalls (status 202): {}", 202,
       nullptr, fakes::Reply::JSON(202, "{}")},
      {"get by uid answered 404", [](auto& a) { return Text(a.Datasources->DatasourceProxyGETByUIDcalls("u", "%2F")); },
       "GET", "/api/datasources/proxy/uid/u/%252F", {}, std::nullopt,
       R"([GET /datasources/proxy/uid/{uid}/{datasource_proxy_route}][404] datasourceProxyGETByUiDcallsNotFound {"message":"x"})",
       404, Is<DatasourceProxyGETByUIDcallsNotFound>, fakes::Reply::JSON(404, R"({"message":"x"})")},
      {"post JSON answered 201 fills the first slot", post(models::JSON{{"q", "up"}}, 0),
       "POST", "/api/datasources/proxy/7/series%2Flist", {}, std::string(R"({"q":"up"})"),
       "first [POST /datasources/proxy/{id}/{datasource_proxy_route}][201] datasourceProxyPOSTcallsCreated", 0, nullptr,
       fakes::Reply::JSON(201, "")},
      {"post bytes answered 202 fills the second slot", post(models::Bytes{raw}, 0),
       "POST", "/api/datasources/proxy/7/series%2Flist", {}, raw,
       "second [POST /datasources/proxy/{id}/{datasource_proxy_route}][202] datasourceProxyPOSTcallsAccepted", 0, nullptr,
       fakes::Reply::JSON(202, "{}")},
      {"post answered 200 is no success of a POST", post(models::JSON(nullptr), 0),
       "POST", "/api/datasources/proxy/7/series%2Flist", {}, std::string("null"),
       "[POST /datasources/proxy/{id}/{datasource_proxy_route}] datasourceProxyPOSTcalls (status 200): {}", 200, nullptr,
       fakes::Reply::JSON(200, "{}")},
      {"post by uid without a body",
       [](auto& a) {
         // No body is set on these params, so none is sent, in contrast to the JSON null row
         // above. The 202 lands in the second slot here as well.
         return Slots(a.Datasources->DatasourceProxyPOSTByUIDcalls(
             NewDatasourceProxyPOSTByUIDcallsParams().WithUID("u").WithDatasourceProxyRoute("r")));
       },
       "POST", "/api/datasources/proxy/uid/u/r", {}, std::nullopt,
       "second [POST /datasources/proxy/uid/{uid}/{datasource_proxy_route}][202] datasourceProxyPOSTByUiDcallsAccepted",
       0, nullptr, fakes::Reply::JSON(202, "")},
      {"delete answered 202", [](auto& a) { return Text(a.Datasources->DatasourceProxyDELETEcalls("7", "x")); },
       "DELETE", "/api/datasources/proxy/7/x", {}, std::nullopt,
       "[DELETE /datasources/proxy/{id}/{datasource_proxy_route}][202] datasourceProxyDELETEcallsAccepted", 0, nullptr,
       fakes::Reply::JSON(202, "")},
      {"delete by uid answered 400",
       [](auto& a) { return Text(a.Datasources->DatasourceProxyDELETEByUIDcalls("u", "x")); },
       "DELETE", "/api/datasources/proxy/uid/u/x", {}, std::nullopt,
       R"([DELETE /datasources/proxy/uid/{uid}/{datasource_proxy_route}][400] datasourceProxyDELETEByUiDcallsBadRequest {"message":"bad"})",
       400, Is<DatasourceProxyDELETEByUIDcallsBadRequest>, fakes::Reply::JSON(400, R"({"message":"bad"})")},
  });
}

// Resource calls and health checks decode the answer into an object of which only the message is
// kept. An empty body or a missing message therefore prints as {}, but a JSON array cannot be
// decoded and fails the call.
TEST(DatasourcesArea, ResourceCallsAndHealth) {
  fakes::FakeOrvane server;
  server.LoadArea("datasources");
  auto api = area_test::ClientFor(server);
  // The array answer shows that a 200 can still end in an error: it has code 0, and IsCode with
  // 200 must be false, because the failure is in decoding and not in the status. For health, a 400
  // keeps its message in a typed error, while the unlisted 404 prints {} even though the reply
  // holds a message. Routes are escaped as for the proxy calls, and an empty one ends the path in
  // resources/.
  area_test::Run(server, *api, {
      {"resource by uid: only the message is kept",
       [](auto& a) { return Text(a.Datasources->CallDatasourceResourceWithUID("prom", "labels")); },
       "GET", "/api/datasources/uid/prom/resources/labels", {}, std::nullopt,
       R"([GET /datasources/uid/{uid}/resources/{datasource_proxy_route}][200] callDatasourceResourceWithUidOk {"message":"ok"})"},
      {"resource by id without a message", [](auto& a) { return Text(a.Datasources->CallDatasourceResourceByID("1", "labels")); },
       "GET", "/api/datasources/1/resources/labels", {}, std::nullopt,
       "[GET /datasources/{id}/resources/{datasource_proxy_route}][200] callDatasourceResourceByIdOk {}"},
      {"resource: a route of several segments is one segment",
       [](auto& a) { return Text(a.Datasources->CallDatasourceResourceByID("7", "series/list")); },
       "GET", "/api/datasources/7/resources/series%2Flist", {}, std::nullopt,
       "[GET /datasources/{id}/resources/{datasource_proxy_route}][200] callDatasourceResourceByIdOk {}", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"resource: an empty route ends the path in resources/",
       [](auto& a) { return Text(a.Datasources->CallDatasourceResourceWithUID("prom", "")); },
       "GET", "/api/datasources/uid/prom/resources/", {}, std::nullopt,
       R"([GET /datasources/uid/{uid}/resources/{datasource_proxy_route}][404] callDatasourceResourceWithUidNotFound {"message":"no route"})",
       404, Is<CallDatasourceResourceWithUIDNotFound>, fakes::Reply::JSON(404, R"({"message":"no route"})")},
      {"resource: a list answer fails to decode",
       [](auto& a) { return Text(a.Datasources->CallDatasourceResourceByID("x", "labels")); },
       "GET", "/api/datasources/x/resources/labels", {}, std::nullopt,
       "SuccessResponseBody: cannot decode an array into an object", 0,
       [](const core::Error& e) { return !client::IsCode(e, 200); }, fakes::Reply::JSON(200, R"(["job"])")},
      {"health by id", [](auto& a) { return Text(a.Datasources->CheckDatasourceHealthByID("1")); },
       "GET", "/api/datasources/1/health", {}, std::nullopt,
       R"([GET /datasources/{id}/health][200] checkDatasourceHealthByIdOk {"message":"Data source is working"})"},
      {"health by uid", [](auto& a) { return Text(a.Datasources->CheckDatasourceHealthWithUID("prom")); },
       "GET", "/api/datasources/uid/prom/health", {}, std::nullopt,
       R"([GET /datasources/uid/{uid}/health][200] checkDatasourceHealthWithUidOk {"message":"Data source is working"})"},
      {"health, empty body", [](auto& a) { return Text(a.Datasources->CheckDatasourceHealthWithUID("prom")); },
       "GET", "/api/datasources/uid/prom/health", {}, std::nullopt,
       "[GET /datasources/uid/{uid}/health][200] checkDatasourceHealthWithUidOk {}", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"health answered 404 is undocumented", [](auto& a) { return Text(a.Datasources->CheckDatasourceHealthWithUID("gone")); },
       "GET", "/api/datasources/uid/gone/health", {}, std::nullopt,
       "[GET /datasources/uid/{uid}/health] checkDatasourceHealthWithUID (status 404): {}", 404, nullptr,
       fakes::Reply::JSON(404, R"({"message":"not found"})")},
      {"health answered 400", [](auto& a) { return Text(a.Datasources->CheckDatasourceHealthByID("x")); },
       "GET", "/api/datasources/x/health", {}, std::nullopt,
       R"([GET /datasources/{id}/health][400] checkDatasourceHealthByIdBadRequest {"message":"bad"})", 400,
       Is<CheckDatasourceHealthByIDBadRequest>, fakes::Reply::JSON(400, R"({"message":"bad"})")},
  });
}

}  // namespace
