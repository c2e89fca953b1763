/*
 * Runs pulls against in-memory handlers and checks the files, event text, notes, log lines, error
 * lists and summary they produce. The fixture wires one data source, one folder and one dashboard
 * into a registry. A test changes the fakes or options_ first, then pulls through Run(), or calls
 * Pull, PullAll or Format directly when it needs the raw result or another console. Output streams
 * and the summary are fixture members, so they accumulate over repeated pulls within one test. The
 * last two tests need no server and cover event text, counting and error joining by themselves.
 */
#include "sarkle/pull.h"

#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "fakes.h"
#include "sarkle/registry.h"
#include "test_util.h"

namespace sarkle {
namespace {

namespace fs = std::filesystem;
using testing::FakeHandler;
using testing::FakeProvider;
using testing::Fixture;
using testing::ReadFile;
using testing::TempDir;

// A server with data sources, folders and dashboards, and the outputs of one pull.
class PullTest : public ::testing::Test {
 protected:
  // Sets up a pull that succeeds as it stands, so a test only has to alter what it is about. The
  // handler pointers are looked up in provider_->made after NewRegistry has been given the
  // provider; keep that order.
  PullTest() {
    provider_ = std::make_shared<FakeProvider>(std::vector<std::pair<std::string, bool>>{
        {"Datasource", false}, {"DashboardFolder", false}, {"Dashboard", true}});
    registry_ = NewRegistry({provider_});
    ds_ = provider_->made["Datasource"];
    folders_ = provider_->made["DashboardFolder"];
    dashboards_ = provider_->made["Dashboard"];
    ds_->file_path = [](const Resource& r, std::string_view ext) { return DatasourceFilePath(r.Name(), ext); };
    ds_->listed = {"prom"};
    // The numeric id is there to be dropped: the expected YAML and JSON of this data source hold
    // type and uid but no id.
    ds_->objects["prom"] = {{"id", 7}, {"uid", "prom"}, {"type", "prometheus"}};
    folders_->listed = {"f1"};
    folders_->objects["f1"] = {{"uid", "f1"}, {"title", "Ops"}};
    dashboards_->listed = {"abc"};
    dashboards_->objects["abc"] = Value::parse(
        R"({"id":12,"version":3,"uid":"abc","title":"Hosts","tags":["ops"],"panels":[{"type":"timeseries","title":"CPU"}]})");
    // The folder of a dashboard is kept beside its object, not in its JSON, and ends up in the
    // output path as dashboards/f1/.
    dashboards_->folders["abc"] = "f1";
    // The directory is named but not created, so a test can tell whether the pull itself made it.
    options_.Dir = (out_.path() / "export").string();
    options_.Format = "yaml";
    options_.ContinueOnError = true;
  }

  // Pulls with the current options and returns the collected per-resource errors. If PullAll
  // itself gives no result, the test is marked failed and an empty list comes back, so tests that
  // expect an outright refusal must call Pull or PullAll themselves.
  MultiError Run() {
    WriterRecorder recorder(events_, EventToPlainText, summary_);
    Console console(notes_, log_, false);
    auto errors = PullAll(core::Context::Background(), registry_, options_, recorder, console);
    EXPECT_TRUE(errors) << errors.error().message();
    return errors ? *errors : MultiError();
  }

  fs::path Out(const std::string& rel) const { return fs::path(options_.Dir) / rel; }

  // Lists the regular files below the output directory as relative paths. They are sorted because
  // directory iteration has no guaranteed order.
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    // A pull that wrote nothing may leave no directory, and the iterator would throw on a missing
    // path.
    if (!fs::exists(options_.Dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(options_.Dir))
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), options_.Dir).string());
    std::sort(files.begin(), files.end());
    return files;
  }

  // Same listing for any root, which must exist. Used on the parent of the output directory to
  // catch files written beside it.
  std::vector<std::string> FilesUnder(const fs::path& root) const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
  }

  TempDir out_;
  std::shared_ptr<FakeProvider> provider_;
  Registry registry_;
  // Raw pointers used to steer and inspect the fakes; the fixture never deletes them.
  FakeHandler *ds_, *folders_, *dashboards_;
  PullOptions options_;
  std::ostringstream events_, notes_, log_;
  Summary summary_;
};

