/*
 * Drives the Orvane handlers against a server held in memory. A test fills the maps and lists of
 * FakeServer, and the fake notes calls in calls and written bodies in sent. HandlersTest passes it
 * to the provider through a client factory, so single handlers, a full Pull and an Export all end
 * at the same object. Both lists grow through a test, so a test clears calls before it compares
 * the whole sequence of a later step.
 */
#include "sarkle/orvane/provider.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "sarkle/orvane/alerting.h"
#include "sarkle/orvane/config.h"
#include "sarkle/orvane/export.h"
#include "test_util.h"

namespace sarkle::orvane {
namespace {

namespace fs = std::filesystem;
using sarkle::testing::Fixture;
using sarkle::testing::ReadFile;
using sarkle::testing::TempDir;

// The code is set as the HTTP status as well as in the text, since handlers treat 404 differently
// from other failures and some tests compare the message.
core::Error Status(int code) { return core::Error::Format("status {}", code).SetHTTP(code); }

// A server held in memory; every call is recorded as "<call> <argument>".
class FakeServer : public ServerAPI {
 public:
  std::vector<std::string> calls;
  // Keyed by the search type, dash-db for dashboards and dash-folder for folders.
  std::map<std::string, std::vector<Value>> search;  // type -> hits
  std::map<std::string, Value> dashboards;             // uid -> {"dashboard","meta"}
  std::map<std::string, Value> folders;                // uid -> folder record
  // An entry here wins over a record in folders, so a stored folder can be made to fail.
  std::map<std::string, int> folder_errors;            // uid -> status
  std::vector<Value> datasources;
  std::map<std::string, int> datasource_errors;        // uid -> status
  std::vector<Value> elements;
  std::optional<core::Error> list_error;
  // Bodies of write calls in order. Reads add to calls but not to this list, so the indexes of the
  // two do not line up in general.
  std::vector<Value> sent;

  core::Result<std::vector<Value>> Search(const core::Context&, std::string_view type, std::int64_t limit,
                                          std::int64_t page) override {
    // Recorded before the injected error is looked at, so a failed search counts as a request.
    calls.push_back(fmt::format("Search {} {} {}", type, limit, page));
    if (list_error) return core::Fail(*list_error);
    // Indexing creates an empty list for a type that was not filled, which makes it a search
    // without hits and not an error.
    const auto& hits = search[std::string(type)];
    std::vector<Value> out;
    // Pages count from 1. With a limit of 1000, page 3 starts at index 2000, so 2500 hits leave
    // 500 for it. A page past the end is empty.
    for (size_t i = static_cast<size_t>((page - 1) * limit); i < hits.size() && out.size() < size_t(limit); ++i)
      out.push_back(hits[i]);
    return out;
  }
  // Leaves no entry in calls, so a test cannot observe it there.
  core::Result<Value> GetHomeDashboard(const core::Context&) override { return Value::object(); }
  core::Result<Value> GetDashboardByUID(const core::Context&, const std::string& uid) override {
    calls.push_back("GetDashboardByUID " + uid);
    auto it = dashboards.find(uid);
    if (it == dashboards.end()) return core::Fail(Status(404));
    return it->second;
  }
  core::Status PostDashboard(const core::Context&, const Value& command) override {
    calls.push_back("PostDashboard");
    // Writes are kept in sent and do not change the stored records; a later fetch still sees what
    // the test put in.
    sent.push_back(command);
    return {};
  }
  core::Result<Value> CreateDashboardSnapshot(const core::Context&, const Value&) override {
    calls.push_back("CreateDashboardSnapshot");
    // Fails on every call, so no test can build on a snapshot.
    return core::Fail(Status(500));
  }
  core::Result<Value> GetFolderByUID(const core::Context&, const std::string& uid) override {
    calls.push_back("GetFolderByUID " + uid);
    if (auto e = folder_errors.find(uid); e != folder_errors.end()) return core::Fail(Status(e->second));
    auto it = folders.find(uid);
    if (it == folders.end()) return core::Fail(Status(404));
    return it->second;
  }
  core::Result<Value> GetFolderByID(const core::Context&, std::int64_t id) override {
    calls.push_back(fmt::format("GetFolderByID {}", id));
    // A folder record without an id counts as id 0, so give folders an id when a test looks them
    // up by number.
    for (const auto& [uid, f] : folders)
      if (f.value("id", 0) == id) return f;
    return core::Fail(Status(404));
  }
  core::Status CreateFolder(const core::Context&, const Value& command) override {
    calls.push_back("CreateFolder");
    sent.push_back(command);
    return {};
  }
  core::Status UpdateFolder(const core::Context&, const std::string& uid, const Value& command) override {
    calls.push_back("UpdateFolder " + uid);
    sent.push_back(command);
    return {};
  }
  core::Result<std::vector<Value>> GetDataSources(const core::Context&) override {
    calls.push_back("GetDataSources");
    return datasources;
  }
  core::Result<Value> GetDataSourceByUID(const core::Context&, const std::string& uid) override {
    calls.push_back("GetDataSourceByUID " + uid);
    // The injected status is checked first. It applies to lookups by uid and not to
    // GetDataSourceByName, which matters for tests of the name fallback.
    if (auto e = datasource_errors.find(uid); e != datasource_errors.end()) return core::Fail(Status(e->second));
    for (const auto& ds : datasources)
      if (ds.value("uid", "") == uid) return ds;
    return core::Fail(Status(404));
  }
  core::Result<Value> GetDataSourceByName(const core::Context&, const std::string& name) override {
    calls.push_back("GetDataSourceByName " + name);
    for (const auto& ds : datasources)
      if (ds.value("name", "") == name) return ds;
    return core::Fail(Status(404));
  }
  core::Status AddDataSource(const core::Context&, const Value& command) override {
    calls.push_back("AddDataSource");
    sent.push_back(command);
    return {};
  }
  core::Status UpdateDataSourceByID(const core::Context&, const std::string& id, const Value& command) override {
    calls.push_back("UpdateDataSourceByID " + id);
    sent.push_back(command);
    return {};
  }
  core::Result<Value> GetLibraryElementByUID(const core::Context&, const std::string& uid) override {
    calls.push_back("GetLibraryElementByUID " + uid);
    for (const auto& e : elements)
      if (e.value("uid", "") == uid) return e;
    return core::Fail(Status(404));
  }
  core::Result<std::vector<Value>> GetLibraryElements(const core::Context&) override {
    calls.push_back("GetLibraryElements");
    return elements;
  }
  core::Status CreateLibraryElement(const core::Context&, const Value& command) override {
    calls.push_back("CreateLibraryElement");
    sent.push_back(command);
    return {};
  }
  core::Status UpdateLibraryElement(const core::Context&, const std::string& uid, const Value& command) override {
    calls.push_back("UpdateLibraryElement " + uid);
    sent.push_back(command);
    return {};
  }

