/*
 * Runs the create, read, update and delete functions of resources, and the reads of data sources,
 * against a stateful fake server. Each test seeds organisations in the fake, calls the operation
 * through the registered schema with a provider client, then compares three things: the resulting
 * attributes, the requests sent and the fake's content. The steps inside a test build on each
 * other, since later ones use records that earlier ones created, renamed or removed. Identifiers
 * have the form organisation, colon, uid, and the organisation decides which header a request
 * carries.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/helpers.h"
#include "instance.h"
#include "provider/clients.h"
#include "provider/config.h"
#include "resources/orvane/orvane.h"
#include "schema/schema.h"

namespace orvane {
namespace {

using nlohmann::json;
using schema::Value;
using testing_instance::Instance;

// The fake server comes first among the members, because both the instance and the client are
// built from it; in reverse order of destruction it also outlives them.
class Operations : public ::testing::Test {
 protected:
  Operations() : inst(server), meta(testing_instance::NewClient(server)) {}

  // The type must be registered with a Schema. Data sources that have only a plugin-framework
  // schema cannot be reached through DS.
  const schema::Resource& R(const std::string& type) { return *FindResource(type)->Schema; }
  const schema::Resource& DS(const std::string& type) { return *FindDataSource(type)->Schema; }

  // Import and read, as the generated configuration is made.
  Value::Map Import(const std::string& type, const std::string& id) {
    auto got = R(type).ImportAndRead(core::Context::Background(), id, std::any(meta));
    EXPECT_FALSE(got.diagnostics.HasError()) << got.diagnostics.ToError()->message();
    // An import without a state gives an empty map. The test then carries on and its comparisons
    // fail one by one, after the diagnostics have been reported above.
    return got.state.value_or(Value::Map{});
  }
  schema::Diagnostics Create(const schema::Resource& r, schema::ResourceData& d) {
    return r.Create(core::Context::Background(), d, std::any(meta));
  }
  // Keeps the order in which requests arrived, so at(0) is the first and back() the latest. The
  // path is compared without its query. Counts run from the start of the test or from the last
  // ClearRequests.
  std::vector<fakes::RecordedRequest> Sent(const std::string& method, const std::string& path) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : server.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  fakes::FakeOrvane server;
  Instance inst;
  std::shared_ptr<common::Client> meta;
};

TEST_F(Operations, DashboardReadCreateUpdateDelete) {
  inst.orgs[2].dashboards.push_back({{"uid", "abc"},
                                     {"id", 7},
                                     {"version", 3},
                                     {"title", "T"},
                                     {"panels", {{{"id", 1}, {"type", "text"}}}},
                                     {"_meta", {{"folderUid", "fold"}, {"url", "/d/abc/t"}}}});
  auto st = Import("orvane_dashboard", "2:abc");
  EXPECT_EQ(st["id"], Value("2:abc"));
  EXPECT_EQ(st["org_id"], Value("2"));
  EXPECT_EQ(st["folder"], Value("fold"));
  EXPECT_EQ(st["dashboard_id"], Value(7));
  EXPECT_EQ(st["url"], Value(server.URL() + "/d/abc/t"));
  // The stored model loses what the server assigns: the id and version of the dashboard, the id
  // inside the panel and the _meta block. Keys are sorted, so the text compares equal however the
  // server orders them.
  EXPECT_EQ(st["config_json"], Value(R"({"panels":[{"type":"text"}],"title":"T","uid":"abc"})"));

  // Create: no "id" in the model, the folder's rest as folder uid; a model
  // without uid does not take the server's.
  const auto& r = R("orvane_dashboard");
  // No folder or organisation has to be looked up: "1:fold" gives the folder uid "fold", and
  // org_id gives the header.
  auto d = r.DataForCreate({{"config_json", R"({"id":9,"title":"New"})"}, {"folder", "1:fold"}, {"org_id", "1"}});
  ASSERT_FALSE(Create(r, d).HasError());
  auto posts = Sent("POST", "/api/dashboards/db");
  ASSERT_EQ(posts.size(), 1u);
  auto body = json::parse(posts[0].body);
  EXPECT_FALSE(body["dashboard"].contains("id"));
  EXPECT_EQ(body["folderUid"], "fold");
  EXPECT_EQ(posts[0].Header("X-Orvane-Org-Id"), "1");
  // The fake makes up a uid starting with "gen". It goes into the id, while config_json stays
  // without one; otherwise the next plan would show a difference the user never wrote.
  EXPECT_TRUE(d.Id().starts_with("1:gen")) << d.Id();
  EXPECT_EQ(d.GetString("config_json"), R"({"title":"New"})");

  // Update: the stored numeric id and overwrite, whatever the configuration says.
  auto u =
      r.Data({{"id", "2:abc"}, {"org_id", "2"}, {"dashboard_id", 7}, {"config_json", R"({"uid":"abc","title":"T2"})"}});
  ASSERT_FALSE(r.Update(core::Context::Background(), u, std::any(meta)).HasError());
  // Create has already posted to this path, so the update is the last request there.
  body = json::parse(Sent("POST", "/api/dashboards/db").back().body);
  EXPECT_EQ(body["dashboard"]["id"], 7);
  EXPECT_EQ(body["overwrite"], true);
  // The dashboard was seeded with version 3, and the update raises it by one.
  EXPECT_EQ(u.GetInt("version"), 4);

  // Delete twice: the second finds nothing and only warns.
  auto del = r.Data({{"id", "2:abc"}});
  EXPECT_TRUE(r.Delete(core::Context::Background(), del, std::any(meta)).empty());
  auto again = r.Data({{"id", "2:abc"}});
  auto diags = r.Delete(core::Context::Background(), again, std::any(meta));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].severity, schema::Severity::Warning);
  // An empty id tells Terraform that the resource is gone, so a dashboard deleted elsewhere does
  // not block a destroy.
  EXPECT_EQ(again.Id(), "");
}

TEST_F(Operations, DashboardDigestWhenAsked) {
  inst.orgs[1].dashboards.push_back({{"uid", "abc"}, {"id", 1}, {"version", 1}, {"_meta", json::object()}});
  // Builds clients that differ only in whether dashboards are stored as a digest.
  auto clients = [&](bool on) {
    provider::ProviderConfig cfg;
    cfg.URL = server.URL();
    cfg.Auth = std::string("admin:admin");
    cfg.StoreDashboardSha256 = on;
    EXPECT_TRUE(provider::SetDefaults(cfg, [](std::string_view) { return std::string(); }));
    auto c = provider::CreateClients(cfg);
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  };
  auto hashed = clients(true);
  auto plain = clients(false);  // another export's clients, made later
  // The client with the digest is used after the plain one was made. This shows that the setting
  // belongs to each client; a process-wide switch would have been turned off by the second call.
  meta = hashed;
  auto st = Import("orvane_dashboard", "1:abc");
  EXPECT_TRUE(common::MatchesSHA256HexPattern(st["config_json"].AsString())) << st["config_json"].DebugString();
  meta = plain;
  st = Import("orvane_dashboard", "1:abc");
  EXPECT_EQ(st["config_json"].AsString(), R"({"uid":"abc"})");
}

TEST_F(Operations, DashboardDataSources) {
  inst.orgs[1].dashboards.push_back(
      {{"uid", "abc"}, {"id", 4}, {"version", 2}, {"title", "T"}, {"_meta", {{"folderUid", "f"}, {"url", "/d/abc"}}}});
  const auto& one = DS("orvane_dashboard");
  auto d = one.Data({{"dashboard_id", 4}, {"uid", ""}});
  ASSERT_FALSE(one.Read(core::Context::Background(), d, std::any(meta)).HasError());
  EXPECT_EQ(d.Id(), "1:abc");
  // Unlike the resource, the data source keeps the id and version in config_json, as it reports
  // the dashboard as the server has it.
  EXPECT_EQ(d.GetString("config_json"), R"({"id":4,"title":"T","uid":"abc","version":2})");
  EXPECT_EQ(d.GetString("folder_uid"), "f");
  auto none = one.Data({{"dashboard_id", 99}, {"uid", ""}});
  auto diags = one.Read(core::Context::Background(), none, std::any(meta));
  ASSERT_TRUE(diags.HasError());
  EXPECT_EQ(diags[0].summary, "no dashboard with id 99");

  const auto& many = DS("orvane_dashboards");
  auto a = many.Data({{"limit", 10}, {"folder_uids", Value::List{"x", "y"}}});
  auto b = many.Data({{"limit", 10}, {"folder_uids", Value::List{"y", "x"}}});
  ASSERT_FALSE(many.Read(core::Context::Background(), a, std::any(meta)).HasError());
  ASSERT_FALSE(many.Read(core::Context::Background(), b, std::any(meta)).HasError());
  // The order of folder_uids goes into the id: x, y and y, x name the same folders but give two
  // ids.
  EXPECT_NE(a.Id(), b.Id());
  EXPECT_EQ(a.Id().size(), 2u + 64u);
}

TEST_F(Operations, FolderOperations) {
  // Two folders compete for "42": one has it as uid, the other as numeric id. Importing "1:42" has
  // to choose the second and store its uid, so the id becomes "1:real".
  inst.orgs[1].folders.push_back({{"uid", "42"}, {"id", 1}, {"title", "by uid"}, {"url", "/f/42"}});
  inst.orgs[1].folders.push_back(
      {{"uid", "real"}, {"id", 42}, {"title", "by id"}, {"url", "/f/real"}, {"parentUid", "p"}});
  // Digits are tried as a numeric id first.
  auto st = Import("orvane_folder", "1:42");
  EXPECT_EQ(st["id"], Value("1:real"));
  EXPECT_EQ(st["title"], Value("by id"));
  EXPECT_EQ(st["parent_folder_uid"], Value("p"));
  // A root folder has no parent_folder_uid, also once it has left its parent.
  inst.orgs[1].folders.at(1).erase("parentUid");
  EXPECT_TRUE(Import("orvane_folder", "1:real")["parent_folder_uid"].IsNull());
  // The old state still names the parent "p". The read has to clear it, not merely leave the
  // attribute alone when the server sends none.
  auto moved = R("orvane_folder").Data({{"id", "1:real"}, {"title", "by id"}, {"parent_folder_uid", "p"}});
  ASSERT_FALSE(R("orvane_folder").Read(core::Context::Background(), moved, std::any(meta)).HasError());
  EXPECT_EQ(moved.GetString("parent_folder_uid"), "");

  const auto& r = R("orvane_folder");
  auto d = r.DataForCreate({{"title", "New"}, {"uid", "new-1"}, {"org_id", "2"}});
  ASSERT_FALSE(Create(r, d).HasError());
  EXPECT_EQ(d.Id(), "2:new-1");
  EXPECT_EQ(inst.orgs[2].folders.at(0)["title"], "New");

  auto u = r.Data({{"id", "2:new-1"}, {"title", "Renamed"}});
  ASSERT_FALSE(r.Update(core::Context::Background(), u, std::any(meta)).HasError());
  // The whole body is compared, so a further field sent by the update would fail here.
  EXPECT_EQ(json::parse(Sent("PUT", "/api/folders/new-1").at(0).body),
            json::parse(R"({"title":"Renamed","overwrite":true})"));

  // Not empty and guarded: nothing is deleted.
  inst.orgs[2].dashboards.push_back({{"uid", "a"}, {"title", "Alpha"}, {"_meta", {{"folderUid", "new-1"}}}});
  inst.orgs[2].dashboards.push_back({{"uid", "b"}, {"title", "Beta"}, {"_meta", {{"folderUid", "new-1"}}}});
  // Two dashboards lie in the folder now. With the guard set, the delete looks for content first
  // and names the titles it found.
  auto guarded = r.Data({{"id", "2:new-1"}, {"prevent_destroy_if_not_empty", true}});
  auto diags = r.Delete(core::Context::Background(), guarded, std::any(meta));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].summary,
            "folder new-1 is not empty and prevent_destroy_if_not_empty is set. It contains the following "
            "dashboards and/or folders: [Alpha Beta]");
  EXPECT_TRUE(Sent("DELETE", "/api/folders/new-1").empty());
  // The same folder, still not empty, goes when the guard is not set. The request also asks the
  // server to delete the rules in it.
  auto del = r.Data({{"id", "2:new-1"}});
  EXPECT_TRUE(r.Delete(core::Context::Background(), del, std::any(meta)).empty());
  EXPECT_EQ(Sent("DELETE", "/api/folders/new-1").at(0).QueryValues("forceDeleteRules"),
            std::vector<std::string>{"true"});
}

TEST_F(Operations, FolderDataSources) {
  for (int i = 0; i < 5; ++i) {
    inst.orgs[1].folders.push_back(
        {{"uid", "u" + std::to_string(i)}, {"id", i + 1}, {"title", i == 3 ? "Ops" : "other"}, {"url", "/f"}});
  }
  const auto& one = DS("orvane_folder");
  // The wanted folder is the fourth of five. With two on a page it stands on page 2, so a lookup
  // that read just the first page would miss it.
  auto d = one.Data({{"title", "Ops"}});
  ASSERT_FALSE(one.Read(core::Context::Background(), d, std::any(meta)).HasError());
  EXPECT_EQ(d.Id(), "1:u3") << "found on the second page";
  // Titles are compared with their case: "ops" does not find "Ops".
  auto missing = one.Data({{"title", "ops"}});
  auto diags = one.Read(core::Context::Background(), missing, std::any(meta));
  ASSERT_TRUE(diags.HasError());
  EXPECT_EQ(diags[0].summary, "folder with title ops not found");

  const auto& all = DS("orvane_folders");
  auto f = all.Data({{"org_id", "2"}});
  ASSERT_FALSE(all.Read(core::Context::Background(), f, std::any(meta)).HasError());
  EXPECT_EQ(f.Id(), "2:folders");
  // Without org_id the provider's own organisation is read, here organisation 1, and its five
  // folders are gathered over several pages.
  auto g = all.Data({});
  ASSERT_FALSE(all.Read(core::Context::Background(), g, std::any(meta)).HasError());
  EXPECT_EQ(g.GetList("folders").size(), 5u);
}

TEST_F(Operations, DataSourcesKeepJSONDataAndNeverSecrets) {
  // The fake holds secrets in its record on purpose, so that the checks below would notice if the
  // provider copied them into the state.
  inst.orgs[2].datasources.push_back(
      {{"uid", "prom"},
       {"orgId", 2},
       {"name", "Prometheus"},
       {"type", "prometheus"},
       {"access", "proxy"},
       {"url", "http://prom"},
       {"isDefault", true},
       {"basicAuth", true},
       {"basicAuthUser", "u"},
       {"jsonData", {{"httpMethod", "POST"}, {"httpHeaderName1", "X-Team"}, {"b", 1}}},
       {"secureJsonData", {{"basicAuthPassword", "hunter2"}, {"httpHeaderValue1", "secret"}}},
       {"secureJsonFields", {{"basicAuthPassword", true}}}});
  inst.orgs[2].datasources.push_back({{"uid", "ro"}, {"orgId", 2}, {"name", "RO"}, {"readOnly", true}});
  auto st = Import("orvane_data_source", "2:prom");
  EXPECT_EQ(st["id"], Value("2:prom"));
  // httpHeaderName1 is left out of the JSON data, because headers have an attribute of their own;
  // shown here too, they would be managed twice.
  EXPECT_EQ(st["json_data_encoded"], Value(R"({"b":1,"httpMethod":"POST"})"));
  EXPECT_TRUE(st["secure_json_data_encoded"].IsZero());
  EXPECT_TRUE(st["http_headers"].IsZero()) << "header values are secret and never read back";
  EXPECT_EQ(st["is_default"], Value(true));
  EXPECT_EQ(st["basic_auth_username"], Value("u"));
  // Looks through every attribute, so the password cannot slip in under an unexpected name.
  for (const auto& [k, v] : st) EXPECT_EQ(v.ToJSON().find("hunter2"), std::string::npos) << k;

  // Configured headers the server still lists stay, the others go.
  const auto& r = R("orvane_data_source");
  // The server lists X-Team under httpHeaderName1 but not X-Gone. The value "v" comes from the
  // state, since the server's own value is not read.
  auto d = r.Data({{"id", "2:prom"}, {"http_headers", Value::Map{{"X-Team", "v"}, {"X-Gone", "w"}}}});
  ASSERT_FALSE(r.Read(core::Context::Background(), d, std::any(meta)).HasError());
  EXPECT_EQ(d.Get("http_headers"), Value(Value::Map{{"X-Team", "v"}}));

  // A read-only data source is refused at import, as Terraform could not manage it afterwards.
  auto ro = r.ImportAndRead(core::Context::Background(), "2:ro", std::any(meta));
  ASSERT_TRUE(ro.diagnostics.HasError());
  EXPECT_NE(ro.diagnostics.ToError()->message().find("this Orvane data source is read-only"), std::string::npos);

  // Validation refuses the reserved keys; equal JSON is no change.
  EXPECT_TRUE(
      r.Validate({{"name", "n"}, {"type", "t"}, {"json_data_encoded", R"({"a":"httpHeaderName1"})"}}).HasError());
  EXPECT_TRUE(r.Validate({{"name", "n"}, {"type", "t"}, {"secure_json_data_encoded", R"({"httpHeaderValue2":"x"})"}})
                  .HasError());
  auto first = r.Plan(nullptr, {{"name", "n"}, {"type", "t"}, {"json_data_encoded", R"({ "b":1, "a":2 })"}});
  ASSERT_TRUE(first);
  // The first plan serves as prior state for the second. Spacing and key order differ between the
  // two texts, yet no change must be planned.
  Value::Map prior = first->planned;
  auto plan = r.Plan(&prior, {{"name", "n"}, {"type", "t"}, {"json_data_encoded", R"({"a":2,"b":1})"}});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->changed);

  const auto& config = R("orvane_data_source_config");
  // The id alone is enough for the read: it supplies the uid as well as the organisation that
  // org_id is filled from.
  auto c = config.Data({{"id", "2:prom"}});
  ASSERT_FALSE(config.Read(core::Context::Background(), c, std::any(meta)).HasError());
  EXPECT_EQ(c.GetString("json_data_encoded"), R"({"b":1,"httpMethod":"POST"})");
  EXPECT_EQ(c.GetString("org_id"), "2");

  const auto& lookup = DS("orvane_data_source");
  // When name and uid are both set, the name decides; the uid given here matches no data source.
  auto byName = lookup.Data({{"org_id", "2"}, {"name", "Prometheus"}, {"uid", "ignored"}});
  ASSERT_FALSE(lookup.Read(core::Context::Background(), byName, std::any(meta)).HasError());
  EXPECT_EQ(byName.Id(), "2:prom");
}

TEST_F(Operations, DataSourceCreateUpdateDelete) {
  const auto& r = R("orvane_data_source");
  const Value::Map config{{"org_id", "2"},
                          {"name", "Influx"},
                          {"type", "influxdb"},
                          {"json_data_encoded", R"({"b":1,"a":2})"},
                          {"secure_json_data_encoded", R"({"token":"t0ps3cret"})"},
                          {"http_headers", Value::Map{{"X-A", "1"}}}};
  // The configuration goes through Plan first, as Terraform would do it, so create works on
  // planned values and not on the raw text.
  auto plan = r.Plan(nullptr, config, core::Context::Background(), std::any(meta));
  ASSERT_TRUE(plan);
  auto d = r.DataForCreate(plan->planned);
  auto diags = Create(r, d);
  ASSERT_FALSE(diags.HasError()) << diags.ToError()->message();
  auto posts = Sent("POST", "/api/datasources");
  ASSERT_EQ(posts.size(), 1u);
  auto body = json::parse(posts[0].body);
  // A header is split in two and joined by its number: the name X-A goes to httpHeaderName1 in the
  // plain data, its value "1" to httpHeaderValue1 in the secure data. Both are merged with the
  // configured JSON.
  EXPECT_EQ(body["jsonData"], json::parse(R"({"a":2,"b":1,"httpHeaderName1":"X-A"})"));
  EXPECT_EQ(body["secureJsonData"], json::parse(R"({"httpHeaderValue1":"1","token":"t0ps3cret"})"));
  EXPECT_EQ(posts[0].Header("X-Orvane-Org-Id"), "2");
  // The uid is made up by the server, so it is taken from the fake's record to build the expected
  // id and path.
  const std::string uid = inst.orgs[2].datasources.back()["uid"];
  EXPECT_EQ(d.Id(), "2:" + uid);
  EXPECT_EQ(Sent("GET", "/api/datasources/uid/" + uid).size(), 1u) << "read back";
  // The read after create takes httpHeaderName1 out again, and the header returns with its value
  // from the configuration.
  EXPECT_EQ(d.GetString("json_data_encoded"), R"({"a":2,"b":1})");
  EXPECT_EQ(d.Get("http_headers"), Value(Value::Map{{"X-A", "1"}}));

  // Update by uid, without reading back.
  server.ClearRequests();
  auto changed = r.Data(d.State());
  (void)changed.Set("url", "http://influxdb:8086");
  ASSERT_FALSE(r.Update(core::Context::Background(), changed, std::any(meta)).HasError());
  auto puts = Sent("PUT", "/api/datasources/uid/" + uid);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(json::parse(puts[0].body)["url"], "http://influxdb:8086");
  EXPECT_EQ(inst.orgs[2].datasources.back()["url"], "http://influxdb:8086");
  EXPECT_TRUE(Sent("GET", "/api/datasources/uid/" + uid).empty());

  // Delete; a second delete finds it gone and warns.
  ASSERT_FALSE(r.Delete(core::Context::Background(), changed, std::any(meta)).HasError());
  EXPECT_EQ(inst.orgs[2].datasources.size(), 0u);
  // Built from d, which the first delete did not touch and which therefore still carries the id.
  auto again = r.Data(d.State());
  auto gone = r.Delete(core::Context::Background(), again, std::any(meta));
  ASSERT_FALSE(gone.HasError());
  ASSERT_EQ(gone.size(), 1u);
  // Finding the text at position 0 means that the message starts with it.
  EXPECT_EQ(gone[0].summary.rfind("datasource with ID", 0), 0u) << gone[0].summary;
  EXPECT_NE(gone[0].summary.find("is in Terraform state, but no longer exists in Orvane"), std::string::npos);
}

TEST_F(Operations, DataSourceCreateErrorsSendNothingSecret) {
  const auto& r = R("orvane_data_source");
  // Takes the configuration by value and adds a name and type only where the caller gave none. The
  // result is the error text, or an empty string when create succeeded.
  auto create = [&](Value::Map config) {
    config.try_emplace("name", "n");
    config.try_emplace("type", "t");
    auto plan = r.Plan(nullptr, config, core::Context::Background(), std::any(meta));
    EXPECT_TRUE(plan);
    auto d = r.DataForCreate(plan->planned);
    auto diags = Create(r, d);
    return diags.HasError() ? diags.ToError()->message() : std::string();
  };
  // The secret is never repeated in the error; nothing is sent.
  auto secret = create({{"secure_json_data_encoded", R"({"pw": hunter2})"}});
  EXPECT_EQ(secret.rfind("failed to unmarshal secure JSON data: ", 0), 0u) << secret;
  EXPECT_EQ(secret.find("hunter2"), std::string::npos) << secret;
  // "[1]" is valid JSON but not an object. As this attribute holds no secret, its error may repeat
  // the input.
  EXPECT_EQ(create({{"json_data_encoded", "[1]"}}).rfind("failed to unmarshal JSON data: [1] ", 0), 0u);
  EXPECT_TRUE(Sent("POST", "/api/datasources").empty());

  // A 200 without the created record: one error, no read of absent records.
  inst.orgs[1].access.scripts["/api/datasources"] = {.status = 200, .body = R"({"message":"Datasource added"})"};
  auto missing = create({});
  // Without a uid no id can be formed, so create must fail rather than store a resource that could
  // not be found again.
  EXPECT_EQ(missing, "the server created data source \"n\" but answered without its uid");
}

TEST_F(Operations, DataSourceConfigWritesOnlyItsFields) {
  // The data source has to exist beforehand, because this resource manages only the JSON data of
  // one made elsewhere.
  inst.orgs[2].datasources.push_back({{"id", 9},
                                      {"uid", "prom"},
                                      {"orgId", 2},
                                      {"name", "Prometheus"},
                                      {"type", "prometheus"},
                                      {"url", "http://prom"},
                                      {"jsonData", {{"old", true}}}});
  const auto& r = R("orvane_data_source_config");
  auto plan = r.Plan(nullptr, {{"org_id", "2"}, {"uid", "prom"}, {"json_data_encoded", R"({"x":1})"}},
                     core::Context::Background(), std::any(meta));
  ASSERT_TRUE(plan);
  auto d = r.DataForCreate(plan->planned);
  ASSERT_FALSE(Create(r, d).HasError());
  EXPECT_EQ(d.Id(), "2:prom");
  // Creating this resource is an update of the data source, hence a PUT.
  auto puts = Sent("PUT", "/api/datasources/uid/prom");
  ASSERT_EQ(puts.size(), 1u);
  auto body = json::parse(puts[0].body);
  // The configured JSON replaces the old one completely; "old" is not merged into it.
  EXPECT_EQ(body["jsonData"], json::parse(R"({"x":1})"));
  EXPECT_EQ(body["url"], "http://prom") << "the server's own fields are sent back unchanged";
  // Delete empties the JSON data and leaves the data source.
  ASSERT_FALSE(r.Delete(core::Context::Background(), d, std::any(meta)).HasError());
  ASSERT_EQ(inst.orgs[2].datasources.size(), 1u);
  EXPECT_EQ(inst.orgs[2].datasources[0]["jsonData"], json::object());
}

TEST_F(Operations, LibraryPanelOperations) {
  inst.orgs[1].library.push_back(
      {{"uid", "lp"},
       {"id", 3},
       {"orgId", 1},
       {"name", "P"},
       {"kind", 1},
       {"version", 2},
       {"model", {{"title", "x"}, {"type", "text"}}},
       {"meta", {{"folderUid", "f"}, {"folderName", "F"}, {"created", "2024-01-02T03:04:05Z"}}}});
  // Dashboards that use the panel are kept apart from the panel itself and end up in
  // dashboard_ids.
  inst.orgs[1].connections["lp"] = {11, 12};
  auto st = Import("orvane_library_panel", "1:lp");
  // The server's model has no description, so an empty one is added. The created panel below,
  // which has neither field, gets an empty description and type.
  EXPECT_EQ(st["model_json"], Value(R"({"description":"","title":"x","type":"text"})"));
  EXPECT_EQ(st["dashboard_ids"], Value(Value::List{11, 12}));
  EXPECT_EQ(st["folder_name"], Value("F"));
  // The time is rewritten with three digits of milliseconds, even where the server sent none.
  EXPECT_EQ(st["created"], Value("2024-01-02T03:04:05.000Z"));

  const auto& r = R("orvane_library_panel");
  auto d = r.DataForCreate({{"name", "New"}, {"model_json", R"({"b":1})"}, {"folder_uid", "1:f"}});
  ASSERT_FALSE(Create(r, d).HasError());
  auto body = json::parse(Sent("POST", "/api/library-elements").at(0).body);
  EXPECT_EQ(body["folderUid"], "f");
  EXPECT_EQ(body["kind"], 1);
  // An unset uid is left out of the request, so that the server chooses one.
  EXPECT_FALSE(body.contains("uid"));
  EXPECT_EQ(d.GetString("model_json"), R"({"b":1,"description":"","type":""})");
  EXPECT_TRUE(d.Get("dashboard_ids").AsList().empty());

  auto u = r.Data({{"id", "1:lp"}, {"name", "P2"}, {"model_json", R"({"c":1})"}, {"version", 2}});
  ASSERT_FALSE(r.Update(core::Context::Background(), u, std::any(meta)).HasError());
  // The version from the state goes along with the change, and the new one, 3, is taken over
  // afterwards for the next update.
  EXPECT_EQ(json::parse(Sent("PATCH", "/api/library-elements/lp").at(0).body)["version"], 2);
  EXPECT_EQ(u.GetInt("version"), 3);

  const auto& one = DS("orvane_library_panel");
  // Finds the panel by the name the update above gave it.
  auto byName = one.Data({{"name", "P2"}});
  ASSERT_FALSE(one.Read(core::Context::Background(), byName, std::any(meta)).HasError());
  EXPECT_EQ(byName.Id(), "1:lp");
  auto nothing = one.Data({{"name", "nope"}});
  auto diags = one.Read(core::Context::Background(), nothing, std::any(meta));
  ASSERT_TRUE(diags.HasError());
  EXPECT_EQ(diags[0].summary, "expected 1 library panel with name \"nope\", got 0");

  auto del = r.Data({{"id", "1:lp"}});
  EXPECT_TRUE(r.Delete(core::Context::Background(), del, std::any(meta)).empty());
  // Two panels existed, the seeded one and the created one, so the created one is left.
  EXPECT_EQ(inst.orgs[1].library.size(), 1u);
}

TEST_F(Operations, AnnotationOperations) {
  ::setenv("TZ", "UTC", 1);  // times read back in the process's zone
  ::tzset();
  inst.orgs[1].annotations.push_back({{"id", 5},
                                      {"text", "deploy"},
                                      {"time", 0},
                                      {"timeEnd", 1704164645678},
                                      {"dashboardId", 7},
                                      {"tags", {"b", "a"}}});
  // Belongs to the same dashboard but is another annotation, so its dashboardUID must not be given
  // to annotation 5.
  inst.orgs[1].annotations.push_back({{"id", 6}, {"dashboardId", 7}, {"dashboardUID", "other"}});
  auto st = Import("orvane_annotation", "1:5");
  // A time of 0 is a real moment, the start of 1970, and must not be treated as unset. In the end
  // time 1704164645678 the last 678 milliseconds are dropped.
  EXPECT_EQ(st["time"], Value("1970-01-01T00:00:00Z"));
  EXPECT_EQ(st["time_end"], Value("2024-01-02T03:04:05Z"));
  EXPECT_EQ(st["dashboard_uid"], Value("")) << "the repair query found no annotation with this id";
  auto repair = Sent("GET", "/api/annotations");
  // Annotation 5 has a numeric dashboard id but no uid, so the read sends one further query for
  // that dashboard.
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0].QueryValues("dashboardId"), std::vector<std::string>{"7"});

  const auto& r = R("orvane_annotation");
  auto d = r.DataForCreate({{"text", "t"}, {"time", "2024-01-02T03:04:05.678+02:00"}});
  ASSERT_FALSE(Create(r, d).HasError());
  auto body = json::parse(Sent("POST", "/api/annotations").at(0).body);
  // 03:04:05.678 at +02:00 is 01:04:05.678 in UTC. The request carries it in milliseconds, while
  // the state afterwards has whole seconds and no offset.
  EXPECT_EQ(body["time"], 1704157445678);
  // An end that is not configured is left out, whereas missing tags are sent as an empty list.
  EXPECT_FALSE(body.contains("timeEnd"));
  EXPECT_EQ(body["tags"], json::array());
  EXPECT_EQ(d.GetString("time"), "2024-01-02T01:04:05Z");

  auto u = r.Data({{"id", d.Id()}, {"text", "changed"}});
  ASSERT_FALSE(r.Update(core::Context::Background(), u, std::any(meta)).HasError());
  EXPECT_EQ(inst.orgs[1].annotations.back()["text"], "changed");

  auto del = r.Data({{"id", "1:999"}});
  auto diags = r.Delete(core::Context::Background(), del, std::any(meta));
  // No annotation has the id 999; the delete counts as done and leaves a warning.
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].severity, schema::Severity::Warning);
}

TEST_F(Operations, NotFoundOnlyByStatus) {
  // An error whose text mentions 404 is still an error.
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/folders/x") return fakes::Reply::JSON(403, R"({"message":"upstream said 404"})");
    return std::nullopt;
  });
  const auto& r = R("orvane_folder");
  // The text of the error must not decide. If this read took the folder for missing, its id would
  // be cleared and Terraform would plan to create a folder that still exists.
  auto d = r.Data({{"id", "1:x"}});
  auto diags = r.Read(core::Context::Background(), d, std::any(meta));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].severity, schema::Severity::Error);
  EXPECT_EQ(d.Id(), "1:x");
}

}  // namespace
}  // namespace orvane
