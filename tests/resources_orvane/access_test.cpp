// The access-management definitions against the stateful fake instance:
// organisations with their membership, preferences, users, teams, service
// accounts and tokens, permissions, roles and assignments, SSO settings.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "common/helpers.h"
#include "instance.h"
#include "resources/orvane/internal.h"
#include "resources/orvane/orvane.h"
#include "schema/schema.h"
#include "schema/typed.h"

namespace orvane {
namespace {

using nlohmann::json;
using schema::Value;
namespace typed = schema::typed;

// Reads the fixture file anew on each call, so a test may change its loaded instance without
// affecting the next test. If the file cannot be opened, the parse sees an empty stream and
// throws, which fails the test in its constructor.
json Sample() {
  std::ifstream in(fakes::FixturesDir() + "/sample_instance.json");
  return json::parse(in);
}

// Gives each test its own fake server, an instance loaded with the sample data and a client bound
// to that server. Tests drive a definition through Apply, Import or a direct Read or Delete, then
// check the returned state, the recorded requests (Sent, Writes) and the contents of `inst`. The
// log sink, the random source and the service account retry limit are set through free functions
// and outlive the fixture, so whoever changes one has to set it back.
class Access : public ::testing::Test {
 protected:
  Access() : inst(server) {
    inst.Load(Sample());
    meta = testing_instance::NewClient(server);
    // Definitions may log from several threads at once, as some tests call Apply or Create in
    // parallel, so the append is done under logMu.
    common::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logged += line;
    });
  }
  // The sink holds a pointer to this fixture. The destructor body runs before the members are
  // destroyed, so the sink is detached while `logged` and `logMu` still exist.
  ~Access() override { common::SetLogSink(nullptr); }

  // Dereferences both the look-up and its Schema, so the name must be registered with this kind of
  // schema. The permission items and the role assignment item are of the other kind and go through
  // NewItem.
  const schema::Resource& R(const std::string& type) { return *FindResource(type)->Schema; }
  const core::Context& ctx() { return ctx_; }

  // Plans the configuration over the prior state and creates or updates.
  schema::Diagnostics Apply(const std::string& type, const Value::Map* prior, const Value::Map& config,
                            Value::Map* state = nullptr) {
    // A null prior means create, anything else means update of that state. A plan that fails is
    // returned as diagnostics before Create or Update is called.
    const auto& r = R(type);
    auto plan = r.Plan(prior, config, ctx_, std::any(meta));
    if (!plan) return schema::FromErr(plan.error());
    // The whole object is planned, attributes left out of the configuration too.
    for (const auto& [key, attr] : r.Schema) plan->planned.try_emplace(key, Value());
    // An update needs both the prior state and the plan, so that the definition can work out what
    // changed; a create has only the plan.
    schema::ResourceData d = prior ? schema::ResourceData(&r, *prior, plan->planned) : r.DataForCreate(plan->planned);
    auto diags = prior ? r.Update(ctx_, d, std::any(meta)) : r.Create(ctx_, d, std::any(meta));
    // Written last and whatever the diagnostics say. Callers pass one map as both prior and state,
    // as in Apply(type, &out, config, &out), so the prior must stay unchanged until Update has
    // returned.
    if (state) *state = d.State();
    return diags;
  }
  Value::Map Import(const std::string& type, const std::string& id) {
    auto got = R(type).ImportAndRead(ctx_, id, std::any(meta));
    // A failure is recorded but does not stop the test. The streamed message is evaluated only
    // when the expectation fails, so ToError() is dereferenced only when there is an error.
    EXPECT_FALSE(got.diagnostics.HasError()) << got.diagnostics.ToError()->message();
    // Without a state the caller gets an empty map, and its own expectations then fail on null
    // values.
    return got.state.value_or(Value::Map{});
  }
  // Both method and path must match exactly; query parameters are checked separately with
  // QueryValues. The result covers the requests since the last ClearRequests, or since the start
  // of the test, in the order they arrived.
  std::vector<fakes::RecordedRequest> Sent(const std::string& method, const std::string& path) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : server.Requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  // Leaves out the GETs, so a test can demand that nothing was changed while still allowing
  // look-ups. Tests that allow no request at all check server.Requests() instead.
  std::vector<fakes::RecordedRequest> Writes() {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : server.Requests())
      if (r.method != "GET") out.push_back(r);
    return out;
  }
  // Warnings do not count: diagnostics that hold nothing worse give an empty string. Comparing
  // with "" rather than testing HasError makes a failing test print the message.
  static std::string Error(const schema::Diagnostics& d) { return d.HasError() ? d.ToError()->message() : ""; }

  core::Context ctx_ = core::Context::Background();
  fakes::FakeOrvane server;
  // Declared after `server` because it is constructed over it, and members are initialised in
  // declaration order.
  testing_instance::Instance inst;
  std::shared_ptr<common::Client> meta;
  std::mutex logMu;
  std::string logged;
};

Value Set(std::vector<std::string> s) { return common::StringSliceToSet(s); }

// ---- organisations ----

TEST_F(Access, OrganisationListersAndPreferences) {
  // Three organisations, of which 1 is the main one that the organisation definition does not
  // list.
  inst.org_list = {1, 2, 5};
  // Indexing alone creates organisation 5 with default contents, which is enough for it to be
  // listed.
  inst.orgs[5];
  auto run = [&](const char* type, bool single) {
    // New lister data for each run, so that no run can answer from what an earlier one has
    // gathered.
    auto data = NewListerData(single);
    auto got = FindResource(type)->ListIDsFunc(ctx_, meta, std::any(data));
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::vector<std::string>{});
  };
  // From 1, 2, 5 the organisation lister drops 1 and gives 2, 5. The preferences lister takes that
  // result and appends 1 at the end, since the main organisation has preferences too. In single
  // mode the first list is empty and the second holds just 1.
  EXPECT_EQ(run("orvane_organization", false), (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(run("orvane_organization_preferences", false), (std::vector<std::string>{"2", "5", "1"}));
  EXPECT_EQ(run("orvane_organization", true), std::vector<std::string>{});
  EXPECT_EQ(run("orvane_organization_preferences", true), std::vector<std::string>{"1"});

  // A failed organisation search is the preferences lister's error too.
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // Only the organisation search is made to fail. Returning nullopt leaves the other requests to
    // the fake's usual handling, and the handler stays in place for the rest of the test, which
    // does not search organisations again.
    if (r.path == "/api/orgs") return fakes::Reply::JSON(403, R"({"message":"down"})");
    return std::nullopt;
  });
  auto failed =
      FindResource("orvane_organization_preferences")->ListIDsFunc(ctx_, meta, std::any(NewListerData(false)));
  // Fatal, because the next line calls error(), which needs a failed result.
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("403"), std::string::npos) << failed.error().message();

  // Preferences: read, write into the organisation, delete resets them.
  auto st = Import("orvane_organization_preferences", "1");
  EXPECT_EQ(st["theme"], Value("dark"));
  EXPECT_EQ(st["week_start"], Value("monday"));
  EXPECT_EQ(st["org_id"], Value("1"));
  Value::Map out;
  ASSERT_EQ(Error(Apply("orvane_organization_preferences", nullptr, {{"org_id", "2"}, {"theme", "light"}}, &out)), "");
  EXPECT_EQ(out["id"], Value("2"));
  EXPECT_EQ(inst.orgs[2].access.preferences["theme"], "light");
  // Delete works on resource data, so the saved state is wrapped again. Afterwards the theme is ""
  // and not "light": preferences cannot be removed, only emptied.
  auto del = R("orvane_organization_preferences").Data(out);
  EXPECT_FALSE(R("orvane_organization_preferences").Delete(ctx_, del, std::any(meta)).HasError());
  EXPECT_EQ(inst.orgs[2].access.preferences["theme"], "");
  // The path is the same for each organisation; the header alone says which one is meant. back()
  // takes the latest PUT on that path.
  EXPECT_EQ(Sent("PUT", "/api/org/preferences").back().Header("X-Orvane-Org-Id"), "2");

  auto ds = FindDataSource("orvane_organization_preferences")->Schema;
  auto d = ds->Data({{"org_id", "2"}});
  EXPECT_FALSE(ds->Read(ctx_, d, std::any(meta)).HasError());
  // The data source's id is a fixed prefix followed directly by the organisation id, which keeps
  // it apart from the resource's plain "2".
  EXPECT_EQ(d.Id(), "organization_preferences2");
}

