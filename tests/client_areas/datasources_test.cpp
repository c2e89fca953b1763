#include "client/datasources/datasources_client.h"

#include <gtest/gtest.h>

#include "area_case.h"
#include "client/formats.h"

namespace {

using namespace client::datasources;
using area_test::Is;
using area_test::Text;

TEST(DatasourcesArea, Lookups) {
  fakes::FakeOrvane server;
  server.LoadArea("datasources");
  auto api = area_test::ClientFor(server);

  area_test::Run(server, *api, {
      {"list",
       [](auto& a) { return Text(a.Datasources->GetDataSources()); },
       "GET", "/api/datasources", {}, std::nullopt,
       R"([GET /datasources][200] getDataSourcesOk [{"access":"proxy","id":1,"isDefault":true,"name":"Prometheus","type":"prometheus","uid":"prom"},{"id":2,"jsonData":{"maxConcurrentShardRequests":10},"name":"Provisioned","readOnly":true,"type":"elasticsearch","uid":"ro"}])"},
      {"list: the lister reads read-only and uid",
       [](client::OrvaneHTTPAPI& a) -> core::Result<std::string> {
         auto r = a.Datasources->GetDataSources();
         if (!r) return core::Fail(r.error());
         std::string out;
         for (const auto& item : (*r)->GetPayload()) out += item->UID + (item->ReadOnly ? "(ro) " : " ");
         return out;
       },
       "GET", "/api/datasources", {}, std::nullopt, "prom ro(ro) "},
      {"list, empty body gives no entries",
       [](client::OrvaneHTTPAPI& a) -> core::Result<std::string> {
         auto r = a.Datasources->GetDataSources();
         if (!r) return core::Fail(r.error());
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
       "GET", "/api/datasources/uid/truncated", {}, std::nullopt, "", 0,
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

TEST(DatasourcesArea, Records) {
  const auto& formats = *client::Formats::Default();
  models::DataSource empty;
  EXPECT_EQ(*empty.MarshalBinary(), "{}");

  models::DataSource ds;
  ASSERT_TRUE(ds.UnmarshalBinary(R"({"UID":"x","jsonData":10})"));  // keys match regardless of case
  EXPECT_EQ(ds.UID, "x");
  EXPECT_EQ(ds.JSONData, models::JSON(10.0));

  models::GetDataSourceIDByNameOKBody id;
  ASSERT_TRUE(id.UnmarshalBinary("{}"));
  auto v = id.Validate(formats);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Error(), "validation failure list:\nid in body is required");
  EXPECT_EQ(*id.MarshalBinary(), R"({"id":null})");
  ASSERT_TRUE(id.UnmarshalBinary(R"({"id":0})"));
  EXPECT_FALSE(id.Validate(formats));
}

}  // namespace