  // Alerting: rules by uid, groups by "<folder>.<title>", receivers, the tree.
  std::vector<Value> rules;
  // The key is the folder UID, a dot and the title, as in f2.cpu.high; the title may itself
  // contain dots.
  std::map<std::string, Value> groups;
  std::map<std::string, int> rule_errors;  // uid -> status
  std::vector<Value> contact_points;
  Value policy = {{"receiver", "default"}};
  // Makes the alerting writes that go through Written fail until it is reset. Writes of
  // dashboards, folders, data sources and library elements do not look at it.
  std::optional<core::Error> write_error;

  core::Result<std::vector<Value>> GetAlertRules(const core::Context&) override {
    calls.push_back("GetAlertRules");
    return rules;
  }
  core::Result<Value> GetAlertRuleGroup(const core::Context&, const std::string& group,
                                        const std::string& folder_uid) override {
    // The recorded text has the group before the folder, the reverse of the key looked up below.
    calls.push_back("GetAlertRuleGroup " + group + " " + folder_uid);
    auto it = groups.find(folder_uid + "." + group);
    if (it == groups.end()) return core::Fail(Status(404));
    return it->second;
  }
  core::Result<Value> GetAlertRule(const core::Context&, const std::string& uid) override {
    calls.push_back("GetAlertRule " + uid);
    if (auto it = rule_errors.find(uid); it != rule_errors.end()) return core::Fail(Status(it->second));
    for (const Value& r : rules)
      if (r.value("uid", "") == uid) return r;
    return core::Fail(Status(404));
  }
  // Shared end of the alerting writes. Call and body are recorded before write_error is applied,
  // so a test can see the attempt that was refused.
  core::Status Written(std::string call, const Value& body) {
    calls.push_back(std::move(call));
    sent.push_back(body);
    if (write_error) return core::Fail(*write_error);
    return {};
  }
  core::Status PostAlertRule(const core::Context&, const Value& rule) override {
    // The title identifies the call, since a rule being created may have no UID yet.
    return Written("PostAlertRule " + rule.value("title", ""), rule);
  }
  core::Status PutAlertRule(const core::Context&, const std::string& uid, const Value& rule) override {
    return Written("PutAlertRule " + uid, rule);
  }
  core::Status PutAlertRuleGroup(const core::Context&, const std::string& folder_uid, const std::string& group,
                                 const Value& rule_group) override {
    return Written("PutAlertRuleGroup " + folder_uid + " " + group, rule_group);
  }
  core::Result<std::vector<Value>> GetContactpoints(const core::Context&) override {
    calls.push_back("GetContactpoints");
    return contact_points;
  }
  core::Status PostContactpoints(const core::Context&, const Value& point) override {
    return Written("PostContactpoints", point);
  }
  core::Status PutContactpoint(const core::Context&, const std::string& uid, const Value& point) override {
    return Written("PutContactpoint " + uid, point);
  }
  core::Result<Value> GetPolicyTree(const core::Context&) override {
    calls.push_back("GetPolicyTree");
    return policy;
  }
  core::Status PutPolicyTree(const core::Context&, const Value& route) override {
    return Written("PutPolicyTree", route);
  }

  void AddDashboard(const std::string& uid, Value meta) {
    // The uid goes into both the search hits and the records, so that listing and then fetching
    // works. The id and version are there for Unprepare to remove, and meta decides the folder.
    search["dash-db"].push_back({{"uid", uid}, {"type", "dash-db"}});
    dashboards[uid] = {{"dashboard", {{"id", 1}, {"version", 2}, {"uid", uid}, {"title", "T " + uid}}},
                       {"meta", std::move(meta)}};
  }
};

class HandlersTest : public ::testing::Test {
 protected:
  HandlersTest() {
    server_ = std::make_shared<FakeServer>();
    // The factory ignores its config and returns the shared fake, so the address is not contacted.
    // It captures this, so the provider must not create its client after the fixture is gone.
    provider_ = NewProvider(NewOrvaneConfig("http://127.0.0.1:3000", "admin:admin"),
                            [this](const OrvaneConfig&) -> core::Result<std::shared_ptr<ServerAPI>> {
                              ++factory_calls_;
                              return server_;
                            });
    registry_ = NewRegistry({provider_});
  }