TEST_F(Access, OrganisationMembership) {
  // Read: the admin login left out, "None" members under users_without_access.
  inst.orgs[2].access.members.push_back({{"userId", 2}, {"role", "None"}});
  // admin_user is put into the imported state and the organisation read a second time, so the
  // expectations below concern a read that knows which login to leave out.
  auto st = Import("orvane_organization", "2");
  st["admin_user"] = "admin";
  auto d = R("orvane_organization").Data(st);
  ASSERT_FALSE(R("orvane_organization").Read(ctx_, d, std::any(meta)).HasError());
  st = d.State();
  EXPECT_EQ(st["name"], Value("Staging"));
  EXPECT_EQ(st["admins"], Set({}));
  EXPECT_EQ(st["editors"], Set({"bob@example.org"}));
  EXPECT_EQ(st["users_without_access"], Set({"alice@example.org"}));

  // A move from editors to admins is one role update, no removal.
  inst.page_cap = 1000;
  // Forgets the requests of the reads above, so that the count below covers the update alone.
  server.ClearRequests();
  Value::Map config{
      {"name", "Staging"}, {"admins", Set({"bob@example.org"})}, {"users_without_access", Set({"alice@example.org"})}};
  ASSERT_EQ(Error(Apply("orvane_organization", &st, config)), "");
  // User 3 (bob) goes from editor to admin while alice keeps her entry, so the difference is a
  // single role change. A removal followed by an addition would be two writes and would leave bob
  // without membership in between.
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].method, "PATCH");
  EXPECT_EQ(Writes()[0].path, "/api/orgs/2/users/3");

  // An e-mail in two lists fails before any request.
  server.ClearRequests();
  config["viewers"] = Set({"bob@example.org"});
  // bob is now in both admins and viewers, which leaves his role undecided. The check has to come
  // before the user look-up as well, since the next line allows no GET either.
  EXPECT_EQ(Error(Apply("orvane_organization", &st, config)),
            "error: User 'bob@example.org' cannot be specified multiple times");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Access, OrganisationCreateAddsAndCreatesMembers) {
  std::vector<unsigned char> drawn;
  // Replaces the random source with a repeating alphabet: byte 0 is 'a', byte 25 is 'z', byte 26
  // is 'a' again. The bytes of the latest draw are kept in `drawn`, so the password in the request
  // can be compared with them.
  SetRandomSource([&](std::span<unsigned char> out) -> core::Status {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>('a' + i % 26);
    drawn.assign(out.begin(), out.end());
    return {};
  });
  Value::Map out;
  ASSERT_EQ(
      Error(Apply("orvane_organization", nullptr,
                  {{"name", "Lab"}, {"admins", Set({"alice@example.org"})}, {"viewers", Set({"new@example.org"})}},
                  &out)),
      "");
  // The source refers to the local `drawn`, so it must be taken out before that goes out of scope.
  SetRandomSource(nullptr);
  // An organisation's id is a bare number, without the "org:" prefix that team and service account
  // ids carry.
  const int64_t id = std::stoll(out["id"].AsString());
  EXPECT_EQ(inst.orgs[id].access.name, "Lab");
  // The placeholder user: login and name are the e-mail, a 64-byte random password.
  auto created = json::parse(Sent("POST", "/api/admin/users").at(0).body);
  EXPECT_EQ(created["login"], "new@example.org");
  EXPECT_EQ(created["name"], "new@example.org");
  EXPECT_EQ(created["password"].get<std::string>(), std::string(drawn.begin(), drawn.end()));
  EXPECT_EQ(drawn.size(), 64u);
  EXPECT_EQ(out["viewers"], Set({"new@example.org"}));

  // The system's random bytes go out as they are, whatever their encoding: valid UTF-8
  // unchanged, each byte outside a valid sequence as the escape of U+FFFD.
  SetRandomSource([](std::span<unsigned char> out) -> core::Status {
    // One cycle has a byte that never occurs in UTF-8 (0xFF), a valid two-byte letter (0xC3 0xA9),
    // a continuation byte with no lead (0x80) and plain ASCII. A password of such bytes cannot be
    // put into JSON without replacing the invalid ones.
    static constexpr unsigned char kCycle[] = {0xFF, 0xC3, 0xA9, 0x80, 'z'};
    for (size_t i = 0; i < out.size(); ++i) out[i] = kCycle[i % std::size(kCycle)];
    return {};
  });
  ASSERT_EQ(Error(Apply("orvane_organization", nullptr, {{"name", "Lab3"}, {"editors", Set({"raw@example.org"})}})),
            "");
  SetRandomSource(nullptr);
  auto raw = Sent("POST", "/api/admin/users");
  // The first POST belongs to the "Lab" organisation above, the second to this one.
  ASSERT_EQ(raw.size(), 2u);
  std::string password;
  // Twelve whole cycles of five bytes make 60; the four bytes FF C3 A9 80 that follow make up the
  // 64.
  for (int i = 0; i < 12; ++i) password += "\\ufffd\xC3\xA9\\ufffdz";
  password += "\\ufffd\xC3\xA9\\ufffd";  // 64 bytes in all
  // Searches the raw body and not the parsed JSON, because parsing would turn the escape and a
  // literal U+FFFD into the same character and hide which of them was sent.
  EXPECT_NE(raw[1].body.find("\"password\":\"" + password + "\""), std::string::npos) << raw[1].body;

  // With create_users false an unknown member fails, nothing sent for it.
  EXPECT_EQ(Error(Apply("orvane_organization", nullptr,
                        {{"name", "Lab2"}, {"create_users", false}, {"admins", Set({"ghost@example.org"})}})),
            "error adding user ghost@example.org. User does not exist in Orvane");
  // The same name again is a conflict.
  EXPECT_EQ(Error(Apply("orvane_organization", nullptr, {{"name", "Lab"}})),
            "Error: A Orvane Organization with the name 'Lab' already exists.");
}

// A conflict means "already a member"; another failure whose text holds 409 is a failure.
TEST_F(Access, OrganisationConflictIsDecidedByStatus) {
  // Written by hand without an admins list, although the instance has the admin as a member. The
  // update therefore tries to add someone who is already there.
  Value::Map st{{"id", "2"}, {"name", "Staging"}, {"create_users", true}, {"admin_user", "admin"}};
  Value::Map config{{"name", "Staging"}, {"admins", Set({"admin@localhost"})}};
  EXPECT_EQ(Error(Apply("orvane_organization", &st, config)), "") << "admin is a member already: 409";
  // The addition was really attempted once, and its 409 was accepted as success.
  EXPECT_EQ(Sent("POST", "/api/orgs/2/users").size(), 1u);

  // The status is 403 while the text contains "409". A check that looked for the number in the
  // message would take this refusal for an existing membership and lose the error.
  inst.orgs[1].access.scripts["/api/orgs/2/users"] = {.status = 403, .body = R"({"message":"error 409 in backend"})"};
  config["admins"] = Set({"alice@example.org"});
  auto diags = Apply("orvane_organization", &st, config);
  EXPECT_NE(Error(diags).find("409 in backend"), std::string::npos) << Error(diags);
}

TEST_F(Access, OrganisationRemovalOfVanishedUserOnlyLogs) {
  // The state lists a viewer whom the instance does not know, and the configuration drops the
  // list, so a removal is due for a user with no id to remove.
  Value::Map st{{"id", "2"}, {"name", "Staging"}, {"create_users", true}, {"viewers", Set({"gone@example.org"})}};
  ASSERT_EQ(Error(Apply("orvane_organization", &st, {{"name", "Staging"}})), "");
  // No request can name the missing user, so nothing is written and the update still succeeds; the
  // log line is the only trace of it.
  EXPECT_TRUE(Writes().empty());
  EXPECT_NE(logged.find(
                "[WARN] can't remove user gone@example.org from organization 2 because it no longer exists in orvane"),
            std::string::npos)
      << logged;
}

TEST_F(Access, OrganisationDataSourceAndDeletes) {
  auto ds = FindDataSource("orvane_organization")->Schema;
  auto d = ds->Data({{"name", "Main Org."}});
  ASSERT_EQ(Error(ds->Read(ctx_, d, std::any(meta))), "");
  EXPECT_EQ(d.Id(), "1");
  EXPECT_EQ(d.Get("admins"), Set({"admin@localhost"})) << "the admin user is listed here";
  EXPECT_EQ(d.Get("editors"), Set({"alice@example.org"}));
  auto missing = ds->Data({{"name", "Nope"}});
  EXPECT_EQ(Error(ds->Read(ctx_, missing, std::any(meta))), "no organization with name \"Nope\"");

  // Deleting twice: the second finds nothing and only warns, for each type.
  for (auto [type, id] : {std::pair{"orvane_organization", "2"}, std::pair{"orvane_team", "1:31"},
                          std::pair{"orvane_service_account", "1:41"}}) {
    // Both deletes start from new data with the same id, as two runs over an outdated state would.
    auto first = R(type).Data({{"id", id}});
    EXPECT_EQ(Error(R(type).Delete(ctx_, first, std::any(meta))), "") << type;
    auto again = R(type).Data({{"id", id}});
    auto diags = R(type).Delete(ctx_, again, std::any(meta));
    EXPECT_FALSE(diags.HasError()) << type;
    // Fatal, since the next line indexes diags[0].
    ASSERT_EQ(diags.size(), 1u) << type;
    EXPECT_EQ(diags[0].severity, schema::Severity::Warning) << type;
  }
  // Of the three types deleted above, the organisation is also checked in the instance itself.
  EXPECT_FALSE(inst.orgs.contains(2));
}

TEST_F(Access, GetAllUsersReadsFullPages) {
  // With the cap at 1000 and exactly 1000 users, the first page is completely full, the case in
  // which the end of the list cannot be told from that page.
  inst.page_cap = 1000;
  inst.server.users.clear();
  for (int i = 1; i <= 1000; ++i)
    inst.server.users.push_back({{"id", i}, {"email", std::to_string(i) + "@example.org"}});
  auto api = meta->OrvaneAPI->Clone();
  auto all = getAllUsers(ctx_, *api);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1000u);
  // Page 1 brings 1000 users and page 2 comes back empty, which ends the loop: two requests.
  EXPECT_EQ(Sent("GET", "/api/users").size(), 2u);
}

TEST_F(Access, GetAllUsersReadsPastPagesTheServerCaps) {
  // The server hands out fewer users per page than the caller may have asked for, so a page that
  // is shorter than requested must not be taken for the last one.
  inst.page_cap = 100;
  inst.server.users.clear();
  for (int i = 1; i <= 250; ++i)
    inst.server.users.push_back({{"id", i}, {"email", std::to_string(i) + "@example.org"}});
  auto api = meta->OrvaneAPI->Clone();
  auto all = getAllUsers(ctx_, *api);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 250u);
  // The pages hold 100, 100, 50 and 0 users. The loop ends at the empty page and not at the short
  // one, hence four requests for 250 users.
  EXPECT_EQ(Sent("GET", "/api/users").size(), 4u);
}

