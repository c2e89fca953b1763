// Correlations between data sources.
#include "client/correlations/correlations_client.h"

#include <gtest/gtest.h>

#include "area_case.h"
#include "client/formats.h"

namespace {

using namespace client::correlations;
using area_test::Is;
using area_test::Names;
using area_test::Text;
using Q = area_test::Query;

// Besides the requests, this table pins down how unset values are written, which differs between
// the commands: some keys are left out and others appear as null.
TEST(CorrelationsArea, Operations) {
  fakes::FakeOrvane server;
  server.LoadArea("correlations");
  auto api = area_test::ClientFor(server);
  auto create = std::make_shared<models::CreateCorrelationCommand>();
  // Config stays unset and is left out of the body entirely, unlike the config of the update
  // command below.
  create->TargetUID = "logs";
  create->Label = "logs";
  auto update = std::make_shared<models::UpdateCorrelationCommand>();
  update->Label = "renamed";
  // The config object exists but nothing in it is set. It is still sent, as
  // {"transformations":null}, so a caller who only wants to rename should leave Config unset.
  update->Config = std::make_shared<models::CorrelationConfigUpdateDTO>();
  // Turns a parameter set into a call. The parameters are captured by value because the call runs
  // later, inside Run, when the temporaries that built them in the table are gone.
  auto list = [](GetCorrelationsParams p) {
    return [p](client::OrvaneHTTPAPI& a) { return Text(a.Correlations->GetCorrelations(p)); };
  };
  // The delimiter x is needed: the regex "(.*)" puts a closing parenthesis right before a quote,
  // which would end a plain raw string there.
  const std::string all =
      R"x([GET /datasources/correlations][200] getCorrelationsOk [{"config":{"field":"job","target":{"expr":"job"},"transformations":[{"expression":"(.*)","type":"regex"}],"type":"query"},"label":"logs","orgId":1,"sourceUID":"prom","targetUID":"logs","uid":"c1"}])x";
  // In the second row the defaults discard "x" and set limit 100 and page 1; the source UIDs given
  // afterwards go out one pair each, in the given order and with the duplicate "prom" kept. An
  // empty 200 body reads here as null, not as an empty list. The path templates in the texts keep
  // their placeholders, and delete names its first one {uid} where the others say {sourceUID}.
  area_test::Run(server, *api, {
      {"list without parameters sends no query", list(NewGetCorrelationsParams()), "GET", "/api/datasources/correlations",
       {}, std::nullopt, all},
      {"list after the defaults, source uids one value each",
       list(NewGetCorrelationsParams().WithSourceUID({"x"}).WithDefaults().WithSourceUID({"prom", "logs", "prom"})),
       "GET", "/api/datasources/correlations",
       Q{{"limit", "100"}, {"page", "1"}, {"sourceUID", "prom"}, {"sourceUID", "logs"}, {"sourceUID", "prom"}},
       std::nullopt, all},
      {"list, empty body: no list", list(NewGetCorrelationsParams()), "GET", "/api/datasources/correlations", {},
       std::nullopt, "[GET /datasources/correlations][200] getCorrelationsOk null", 0, nullptr,
       fakes::Reply::JSON(200, "")},
      {"list answered 404", list(NewGetCorrelationsParams()), "GET", "/api/datasources/correlations", {}, std::nullopt,
       R"([GET /datasources/correlations][404] getCorrelationsNotFound {"message":"none"})", 404,
       Is<GetCorrelationsNotFound>, fakes::Reply::JSON(404, R"({"message":"none"})")},
      {"by source", [](auto& a) { return Text(a.Correlations->GetCorrelationsBySourceUID("prom")); },
       "GET", "/api/datasources/uid/prom/correlations", {}, std::nullopt,
       R"([GET /datasources/uid/{sourceUID}/correlations][200] getCorrelationsBySourceUidOk [{"label":"logs","sourceUID":"prom","targetUID":"logs","uid":"c1"}])"},
      {"by source answered 404", [](auto& a) { return Text(a.Correlations->GetCorrelationsBySourceUID("gone")); },
       "GET", "/api/datasources/uid/gone/correlations", {}, std::nullopt,
       R"([GET /datasources/uid/{sourceUID}/correlations][404] getCorrelationsBySourceUidNotFound {"message":"x"})", 404,
       Is<GetCorrelationsBySourceUIDNotFound>, fakes::Reply::JSON(404, R"({"message":"x"})")},
      {"one: false and 0 left out", [](auto& a) { return Text(a.Correlations->GetCorrelation("prom", "c1")); },
       "GET", "/api/datasources/uid/prom/correlations/c1", {}, std::nullopt,
       R"([GET /datasources/uid/{sourceUID}/correlations/{correlationUID}][200] getCorrelationOk {"label":"logs","sourceUID":"prom","targetUID":"logs","uid":"c1"})"},
      {"one answered 403 is undocumented", [](auto& a) { return Text(a.Correlations->GetCorrelation("prom", "c1")); },
       "GET", "/api/datasources/uid/prom/correlations/c1", {}, std::nullopt,
       "[GET /datasources/uid/{sourceUID}/correlations/{correlationUID}] getCorrelation (status 403): {}", 403, nullptr,
       fakes::Reply::JSON(403, "{}")},
      {"create", [create](auto& a) { return Text(a.Correlations->CreateCorrelation("prom", create)); },
       "POST", "/api/datasources/uid/prom/correlations", {}, std::string(R"({"label":"logs","targetUID":"logs"})"),
       R"([POST /datasources/uid/{sourceUID}/correlations][200] createCorrelationOk {"message":"Correlation created","result":{"sourceUID":"prom","targetUID":"logs","uid":"c2"}})"},
      {"update: a config without transformations writes them as null",
       [update](auto& a) {
         // Both UIDs go into the path and only the command goes into the body. The method also
         // checks nothing about order: each value is set by name, unlike DeleteCorrelation, where
         // the source UID must come first.
         return Text(a.Correlations->UpdateCorrelation(
             NewUpdateCorrelationParams().WithSourceUID("prom").WithCorrelationUID("c1").WithBody(update)));
       },
       "PATCH", "/api/datasources/uid/prom/correlations/c1", {},
       std::string(R"({"config":{"transformations":null},"label":"renamed"})"),
       R"([PATCH /datasources/uid/{sourceUID}/correlations/{correlationUID}][200] updateCorrelationOk {"message":"Correlation updated","result":{"label":"renamed","uid":"c1"}})"},
      {"update without a body",
       [](auto& a) {
         // Leaving out WithBody sends no body at all, not "null" or "{}". The 400 comes from the
         // row's own reply, since the client sends the request without complaint.
         return Text(a.Correlations->UpdateCorrelation(NewUpdateCorrelationParams().WithSourceUID("prom").WithCorrelationUID("c1")));
       },
       "PATCH", "/api/datasources/uid/prom/correlations/c1", {}, std::nullopt,
       R"([PATCH /datasources/uid/{sourceUID}/correlations/{correlationUID}][400] updateCorrelationBadRequest {"message":"x"})",
       400, Is<UpdateCorrelationBadRequest>, fakes::Reply::JSON(400, R"({"message":"x"})")},
      {"delete: source uid first", [](auto& a) { return Text(a.Correlations->DeleteCorrelation("prom", "c1")); },
       "DELETE", "/api/datasources/uid/prom/correlations/c1", {}, std::nullopt,
       R"([DELETE /datasources/uid/{uid}/correlations/{correlationUID}][200] deleteCorrelationOk {"message":"Correlation deleted"})"},
      {"delete answered 400 is undocumented", [](auto& a) { return Text(a.Correlations->DeleteCorrelation("prom", "c1")); },
       "DELETE", "/api/datasources/uid/prom/correlations/c1", {}, std::nullopt,
       "[DELETE /datasources/uid/{uid}/correlations/{correlationUID}] deleteCorrelation (status 400): {}", 400, nullptr,
       fakes::Reply::JSON(400, "{}")},
  });
}

// Decoding and validation are separate steps: UnmarshalBinary accepts each of these documents, and
// broken rules only show up in Validate. A validation result that tests false means no failures.
TEST(CorrelationsArea, Validation) {
  const auto& formats = *client::Formats::Default();
  struct Row {
    std::string json;
    std::vector<std::string> failures;
  };
  // The config is optional, but once present it needs field, target and type, reported in that
  // order. An empty string or 0 counts as present, while a null target counts as missing.
  // Transformation types are matched exactly, so "Regex" and "regex " both fail. Null entries are
  // skipped but keep their index, and checking stops at the first bad entry: in the fifth row
  // index 1 is reported and "x" at index 3 is not.
  const std::vector<Row> creates = {
      {"{}", {}},
      {R"({"config":{}})", {"config.field", "config.target", "config.type"}},
      {R"({"config":{"field":"","target":0,"type":""}})", {}},
      {R"({"config":{"field":"f","target":null,"type":"t"}})", {"config.target"}},
      {R"({"config":{"field":"f","target":{},"type":"t","transformations":[{"type":"regex"},{"type":"Regex"},null,{"type":"x"}]}})",
       {"config.transformations.1.type"}},
      {R"({"config":{"field":"f","target":{},"type":"t","transformations":[null,{"type":"logfmt"},{"type":"regex "}]}})",
       {"config.transformations.2.type"}},
  };
  for (const Row& row : creates) {
    SCOPED_TRACE(row.json);
    models::CreateCorrelationCommand cmd;
    ASSERT_TRUE(cmd.UnmarshalBinary(row.json));
    EXPECT_EQ(Names(cmd.Validate(formats)), row.failures);
    // Passes for the rows that fail Validate too, so the two checks are independent of each other.
    EXPECT_FALSE(cmd.ContextValidate(models::WithOperationRequest(core::Context::Background()), formats));
  }

  models::UpdateCorrelationCommand update;
  // The update command applies the same type rule and names the failing entry by its zero-based
  // index.
  ASSERT_TRUE(update.UnmarshalBinary(R"({"config":{"transformations":[{"type":"json"}]}})"));
  EXPECT_EQ(Names(update.Validate(formats)), std::vector<std::string>{"config.transformations.0.type"});
  // Reads into the same object. The new empty list replaces the earlier bad entry, and an empty
  // type is no failure in an update.
  ASSERT_TRUE(update.UnmarshalBinary(R"({"config":{"transformations":[],"type":""}})"));
  EXPECT_FALSE(update.Validate(formats));
  // An empty transformations list is kept in an update, while the empty type is dropped.
  EXPECT_EQ(*update.MarshalBinary(), R"({"config":{"transformations":[]}})");

  models::CreateCorrelationCommand create;
  // The create command does the reverse: the empty list is dropped, and the three required keys
  // are written as null when they were never given.
  ASSERT_TRUE(create.UnmarshalBinary(R"({"config":{"transformations":[]}})"));
  EXPECT_EQ(*create.MarshalBinary(), R"({"config":{"field":null,"target":null,"type":null}})");

  models::CreateCorrelationResponseBody created;
  // Validation reaches into nested records and prefixes the path, giving "result.config.type". The
  // target may be any JSON value, so 1 passes and only the missing type is reported.
  ASSERT_TRUE(created.UnmarshalBinary(R"({"result":{"config":{"field":"f","target":1}}})"));
  EXPECT_EQ(Names(created.Validate(formats)), std::vector<std::string>{"result.config.type"});
}

}  // namespace