  // The kind must be registered, because the lookup result is dereferenced unchecked. A wrong H
  // gives a null pointer from the cast.
  template <typename H>
  std::shared_ptr<H> Handler(const std::string& kind) {
    return std::dynamic_pointer_cast<H>(*registry_.GetHandler(kind));
  }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<FakeServer> server_;
  std::shared_ptr<ServerProvider> provider_;
  Registry registry_;
  // Counts client creations, which shows whether the provider reuses its client.
  int factory_calls_ = 0;
};

TEST_F(HandlersTest, ProviderNamesItsSevenHandlersAndBuildsTheClientOnce) {
  EXPECT_EQ(provider_->Name(), "Orvane");
  EXPECT_EQ(provider_->APIVersion(), std::string(kResourceGroup) + "/v1alpha1");
  EXPECT_TRUE(provider_->Validate());
  // Validate works from the config alone; the null factory is not needed for this answer.
  EXPECT_EQ(NewProvider({}, nullptr)->Validate().error().message(), "orvane URL is not set");
  std::vector<std::string> kinds;
  // The plus sign marks kinds that use folders, which is Dashboard alone. Folders stand before
  // dashboards, whose push looks its folder up on the server.
  for (const auto& h : registry_.HandlerOrder) kinds.push_back(h->Kind() + (h->UsesFolders() ? "+" : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Datasource", "DashboardFolder", "LibraryElement", "Dashboard+",
                                             "AlertRuleGroup", "AlertNotificationPolicy", "AlertContactPoint"}));
  // GetHandlers makes new objects on a further call, so handlers are to be identified by kind and
  // not by address.
  EXPECT_NE(provider_->GetHandlers()[0].get(), registry_.HandlerOrder[0].get());

  EXPECT_EQ(provider_->Client()->get(), server_.get());
  EXPECT_EQ(provider_->Client()->get(), server_.get());
  EXPECT_EQ(factory_calls_, 1);

  int attempts = 0;
  // A failed creation is not remembered: two calls to Client() run the factory twice, whereas the
  // successful client above was created once.
  auto failing = NewProvider(NewOrvaneConfig("u", ""), [&](const OrvaneConfig&) -> core::Result<std::shared_ptr<ServerAPI>> {
    ++attempts;
    return core::Fail(core::Error("invalid Orvane URL"));
  });
  EXPECT_FALSE(failing->Client());
  EXPECT_FALSE(failing->Client());
  EXPECT_EQ(attempts, 2);
}

TEST_F(HandlersTest, PullWritesEveryKindInItsPlace) {
  // The record carries server-side fields such as id, version, url and timestamps, and a null
  // parents entry. The file expected further down keeps orgId, title and uid.
  server_->folders["f1"] = {{"id", 5}, {"uid", "f1"}, {"title", "Ops"}, {"version", 1}, {"url", "/dashboards/f/f1/ops"},
                            {"created", "2024-01-01T00:00:00.000Z"}, {"updated", "2024-01-01T00:00:00.000Z"},
                            {"canEdit", true}, {"parents", nullptr}, {"orgId", 1}};
  server_->search["dash-folder"] = {{{"uid", "f1"}}};
  // Each dashboard finds its folder in another way. abc names the UID, url carries it in the
  // folder URL, gen has id 0 for general, and byid needs a lookup of id 5. The id of lost is
  // unknown, so its file lands directly in dashboards. The last one tries path characters in both
  // folder and uid.
  server_->AddDashboard("abc", {{"folderUid", "f1"}, {"folderId", 5}});
  server_->AddDashboard("url", {{"folderUrl", "/sub/dashboards/f/f1/ops"}, {"folderId", 5}});
  server_->AddDashboard("gen", {{"folderId", 0}});
  server_->AddDashboard("byid", {{"folderId", 5}});
  server_->AddDashboard("lost", {{"folderId", 9}});
  server_->AddDashboard("../../x", {{"folderUid", ".."}});
  // Listed without a record behind it, so its fetch ends in 404.
  server_->search["dash-db"].push_back({{"uid", "gone"}});
  server_->datasources = {{{"id", 3}, {"uid", "prom"}, {"name", "Prometheus"}, {"type", "prometheus"}, {"version", 4}}};
  // The numeric kind picks the file prefix: 1 gives panel and 2 gives variable.
  server_->elements = {{{"uid", "lp"}, {"kind", 1}, {"name", "CPU"}, {"meta", {{"connectedDashboards", 2}}}, {"id", 8}},
                       {{"uid", "lv"}, {"kind", 2}, {"name", "host"}}};

  TempDir out;
  std::ostringstream events, notes, log;
  WriterRecorder recorder(events, EventToPlainText);
  Console console(notes, log, false);
  PullOptions options{out.str(), false, "yaml", {}, true};
  core::Status st = Pull(ctx_, registry_, options, recorder, console);
  // The missing dashboard makes Pull return an error, but it does not stop the work: the other
  // resources are still written, as the file list below shows.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotFound));
  EXPECT_EQ(st.error().message(), "1 error occurred:\n\t* Error retrieving dashboard gone: not found\n\n");

  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(out.path()))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), out.path()).string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  // The uid ../../x and the folder .. appear in encoded form, each as one segment, so the file
  // stays below dashboards. The policy has a file because the fake server holds a default tree.
  EXPECT_EQ(files, (std::vector<std::string>{
                       "alertNotificationPolicy.yaml",
                       "dashboards/%2E%2E/dashboard-..%2F..%2Fx.yaml",
                       "dashboards/dashboard-lost.yaml",
                       "dashboards/f1/dashboard-abc.yaml",
                       "dashboards/f1/dashboard-byid.yaml",
                       "dashboards/f1/dashboard-url.yaml",
                       "dashboards/general/dashboard-gen.yaml",
                       "datasources/datasource-prom.yaml",
                       "folders/folder-f1.yaml",
                       "library-elements/panel-lp.yaml",
                       "library-elements/variable-lv.yaml",
                   }));
  EXPECT_EQ(ReadFile(out.path() / "dashboards/f1/dashboard-abc.yaml"), ReadFile(Fixture("server-dashboard.yaml")));
  EXPECT_EQ(ReadFile(out.path() / "folders/folder-f1.yaml"),
            "apiVersion: sarkle.orvane.dev/v1alpha1\nkind: DashboardFolder\nmetadata:\n    name: f1\n"
            "spec:\n    orgId: 1\n    title: Ops\n    uid: f1\n");
  EXPECT_EQ(ReadFile(out.path() / "library-elements/panel-lp.yaml"),
            "apiVersion: sarkle.orvane.dev/v1alpha1\nkind: LibraryElement\nmetadata:\n    name: lp\n"
            "spec:\n    kind: 1\n    name: CPU\n    uid: lp\n");
  EXPECT_EQ(ReadFile(out.path() / "datasources/datasource-prom.yaml"),
            "apiVersion: sarkle.orvane.dev/v1alpha1\nkind: Datasource\nmetadata:\n    name: prom\n"
            "spec:\n    name: Prometheus\n    type: prometheus\n    uid: prom\n");
  // Kinds come in alphabetical order, not in registry order, and within a kind the listing order
  // is kept. Events show the uid as it is, ../../x, where the file name shows it encoded.
  EXPECT_EQ(events.str(),
            "AlertNotificationPolicy.global pulled\n"
            "Dashboard.abc pulled\nDashboard.url pulled\nDashboard.gen pulled\nDashboard.byid pulled\n"
            "Dashboard.lost pulled\nDashboard.../../x pulled\ngone not found\nDashboardFolder.f1 pulled\n"
            "Datasource.prom pulled\nLibraryElement.lp pulled\nLibraryElement.lv pulled\n");
  // The handlers of all kinds went through one client.
  EXPECT_EQ(factory_calls_, 1);
}