// ---- users ----

TEST_F(Access, UserOperations) {
  // Follows one user through create, update and two deletes. The fake numbers new objects from
  // 100, so this user is 100 and the second one 101.
  Value::Map out;
  ASSERT_EQ(Error(Apply("orvane_user", nullptr, {{"email", "c@example.org"}, {"password", "pw-1"}}, &out)), "");
  EXPECT_TRUE(Sent("PUT", "/api/admin/users/100/permissions").empty()) << "not an admin: no permission call";
  ASSERT_EQ(Error(Apply("orvane_user", nullptr, {{"email", "d@example.org"}, {"password", "pw"}, {"is_admin", true}})),
            "");
  // The admin flag is not part of the create request's effect; it takes a second call on the new
  // user's own path.
  EXPECT_EQ(Sent("PUT", "/api/admin/users/101/permissions").size(), 1u);

  // An update that changes only is_admin sends the profile first.
  server.ClearRequests();
  Value::Map config{{"email", "C@Example.org"}, {"password", "pw-1"}, {"is_admin", true}};
  // Plans against the state that Create returned, with nothing but the letter case of the address
  // changed. If that counted as a change, a server that stores addresses in lower case would cause
  // a new update on each run.
  auto plan = R("orvane_user")
                  .Plan(&out, {{"email", "C@EXAMPLE.ORG"}, {"password", "pw-1"}, {"login", ""}, {"name", ""}}, ctx_,
                        std::any(meta));
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->changed) << "e-mail case only";
  // The same map serves as prior and result, so `out` describes the updated user from here on.
  ASSERT_EQ(Error(Apply("orvane_user", &out, config, &out)), "");
  ASSERT_EQ(Writes().size(), 2u);
  EXPECT_EQ(Writes()[0].path, "/api/users/100");
  EXPECT_EQ(json::parse(Writes()[0].body)["email"], "c@example.org");
  EXPECT_EQ(Writes()[1].path, "/api/admin/users/100/permissions");
  EXPECT_TRUE(out["is_admin"].AsBool());

  auto del = R("orvane_user").Data(out);
  EXPECT_FALSE(R("orvane_user").Delete(ctx_, del, std::any(meta)).HasError());
  // `out` still names user 100, who is gone by now. The second delete is no error and empties the
  // id, which tells Terraform that the object no longer exists.
  auto again = R("orvane_user").Data(out);
  auto diags = R("orvane_user").Delete(ctx_, again, std::any(meta));
  EXPECT_FALSE(diags.HasError());
  EXPECT_EQ(again.Id(), "");
  // Ids are parsed as whole numbers; the message quotes the text that could not be read.
  auto bad = R("orvane_user").Data({{"id", "x"}});
  EXPECT_NE(Error(R("orvane_user").Read(ctx_, bad, std::any(meta))).find(R"(not a whole number: "x")"), std::string::npos);

  // Token authentication cannot manage users.
  auto token = testing_instance::NewClient(server, "tok");
  // User 2 exists, so the refusal can only come from the way this client authenticates.
  auto d = R("orvane_user").Data({{"id", "2"}});
  EXPECT_EQ(Error(R("orvane_user").Read(ctx_, d, std::any(token))),
            "global scope resources cannot be managed with an API key. Use basic auth instead");
}

// The user exists once created: a failing permission call keeps its id in state.
TEST_F(Access, UserKeepsItsIDWhenThePermissionCallFails) {
  // Makes the second call of the creation fail. The user created first in this test gets id 100,
  // so the path can be fixed in advance.
  inst.orgs[1].access.scripts["/api/admin/users/100/permissions"] = {.status = 403, .body = R"({"message":"no"})"};
  auto& r = R("orvane_user");
  auto plan =
      r.Plan(nullptr, {{"email", "e@example.org"}, {"password", "pw"}, {"is_admin", true}}, ctx_, std::any(meta));
  ASSERT_TRUE(plan);
  // Takes the steps of Apply by hand, because the check needs the data object itself after Create
  // has failed.
  auto d = r.DataForCreate(plan->planned);
  EXPECT_TRUE(r.Create(ctx_, d, std::any(meta)).HasError());
  // If the id were lost here, Terraform would not know of the user and the next run would try to
  // create the same one again.
  EXPECT_EQ(d.Id(), "100");
}

TEST_F(Access, UserDataSources) {
  auto ds = FindDataSource("orvane_user")->Schema;
  // Returns the id and the error text together, so each case below can check the one it is about.
  auto read = [&](Value::Map config) {
    auto d = ds->Data(std::move(config));
    auto diags = ds->Read(ctx_, d, std::any(meta));
    return std::pair{d.Id(), Error(diags)};
  };
  EXPECT_EQ(read({{"user_id", 2}}).first, "2");
  // A user_id of -1 stands for "not given", so the look-up falls to the e-mail, and in the next
  // case to the login. With -1 and neither of them there is nothing to search by, which is an
  // error.
  EXPECT_EQ(read({{"user_id", -1}, {"email", "bob@example.org"}}).first, "3");
  EXPECT_EQ(read({{"user_id", -1}, {"login", "alice"}}).first, "2");
  EXPECT_EQ(read({{"user_id", -1}}).second, "must specify one of user_id, email, or login");
  auto all = FindDataSource("orvane_users")->Schema;
  inst.page_cap = 1000;
  auto d = all->Data({});
  ASSERT_FALSE(all->Read(ctx_, d, std::any(meta)).HasError());
  // The list has no key of its own, so its id is a constant.
  EXPECT_EQ(d.Id(), "orvane_users");
  // The sample's three users: the admin, alice and bob.
  EXPECT_EQ(d.GetList("users").size(), 3u);
}

TEST(CaseInsensitiveDiff, SimpleCaseFolding) {
  // The function takes resource data as its last argument; an empty one of a bare resource is
  // enough for these calls.
  schema::Resource r;
  auto d = r.Data({});
  // True means the two spellings count as equal. The pairs use Latin letters with diacritics and
  // Greek letters, which lower-casing by ASCII rules would leave different. The last case has
  // other letters and not just another case, so it stays a difference.
  EXPECT_TRUE(caseInsensitiveDiff("email", "Ärger@Example.org", "ärger@example.ORG", d));
  EXPECT_TRUE(caseInsensitiveDiff("login", "ΣΟΦΙΑ", "σοφια", d));
  EXPECT_FALSE(caseInsensitiveDiff("login", "alice", "alicia", d));
}

// ---- teams ----

TEST_F(Access, TeamReadAndMembers) {
  // The import accepts the bare team id and the state gets the full form with the organisation in
  // front, "1:31".
  auto st = Import("orvane_team", "31");
  EXPECT_EQ(st["id"], Value("1:31"));
  EXPECT_EQ(st["org_id"], Value("1"));
  // Members added by team sync stay out; the preferences block is read.
  EXPECT_EQ(st["members"], Set({"alice@example.org"}));
  ASSERT_EQ(st["preferences"].AsList().size(), 1u);
  EXPECT_EQ(st["preferences"].AsList()[0]["timezone"], Value("utc"));

  // The same team read with the flag turned off: bob, who was left out above, now appears next to
  // alice. The flag is part of the state, so changing it there is enough to change the read.
  st["ignore_externally_synced_members"] = false;
  auto d = R("orvane_team").Data(st);
  ASSERT_FALSE(R("orvane_team").Read(ctx_, d, std::any(meta)).HasError());
  EXPECT_EQ(d.Get("members"), Set({"alice@example.org", "bob@example.org"}));

  // A team whose preferences are all empty keeps the block of the state.
  Value::Map prefs{{"theme", "dark"}, {"home_dashboard_uid", ""}, {"timezone", ""}, {"week_start", ""}};
  // Team 33 has no preference set on the server while the state has a block with a theme. Reading
  // it as "no block" would show a difference against a configuration that does have one.
  auto t = R("orvane_team").Data({{"id", "1:33"}, {"preferences", Value(Value::List{prefs})}});
  ASSERT_FALSE(R("orvane_team").Read(ctx_, t, std::any(meta)).HasError());
  // The path names an attribute inside a nested block: element 0 of the preferences list, then its
  // theme.
  EXPECT_EQ(t.GetString("preferences.0.theme"), "dark");

  // The built-in admin address is never a member.
  inst.orgs[1].access.teams[2]["members"] = json::array({{{"userId", 1}}});
  // User 1 is this team's only member, so leaving the admin out gives an empty set.
  auto admin = Import("orvane_team", "1:33");
  EXPECT_EQ(admin["members"], Set({}));
}

