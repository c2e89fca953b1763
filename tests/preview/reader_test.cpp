// The resource-file reader and the live-reload message handling.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sarkle/orvane/provider.h"
#include "sarkle/preview/live.h"
#include "sarkle/reader/reader.h"
#include "sarkle/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using sarkle::Value;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The provider is built with an empty configuration, which is enough for the parser to recognize
// the resource kinds.
sarkle::Registry ServerRegistry() { return sarkle::NewRegistry({sarkle::orvane::NewProvider({}, nullptr)}); }

// The error list holds values of mixed types. This picks out either the warnings or the plain
// errors, never both, and keeps their order.
std::vector<std::string> Texts(const sarkle::ParseResult& r, bool warnings) {
  std::vector<std::string> out;
  for (const auto& e : r.Errors) {
    if (const auto* w = std::any_cast<sarkle::Warning>(&e); w && warnings) out.push_back(w->Err.message());
    if (const auto* err = std::any_cast<core::Error>(&e); err && !warnings) out.push_back(err->message());
  }
  return out;
}

TEST(FileParser, ReadsDocumentsAndBareModelsOfADirectory) {
  sarkle::testing::TempDir dir;
  Write(dir.path() / "a/dashboard-abc.yaml",
        "apiVersion: sarkle.orvane.dev/v1alpha1\nkind: Dashboard\nmetadata:\n    name: abc\nspec:\n"
        "    title: \"007\"\n    version: 3\n    ratio: 0.5\n    on: true\n    none: ~\n    tags: [x, 'y']\n");
  // A bare model without kind or metadata. It is recognized as a dashboard and takes its name from
  // the uid.
  Write(dir.path() / "b/bare.json", R"({"uid":"bare","title":"T","panels":[],"schemaVersion":39})");
  Write(dir.path() / "README.md", "notes");
  Write(dir.path() / "c/bad.yml", "spec: [unclosed\n");

  sarkle::FileParser parser(ServerRegistry(), "yaml");
  sarkle::ParseResult r = parser.Parse(dir.str(), {});
  ASSERT_EQ(r.Documents.Len(), 2u);
  auto [abc, found] = r.Documents.Find({"Dashboard", "abc"});
  ASSERT_TRUE(found);
  // Scalars keep their YAML types: the quoted "007" stays a text, 3 is a number, true a boolean
  // and ~ becomes null.
  EXPECT_EQ(abc.Spec(), Value::parse(R"({"title":"007","version":3,"ratio":0.5,"on":true,"none":null,"tags":["x","y"]})"));
  EXPECT_TRUE(abc.Source().Rewritable);
  auto [bare, bare_found] = r.Documents.Find({"Dashboard", "bare"});
  ASSERT_TRUE(bare_found);
  EXPECT_EQ(bare.APIVersion(), "sarkle.orvane.dev/v1alpha1");
  EXPECT_EQ(bare.GetSpecString("title").first, "T");
  EXPECT_FALSE(bare.Source().Rewritable);  // JSON, while the output format is YAML

  EXPECT_THAT(Texts(r, true), ::testing::ElementsAre("unrecognized format for " + (dir.path() / "README.md").string()));
  auto errors = Texts(r, false);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("error parsing " + (dir.path() / "c/bad.yml").string()));
  // Err() counts the README warning together with the parse error, which makes two.
  EXPECT_THAT(r.Err().error().message(), HasSubstr("2 errors occurred"));
}

// Each file is parsed by its own path, yields no documents and must give an error with the listed
// text. The 1200 nested brackets go past the reader's limit of 1000 levels, so such input ends in
// an error message.
TEST(FileParser, FilesItCannotTakeApart) {
  sarkle::testing::TempDir dir;
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"notes.txt", "x", "unrecognized format for "},
      {"unknown.json", R"({"a":1})", "not a resource document"},
      {"deep.json", std::string(1200, '[') + std::string(1200, ']'), "nested deeper than 1000 levels"},
      {"deep.yaml", "spec: " + std::string(1200, '[') + std::string(1200, ']') + "\n", "error parsing"},
      {"badmeta.yaml", "kind: Dashboard\nmetadata:\n    name: [1]\nspec: {}\n", "metadata value is not a text"},
  };
  sarkle::FileParser parser(ServerRegistry(), "yaml");
  for (const Case& c : cases) {
    Write(dir.path() / c.name, c.text);
    sarkle::ParseResult r = parser.Parse((dir.path() / c.name).string(), {});
    EXPECT_EQ(r.Documents.Len(), 0u) << c.name;
    // Err() is false when there is something to report.
    ASSERT_FALSE(r.Err()) << c.name;
    EXPECT_THAT(r.Err().error().message(), HasSubstr(c.error)) << c.name;
  }
  Write(dir.path() / "two.yaml", "kind: Dashboard\nmetadata: {name: a}\nspec: {}\n---\nkind: Dashboard\nmetadata: {name: b}\nspec: {}\n");
  sarkle::ParseResult two = parser.Parse((dir.path() / "two.yaml").string(), {});
  EXPECT_EQ(two.Documents.Len(), 2u);
  // Writing one document back would lose the other.
  EXPECT_FALSE(two.Documents.First().Source().Rewritable);
}

TEST(LiveReload, MessagesAreSplitAtNewlines) {
  std::string client = "old";
  // The first message holds both connect and subscribe but gets just the connect reply. The second
  // yields two, an answer to its id and a join push, which makes three in total. The client id
  // "old" is replaced by a new one of 36 characters, which the join repeats.
  auto replies = sarkle::preview::HandleMessage(
      "{\"id\":7,\"connect\":{},\"subscribe\":{\"channel\":\"c\"}}\n{\"id\":2,\"subscribe\":{\"channel\":\"c\"}}\n", client);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(client.size(), 36u);
  EXPECT_EQ(Value::parse(replies[0])["connect"]["client"], client);
  EXPECT_EQ(replies[1], R"({"id":2,"subscribe":{}})");
  EXPECT_EQ(Value::parse(replies[2]), Value::parse(R"({"push":{"channel":"c","join":{"info":{"client":")" + client +
                                                   R"(","user":"1"}}}})"));
  // A message with neither connect nor subscribe, and a line that is not JSON, are passed over
  // without a reply.
  EXPECT_TRUE(sarkle::preview::HandleMessage("{\"id\":1}\nnot json", client).empty());
}

TEST(LiveReload, ReloadOnlyTakesDashboards) {
  auto st = sarkle::preview::Hub::Default().Reload("DashboardFolder", "f1", Value::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "only dashboards supported for live reload at present");
  // No page is connected in this test, and reloading a dashboard still succeeds.
  EXPECT_TRUE(sarkle::preview::Hub::Default().Reload("Dashboard", "abc", Value::object()));
}

}  // namespace