TEST_F(HandlersTest, SearchPagesUntilAShortPage) {
  struct Case {
    int count, requests;
  };
  // A page shorter than 1000 ends the listing. Exactly 1000 hits therefore need a second, empty
  // page, 1001 hits give pages of 1000 and 1, and no hits still cost one request.
  for (Case c : {Case{2500, 3}, Case{1000, 2}, Case{0, 1}, Case{1001, 2}}) {
    server_->search["dash-db"].clear();
    server_->calls.clear();
    for (int i = 0; i < c.count; ++i) server_->search["dash-db"].push_back({{"uid", fmt::format("d{}", i)}});
    auto uids = Handler<DashboardHandler>("Dashboard")->ListRemote(ctx_);
    ASSERT_TRUE(uids);
    EXPECT_EQ(uids->size(), size_t(c.count));
    EXPECT_EQ(server_->calls.size(), size_t(c.requests)) << c.count;
    EXPECT_EQ(server_->calls.back(), fmt::format("Search dash-db 1000 {}", c.requests));
  }
  server_->list_error = core::Error("search failed");
  // A search failure is passed on with its message unchanged.
  EXPECT_EQ(Handler<FolderHandler>("DashboardFolder")->ListRemote(ctx_).error().message(), "search failed");
}

TEST_F(HandlersTest, DashboardDocumentOperations) {
  auto h = Handler<DashboardHandler>("Dashboard");
  Resource doc = *NewResource("v", "Dashboard", "abc", {{"id", 1}, {"uid", "abc"}, {"title", "T"}, {"version", 3}});
  // The return value can be ignored, because the change is made in the spec that doc refers to.
  h->Unprepare(doc);
  EXPECT_EQ(doc.Spec(), Value::parse(R"({"uid":"abc","title":"T"})"));

  Resource bare = *NewResource("v", "Dashboard", "n", Value::object());
  // With no existing resource, Prepare fills the missing uid from the name and sets the folder to
  // general.
  h->Prepare(std::nullopt, bare);
  EXPECT_EQ(bare.GetSpecString("uid").first, "n");
  EXPECT_EQ(bare.GetMetadata("folder"), "general");

  EXPECT_TRUE(h->Validate(bare));
  bare.SetSpecString("uid", "other");
  EXPECT_EQ(h->Validate(bare).error().message(), "uid 'other' and name 'n', don't match");
  EXPECT_EQ(*h->GetSpecUID(bare), "other");
  // An absent uid is an error from GetSpecUID, not an empty string.
  EXPECT_EQ(h->GetSpecUID(Resource()).error().message(), "UID not specified");

  Resource no_uid = *NewResource("v", "Dashboard", "n", Value::object());
  // The uid is compared with the name before the server is asked, so a mismatch costs no request,
  // as the next line confirms.
  EXPECT_EQ(h->GetRemote(ctx_, no_uid).error().message(), "uid '' and name 'n', don't match");
  EXPECT_TRUE(server_->calls.empty());

  EXPECT_TRUE(h->Detect(Value::parse(R"({"panels":[],"title":"x","schemaVersion":1})")));
  // A title and panels are not enough; without schemaVersion the text is not taken for a
  // dashboard.
  EXPECT_FALSE(h->Detect(Value::parse(R"({"panels":[],"title":"x"})")));

  auto missing = h->GetByUID(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().message(), "Error retrieving dashboard nope: not found");
}