TEST_F(Access, TeamCreateUpdateAndSync) {
  Value::Map out;
  ASSERT_EQ(Error(Apply("orvane_team", nullptr,
                        {{"org_id", "2"},
                         {"name", "New"},
                         {"members", Set({"bob@example.org"})},
                         {"team_sync", Value(Value::List{Value::Map{{"groups", Set({"a", "b"})}}})}},
                        &out)),
            "");
  // Organisation 2 from org_id, then the id that the fake gave to the new team.
  EXPECT_EQ(out["id"], Value("2:100"));
  // Without a preferences block four empty preferences are written.
  auto prefs = json::parse(Sent("PUT", "/api/teams/100/preferences").at(0).body);
  for (const char* k : {"theme", "timezone", "weekStart", "homeDashboardUID"}) EXPECT_EQ(prefs.value(k, ""), "") << k;
  // The path has only the team's id; the organisation goes out in the header, taken from org_id.
  EXPECT_EQ(Sent("PUT", "/api/teams/100/preferences").at(0).Header("X-Orvane-Org-Id"), "2");
  EXPECT_EQ(out["team_sync"].AsList()[0]["groups"], Set({"a", "b"}));

  // Groups a, b to b, c: c added first, then a removed.
  server.ClearRequests();
  Value::Map config{{"org_id", "2"},
                    {"name", "New"},
                    {"members", Set({"bob@example.org"})},
                    {"team_sync", Value(Value::List{Value::Map{{"groups", Set({"b", "c"})}}})}};
  ASSERT_EQ(Error(Apply("orvane_team", &out, config, &out)), "");
  auto w = Writes();
  // Name, members and preferences are as before, so nothing is sent for them. Of the groups, b is
  // in both sets and is left alone, which leaves one addition and one removal.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].method, "POST");
  EXPECT_EQ(json::parse(w[0].body)["groupId"], "c");
  EXPECT_EQ(w[1].method, "DELETE");
  // An added group travels in the request body, a removed one in the query.
  EXPECT_EQ(w[1].QueryValues("groupId"), std::vector<std::string>{"a"});

  // A member who is not a user of the organisation fails the update.
  config["members"] = Set({"alice@example.org"});
  // alice is a user of the instance and a member of organisation 1, but not of organisation 2,
  // where the team lives. A look-up among all users would find her and miss the problem.
  EXPECT_EQ(Error(Apply("orvane_team", &out, config)),
            "error adding user alice@example.org. User does not exist in Orvane");

  // The data source matches names exactly.
  auto ds = FindDataSource("orvane_team")->Schema;
  // The team is called "New", so a search that ignores case must not pass as a match.
  auto d = ds->Data({{"name", "new"}, {"org_id", "2"}});
  EXPECT_EQ(Error(ds->Read(ctx_, d, std::any(meta))), "no team with name \"new\"");
}

TEST_F(Access, TeamExternalGroup) {
  // A group that the server has before Terraform does anything, to see that create and delete both
  // leave it alone.
  inst.orgs[1].access.teams[0]["groups"] = json::array({"kept"});
  Value::Map out;
  ASSERT_EQ(
      Error(Apply("orvane_team_external_group", nullptr, {{"team_id", "31"}, {"groups", Set({"g1", "g2"})}}, &out)),
      "");
  EXPECT_EQ(out["id"], Value("1:31"));
  // Create adds to the groups that are there, and the state then shows all of them, the earlier
  // one included.
  EXPECT_EQ(out["groups"], Set({"kept", "g1", "g2"}));
  auto plan =
      R("orvane_team_external_group").Plan(&out, {{"team_id", "31"}, {"groups", out["groups"]}}, ctx_, std::any(meta));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->requires_replace.empty()) << "1:31 against 31 is no change";
  // Delete removes only the groups the state names.
  out["groups"] = Set({"g1", "g2"});
  // The state has been narrowed to g1 and g2 by hand. Had "kept" stayed in it, the delete would
  // have removed that group too.
  auto d = R("orvane_team_external_group").Data(out);
  ASSERT_FALSE(R("orvane_team_external_group").Delete(ctx_, d, std::any(meta)).HasError());
  EXPECT_EQ(inst.orgs[1].access.teams[0]["groups"], json::array({"kept"}));
}

// ---- service accounts ----

TEST_F(Access, ServiceAccountListerAndOperations) {
  auto list = FindResource("orvane_service_account")->ListIDsFunc(ctx_, meta, std::any(NewListerData(true)));
  ASSERT_TRUE(list);
  // Listed with single set, the accounts come out with 0 in the organisation's place: "0:41" and
  // not "1:41".
  EXPECT_EQ(*list, (std::vector<std::string>{"0:41", "0:42"}));
  auto st = Import("orvane_service_account", "1:42");
  EXPECT_EQ(st["is_disabled"], Value(true));
  // Enabling again sends isDisabled false.
  Value::Map config{{"name", "deploy"}, {"role", "Viewer"}, {"is_disabled", false}};
  // Account 42 is disabled in the sample, so this update changes is_disabled from true to false,
  // and its name and role are given along with it.
  ASSERT_EQ(Error(Apply("orvane_service_account", &st, config, &st)), "");
  // The false has to be in the request itself. If it were dropped as an unset value, the account
  // would stay disabled while the run reported success.
  EXPECT_EQ(json::parse(Sent("PATCH", "/api/serviceaccounts/42").at(0).body)["isDisabled"], false);
  EXPECT_EQ(st["is_disabled"], Value(false));
  auto ds = FindDataSource("orvane_service_account")->Schema;
  auto d = ds->Data({{"name", "CI"}});
  EXPECT_EQ(Error(ds->Read(ctx_, d, std::any(meta))), "service account \"CI\" not found");
}

TEST_F(Access, ServiceAccountCreateAfterA500) {
  // Shortens the limit so that the case that is never found ends quickly. It holds for the whole
  // process, which is why the last line sets ten seconds again for later tests.
  SetServiceAccountCreateRetryLimit(std::chrono::milliseconds(800));
  // The server made the account before failing: found by name.
  int posts = 0;
  // Answers each creation itself, so the fake's own creation never runs here. Other requests, such
  // as the search by name, fall through to the fake.
  server.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.method != "POST" || r.path != "/api/serviceaccounts") return std::nullopt;
    ++posts;
    // Only "made" leaves an account behind before the failure is reported; "never" gets the same
    // 500 with nothing created.
    if (json::parse(r.body)["name"] == "made")
      inst.orgs[1].access.service_accounts.push_back({{"id", 77}, {"name", "made"}});
    return fakes::Reply::JSON(json::parse(r.body)["name"] == "bad" ? 400 : 500, R"({"message":"failed"})");
  });
  Value::Map out;
  // One POST fails with 500, the search by name then finds account 77, and the creation counts as
  // done with that id. Posting again instead would risk a second account or a name conflict.
  ASSERT_EQ(Error(Apply("orvane_service_account", nullptr, {{"name", "made"}, {"role", "Viewer"}}, &out)), "");
  EXPECT_EQ(out["id"], Value("1:77"));
  EXPECT_EQ(posts, 1) << "one attempt: no transport retries";
  // Never found: the 500's text once the limit has passed.
  auto diags = Apply("orvane_service_account", nullptr, {{"name", "never"}, {"role", "Viewer"}});
  EXPECT_NE(Error(diags).find("500"), std::string::npos) << Error(diags);
  // One POST came from "made", so more than two means that "never" was tried at least twice before
  // the limit ran out.
  EXPECT_GT(posts, 2);
  // A 400 fails at once, without a look-up.
  server.ClearRequests();
  diags = Apply("orvane_service_account", nullptr, {{"name", "bad"}, {"role", "Viewer"}});
  EXPECT_NE(Error(diags).find("400"), std::string::npos) << Error(diags);
  // A 400 says that the request itself was refused, so there can be no account to search for.
  EXPECT_TRUE(Sent("GET", "/api/serviceaccounts/search").empty());
  SetServiceAccountCreateRetryLimit(std::chrono::seconds(10));
}

// Three creations start together and the handler measures how many the server sees at the same
// time. The definition has to let them through one by one, though each Apply runs on its own
// thread.
TEST_F(Access, ServiceAccountCreationsAreSerialised) {
  std::mutex mu;
  int inFlight = 0, most = 0;
  server.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.method != "POST" || r.path != "/api/serviceaccounts") return std::nullopt;
    {
      std::lock_guard lock(mu);
      // Counts this request in and keeps the highest number seen. The lock covers just the
      // counting.
      most = std::max(most, ++inFlight);
    }
    // The wait is outside the lock on purpose: if the handler slept while holding `mu`, it would
    // put the requests in a row itself and `most` would be 1 whatever the definition did.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu);
    --inFlight;
    // Passes the request on, so the account is created in the usual way.
    return std::nullopt;
  });
  std::vector<std::jthread> threads;
  // Sized in advance, so each thread writes its own element and the vector never moves under
  // another thread. For the same reason the index is captured by value below.
  std::vector<std::string> errs(3);
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      errs[i] =
          Error(Apply("orvane_service_account", nullptr, {{"name", "p" + std::to_string(i)}, {"role", "Viewer"}}));
    });
  // Destroying a jthread joins it, so after this line all three are finished and `errs` and `most`
  // can be read without a lock.
  threads.clear();
  for (const auto& e : errs) EXPECT_EQ(e, "");
  EXPECT_EQ(most, 1);
}