// The umask is fixed because the mode checks at the end depend on it: 0666 without 022 gives 0644
// for files, and 0777 without 022 gives 0755 for directories.
TEST_F(PullTest, WritesOneFilePerObjectWithEventsAndNotes) {
  ::umask(022);
  MultiError errors = Run();
  EXPECT_TRUE(errors.empty()) << errors.Text();
  EXPECT_EQ(Files(), (std::vector<std::string>{"dashboards/f1/dashboard-abc.yaml",
                                               "datasources/datasource-prom.yaml", "folders/folder-f1.yaml"}));
  EXPECT_EQ(ReadFile(Out("dashboards/f1/dashboard-abc.yaml")), ReadFile(Fixture("pulled-dashboard.yaml")));
  EXPECT_EQ(ReadFile(Out("datasources/datasource-prom.yaml")),
            "apiVersion: sarkle.test/v1alpha1\nkind: Datasource\nmetadata:\n    name: prom\n"
            "spec:\n    type: prometheus\n    uid: prom\n");
  // Handlers are visited in the order of the kind map.
  EXPECT_EQ(events_.str(), "Dashboard.abc pulled\nDashboardFolder.f1 pulled\nDatasource.prom pulled\n");
  // One note per handler, with the size of its listing. The wording stays plural even for one,
  // unlike the summary text.
  EXPECT_EQ(notes_.str(), "Pulling 1 resources\nPulling 1 resources\nPulling 1 resources\n");
  EXPECT_EQ(log_.str(), "[INFO] Pulling resources to " + options_.Dir + "\n");
  EXPECT_EQ(summary_.AsString("resource"), "3 resources pulled");

  struct stat st{};
  ASSERT_EQ(::stat(Out("dashboards/f1/dashboard-abc.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(Out("dashboards/f1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// With OnlySpec the apiVersion, kind and metadata wrapper is left out and the spec becomes the
// whole document.
TEST_F(PullTest, JsonFormatAndOnlySpec) {
  options_.Format = "json";
  options_.OnlySpec = true;
  options_.Targets = {"Datasource"};
  ds_->objects["prom"]["url"] = "http://a<b>&c";
  EXPECT_TRUE(Run().empty());
  EXPECT_EQ(Files(), (std::vector<std::string>{"datasources/datasource-prom.json"}));
  EXPECT_EQ(ReadFile(Out("datasources/datasource-prom.json")),
            "{\n  \"type\": \"prometheus\",\n  \"uid\": \"prom\",\n  \"url\": \"http://a\\u003cb\\u003e\\u0026c\"\n}");
}

// Json with a capital still yields YAML, so the match on the format word is case-sensitive and
// anything unknown, even an empty word, falls back to YAML.
TEST_F(PullTest, AnyOtherFormatWordWritesYAML) {
  for (std::string format : {"sarkle", "", "YAML", "Json"}) {
    // A fresh directory per word keeps a file from the previous round from satisfying the check.
    TempDir dir;
    options_.Dir = dir.str();
    options_.Format = format;
    options_.Targets = {"Datasource"};
    EXPECT_TRUE(Run().empty());
    EXPECT_EQ(Files(), (std::vector<std::string>{"datasources/datasource-prom.yaml"})) << format;
  }
}

// The selector is applied between listing and fetching: the note counts all 5 listed names, but
// only abc, axe and ab2 match a* and are fetched, in listing order. Kinds that no target names are
// noted as skipped.
TEST_F(PullTest, SelectorsSkipHandlersAndObjects) {
  dashboards_->listed = {"abc", "axe", "bcd", "cde", "ab2"};
  for (const auto& uid : dashboards_->listed) dashboards_->objects[uid] = {{"uid", uid}};
  options_.Targets = {"Dashboard/a*"};
  EXPECT_TRUE(Run().empty());
  EXPECT_EQ(notes_.str(), "Pulling 5 resources\nDashboardFolder skipped\nDatasource skipped\n");
  EXPECT_EQ(dashboards_->fetched, (std::vector<std::string>{"abc", "axe", "ab2"}));
  EXPECT_TRUE(folders_->fetched.empty());
  EXPECT_EQ(events_.str(), "Dashboard.abc pulled\nDashboard.axe pulled\nDashboard.ab2 pulled\n");
}

// Builds its own console, since Run() always turns colour off. The escape codes are 32 for green,
// 33 for yellow, 31 for red and 0 for reset.
TEST_F(PullTest, ColouredNotes) {
  options_.Targets = {"Datasource"};
  ds_->listed.clear();
  WriterRecorder recorder(events_, EventToPlainText);
  Console console(notes_, log_, true);
  EXPECT_TRUE(Pull(core::Context::Background(), registry_, options_, recorder, console));
  EXPECT_EQ(notes_.str(),
            "Dashboard \x1b[32mskipped\x1b[0m\nDashboardFolder \x1b[32mskipped\x1b[0m\n\x1b[32mNo resources found\x1b[0m\n");
  std::ostringstream warn;
  // Warn colours only its second argument, while Error colours the whole message.
  Console(warn, log_, true).Warn("x", "careful");
  Console(warn, log_, true).Error("bad");
  EXPECT_EQ(warn.str(), "x \x1b[33mcareful\x1b[0m\n\x1b[31mbad\x1b[0m\n");
}

TEST_F(PullTest, OutputPathThatIsAFileFailsAtOnce) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // pull looks at it.
  std::ofstream(out_.path() / "file") << "x";
  options_.Dir = (out_.path() / "file").string();
  WriterRecorder recorder(events_, EventToPlainText);
  Console console(notes_, log_, false);
  core::Status st = Pull(core::Context::Background(), registry_, options_, recorder, console);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pull " + options_.Dir + " must be a directory");
  // Not even the opening "Pulling resources to" line is logged, so the path is checked before any
  // other work.
  EXPECT_EQ(log_.str(), "");
  EXPECT_EQ(events_.str(), "");
  EXPECT_TRUE(dashboards_->fetched.empty());
}

// The output directory is created only when there is something to write; three empty listings
// leave no trace on disk.
TEST_F(PullTest, NoObjectsCreateNoDirectory) {
  ds_->listed.clear();
  folders_->listed.clear();
  dashboards_->listed.clear();
  EXPECT_TRUE(Run().empty());
  EXPECT_FALSE(fs::exists(options_.Dir));
  EXPECT_EQ(notes_.str(), "No resources found\nNo resources found\nNo resources found\n");
}

// Combines four failures at different stages: an object that is missing, a fetch that fails, a
// path that is refused and a listing that fails. With ContinueOnError set, abc and prom must still
// be written.
TEST_F(PullTest, FailuresAreCollectedAndThePullGoesOn) {
  dashboards_->listed = {"abc", "gone", "broken", "esc"};
  dashboards_->fetch_errors.emplace("broken", core::Error("server said 500"));
  // An empty object is enough for the fetch to succeed, so esc gets as far as formatting and fails
  // there.
  dashboards_->objects["esc"] = Value::object();
  dashboards_->folders["esc"] = "f1";
  // A handler path that would leave the output directory is refused.
  dashboards_->file_path = [](const Resource& r, std::string_view ext) {
    return r.Name() == "esc" ? std::string("../../esc.") + std::string(ext)
                             : DashboardFilePath(r.GetMetadata("folder"), r.Name(), ext);
  };
  folders_->list_error = core::Error("search failed");
  MultiError errors = Run();

  // Events name the stage that failed, as in "failed pulling resource: server said 500", while the
  // collected errors below hold only the underlying message.
  EXPECT_EQ(events_.str(),
            "Dashboard.abc pulled\n"
            "gone not found\n"
            "broken failed: failed pulling resource: server said 500\n"
            "Dashboard.esc failed: failed formatting resource: resource path ../../esc.yaml leaves the output "
            "directory " + options_.Dir + "\n"
            "DashboardFolder failed: failed listing remote values: search failed\n"
            "Datasource.prom pulled\n");
  ASSERT_EQ(errors.Errors().size(), 4u);
  EXPECT_TRUE(errors.Errors()[0].Is(ErrNotFound));
  // Joining keeps the identity of the members: Is() finds ErrNotFound inside the joined error, but
  // not a sentinel that was never added.
  core::Error joined = errors.ToError();
  EXPECT_TRUE(joined.Is(ErrNotFound));
  EXPECT_FALSE(joined.Is(ErrHandlerNotFound));
  EXPECT_EQ(joined.message(),
            "4 errors occurred:\n"
            "\t* Error retrieving Dashboard gone: not found\n"
            "\t* server said 500\n"
            "\t* resource path ../../esc.yaml leaves the output directory " + options_.Dir + "\n"
            "\t* search failed\n\n");
  EXPECT_FALSE(fs::exists(out_.path() / "esc.yaml"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"dashboards/f1/dashboard-abc.yaml", "datasources/datasource-prom.yaml"}));
  std::string summary = summary_.AsString("resource");
  // The parts are searched for one by one because their order in the summary is not fixed. The
  // failed listing counts as a failure too: broken, esc and DashboardFolder make 3.
  EXPECT_NE(summary.find("2 resources pulled"), std::string::npos) << summary;
  EXPECT_NE(summary.find("1 resource not found"), std::string::npos) << summary;
  EXPECT_NE(summary.find("3 resources failed"), std::string::npos) << summary;
}

// gone is listed before abc, so a pull that stops at the first failure never fetches abc and never
// reaches the folders.
TEST_F(PullTest, WithoutContinueOnErrorTheFirstFailureEndsThePull) {
  options_.ContinueOnError = false;
  dashboards_->listed = {"gone", "abc"};
  MultiError errors = Run();
  ASSERT_EQ(errors.Errors().size(), 1u);
  EXPECT_EQ(errors.Text(), "1 error occurred:\n\t* Error retrieving Dashboard gone: not found\n\n");
  EXPECT_EQ(events_.str(), "gone not found\n");
  EXPECT_EQ(dashboards_->fetched, (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(folders_->fetched.empty());

  // Pull reports the same failure as a status. Dereferencing the unique_ptr temporaries gives
  // lvalues that live until the end of the full expression, long enough for the call.
  core::Status st = Pull(core::Context::Background(), registry_, options_,
                         *std::make_unique<WriterRecorder>(events_, EventToPlainText),
                         *std::make_unique<Console>(notes_, log_, false));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotFound));
}

// Dashboards are visited first, so a failed listing there must leave the data sources untouched.
TEST_F(PullTest, ListingFailureWithoutContinueOnErrorStops) {
  options_.ContinueOnError = false;
  dashboards_->list_error = core::Error("boom");
  MultiError errors = Run();
  EXPECT_EQ(errors.Text(), "1 error occurred:\n\t* boom\n\n");
  EXPECT_EQ(events_.str(), "Dashboard failed: failed listing remote values: boom\n");
  EXPECT_TRUE(ds_->fetched.empty());
}

TEST_F(PullTest, UnencodableAndUnwritableDocumentsFail) {
  options_.Format = "json";
  options_.Targets = {"Dashboard", "DashboardFolder"};
  // JSON has no NaN. The pull must report it as a formatting failure instead of writing some
  // replacement value.
  dashboards_->objects["abc"]["ratio"] = std::nan("");
  // A directory stands where the folder's file must go.
  fs::create_directories(Out("folders/folder-f1.json"));
  MultiError errors = Run();
  ASSERT_EQ(errors.Errors().size(), 2u);
  std::string events = events_.str();
  EXPECT_NE(events.find("Dashboard.abc failed: failed formatting resource: json: cannot write nan as a JSON number\n"),
            std::string::npos) << events;
  // Only the start of the message is matched, up to "open ", which leaves the rest free to vary.
  EXPECT_NE(events.find("DashboardFolder.f1 failed: failed writing resource to file: open "), std::string::npos)
      << events;
}

TEST_F(PullTest, DocumentWithoutAHandlerFailsInFormat) {
  // Team is not among the registered kinds, so Format cannot find a handler to give it a file
  // path.
  Resource doc = *NewResource("v", "Team", "t1", Value::object());
  auto r = Format(registry_, options_.Dir, doc, "yaml", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHandlerNotFound));
}

TEST_F(PullTest, HostileIdentifiersStayInsideTheOutputDirectory) {
  dashboards_->listed = {"../../evil", "a/b", "a%2Fb", "..", "x\\y", "plain"};
  for (const auto& uid : dashboards_->listed) dashboards_->objects[uid] = {{"uid", uid}};
  dashboards_->folders = {{"../../evil", ".."}, {"a/b", "../up"}, {"a%2Fb", "../up"},
                          {"..", "f1"},         {"x\\y", "/abs"}, {"plain", ""}};
  options_.Targets = {"Dashboard"};
  MultiError errors = Run();
  EXPECT_TRUE(errors.empty()) << errors.Text();
  EXPECT_EQ(Files(), (std::vector<std::string>{
                         "dashboards/%2E%2E/dashboard-..%2F..%2Fevil.yaml",
                         "dashboards/%2Fabs/dashboard-x%5Cy.yaml",
                         "dashboards/..%2Fup/dashboard-a%252Fb.yaml",
                         "dashboards/..%2Fup/dashboard-a%2Fb.yaml",
                         "dashboards/dashboard-plain.yaml",
                         "dashboards/f1/dashboard-%2E%2E.yaml",
                     }));
  // Nothing next to the output directory.
  EXPECT_EQ(FilesUnder(out_.path()).size(), 6u);
  // Events show identifiers as the server gave them, without escaping, so the name .. reads as
  // "Dashboard...".
  EXPECT_EQ(events_.str(),
            "Dashboard.../../evil pulled\nDashboard.a/b pulled\nDashboard.a%2Fb pulled\nDashboard... pulled\n"
            "Dashboard.x\\y pulled\nDashboard.plain pulled\n");
}

// Cancellation ends the pull even though ContinueOnError is set: PullAll still returns a result,
// holding one error for the whole run, and nothing is fetched.
TEST_F(PullTest, CancelledContextStopsThePull) {
  core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  WriterRecorder recorder(events_, EventToPlainText);
  Console console(notes_, log_, false);
  auto errors = PullAll(ctx, registry_, options_, recorder, console);
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->Errors().size(), 1u);
  EXPECT_TRUE(dashboards_->fetched.empty());
}