TEST_F(HandlersTest, DashboardPushFindsItsFolder) {
  auto h = Handler<DashboardHandler>("Dashboard");
  server_->folders["f1"] = {{"id", 5}, {"uid", "f1"}, {"title", "Ops"}};
  // Both spellings stand for the root folder. They become folderId 0 without a lookup, so
  // PostDashboard is the single call.
  for (std::string general : {"General", "general"}) {
    server_->calls.clear();
    Resource doc = *NewResource("v", "Dashboard", "d", {{"id", 1}, {"version", 2}, {"title", "T"}});
    doc.SetMetadata("folder", general);
    ASSERT_TRUE(h->Add(ctx_, doc));
    EXPECT_EQ(server_->calls, (std::vector<std::string>{"PostDashboard"}));
    EXPECT_EQ(server_->sent.back(), Value::parse(R"({"dashboard":{"title":"T"},"folderId":0,"overwrite":true})"));
    // Add also removes the id from the caller's document, not just from the body it sends.
    EXPECT_FALSE(doc.HasSpecString("id"));
  }
  Resource doc = *NewResource("v", "Dashboard", "d", {{"title", "T"}});
  doc.SetMetadata("folder", "f1");
  ASSERT_TRUE(h->Update(ctx_, doc, doc));
  // The document names its folder by UID, while the server command needs the number, here 5 from
  // the record of f1.
  EXPECT_EQ(server_->sent.back()["folderId"], 5);

  server_->calls.clear();
  // All capitals is not one of the recognised spellings, so it is looked up like any other UID and
  // not found.
  doc.SetMetadata("folder", "GENERAL");
  EXPECT_EQ(h->Add(ctx_, doc).error().message(), "cannot upload dashboard d as folder GENERAL not found");
  EXPECT_EQ(server_->calls, (std::vector<std::string>{"GetFolderByUID GENERAL"}));
  // An empty folder is refused and not taken to mean general.
  doc.SetMetadata("folder", "");
  EXPECT_EQ(h->Add(ctx_, doc).error().message(), "cannot upload dashboard d: no folder UID provided");
}

TEST_F(HandlersTest, FolderFetchSortAndPush) {
  auto h = Handler<FolderHandler>("DashboardFolder");
  // The General folder is answered locally, without a request to the server.
  auto general = h->GetByUID(ctx_, "General");
  ASSERT_TRUE(general);
  EXPECT_TRUE(server_->calls.empty());
  h->Unprepare(*general);
  EXPECT_EQ(general->Spec(), Value::parse(R"({"title":"General","uid":"General"})"));
  EXPECT_EQ(h->GetRemoteFolder(ctx_, "").error().message(), "no folder UID provided");

  // A 403 is reported as not found, while a 500 stays an ordinary error. Callers that tolerate
  // missing folders therefore do not mistake a failing server for one.
  server_->folder_errors["secret"] = 403;
  server_->folder_errors["broken"] = 500;
  auto forbidden = h->GetByUID(ctx_, "secret");
  EXPECT_TRUE(forbidden.error().Is(ErrNotFound));
  EXPECT_EQ(forbidden.error().message(),
            "Error retrieving dashboard folder secret: couldn't fetch folder 'secret' from remote: not found");
  EXPECT_FALSE(h->GetByUID(ctx_, "broken").error().Is(ErrNotFound));

  Resource with_parents = *NewResource("v", "DashboardFolder", "c",
                                       {{"uid", "c"}, {"id", 2}, {"parents", Value::array({{{"uid", "p"}}})}});
  // A non-empty parents list is kept, unlike the null one in the pull test; the id goes.
  h->Unprepare(with_parents);
  EXPECT_EQ(with_parents.Spec(), Value::parse(R"({"uid":"c","parents":[{"uid":"p"}]})"));

  auto folder = [](const std::string& name, const std::string& parent) {
    Value spec = {{"uid", name}};
    // The key is left out for an empty parent, so such a folder is a root.
    if (!parent.empty()) spec["parentUid"] = parent;
    return *NewResource("v", "DashboardFolder", name, spec);
  };
  auto order = [&](std::vector<Resource> in) {
    std::string names;
    for (const auto& r : h->Sort(NewResources(in)).AsList()) names += r.Name();
    return names;
  };
  EXPECT_EQ(order({folder("C", "P"), folder("P", "")}), "PC");
  EXPECT_EQ(order({folder("P", ""), folder("C", "P")}), "PC");
  // A parent outside the given set does not hold its child back or drop it.
  EXPECT_EQ(order({folder("A", "X")}), "A");
  EXPECT_EQ(order({folder("G", "C"), folder("C", "P"), folder("P", "")}), "PCG");
  // S is its own parent, and A and B form a cycle, so none can be reached from a root. Sort still
  // ends: R comes first and the others follow in input order, with none lost.
  EXPECT_EQ(order({folder("S", "S"), folder("A", "B"), folder("B", "A"), folder("R", "")}), "RSAB");

  server_->calls.clear();
  // Pushing the general folder succeeds without a request, since it is handled as built in.
  EXPECT_TRUE(h->Add(ctx_, folder("general", "")));
  EXPECT_TRUE(server_->calls.empty());
  EXPECT_EQ(h->Add(ctx_, folder("x", "")).error().message(), "missing title in folder spec");
  Resource titled = folder("x", "p");
  titled.SetSpecString("title", "X");
  ASSERT_TRUE(h->Add(ctx_, titled));
  EXPECT_EQ(server_->sent.back(), Value::parse(R"({"parentUid":"p","title":"X","uid":"x"})"));
  // An update sends the title and overwrite, with the UID in the call. The parentUid is not sent,
  // so this call does not move a folder.
  ASSERT_TRUE(h->Update(ctx_, titled, titled));
  EXPECT_EQ(server_->calls.back(), "UpdateFolder x");
  EXPECT_EQ(server_->sent.back(), Value::parse(R"({"overwrite":true,"title":"X"})"));
}