TEST_F(Access, ServiceAccountTokens) {
  // Account 7 exists in organisation 2 only, so the token can be created only if the "2:" of the
  // account id is taken as the organisation.
  inst.orgs[2].access.service_accounts.push_back({{"id", 7}, {"name", "s"}});
  Value::Map out;
  ASSERT_EQ(Error(Apply("orvane_service_account_token", nullptr, {{"name", "t"}, {"service_account_id", "2:7"}}, &out)),
            "");
  EXPECT_EQ(Sent("POST", "/api/serviceaccounts/7/tokens").at(0).Header("X-Orvane-Org-Id"), "2");
  // The key is part of the creation's answer and has to be kept in the state from there.
  EXPECT_EQ(out["key"], Value("key-100"));
  // Either form stands for a token without an expiry; has_expired must then be false and not left
  // unknown.
  EXPECT_TRUE(out["expiration"].IsNull() || out["expiration"] == Value("")) << "no expiry";
  EXPECT_EQ(out["has_expired"], Value(false));

  // Without a prefix the request names no organisation (the token's own).
  inst.orgs[1].access.service_accounts[0]["tokens"] =
      json::array({{{"id", 4294967296}, {"name", "big"}, {"expiration", "2030-01-02T03:04:05.000Z"}}});
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold; cut to
  // 32 bits it would become 0. The account id has no organisation prefix this time.
  auto d = R("orvane_service_account_token").Data({{"id", "4294967296"}, {"service_account_id", "41"}});
  ASSERT_FALSE(R("orvane_service_account_token").Read(ctx_, d, std::any(meta)).HasError());
  EXPECT_EQ(d.GetString("expiration"), "2030-01-02T03:04:05.000Z");
  EXPECT_FALSE(Sent("GET", "/api/serviceaccounts/41/tokens").at(0).HasHeader("X-Orvane-Org-Id"));
  // A token id above 32 bits is revoked too.
  ASSERT_EQ(Error(R("orvane_service_account_token").Delete(ctx_, d, std::any(meta))), "");
  // The full number must appear in the path. The next line checks that the fake really dropped the
  // token and did not just answer the request.
  EXPECT_EQ(Sent("DELETE", "/api/serviceaccounts/41/tokens/4294967296").size(), 1u);
  EXPECT_TRUE(inst.orgs[1].access.service_accounts[0]["tokens"].empty());
  // Gone: removed from state with a warning.
  auto gone = R("orvane_service_account_token").Data({{"id", "5"}, {"service_account_id", "41"}});
  // The account is there but has no token 5. The read reports no error and empties the id, so the
  // next plan creates the token anew.
  auto diags = R("orvane_service_account_token").Read(ctx_, gone, std::any(meta));
  EXPECT_FALSE(diags.HasError());
  EXPECT_EQ(gone.Id(), "");
}

// ---- service account permissions ----

TEST_F(Access, ServiceAccountPermissionSet) {
  // A reference into the instance, so it shows the server's current entries after each request
  // below, without another look-up.
  auto& entries = inst.orgs[1].access.permissions["serviceaccounts/41"];
  // The start: user 2 may edit, team 31 may view, and user 3 is admin by inheritance. The first
  // two are managed here, the third is not and must survive.
  entries = {{{"userId", 2}, {"permission", "Edit"}, {"isManaged", true}},
             {{"teamId", 31}, {"permission", "View"}, {"isManaged", true}},
             {{"userId", 3}, {"permission", "Admin"}, {"isManaged", true}, {"isInherited", true}}};
  // In these blocks "0" means that the holder is not set, so each block names either a team or a
  // user.
  auto block = [](const char* team, const char* user, const char* perm) {
    return Value(Value::Map{{"team_id", team}, {"user_id", user}, {"permission", perm}});
  };
  Value::Map out;
  ASSERT_EQ(Error(Apply("orvane_service_account_permission", nullptr,
                        {{"service_account_id", "1:41"},
                         {"permissions", Value(Value::List{block("1:31", "0", "View"), block("0", "2", "Admin")})}},
                        &out)),
            "");
  // One request: user 2's Edit cleared, Admin added; team 31 already there.
  auto sets = Sent("POST", "/api/access-control/serviceaccounts/41");
  ASSERT_EQ(sets.size(), 1u);
  // An entry without a permission clears that holder. The order is part of the comparison: the
  // clearing comes before the new grant for the same user, as the other way round would end with
  // no permission.
  EXPECT_EQ(json::parse(sets[0].body)["permissions"],
            json::parse(R"([{"userId":2},{"permission":"Admin","userId":2}])"));
  EXPECT_EQ(out["id"], Value("1:41"));
  // The list definition stores the bare account id even though "1:41" was configured. The single
  // item definition tested further down keeps the configured spelling.
  EXPECT_EQ(out["service_account_id"], Value("41"));
  EXPECT_EQ(out["permissions"].AsList().size(), 2u) << "the inherited entry is not read";

  // An id that is not a number is refused before anything is sent.
  server.ClearRequests();
  auto diags = Apply("orvane_service_account_permission", &out,
                     {{"service_account_id", "41"}, {"permissions", Value(Value::List{block("ops", "0", "View")})}});
  // rfind with position 0 that returns 0 means "starts with", so the rest of the message is left
  // open.
  EXPECT_EQ(Error(diags).rfind("invalid team_id \"ops\"", 0), 0u) << Error(diags);
  EXPECT_TRUE(Sent("POST", "/api/access-control/serviceaccounts/41").empty());

  // Delete empties the managed, non-inherited entries.
  auto d = R("orvane_service_account_permission").Data(out);
  ASSERT_FALSE(R("orvane_service_account_permission").Delete(ctx_, d, std::any(meta)).HasError());
  // User 2 and team 31 are cleared and user 3's inherited entry remains.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["userId"], 3);
}

// Holds a resource of the second schema kind together with its schema, which is needed to build
// typed data. The shared pointer to the record keeps alive the resource that r() refers to.
struct Item {
  std::shared_ptr<common::Resource> record;
  std::shared_ptr<const typed::Schema> def;
  typed::Resource& r() { return *record->PluginFrameworkSchema; }
};

// Operations of this kind take no client argument, so Configure has to hand it over before the
// first one. The schema is fetched once and shared by the data built for this item.
Item NewItem(std::shared_ptr<common::Resource> record, const std::shared_ptr<common::Client>& meta) {
  typed::ConfigureResponse cr;
  record->PluginFrameworkSchema->Configure(core::Context::Background(), {.ProviderData = std::any(meta)}, cr);
  return {record, typed::SchemaOf(core::Context::Background(), *record->PluginFrameworkSchema)};
}

// Takes the map by value, so one plan can be used for both Config and Plan and changed afterwards.
typed::Data Data(const Item& i, Value::Map raw) { return typed::Data(i.def, std::move(raw), false); }

TEST_F(Access, ServiceAccountPermissionItem) {
  auto item = NewItem(makeResourceServiceAccountPermissionItem(), meta);
  // Unknown marks what only the server can settle, id and org_id, and Create must fill it in. A
  // plain Value() is null: the team is not chosen, as the holder is a user.
  Value::Map plan{{"id", Value::Unknown()}, {"org_id", Value::Unknown()}, {"user", "1:2"},
                  {"permission", "Edit"},   {"service_account_id", "41"}, {"team", Value()}};
  typed::CreateResponse created;
  item.r().Create(ctx_, {.Config = Data(item, plan), .Plan = Data(item, plan)}, created);
  ASSERT_FALSE(created.Diagnostics.HasError()) << Error(created.Diagnostics);
  // The id is organisation, account, kind of holder and holder. The configured user "1:2" goes in
  // as 2, without its prefix.
  EXPECT_EQ(created.State.raw["id"], Value("1:41:user:2"));
  ASSERT_EQ(Sent("POST", "/api/access-control/serviceaccounts/41/users/2").size(), 1u);

  // A new holder: written, then the previous holder's entry cleared.
  Value::Map moved = created.State.raw;
  // The holder changes by setting the old attribute to null and the new one to a value. State
  // still holds the old holder, from which Update learns whose entry to clear.
  moved["user"] = Value();
  moved["team"] = "31";
  typed::UpdateResponse updated;
  item.r().Update(ctx_, {.Config = Data(item, moved), .Plan = Data(item, moved), .State = created.State}, updated);
  ASSERT_FALSE(updated.Diagnostics.HasError()) << Error(updated.Diagnostics);
  EXPECT_EQ(updated.State.raw["id"], Value("1:41:team:31"));
  const auto& entries = inst.orgs[1].access.permissions["serviceaccounts/41"];
  // One entry means that the user's was cleared after the team's was written. Writing first keeps
  // access from being interrupted should the second request fail.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["teamId"], 31);

  auto found = typed::ImportAndRead(ctx_, item.r(), "1:41:team:31");
  ASSERT_TRUE(found.State);
  EXPECT_EQ((*found.State)["permission"], Value("Edit"));
  EXPECT_EQ((*found.State)["service_account_id"], Value("41"));
  // The third part of the id must be a known kind of holder, and "group" is none.
  auto unknown = typed::ImportAndRead(ctx_, item.r(), "1:41:group:31");
  ASSERT_TRUE(unknown.Diagnostics.HasError());
  EXPECT_EQ(unknown.Diagnostics[0].summary, "Unknown permission target type");
  // The id is well formed and the account exists, but user 9 has no entry there. An import must
  // report that and not return an empty state.
  auto missing = typed::ImportAndRead(ctx_, item.r(), "1:41:user:9");
  ASSERT_TRUE(missing.Diagnostics.HasError());
  EXPECT_EQ(missing.Diagnostics[0].summary, "Resource not found");
}