TEST(EventsTest, PlainTextPluralsAndSummary) {
  EXPECT_EQ(EventToPlainText({ResourcePulled, "Dashboard.abc", ""}), "Dashboard.abc pulled\n");
  EXPECT_EQ(EventToPlainText({ResourceNotFound, "xyz", ""}), "xyz not found\n");
  EXPECT_EQ(EventToPlainText({ResourceFailure, "Dashboard", "failed listing remote values: x"}),
            "Dashboard failed: failed listing remote values: x\n");
  EXPECT_EQ(Pluraliser(1, "check"), "1 check");
  EXPECT_EQ(Pluraliser(3, "check"), "3 checks");
  // Zero takes the plural form.
  EXPECT_EQ(Pluraliser(0, "resource"), "0 resources");
  EXPECT_EQ(Summary().AsString("resource"), "");
  EXPECT_EQ(ResourceNotFound.Severity, 0);
  EXPECT_EQ(ResourcePulled.ID, "resource-pulled");
  EXPECT_EQ(ResourceFailure.Severity, 2);

  std::ostringstream out;
  WriterRecorder rec(out, [](const Event& e) { return "<" + e.ResourceRef + ">"; });
  // Taken before anything is recorded, yet it shows the later events, so the returned summary
  // shares its counts with the recorder.
  Summary shared = rec.Summary();
  rec.Record({ResourcePulled, "a", ""});
  rec.Record({ResourcePulled, "b", ""});
  rec.Record({ResourceNotFound, "c", ""});
  EXPECT_EQ(out.str(), "<a><b><c>");
  std::string s = shared.AsString("resource");
  EXPECT_TRUE(s == "2 resources pulled, 1 resource not found" || s == "1 resource not found, 2 resources pulled") << s;

  // A failing stream does not fail recording.
  std::ostringstream broken;
  // Once badbit is set, writes to the stream do nothing; the event must be counted all the same.
  broken.setstate(std::ios::badbit);
  WriterRecorder bad(broken, EventToPlainText);
  bad.Record({ResourcePulled, "a", ""});
  EXPECT_EQ(bad.Summary().EventCounts->at(ResourcePulled), 1);
}

TEST(EventsTest, MultiErrorText) {
  MultiError one;
  one.Append(core::Error("only"));
  EXPECT_EQ(one.Text(), "1 error occurred:\n\t* only\n\n");
  MultiError two;
  two.Append(core::Error("first"));
  // Wrapping a sentinel keeps both its text and its identity, which the Is() check on the joined
  // error relies on.
  two.Append(core::Error(ErrHandlerNotFound));
  EXPECT_EQ(two.Text(), "2 errors occurred:\n\t* first\n\t* handler not found\n\n");
  EXPECT_TRUE(two.ToError().Is(ErrHandlerNotFound));
  // An empty list converts to a success status, so callers can return it without checking for
  // errors first.
  EXPECT_TRUE(MultiError().ToStatus());
}

}  // namespace
}  // namespace sarkle