TEST_F(HandlersTest, DatasourceFallsBackToTheName) {
  auto h = Handler<DatasourceHandler>("Datasource");
  server_->datasources = {{{"id", 12}, {"uid", "u1"}, {"name", "MySQL"}, {"version", 3}, {"readOnly", true}}};
  server_->datasource_errors["boom"] = 500;

  // The text is tried as a uid first and as a name after the 404. The resource is named after the
  // text asked for, MySQL, while its spec holds uid u1, so Validate refuses it.
  auto by_name = h->GetByUID(ctx_, "MySQL");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(server_->calls, (std::vector<std::string>{"GetDataSourceByUID MySQL", "GetDataSourceByName MySQL"}));
  EXPECT_EQ(by_name->Name(), "MySQL");
  EXPECT_FALSE(h->Validate(*by_name));

  server_->calls.clear();
  auto missing = h->GetByUID(ctx_, "nothing");
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(server_->calls.size(), 2u);
  server_->calls.clear();
  // Only a 404 leads on to the name lookup. A 500 ends the fetch after one call and keeps its
  // status.
  EXPECT_EQ(h->GetByUID(ctx_, "boom").error().status(), 500);
  EXPECT_EQ(server_->calls, (std::vector<std::string>{"GetDataSourceByUID boom"}));

  Resource pulled = *NewResource("v", "Datasource", "u1", {{"name", "MySQL"}, {"version", 9}});
  // Prepare takes the id 12 from the existing resource, fills uid from the name and removes the
  // version. Update needs that id, so Prepare has to run before it.
  h->Prepare(*by_name, pulled);
  EXPECT_EQ(pulled.Spec(), Value::parse(R"({"id":12,"name":"MySQL","uid":"u1"})"));
  ASSERT_TRUE(h->Update(ctx_, pulled, pulled));
  EXPECT_EQ(server_->calls.back(), "UpdateDataSourceByID 12");
  // The id must be a whole number to address the data source; 1.5 makes the update fail.
  pulled.SetSpecValue("id", 1.5);
  EXPECT_FALSE(h->Update(ctx_, pulled, pulled));
  // Creating sends neither id, version nor readOnly, which belong to the server's copy.
  ASSERT_TRUE(h->Add(ctx_, *by_name));
  EXPECT_EQ(server_->sent.back(), Value::parse(R"({"name":"MySQL","uid":"u1"})"));
}

TEST_F(HandlersTest, LibraryElementFilesAndPush) {
  auto h = Handler<LibraryElementHandler>("LibraryElement");
  struct Case {
    Value kind;
    std::string path;
  };
  // Kind 1 gives panel and 2 gives variable. Another number, or no kind at all, falls back to
  // element.
  for (const auto& c : {Case{1, "library-elements/panel-abc.json"}, Case{2, "library-elements/variable-abc.json"},
                        Case{3, "library-elements/element-abc.json"}, Case{nullptr, "library-elements/element-abc.json"}}) {
    Resource doc = *NewResource("v", "LibraryElement", "abc", Value::object());
    if (!c.kind.is_null()) doc.SetSpecValue("kind", c.kind);
    EXPECT_EQ(h->ResourceFilePath(doc, "json"), c.path);
  }
  auto missing = h->GetByUID(ctx_, "x");
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().message(), "Error retrieving library element x: not found");

  Resource existing = *NewResource("v", "LibraryElement", "e", {{"version", 7}});
  Resource doc = *NewResource("v", "LibraryElement", "e", {{"uid", ""}, {"meta", Value::object()}, {"description", "d"}});
  // The empty uid is filled from the name, meta is removed, and version 7 is copied from the
  // existing element.
  h->Prepare(existing, doc);
  EXPECT_EQ(doc.Spec(), Value::parse(R"({"uid":"e","version":7,"description":"d"})"));
  // When the existing element has no version, the old 7 is replaced by null and does not linger.
  // The key itself stays, as the next two checks show.
  h->Prepare(*NewResource("v", "LibraryElement", "e", Value::object()), doc);
  EXPECT_TRUE(doc.GetSpecValue("version").is_null());
  EXPECT_TRUE(doc.HasSpecString("version"));
  ASSERT_TRUE(h->Update(ctx_, existing, doc));
  EXPECT_EQ(server_->calls.back(), "UpdateLibraryElement e");
  // The body sent leaves out the null version.
  EXPECT_EQ(server_->sent.back(), Value::parse(R"({"uid":"e"})"));
  ASSERT_TRUE(h->Add(ctx_, doc));
  EXPECT_EQ(server_->sent.back(), Value::parse(R"({"uid":"e"})"));
}