// The account stays as configured: "1:41" in the configuration is "1:41" in
// the state after create, update and read; an import takes the identifier's.
TEST_F(Access, ServiceAccountPermissionItemKeepsTheConfiguredAccount) {
  auto item = NewItem(makeResourceServiceAccountPermissionItem(), meta);
  Value::Map plan{{"id", Value::Unknown()}, {"org_id", Value::Unknown()}, {"user", "2"},
                  {"permission", "Edit"},   {"service_account_id", "1:41"}, {"team", Value()}};
  typed::CreateResponse created;
  item.r().Create(ctx_, {.Config = Data(item, plan), .Plan = Data(item, plan)}, created);
  ASSERT_FALSE(created.Diagnostics.HasError()) << Error(created.Diagnostics);
  EXPECT_EQ(created.State.raw["service_account_id"], Value("1:41"));
  EXPECT_EQ(created.State.raw["id"], Value("1:41:user:2"));
  ASSERT_EQ(Sent("POST", "/api/access-control/serviceaccounts/41/users/2").size(), 1u);

  // Only the permission changes, with the holder the same before and after, so this update has no
  // previous holder to clear.
  Value::Map changed = created.State.raw;
  changed["permission"] = "Admin";
  typed::UpdateResponse updated;
  item.r().Update(ctx_, {.Config = Data(item, changed), .Plan = Data(item, changed), .State = created.State},
                  updated);
  ASSERT_FALSE(updated.Diagnostics.HasError()) << Error(updated.Diagnostics);
  EXPECT_EQ(updated.State.raw["service_account_id"], Value("1:41"));

  typed::ReadResponse read;
  // Starts from the state that Update returned, as the next Terraform run would. If the read put
  // "41" in place of "1:41", the plan after it would show a change that nobody made.
  item.r().Read(ctx_, {.State = updated.State}, read);
  ASSERT_FALSE(read.Diagnostics.HasError()) << Error(read.Diagnostics);
  EXPECT_EQ(read.State.raw["service_account_id"], Value("1:41"));
  EXPECT_EQ(read.State.raw["permission"], Value("Admin"));

  auto imported = typed::ImportAndRead(ctx_, item.r(), "1:41:user:2");
  ASSERT_TRUE(imported.State) << Error(imported.Diagnostics);
  EXPECT_EQ((*imported.State)["service_account_id"], Value("41"));
}

// ---- dashboard, data source and folder permissions ----

TEST_F(Access, DashboardPermissionListOnePost) {
  // The dashboard has to exist, because the definition fetches it before it touches the
  // permissions.
  inst.orgs[1].dashboards.push_back({{"uid", "abc"}, {"id", 7}, {"title", "T"}, {"_meta", json::object()}});
  auto& entries = inst.orgs[1].access.permissions["dashboards/abc"];
  // User 5 has a managed View entry, which is to become Edit; team 3's entry is inherited and is
  // to be ignored.
  entries = {{{"userId", 5}, {"permission", "View"}, {"isManaged", true}},
             {{"teamId", 3}, {"permission", "Edit"}, {"isManaged", true}, {"isInherited", true}}};
  // A null role leaves the key out altogether, unlike the "0" that team and user use for "not
  // set".
  auto item = [](const char* role, const char* team, const char* user, const char* perm) {
    Value::Map m{{"team_id", team}, {"user_id", user}, {"permission", perm}};
    if (role) m["role"] = role;
    return Value(std::move(m));
  };
  Value::Map out;
  ASSERT_EQ(Error(Apply("orvane_dashboard_permission", nullptr,
                        {{"dashboard_uid", "abc"}, {"permissions", Value(Value::List{item(nullptr, "0", "5", "Edit")})}},
                        &out)),
            "");
  // Flattens each request to method and path, so that the whole sequence can be compared at once,
  // reads included.
  std::vector<std::string> calls;
  for (const auto& r : server.Requests()) calls.push_back(r.method + " " + r.path);
  // Dashboard and current permissions are read first, since the request holds only the difference
  // from them. Then comes one POST, and both are read again to fill the state.
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /api/dashboards/uid/abc", "GET /api/access-control/dashboards/abc",
                                             "POST /api/access-control/dashboards/abc", "GET /api/dashboards/uid/abc",
                                             "GET /api/access-control/dashboards/abc"}));
  EXPECT_EQ(json::parse(Sent("POST", "/api/access-control/dashboards/abc")[0].body),
            json::parse(R"({"permissions":[{"userId":5},{"permission":"Edit","userId":5}]})"));
  EXPECT_EQ(out["id"], Value("1:abc"));
  EXPECT_EQ(out["permissions"].AsList().size(), 1u) << "the inherited team entry is not read";

  // Nothing to change still posts, with a null list.
  server.ClearRequests();
  // "1:5" and the stored "5" are the same user with the same permission, so the difference is
  // empty.
  ASSERT_EQ(Error(Apply("orvane_dashboard_permission", &out,
                        {{"dashboard_uid", "abc"},
                         {"permissions", Value(Value::List{item(nullptr, "0", "1:5", "Edit")})},
                         {"org_id", "1"}})),
            "");
  auto posts = Sent("POST", "/api/access-control/dashboards/abc");
  ASSERT_EQ(posts.size(), 1u);
  // The comparison tells null from an empty array and from a missing key, so the list has to go
  // out as null exactly.
  EXPECT_EQ(json::parse(posts[0].body), json::parse(R"({"permissions":null})"));

  // Bad input is refused before anything is sent.
  server.ClearRequests();
  auto diags = Apply("orvane_dashboard_permission", &out,
                     {{"dashboard_uid", "abc"}, {"permissions", Value(Value::List{item(nullptr, "0", "x5", "Edit")})}});
  EXPECT_EQ(Error(diags).rfind("invalid user_id \"x5\"", 0), 0u) << Error(diags);
  // Values outside the lists are refused by the schema.
  EXPECT_TRUE(R("orvane_dashboard_permission")
                  .Validate({{"dashboard_uid", "abc"}, {"permissions", Value(Value::List{item("Owner", "0", "0", "Edit")})}})
                  .HasError());
  EXPECT_TRUE(
      R("orvane_data_source_permission")
          .Validate({{"datasource_uid", "prom"}, {"permissions", Value(Value::List{item(nullptr, "0", "5", "View")})}})
          .HasError())
      << "View is no data-source permission";
  // Neither the refused update nor the two validations above has written anything since the
  // requests were cleared.
  EXPECT_TRUE(Writes().empty());
}

TEST_F(Access, DataSourceAndFolderPermissionLists) {
  Value::Map out;
  // The key for the role differs between the two types: the data source's block calls it
  // built_in_role, the folder's just role. Team and user are "0", so the role is the holder.
  auto block = [](const char* roleKey, const char* role, const char* perm) {
    return Value(Value::Map{{roleKey, role}, {"team_id", "0"}, {"user_id", "0"}, {"permission", perm}});
  };
  ASSERT_EQ(Error(Apply("orvane_data_source_permission", nullptr,
                        {{"datasource_uid", "1:prom"},
                         {"permissions", Value(Value::List{block("built_in_role", "Editor", "Query")})}},
                        &out)),
            "");
  // The organisation prefix is used for the request and dropped from the state.
  EXPECT_EQ(out["datasource_uid"], Value("prom"));
  // The zero ids of team and user are left out of the entry; sending them would name holders that
  // do not exist.
  EXPECT_EQ(json::parse(Sent("POST", "/api/access-control/datasources/prom")[0].body),
            json::parse(R"({"permissions":[{"builtInRole":"Editor","permission":"Query"}]})"));
  ASSERT_EQ(Error(Apply("orvane_folder_permission", nullptr,
                        {{"folder_uid", "infra"}, {"permissions", Value(Value::List{block("role", "Viewer", "View")})}},
                        &out)),
            "");
  EXPECT_EQ(out["id"], Value("1:infra"));
  ASSERT_EQ(out["permissions"].AsList().size(), 1u);
  EXPECT_EQ(out["permissions"].AsList()[0]["role"], Value("Viewer"));
  // Delete clears the managed entries; a folder that is gone reads as a warning.
  auto d = R("orvane_folder_permission").Data(out);
  ASSERT_FALSE(R("orvane_folder_permission").Delete(ctx_, d, std::any(meta)).HasError());
  EXPECT_TRUE(inst.orgs[1].access.permissions["folders/infra"].empty());
  // A folder uid that the instance does not have. The missing parent is treated as the object
  // being gone, and the id is emptied.
  auto missing = R("orvane_folder_permission").Data({{"id", "1:nope"}, {"folder_uid", "nope"}});
  auto diags = R("orvane_folder_permission").Read(ctx_, missing, std::any(meta));
  EXPECT_FALSE(diags.HasError());
  EXPECT_EQ(missing.Id(), "");
  // The folder uid is checked by the schema.
  EXPECT_TRUE(R("orvane_folder_permission").Validate({{"folder_uid", "a/b"}}).HasError());
}

