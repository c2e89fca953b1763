// Cloud migration: the access token, sessions, runs and snapshots.
#include "client/migrations/migrations_client.h"

#include <gtest/gtest.h>

#include "area_case.h"
#include "client/formats.h"

namespace {

using namespace client::migrations;
using area_test::Is;
using area_test::Names;
using area_test::Text;
using Q = area_test::Query;

// The two TEST_F tests take server and api from the base; the validation test at the end is a
// plain TEST because it sends nothing.
struct Migrations : area_test::AreaServer {
  // Runs after the base is built and before the test body, so the area is loaded when Run makes
  // its first call. GoogleTest makes a new fixture for each test, so this load is repeated for
  // both.
  Migrations() { Load({"migrations"}); }
};

// What counts as success differs per operation. Deleting a token succeeds with 204 and reports 200
// as undocumented. Deleting a session has no success at all in these rows: 200 and 204 both end as
// errors, and its result goes through Only instead of Text. The {} at the end of those two texts
// is not the body, since both replies are empty. A uid is escaped as one path segment, so "r/2" is
// sent as r%2F2 and cannot reach into another route.
TEST_F(Migrations, TokensSessionsAndRuns) {
  // The rows that bring a reply replace the loaded answer for that one call, which is how the same
  // token route can give a token in one row and a 404 in the next.
  area_test::Run(server, *api, {
      {"token creation: the text never shows the token, the payload keeps it",
       [](client::OrvaneHTTPAPI& a) -> core::Result<std::string> {
         // This row cannot use Text, which would give only the printed form; it needs the printed
         // form and the payload side by side. The return type is spelled out because the two
         // return statements below have different types, a failure and a string.
         auto r = a.Migrations->CreateCloudMigrationToken();
         // A failed call is passed on as its error, because there is no response to read from in
         // that case.
         if (!r) return core::Fail(r.error());
         // The printed form has to be {} even though the payload holds a token, so a response that
         // is logged does not give the token away. A caller who needs it has to read it from
         // GetPayload()->Token. The separator keeps the two halves apart in the expected text.
         return (*r)->String() + " | " + (*r)->GetPayload()->Token;
       },
       "POST", "/api/cloudmigration/token", {}, std::nullopt,
       "[POST /cloudmigration/token][200] createCloudMigrationTokenOk {} | s3cr3t-migration-token"},
      {"token creation answered 400 is undocumented", [](auto& a) { return Text(a.Migrations->CreateCloudMigrationToken()); },
       "POST", "/api/cloudmigration/token", {}, std::nullopt,
       "[POST /cloudmigration/token] createCloudMigrationToken (status 400): {}", 400, nullptr,
       fakes::Reply::JSON(400, "{}")},
      {"token", [](auto& a) { return Text(a.Migrations->GetCloudMigrationToken()); },
       "GET", "/api/cloudmigration/token", {}, std::nullopt,
       R"([GET /cloudmigration/token][200] getCloudMigrationTokenOk {"createdAt":"2024-05-01","displayName":"migration","expiresAt":"2024-06-01","id":"t1"})"},
      {"no token", [](auto& a) { return Text(a.Migrations->GetCloudMigrationToken()); },
       "GET", "/api/cloudmigration/token", {}, std::nullopt,
       R"([GET /cloudmigration/token][404] getCloudMigrationTokenNotFound {"message":"none"})", 404,
       Is<GetCloudMigrationTokenNotFound>, fakes::Reply::JSON(404, R"({"message":"none"})")},
      {"token deletion answered 204", [](auto& a) { return Text(a.Migrations->DeleteCloudMigrationToken("t1")); },
       "DELETE", "/api/cloudmigration/token/t1", {}, std::nullopt,
       "[DELETE /cloudmigration/token/{uid}][204] deleteCloudMigrationTokenNoContent"},
      {"token deletion answered 200 is undocumented",
       [](auto& a) { return Text(a.Migrations->DeleteCloudMigrationToken("t1")); },
       "DELETE", "/api/cloudmigration/token/t1", {}, std::nullopt,
       "[DELETE /cloudmigration/token/{uid}] deleteCloudMigrationToken (status 200): {}", 200, nullptr,
       fakes::Reply::JSON(200, "{}")},
      {"session creation with an empty token sends {}",
       [](auto& a) {
         // An empty command is still a body and is sent as {}. The next row passes no command at
         // all through CreateSessionWithParams and expects std::nullopt, so the two cases must not
         // be merged.
         return Text(a.Migrations->CreateSession(std::make_shared<models::CloudMigrationSessionRequestDTO>()));
       },
       "POST", "/api/cloudmigration/migration", {}, std::string("{}"),
       R"([POST /cloudmigration/migration][200] createSessionOk {"created":"2024-05-01T10:00:00.000Z","slug":"stack-one","uid":"s1","updated":"2024-05-01T10:00:00.000Z"})"},
      {"session creation without a body", [](auto& a) { return Text(a.Migrations->CreateSessionWithParams(NewCreateSessionParams())); },
       "POST", "/api/cloudmigration/migration", {}, std::nullopt,
       R"([POST /cloudmigration/migration][400] createSessionBadRequest {"message":"token required"})", 400,
       Is<CreateSessionBadRequest>, fakes::Reply::JSON(400, R"({"message":"token required"})")},
      {"sessions: a null entry stays null", [](auto& a) { return Text(a.Migrations->GetSessionList()); },
       "GET", "/api/cloudmigration/migration", {}, std::nullopt,
       R"([GET /cloudmigration/migration][200] getSessionListOk {"sessions":[{"created":"2024-05-01T10:00:00.000Z","slug":"stack-one","uid":"s1","updated":"0001-01-01T00:00:00.000Z"},null]})"},
      {"session", [](auto& a) { return Text(a.Migrations->GetSession("s1")); },
       "GET", "/api/cloudmigration/migration/s1", {}, std::nullopt,
       R"([GET /cloudmigration/migration/{uid}][200] getSessionOk {"created":"0001-01-01T00:00:00.000Z","slug":"stack-one","uid":"s1","updated":"0001-01-01T00:00:00.000Z"})"},
      {"session deletion answered 200 is an error", [](auto& a) { return area_test::Only(a.Migrations->DeleteSession("s1")); },
       "DELETE", "/api/cloudmigration/migration/s1", {}, std::nullopt,
       "[DELETE /cloudmigration/migration/{uid}] deleteSession (status 200): {}", 200, nullptr,
       fakes::Reply::JSON(200, "")},
      {"session deletion answered 204 is an error too",
       [](auto& a) { return area_test::Only(a.Migrations->DeleteSession("s1")); },
       "DELETE", "/api/cloudmigration/migration/s1", {}, std::nullopt,
       "[DELETE /cloudmigration/migration/{uid}] deleteSession (status 204): {}", 204, nullptr,
       fakes::Reply::JSON(204, "")},
      {"session deletion refused", [](auto& a) { return area_test::Only(a.Migrations->DeleteSession("s1")); },
       "DELETE", "/api/cloudmigration/migration/s1", {}, std::nullopt,
       R"([DELETE /cloudmigration/migration/{uid}][403] deleteSessionForbidden {"message":"not allowed"})", 403,
       Is<DeleteSessionForbidden>},
      {"run", [](auto& a) { return Text(a.Migrations->RunCloudMigration("s1")); },
       "POST", "/api/cloudmigration/migration/s1/run", {}, std::nullopt,
       R"([POST /cloudmigration/migration/{uid}/run][200] runCloudMigrationOk {"items":[{"refId":"d1","status":"OK","type":"DASHBOARD"},{"error":"exists","refId":"f1","status":"ERROR","type":"FOLDER"}],"uid":"r1"})"},
      {"runs", [](auto& a) { return Text(a.Migrations->GetCloudMigrationRunList("s1")); },
       "GET", "/api/cloudmigration/migration/s1/run", {}, std::nullopt,
       R"([GET /cloudmigration/migration/{uid}/run][200] getCloudMigrationRunListOk {"runs":[{"uid":"r1"}]})"},
      {"one run, by the run's own uid", [](auto& a) { return Text(a.Migrations->GetCloudMigrationRun("r1")); },
       "GET", "/api/cloudmigration/migration/run/r1", {}, std::nullopt,
       R"([GET /cloudmigration/migration/run/{runUID}][200] getCloudMigrationRunOk {"items":[],"uid":"r1"})"},
      {"one run answered 404 is undocumented", [](auto& a) { return Text(a.Migrations->GetCloudMigrationRun("r/2")); },
       "GET", "/api/cloudmigration/migration/run/r%2F2", {}, std::nullopt,
       "[GET /cloudmigration/migration/run/{runUID}] getCloudMigrationRun (status 404): {}", 404, nullptr,
       fakes::Reply::JSON(404, "{}")},
  });
}

// Covers snapshots from creation to upload and cancel. For a successful upload or cancel the
// expected text ends at uploadSnapshotOk or cancelSnapshotOk, with no payload after it. The errors
// of cancel are less uniform: 500 has a type with a message, while 404 is undocumented.
TEST_F(Migrations, Snapshots) {
  // The order of the setters matters in the list rows. WithDefaults().WithUID("s1") asks for
  // /migration/s1/snapshots with limit=100 and page=1. The reverse order sends the same query, but
  // the defaults empty the uid and the path becomes /migration//snapshots. Without WithDefaults no
  // query is sent at all. The answers differ as well: a 400 with an empty body still gives the
  // typed error with a null message, and a 200 with {} gives "snapshots":null.
  area_test::Run(server, *api, {
      {"create", [](auto& a) { return Text(a.Migrations->CreateSnapshot("s1")); },
       "POST", "/api/cloudmigration/migration/s1/snapshot", {}, std::nullopt,
       R"([POST /cloudmigration/migration/{uid}/snapshot][200] createSnapshotOk {"uid":"snap1"})"},
      {"create answered with an empty body", [](auto& a) { return Text(a.Migrations->CreateSnapshot("s1")); },
       "POST", "/api/cloudmigration/migration/s1/snapshot", {}, std::nullopt,
       "[POST /cloudmigration/migration/{uid}/snapshot][200] createSnapshotOk {}", 0, nullptr, fakes::Reply::JSON(200, "")},
      {"list with the defaults, then the uid",
       [](auto& a) { return Text(a.Migrations->GetShapshotList(NewGetShapshotListParams().WithDefaults().WithUID("s1"))); },
       "GET", "/api/cloudmigration/migration/s1/snapshots", Q{{"limit", "100"}, {"page", "1"}}, std::nullopt,
       R"([GET /cloudmigration/migration/{uid}/snapshots][200] getShapshotListOk {"snapshots":[{"created":"0001-01-01T00:00:00.000Z","finished":"0001-01-01T00:00:00.000Z","sessionUid":"s1","status":"CANCELED","uid":"snap1"}]})"},
      {"list: the defaults empty the uid set before",
       [](auto& a) { return Text(a.Migrations->GetShapshotList(NewGetShapshotListParams().WithUID("s1").WithDefaults())); },
       "GET", "/api/cloudmigration/migration//snapshots", Q{{"limit", "100"}, {"page", "1"}}, std::nullopt,
       "[GET /cloudmigration/migration/{uid}/snapshots][400] getShapshotListBadRequest {\"message\":null}", 400,
       Is<GetShapshotListBadRequest>, fakes::Reply::JSON(400, "")},
      {"list without defaults sends no query",
       [](auto& a) { return Text(a.Migrations->GetShapshotList(NewGetShapshotListParams().WithUID("s1"))); },
       "GET", "/api/cloudmigration/migration/s1/snapshots", {}, std::nullopt,
       R"([GET /cloudmigration/migration/{uid}/snapshots][200] getShapshotListOk {"snapshots":null})", 0, nullptr,
       fakes::Reply::JSON(200, "{}")},
      {"one snapshot: a result limit of 0 is sent",
       [](auto& a) {
         // Only the result limit is set besides the two path values, and the query is exactly
         // resultLimit=0. Zero is thus a value to send here, not a sign for "not set", and a page
         // that was never given stays out.
         return Text(a.Migrations->GetSnapshot(
             NewGetSnapshotParams().WithUID("s1").WithSnapshotUID("snap1").WithResultLimit(0)));
       },
       "GET", "/api/cloudmigration/migration/s1/snapshot/snap1", Q{{"resultLimit", "0"}}, std::nullopt,
       R"([GET /cloudmigration/migration/{uid}/snapshot/{snapshotUid}][200] getSnapshotOk {"created":"0001-01-01T00:00:00.000Z","finished":"0001-01-01T00:00:00.000Z","results":[{"refId":"d1","status":"OK","type":"DASHBOARD"}],"sessionUid":"s1","stats":{"statuses":{"OK":1},"types":{"DASHBOARD":1}},"status":"FINISHED","uid":"snap1"})"},
      {"upload: the body is not read", [](auto& a) { return Text(a.Migrations->UploadSnapshot("s1", "snap1")); },
       "POST", "/api/cloudmigration/migration/s1/snapshot/snap1/upload", {}, std::nullopt,
       "[POST /cloudmigration/migration/{uid}/snapshot/{snapshotUid}/upload][200] uploadSnapshotOk"},
      {"cancel", [](auto& a) { return Text(a.Migrations->CancelSnapshot("s1", "snap1")); },
       "POST", "/api/cloudmigration/migration/s1/snapshot/snap1/cancel", {}, std::nullopt,
       "[POST /cloudmigration/migration/{uid}/snapshot/{snapshotUid}/cancel][200] cancelSnapshotOk"},
      {"cancel answered 404 is undocumented", [](auto& a) { return Text(a.Migrations->CancelSnapshot("s1", "x")); },
       "POST", "/api/cloudmigration/migration/s1/snapshot/x/cancel", {}, std::nullopt,
       "[POST /cloudmigration/migration/{uid}/snapshot/{snapshotUid}/cancel] cancelSnapshot (status 404): {}", 404,
       nullptr, fakes::Reply::JSON(404, "{}")},
      {"cancel answered 500", [](auto& a) { return Text(a.Migrations->CancelSnapshot("s1", "snap1")); },
       "POST", "/api/cloudmigration/migration/s1/snapshot/snap1/cancel", {}, std::nullopt,
       R"([POST /cloudmigration/migration/{uid}/snapshot/{snapshotUid}/cancel][500] cancelSnapshotInternalServerError {"message":"x"})",
       500, Is<CancelSnapshotInternalServerError>, fakes::Reply::JSON(500, R"({"message":"x"})")},
  });
}

// Starts from raw JSON where it matters that a key is missing, because a member assigned in C++
// could not show the difference between absent and empty.
TEST(MigrationRecords, Validation) {
  const auto& formats = *client::Formats::Default();
  // Pairs a run as the server would send it with the failures it has to give.
  struct Row {
    std::string json;
    // Paths of the failing fields, with list positions counted from 0. An empty list means that
    // the record is valid, and the order counts, since whole vectors are compared.
    std::vector<std::string> failures;
  };
  // The first row passes with an empty refId, so the key has to be present but may hold nothing.
  // The second passes because a null item is skipped. In the third the missing refId and the
  // lower-case "ok" are both reported, refId first. In the last only the type LIBRARY at position
  // 1 fails; the third item, which has neither status nor type, adds nothing to the list.
  const std::vector<Row> runs = {
      {R"({"items":[{"refId":"","status":"OK","type":"FOLDER"}]})", {}},
      {R"({"items":[null,{"refId":"a","status":"PENDING","type":"DATASOURCE"}]})", {}},
      {R"({"items":[{"status":"ok","type":"FOLDER"}]})", {"items.0.refId", "items.0.status"}},
      {R"({"items":[{"refId":"a","status":"OK","type":"DASHBOARD"},{"refId":"b","status":"OK","type":"LIBRARY"},{"refId":"c"}]})",
       {"items.1.type"}},
  };
  for (const Row& row : runs) {
    // A failed check inside the loop then prints the JSON of its row; without this, the rows would
    // look alike in the output.
    SCOPED_TRACE(row.json);
    // A new record for each row, so that no items of the row before can remain in it.
    models::MigrateDataResponseDTO run;
    // A row that does not decode ends the whole test, not just this turn of the loop.
    ASSERT_TRUE(run.UnmarshalBinary(row.json));
    EXPECT_EQ(Names(run.Validate(formats)), row.failures);
  }

  // Near misses of the accepted spelling: two differ in case, the third has a second L. All have
  // to be refused, so the comparison is exact.
  for (const char* status : {"canceled", "Canceled", "CANCELLED"}) {
    models::SnapshotDTO snap;
    snap.Status = status;
    // The spelling is added to the message because the expected value is the same in each turn.
    EXPECT_EQ(Names(snap.Validate(formats)), std::vector<std::string>{"status"}) << status;
  }
  // The one accepted spelling, and also the proof that the loop above fails because of the status:
  // the other fields are just as empty here, and the record is valid.
  models::SnapshotDTO canceled;
  canceled.Status = "CANCELED";
  EXPECT_FALSE(canceled.Validate(formats));

  models::GetSnapshotResponseDTO snapshot;
  // The first result is complete, the second lacks its refId, and DONE is not an accepted status,
  // so one failure lies inside the list and one outside it.
  ASSERT_TRUE(snapshot.UnmarshalBinary(
      R"({"results":[{"refId":"a","status":"OK","type":"FOLDER"},{"status":"OK","type":"FOLDER"}],"status":"DONE"})"));
  // Both are reported, so a failure in a result does not keep the status from being checked. The
  // extra parentheses are needed: the preprocessor does not see braces as grouping and would split
  // the macro argument at the comma between the two strings.
  EXPECT_EQ(Names(snapshot.Validate(formats)), (std::vector<std::string>{"results.1.refId", "status"}));

  // A list that was never filled is written as null, neither as [] nor left out. Code that reads
  // this output has to accept null.
  models::SnapshotListResponseDTO list;
  EXPECT_EQ(*list.MarshalBinary(), R"({"snapshots":null})");
  // The two date-times are written even when nothing was set, as the zero time in year 1, while
  // the empty slug and uid are left out.
  models::CloudMigrationSessionResponseDTO session;
  EXPECT_EQ(*session.MarshalBinary(), R"({"created":"0001-01-01T00:00:00.000Z","updated":"0001-01-01T00:00:00.000Z"})");
  // A session with nothing in it is valid, so a valid record is no promise that it has a uid.
  EXPECT_FALSE(session.Validate(formats));
}

}  // namespace