TEST_F(HandlersTest, FolderOfADashboard) {
  server_->folders["f9"] = {{"id", 9}, {"uid", "f9"}};
  struct Case {
    Value meta;
    std::string folder;
  };
  // folderUid wins over the URL. In a URL the segment after /dashboards/f/ counts, whatever prefix
  // precedes it, and an empty segment is passed over, which gives z. Without any folder data the
  // result is general. An id is looked up on the server: 9 gives f9, and the unknown 4 gives an
  // empty string.
  const std::vector<Case> cases = {
      {{{"folderUid", "x"}, {"folderUrl", "/dashboards/f/y/z"}}, "x"},
      {{{"folderUrl", "/prefix/dashboards/f/y/slug"}}, "y"},
      {{{"folderUrl", "/dashboards/f//dashboards/f/z"}}, "z"},
      {Value::object(), "general"},
      {{{"folderId", 9}}, "f9"},
      {{{"folderId", 4}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractFolderUID(ctx_, *server_, {{"meta", c.meta}}), c.folder) << c.meta;
}

TEST_F(HandlersTest, ExportOfOneRequest) {
  EXPECT_EQ(ExportKinds(), (std::vector<std::string>{"Datasource", "DashboardFolder", "LibraryElement", "Dashboard",
                                                     "AlertRuleGroup", "AlertNotificationPolicy",
                                                     "AlertContactPoint"}));
  server_->AddDashboard("abc", {{"folderId", 0}});
  server_->datasources = {{{"uid", "prom"}}};
  TempDir out;
  std::ostringstream events, notes, log;
  Console console(notes, log, false);
  // The factory checks that the token reached it through the config. It returns the fixture's
  // server, so the address in the request is not contacted. It captures by reference and must be
  // used within this test.
  ExportRequest request{NewOrvaneConfig("http://127.0.0.1:1", "tok"),
                        [&](const OrvaneConfig& cfg) -> core::Result<std::shared_ptr<ServerAPI>> {
                          EXPECT_EQ(cfg.Token, "tok");
                          return server_;
                        },
                        "sarkle-json", {"Dashboard"}, out.str()};
  // One target limits the export to dashboards, and sarkle-json decides the file extension.
  ASSERT_TRUE(Export(ctx_, request, events, console));
  EXPECT_EQ(events.str(), "Dashboard.abc pulled\n");
  EXPECT_TRUE(fs::exists(out.path() / "dashboards/general/dashboard-abc.json"));
  // A data source exists on the server but its kind was not asked for, so not even its directory
  // is created.
  EXPECT_FALSE(fs::exists(out.path() / "datasources"));

  server_->datasource_errors["prom"] = 500;
  // No targets means every kind, which brings in the data source that now fails with 500.
  request.Targets = {};
  request.OutputFormat = "sarkle-yaml";
  core::Status st = Export(ctx_, request, events, console);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "1 error occurred:\n\t* status 500\n\n");
  // The dashboard is written although another kind failed, so an error from Export does not mean
  // an empty directory.
  EXPECT_TRUE(fs::exists(out.path() / "dashboards/general/dashboard-abc.yaml"));
}

// Groups are listed from the rules and fetched by folder and title; their
// documents and files keep the name as one path segment.
TEST_F(HandlersTest, RuleGroupsFromTheirRules) {
  auto h = Handler<AlertRuleGroupHandler>("AlertRuleGroup");
  server_->rules = {{{"folderUID", "f1"}, {"ruleGroup", "g1"}},
                    {{"folderUID", "f1"}, {"ruleGroup", "g1"}},
                    {{"folderUID", "f2"}, {"ruleGroup", "cpu.high"}}};
  // Two rules of g1 give one entry, and the groups keep the order in which their rules first
  // appear.
  EXPECT_EQ(*h->ListRemote(ctx_), (std::vector<std::string>{"f1.g1", "f2.cpu.high"}));
  server_->groups["f2.cpu.high"] = {{"folderUid", "f2"}, {"title", "cpu.high"}};
  // The name is split at its first dot, into folder f2 and title cpu.high. A title may thus
  // contain dots, but a folder UID with one would be split in the wrong place.
  auto doc = h->GetByUID(ctx_, "f2.cpu.high");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(server_->calls.back(), "GetAlertRuleGroup cpu.high f2");
  EXPECT_EQ(h->ResourceFilePath(*doc, "yaml"), "alert-rules/alertRuleGroup-f2.cpu.high.yaml");
  EXPECT_TRUE(h->Validate(*doc));
  EXPECT_EQ(h->GetSpecUID(*doc).error().message(), "UID not specified");
  // Validate rebuilds the name from the folder and title in the spec, so a renamed document with
  // the old spec is refused.
  Resource other = *NewResource("v", "AlertRuleGroup", "f2.g2", doc->Spec());
  EXPECT_EQ(h->Validate(other).error().message(), "title/folder combination 'f2.cpu.high' and name 'f2.g2', don't match");
  // The slashes in the title are encoded, so the name stays one segment below alert-rules.
  EXPECT_EQ(h->ResourceFilePath(*NewResource("v", "AlertRuleGroup", "f1.x/../../evil", {}), "json"),
            "alert-rules/alertRuleGroup-f1.x%2F..%2F..%2Fevil.json");

  auto missing = h->GetByUID(ctx_, "f9.none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().message(), "not found");
}

TEST_F(HandlersTest, RuleGroupPush) {
  auto h = Handler<AlertRuleGroupHandler>("AlertRuleGroup");
  Value rule_a = {{"title", "A"}, {"for", "90s"}, {"id", 4}};
  Value rule_b = {{"title", "B"}, {"for", "1m"}};
  Resource doc = *NewResource("v", "AlertRuleGroup", "f1.g1",
                              {{"folderUid", "f1"}, {"title", "g1"}, {"rules", {rule_a, rule_b}}});
  // The rules are created one by one and the group is written last.
  ASSERT_TRUE(h->Add(ctx_, doc));
  EXPECT_EQ(server_->calls, (std::vector<std::string>{"PostAlertRule A", "PostAlertRule B", "PutAlertRuleGroup f1 g1"}));
  // Durations are parsed and written in normal form, so 90s becomes 1m30s.
  EXPECT_EQ(server_->sent[0]["for"], "1m30s");
  EXPECT_EQ(server_->sent[0]["id"], 4.0);
  EXPECT_EQ(server_->sent[2]["rules"].size(), 2u);

  // A refused rule stops the push before the group is written.
  server_->calls.clear();
  server_->write_error = Status(400);
  auto st = h->Add(ctx_, doc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "creating rule for group f1.g1: status 400");
  EXPECT_EQ(server_->calls, (std::vector<std::string>{"PostAlertRule A"}));
  // Without the reset the writes of the update below would fail too.
  server_->write_error.reset();

  // Update: the UID of the existing rule of the same title; a known UID is
  // updated, an unknown one and a rule without UID are created.
  server_->calls.clear();
  server_->sent.clear();
  // The server knows u1 and not u9, which decides between update and creation below.
  server_->rules = {{{"uid", "u1"}, {"title", "High"}}};
  Resource existing = *NewResource("v", "AlertRuleGroup", "f1.g1",
                                   {{"folderUid", "f1"}, {"title", "g1"}, {"rules", {{{"title", "High"}, {"uid", "u1"}}}}});
  Resource changed = *NewResource(
      "v", "AlertRuleGroup", "f1.g1",
      {{"folderUid", "f1"}, {"title", "g1"},
       {"rules", {{{"title", "High"}, {"id", 3}}, {{"title", "Low"}}, {{"title", "Other"}, {"uid", "u9"}}}}});
  ASSERT_TRUE(h->Update(ctx_, existing, changed));
  // High takes u1 from the existing group and is found, so it is updated. Low has no UID to ask
  // for and is posted at once. Other costs a lookup of u9 that ends in 404 before it is posted.
  EXPECT_EQ(server_->calls, (std::vector<std::string>{"GetAlertRule u1", "PutAlertRule u1", "PostAlertRule Low",
                                                       "GetAlertRule u9", "PostAlertRule Other",
                                                       "PutAlertRuleGroup f1 g1"}));
  // An update drops the rule's numeric id, whereas the creation above sent it.
  EXPECT_FALSE(server_->sent[0].contains("id"));
  // After an update the group body carries null rules, since the rules were written one by one;
  // Add sent both rules with the group.
  EXPECT_TRUE(server_->sent.back()["rules"].is_null());

  // A status other than 404 stops the update. Treating it as an unknown rule would create a second
  // copy.
  server_->rule_errors["u1"] = 500;
  EXPECT_EQ(h->Update(ctx_, existing, changed).error().message(), "fetching alert rule: status 500");

  Resource bad = *NewResource("v", "AlertRuleGroup", "f1.g1", {{"rules", {{{"for", "soon"}}}}});
  server_->calls.clear();
  // The duration is parsed before anything is sent, so a bad value leaves the server unchanged.
  EXPECT_EQ(h->Add(ctx_, bad).error().message(), "unable to parse soon as duration");
  EXPECT_TRUE(server_->calls.empty());
}

TEST_F(HandlersTest, ContactPointsAndThePolicyTree) {
  auto cp = Handler<AlertContactPointHandler>("AlertContactPoint");
  server_->contact_points = {{{"uid", "a"}, {"name", "first"}}, {{"uid", "b"}}, {{"uid", "a"}, {"name", "second"}}};
  // Duplicates are kept here, unlike in the listing of rule groups.
  EXPECT_EQ(*cp->ListRemote(ctx_), (std::vector<std::string>{"a", "b", "a"}));
  // Two points share the uid a; the first in server order is returned.
  EXPECT_EQ(cp->GetByUID(ctx_, "a")->Spec()["name"], "first");
  EXPECT_TRUE(cp->GetByUID(ctx_, "zz").error().Is(ErrNotFound));
  Resource doc = *NewResource("v", "AlertContactPoint", "abc", {{"type", "email"}});
  EXPECT_EQ(cp->ResourceFilePath(doc, "json"), "alert-contact-points/contactPoint-abc.json");
  EXPECT_EQ(cp->Prepare(std::nullopt, doc).Spec()["uid"], "abc");
  EXPECT_EQ(cp->Validate(*NewResource("v", "AlertContactPoint", "y", {{"uid", "x"}})).error().message(),
            "uid 'x' and name 'y', don't match");
  // The body spells out settings as null although the document has none.
  ASSERT_TRUE(cp->Update(ctx_, doc, doc));
  EXPECT_EQ(server_->calls.back(), "PutContactpoint abc");
  // Prepare shares the document, which now holds the uid.
  EXPECT_EQ(server_->sent.back(), (Value{{"settings", nullptr}, {"type", "email"}, {"uid", "abc"}}));

  auto policy = Handler<AlertNotificationPolicyHandler>("AlertNotificationPolicy");
  server_->calls.clear();
  // There is one policy tree, so the list is the fixed name global and needs no request.
  EXPECT_EQ(*policy->ListRemote(ctx_), std::vector<std::string>{"global"});
  EXPECT_TRUE(server_->calls.empty());
  // The uid is not used to choose a tree; the result is named global even for an empty one.
  auto tree = policy->GetByUID(ctx_, "");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Name(), "global");
  // The path is fixed and does not follow the extension asked for.
  EXPECT_EQ(policy->ResourceFilePath(*tree, "json"), "alertNotificationPolicy.yaml");
  // The name is compared with case, so Global is refused.
  EXPECT_EQ(policy->Validate(*NewResource("v", "AlertNotificationPolicy", "Global", {})).error().message(),
            "name of notification policy must be 'global', got 'Global'");
  EXPECT_EQ(policy->GetSpecUID(*tree).error().message(), "GetSpecUID not implemented for notification policies");
  // Fields that the tree leaves unset are sent as null.
  ASSERT_TRUE(policy->Add(ctx_, *tree));
  EXPECT_EQ(server_->sent.back(),
            (Value{{"group_by", nullptr}, {"mute_time_intervals", nullptr}, {"receiver", "default"}, {"routes", nullptr}}));
}

}  // namespace
}  // namespace sarkle::orvane