TEST_F(Access, ContentPermissionItems) {
  // User 5 starts with View, so the creation below has to replace an entry and not merely add one.
  inst.orgs[1].access.permissions["folders/infra"] = {{{"userId", 5}, {"permission", "View"}, {"isManaged", true}}};
  auto item = NewItem(FindResource("orvane_folder_permission_item"), meta);
  Value::Map plan{{"id", Value::Unknown()}, {"org_id", Value::Unknown()}, {"user", "5"},
                  {"permission", "Edit"},   {"folder_uid", "1:infra"},    {"team", Value()},
                  {"role", Value()}};
  typed::CreateResponse created;
  item.r().Create(ctx_, {.Config = Data(item, plan), .Plan = Data(item, plan)}, created);
  ASSERT_FALSE(created.Diagnostics.HasError()) << Error(created.Diagnostics);
  EXPECT_EQ(created.State.raw["id"], Value("1:infra:user:5"));
  // Here the stored uid loses the "1:" that was configured, unlike the account id of the service
  // account item, which keeps it.
  EXPECT_EQ(created.State.raw["folder_uid"], Value("infra"));

  // Moved from user 5 to team 3: the team's entry is set and user 5's cleared.
  Value::Map moved = created.State.raw;
  moved["user"] = Value();
  moved["team"] = "3";
  typed::UpdateResponse updated;
  // The plan names team 3 and the state user 5, so the update writes one entry and clears the
  // other on two different paths.
  item.r().Update(ctx_, {.Config = Data(item, moved), .Plan = Data(item, moved), .State = created.State}, updated);
  ASSERT_FALSE(updated.Diagnostics.HasError()) << Error(updated.Diagnostics);
  EXPECT_EQ(updated.State.raw["id"], Value("1:infra:team:3"));
  const auto& entries = inst.orgs[1].access.permissions["folders/infra"];
  // A single entry for the team shows that user 5's was removed and that the earlier View entry
  // did not come back.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["teamId"], 3);
  EXPECT_EQ(entries[0]["permission"], "Edit");
  // An empty object, a body without a permission, is what clears a holder on its own path.
  EXPECT_EQ(json::parse(Sent("POST", "/api/access-control/folders/infra/users/5").back().body), json::object());

  // Reads of the other kinds: a role item, and a parent that is gone.
  inst.orgs[1].dashboards.push_back({{"uid", "abc"}, {"id", 7}, {"title", "T"}, {"_meta", json::object()}});
  inst.orgs[1].access.permissions["dashboards/abc"] = {{{"builtInRole", "Viewer"}, {"permission", "View"}}};
  auto dash = NewItem(FindResource("orvane_dashboard_permission_item"), meta);
  // The import also takes an id without an organisation. org_id is then filled with 1, while the
  // id stays exactly as it was given.
  auto found = typed::ImportAndRead(ctx_, dash.r(), "abc:role:Viewer");
  ASSERT_TRUE(found.State) << Error(found.Diagnostics);
  EXPECT_EQ((*found.State)["dashboard_uid"], Value("abc"));
  EXPECT_EQ((*found.State)["org_id"], Value("1"));
  EXPECT_EQ((*found.State)["id"], Value("abc:role:Viewer"));
  auto ds = NewItem(FindResource("orvane_data_source_permission_item"), meta);
  // The data source "nope" does not exist; a missing parent is reported in the same way as a
  // missing entry.
  auto gone = typed::ImportAndRead(ctx_, ds.r(), "1:nope:user:5");
  ASSERT_TRUE(gone.Diagnostics.HasError());
  EXPECT_EQ(gone.Diagnostics[0].summary, "Resource not found");
  // Two parts are too few for uid, kind and holder, so the id is refused as unreadable.
  auto bad = typed::ImportAndRead(ctx_, ds.r(), "a:b");
  ASSERT_TRUE(bad.Diagnostics.HasError());
  EXPECT_EQ(bad.Diagnostics[0].summary, "Unable to parse resource ID");
}

// ---- roles ----

TEST_F(Access, GlobalRoleAndVersions) {
  Value::Map out;
  ASSERT_EQ(
      Error(Apply("orvane_role", nullptr,
                  {{"uid", "custom-role"}, {"name", "Custom"}, {"global", true}, {"auto_increment_version", true}},
                  &out)),
      "");
  // A global role belongs to no organisation, so 0 takes the organisation's place in the id.
  EXPECT_EQ(out["id"], Value("0:custom-role"));
  auto create = Sent("POST", "/api/access-control/roles").at(0);
  // For the same reason the request names no organisation; with the header the role could end up
  // in one.
  EXPECT_FALSE(create.HasHeader("X-Orvane-Org-Id"));
  // With auto_increment_version the first version is 1, without a version in the configuration.
  // The role has no permissions either, which go out as null and not as an empty list.
  EXPECT_EQ(json::parse(create.body)["version"], 1);
  EXPECT_TRUE(json::parse(create.body)["permissions"].is_null());
  // A description change sends the stored version plus one.
  Value::Map config{{"uid", "custom-role"},
                    {"name", "Custom"},
                    {"global", true},
                    {"auto_increment_version", true},
                    {"description", "d"}};
  ASSERT_EQ(Error(Apply("orvane_role", &out, config, &out)), "");
  // Version 1 is stored, so the update sends 1 + 1 = 2.
  EXPECT_EQ(json::parse(Sent("PUT", "/api/access-control/roles/custom-role").at(0).body)["version"], 2);
  auto d = R("orvane_role").Data(out);
  ASSERT_FALSE(R("orvane_role").Delete(ctx_, d, std::any(meta)).HasError());
  // The path holds the uid alone, so the query has to say that the global role is meant.
  EXPECT_EQ(Sent("DELETE", "/api/access-control/roles/custom-role").at(0).QueryValues("global"),
            std::vector<std::string>{"true"});
}

TEST_F(Access, RoleDataSourceAndAssignments) {
  inst.orgs[1].access.roles.push_back({{"uid", "hid"}, {"name", "Hidden one"}, {"hidden", true}, {"version", 3}});
  auto ds = FindDataSource("orvane_role")->Schema;
  auto d = ds->Data({{"name", "Hidden one"}});
  ASSERT_EQ(Error(ds->Read(ctx_, d, std::any(meta))), "");
  EXPECT_EQ(d.Id(), "1:hid");
  // The role is hidden, so it can be found by name only because the search asks for hidden roles
  // as well.
  EXPECT_EQ(Sent("GET", "/api/access-control/roles").at(0).QueryValues("includeHidden"),
            std::vector<std::string>{"true"});

  Value::Map out;
  ASSERT_EQ(Error(Apply("orvane_role_assignment", nullptr,
                        {{"role_uid", "hid"}, {"users", Value::MakeSet({Value(2)})}, {"teams", Set({"2:5"})}}, &out)),
            "");
  // Users and teams are sent as numbers, with "2:5" cut down to 5. The service accounts are not
  // configured and go out as null.
  auto put = json::parse(Sent("PUT", "/api/access-control/roles/hid/assignments").at(0).body);
  EXPECT_EQ(put, json::parse(R"({"service_accounts":null,"teams":[5],"users":[2]})"));
  EXPECT_EQ(out["teams"], Set({"5"}));
  // Plans the same configuration over the state, which now holds "5" where the configuration says
  // "2:5", and an empty set for the service accounts. Neither may count as a change.
  auto plan = R("orvane_role_assignment")
                  .Plan(&out,
                        {{"role_uid", "hid"},
                         {"users", Value::MakeSet({Value(2)})},
                         {"teams", Set({"2:5"})},
                         {"service_accounts", Set({})}},
                        ctx_, std::any(meta));
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->changed) << "2:5 against 5";
  // A team that is not a number is refused before anything is sent.
  server.ClearRequests();
  auto diags = Apply("orvane_role_assignment", &out, {{"role_uid", "hid"}, {"teams", Set({"ops"})}});
  EXPECT_EQ(Error(diags).rfind("invalid teams \"ops\"", 0), 0u) << Error(diags);
  EXPECT_TRUE(Writes().empty());
  auto del = R("orvane_role_assignment").Data(out);
  ASSERT_FALSE(R("orvane_role_assignment").Delete(ctx_, del, std::any(meta)).HasError());
  // Delete writes three empty arrays, where an unconfigured list on create was null. The requests
  // were cleared above and the refused update sent none, so at(0) is the delete's own.
  EXPECT_EQ(json::parse(Sent("PUT", "/api/access-control/roles/hid/assignments").at(0).body),
            json::parse(R"({"service_accounts":[],"teams":[],"users":[]})"));
}

TEST_F(Access, RoleAssignmentItemsInParallel) {
  inst.orgs[1].access.roles.push_back({{"uid", "r1"}, {"name", "R"}});
  // Reads and writes of the assignments are slow, so unguarded items would overwrite each other.
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // Widens the time between one item's read and its write to at least 30 milliseconds, so that
    // items without a common lock would almost certainly overlap.
    if (r.path.ends_with("/assignments")) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return std::nullopt;
  });
  // One configured resource serves all four threads, so whatever guards the role must work across
  // calls on the same object.
  auto item = NewItem(makeResourceRoleAssignmentItem(), meta);
  // Starts with the three kinds of target null and fills in the one named by `field`, so each item
  // assigns the role to a single holder.
  auto create = [&](const char* field, const char* value) {
    Value::Map plan{{"id", Value::Unknown()}, {"org_id", Value::Unknown()}, {"role_uid", "r1"},
                    {"team_id", Value()},     {"user_id", Value()},         {"service_account_id", Value()}};
    plan[field] = value;
    typed::CreateResponse resp;
    item.r().Create(ctx_, {.Config = Data(item, plan), .Plan = Data(item, plan)}, resp);
    return resp;
  };
  // One slot for each thread, sized in advance, so no write moves the others.
  std::vector<typed::CreateResponse> results(4);
  {
    std::vector<std::jthread> threads;
    const std::pair<const char*, const char*> targets[] = {
        {"user_id", "2"}, {"user_id", "3"}, {"team_id", "1:31"}, {"service_account_id", "41"}};
    for (size_t i = 0; i < 4; ++i)
      threads.emplace_back([&, i] { results[i] = create(targets[i].first, targets[i].second); });
  }
  // The threads were joined when their block ended, so the results are complete here.
  for (auto& r : results) EXPECT_FALSE(r.Diagnostics.HasError()) << Error(r.Diagnostics);
  EXPECT_EQ(results[2].State.raw["id"], Value("1:r1:team:31"));
  // The assignments of a role are written as a whole, so each item has to read them, add itself
  // and write them back. Had two items read the same state, the later write would have dropped the
  // earlier holder, and one of these lists would be short.
  const auto& a = inst.orgs[1].access.assignments["r1"];
  // Only the number is checked, because the order of users 2 and 3 depends on which thread came
  // first.
  EXPECT_EQ(a["users"].size(), 2u);
  EXPECT_EQ(a["teams"], json::array({31}));
  EXPECT_EQ(a["service_accounts"], json::array({41}));

  // Users belong to the whole instance, so a user id takes no organisation prefix, while the
  // team's "1:31" above was accepted.
  auto bad = create("user_id", "1:7");
  ASSERT_TRUE(bad.Diagnostics.HasError());
  EXPECT_EQ(bad.Diagnostics[0].summary, "Failed to parse user ID");

  auto found = typed::ImportAndRead(ctx_, item.r(), "1:r1:user:3");
  ASSERT_TRUE(found.State) << Error(found.Diagnostics);
  EXPECT_EQ((*found.State)["user_id"], Value("3"));
  typed::DeleteResponse deleted;
  // results[1] is the item for user 3. Deleting it takes out that user alone and leaves user 2 in
  // the list.
  item.r().Delete(ctx_, {.State = results[1].State}, deleted);
  EXPECT_FALSE(deleted.Diagnostics.HasError());
  EXPECT_EQ(inst.orgs[1].access.assignments["r1"]["users"], json::array({2}));
}

// ---- SSO settings ----

TEST(SSOSettings, Rules) {
  // Fills each key with an empty string before applying the case's own values, so the rules see
  // "not configured" as empty and a case lists only what matters to it.
  auto settings = [](std::map<std::string, std::string> set) {
    SSOSettings s;
    for (const char* k :
         {"auth_url", "token_url", "api_url", "certificate", "private_key", "certificate_path", "private_key_path",
          "idp_metadata", "idp_metadata_path", "idp_metadata_url", "client_id", "client_secret"})
      s[k] = Value("");
    for (auto& [k, v] : set) s[k] = Value(v);
    return s;
  };
  // Each row has the provider, the values set and the message expected, with "" for valid
  // settings. The order of the rules shows as well: azuread with auth_url and api_url but no
  // token_url reports the missing token_url, not the api_url that should be empty. A provider
  // without rules accepts anything.
  const struct {
    std::string provider;
    std::map<std::string, std::string> set;
    std::string error;
  } cases[] = {
      {"github", {{"auth_url", "https://x"}}, "auth_url must be empty for the provider github"},
      {"github", {}, ""},
      {"azuread", {{"auth_url", "https://a"}}, "token_url must be set for the provider azuread"},
      {"azuread",
       {{"auth_url", "https://a"}, {"token_url", "https://t"}, {"api_url", "https://u"}},
       "api_url must be empty for the provider azuread"},
      {"azuread",
       {{"auth_url", "https://a"}, {"api_url", "https://u"}},
       "token_url must be set for the provider azuread"},
      {"okta",
       {{"auth_url", "ftp://host/x"}, {"token_url", "https://t"}, {"api_url", "https://u"}},
       "auth_url must be a valid http/https URL for the provider okta"},
      {"okta",
       {{"auth_url", "/authorize"}, {"token_url", "https://t"}, {"api_url", "https://u"}},
       "auth_url must be a valid http/https URL for the provider okta"},
      {"saml",
       {{"certificate", "c"}, {"idp_metadata", "m"}},
       "all variables in [certificate private_key] must be configured or empty for provider saml"},
      {"saml",
       {{"idp_metadata", "m"}, {"idp_metadata_url", "https://m"}},
       "exactly one of [idp_metadata idp_metadata_path idp_metadata_url] must be configured for provider saml"},
      {"saml",
       {},
       "exactly one of [idp_metadata idp_metadata_path idp_metadata_url] must be configured for provider saml"},
      {"saml",
       {{"idp_metadata", "m"}, {"client_id", "i"}, {"client_secret", "s"}},
       "all variables in [client_id client_secret token_url] must be configured or empty for provider saml"},
      {"unknown", {{"auth_url", "x"}}, ""},
  };
  for (const auto& c : cases) {
    // The result converts to true on success, and only a failed one has an error to ask for.
    auto st = validateSSOSettings(c.provider, settings(c.set));
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.provider;
  }
}

TEST(SSOSettings, SnakeCaseSecretsAndURLs) {
  // A run of capitals is one word, and its last capital starts the next word if a small letter
  // follows: JSONData gives json_data, usePKCE gives use_pkce. Digits are a word of their own, so
  // oauth2Settings becomes oauth_2_settings. Hyphens turn into underscores and outer spaces are
  // dropped.
  const std::pair<const char*, const char*> snake[] = {
      {"clientId", "client_id"},
      {"allowAssignOrvaneAdmin", "allow_assign_orvane_admin"},
      {"tlsSkipVerifyInsecure", "tls_skip_verify_insecure"},
      {"usePKCE", "use_pkce"},
      {"JSONData", "json_data"},
      {"oauth2Settings", "oauth_2_settings"},
      {"client-id", "client_id"},
      {" forceUseGraphApi ", "force_use_graph_api"},
  };
  for (auto [in, out] : snake) EXPECT_EQ(toSnake(in), out) << in;
  // The two path settings count as secrets too, not just the certificate and key themselves.
  for (const char* k : {"client_secret", "certificate", "certificate_path", "private_key", "private_key_path"})
    EXPECT_TRUE(isSecret(k)) << k;
  EXPECT_FALSE(isSecret("client_id"));
  // The scheme may be in capitals, and port, query and a bare host are accepted.
  for (const char* u : {"http://a", "https://host:8443/x?y", "HTTPS://h"}) EXPECT_TRUE(isValidURL(u)) << u;
  for (const char* u : {"/authorize", "ftp://h/x", "https://", "https:///path", "not a url", ""})
    EXPECT_FALSE(isValidURL(u)) << u;
}

TEST_F(Access, SSOSettingsWriteAndRead) {
  // emplace adds client_id only if the case has not set one itself. The block is a list with one
  // element, the way nested blocks are stored.
  auto settings = [](Value::Map m) {
    m.emplace("client_id", "id");
    return Value(Value::List{Value(std::move(m))});
  };
  Value::Map out;
  ASSERT_EQ(
      Error(Apply("orvane_sso_settings", nullptr,
                  {{"provider_name", "github"},
                   {"oauth2_settings", settings({{"client_secret", "s3cr3t"},
                                                 {"custom", Value(Value::Map{{"force_use_graph_api", "true"}})}})}},
                  &out)),
      "");
  auto sent = json::parse(Sent("PUT", "/api/v1/sso-settings/github").at(0).body);
  EXPECT_EQ(sent["provider"], "github");
  // The entries of the custom map are sent side by side with the ordinary settings, and the map
  // itself is not sent, as the check for "custom" below confirms.
  EXPECT_EQ(sent["settings"]["force_use_graph_api"], "true");
  EXPECT_EQ(sent["settings"]["client_id"], "id");
  EXPECT_EQ(sent["settings"]["scopes"], "") << "unset attributes go out empty";
  EXPECT_FALSE(sent["settings"].contains("custom"));
  EXPECT_EQ(out["id"], Value("github"));
  const Value block = out["oauth2_settings"].AsList().at(0);
  // The secret in the state is the configured one.
  EXPECT_EQ(block["client_secret"], Value("s3cr3t"));
  EXPECT_EQ(block["custom"]["force_use_graph_api"], Value("true")) << "read back from forceUseGraphApi";

  // The server's secret is never taken; an import leaves it empty.
  inst.server.sso["github"]["settings"]["clientSecret"] = "from-server";
  inst.server.sso["github"]["settings"]["scopes"] = "user:email";
  // Reads over the configured state, after the server's secret and scopes have both been changed
  // behind its back.
  auto d = R("orvane_sso_settings").Data(out);
  ASSERT_FALSE(R("orvane_sso_settings").Read(ctx_, d, std::any(meta)).HasError());
  EXPECT_EQ(d.GetString("oauth2_settings.0.client_secret"), "s3cr3t");
  EXPECT_EQ(d.GetString("oauth2_settings.0.scopes"), "") << "not configured: not refreshed";
  auto imported = Import("orvane_sso_settings", "github");
  EXPECT_EQ(imported["oauth2_settings"].AsList().at(0)["client_secret"], Value());
  // An import has no configured settings to limit it, so the scopes that the read above ignored
  // are taken over here.
  EXPECT_EQ(imported["oauth2_settings"].AsList().at(0)["scopes"], Value("user:email"));

  // Refusals before any request.
  server.ClearRequests();
  // A custom entry named like a schema attribute would give one setting two values, so it is
  // refused.
  EXPECT_EQ(Error(Apply("orvane_sso_settings", nullptr,
                        {{"provider_name", "github"},
                         {"oauth2_settings", settings({{"custom", Value(Value::Map{{"client_id", "x"}})}})}})),
            "Invalid custom field client_id, the field is already defined in the settings schema");
  // github takes its settings from oauth2_settings; a saml block does not count for it, even
  // though a block is present.
  EXPECT_EQ(Error(Apply("orvane_sso_settings", nullptr,
                        {{"provider_name", "github"}, {"saml_settings", Value(Value::List{Value(Value::Map{})})}})),
            "no settings found for the provider github");
  EXPECT_TRUE(Writes().empty());
  // SSO settings belong to the whole instance, so "1:github" is taken as a provider name, and no
  // such provider exists.
  auto bad = R("orvane_sso_settings").ImportAndRead(ctx_, "1:github", std::any(meta));
  EXPECT_EQ(Error(bad.diagnostics), "no settings key found for provider 1:github");
  // Looks at the schema alone: the Sensitive mark keeps Terraform from printing the SAML client
  // secret in its plans.
  EXPECT_TRUE(
      R("orvane_sso_settings").Schema.at("saml_settings")->ElemResource()->Schema.at("client_secret")->Sensitive);
}

}  // namespace
}  // namespace orvane
