/*
 * Tests writing generated blocks to .tf files and turning a directory of such files into .tf.json.
 * The first group calls writeBlocksFile on a temporary directory and compares the file's bytes, in
 * append and in replace mode and on failure. The second covers fixJSON, which strips the template
 * marks from references, and convertToTFJSON, which writes the same result straight from the
 * syntax tree. One test holds these two paths equal over the corpus, so a change to one needs the
 * same change in the other.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "generate/blocks.h"
#include "generate/tfjson.h"
#include "hcl/hcl.h"
#include "hcl/json.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Names of different lengths are passed in by the tests, but "to" and "id" are equally wide, so no
// alignment padding shows up in the expected text.
hcl::Block importBlock(const std::string& name, const std::string& id) {
  hcl::Block b("import");
  b.body().setAttributeTraversal("to", hcl::traversal("orvane_folder", {name}));
  b.body().setAttributeString("id", id);
  return b;
}


TEST(BlocksFile, NewFileHasBlankLineBetweenBlocks) {
  hcltest::TempDir dir;
  auto path = dir.path / "imports.tf";
  std::vector<hcl::Block> bs;
  bs.push_back(importBlock("_a", "a"));
  bs.push_back(importBlock("_bb", "bb"));
  ASSERT_TRUE(generate::writeBlocksFile(path, false, std::move(bs)));
  EXPECT_EQ(hcltest::readAll(path),
            "import {\n  to = orvane_folder._a\n  id = \"a\"\n}\n\nimport {\n  to = orvane_folder._bb\n  id = \"bb\"\n}\n");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(BlocksFile, AppendKeepsExistingBlocksAndReplaceDiscardsThem) {
  hcltest::TempDir dir;
  auto path = dir.path / "provider.tf";
  hcltest::writeAll(path, "# keep me\nprovider \"orvane\" {\n  url=\"x\"\n}\n");
  std::vector<hcl::Block> bs;
  bs.push_back(importBlock("_a", "a"));
  // With false the old content is kept, its comment included, and the whole is formatted: url="x"
  // gains its spaces. A blank line separates the new block.
  ASSERT_TRUE(generate::writeBlocksFile(path, false, std::move(bs)));
  EXPECT_EQ(hcltest::readAll(path),
            "# keep me\nprovider \"orvane\" {\n  url = \"x\"\n}\n\nimport {\n  to = orvane_folder._a\n  id = \"a\"\n}\n");
  // After the move the vector's content is unspecified; clear brings it back to a known empty
  // state before it is filled again.
  bs.clear();
  bs.push_back(importBlock("_b", "b"));
  // With true the old content is dropped, comment and provider block alike.
  ASSERT_TRUE(generate::writeBlocksFile(path, true, std::move(bs)));
  EXPECT_EQ(hcltest::readAll(path), "import {\n  to = orvane_folder._b\n  id = \"b\"\n}\n");
}

TEST(BlocksFile, InvalidExistingFileFailsAndStaysUnchanged) {
  hcltest::TempDir dir;
  auto path = dir.path / "bad.tf";
  const std::string bad = "a = \nb = [\n";
  hcltest::writeAll(path, bad);
  std::vector<hcl::Block> bs;
  bs.push_back(importBlock("_a", "a"));
  auto st = generate::writeBlocksFile(path, false, std::move(bs));
  ASSERT_FALSE(st);
  // The range is line,column to line,column: "a = " fills columns 1 to 4, so the missing value is
  // reported at 1,5, the line end, up to 2,1.
  EXPECT_NE(st.error().message().find(path.string() + ":1,5-2,1: Invalid expression"), std::string::npos)
      << st.error().message();
  // The parse error comes before anything is written, so the user's file keeps its bytes.
  EXPECT_EQ(hcltest::readAll(path), bad);
}

TEST(BlocksFile, UnwritablePathIsAnError) {
  hcltest::TempDir dir;
  std::vector<hcl::Block> bs;
  bs.push_back(importBlock("_a", "a"));
  // The parent directory is not created on the way; its absence comes back as a failed status.
  EXPECT_FALSE(generate::writeBlocksFile(dir.path / "missing" / "x.tf", false, std::move(bs)));
}

TEST(FixJSON, ProviderAndToBecomePlainReferences) {
  json j = json::parse(R"({
    "import": [{"to": "${orvane_dashboard._abc}", "id": "abc", "provider": "${orvane.cloud}"}],
    "provider": {"orvane": [{"alias": "cloud", "url": "${x}"}]},
    "resource": {"t": {"n": [{"provider": "${orvane.stack}", "nested": [[{"to": "${keep}"}]],
                              "to": 5, "other": "${y}"}]}}
  })");
  // The value is changed in place. Only strings under the keys "to" and "provider" lose their
  // marks, at any depth reached through objects and lists of objects.
  generate::fixJSON(j);
  EXPECT_EQ(j["import"][0]["to"], "orvane_dashboard._abc");
  EXPECT_EQ(j["import"][0]["provider"], "orvane.cloud");
  // Here "provider" holds an object, not a string, so it is walked into, and url keeps its
  // template.
  EXPECT_EQ(j["provider"]["orvane"][0]["url"], "${x}");
  auto& n = j["resource"]["t"]["n"][0];
  EXPECT_EQ(n["provider"], "orvane.stack");
  EXPECT_EQ(n["nested"][0][0]["to"], "${keep}");  // lists inside lists stay
  EXPECT_EQ(n["to"], 5);
  EXPECT_EQ(n["other"], "${y}");
  // Each mark is stripped on its own, without its partner: "${a" gives "a" and "b}" gives "b".
  json partial = {{"to", "${a"}, {"provider", "b}"}};
  generate::fixJSON(partial);
  EXPECT_EQ(partial["to"], "a");
  EXPECT_EQ(partial["provider"], "b");
}

TEST(TFJSON, ConvertsEveryTfFileOfTheDirectory) {
  hcltest::TempDir dir;
  hcltest::writeAll(dir.path / "imports.tf", "import {\n  to = orvane_dashboard._abc\n  id = \"abc\"\n}\n");
  hcltest::writeAll(dir.path / "provider.tf", "provider \"orvane\" {\n  url  = \"http://a/?x=<1>&y\"\n  auth = \"REDACTED\"\n}\n");
  // Neither the .bak file nor the one in the subdirectory may be touched: the first is not even
  // HCL and would stop the conversion if it were read.
  hcltest::writeAll(dir.path / "notes.tf.bak", "not = hcl = at all");
  fs::create_directory(dir.path / "files");
  hcltest::writeAll(dir.path / "files" / "inner.tf", "a = 1\n");
  ASSERT_TRUE(generate::convertToTFJSON(dir.path));
  EXPECT_FALSE(fs::exists(dir.path / "imports.tf"));
  EXPECT_FALSE(fs::exists(dir.path / "provider.tf"));
  EXPECT_TRUE(fs::exists(dir.path / "notes.tf.bak"));
  EXPECT_TRUE(fs::exists(dir.path / "files" / "inner.tf"));
  // Keys come out sorted, so id stands before to although the source has them the other way round.
  EXPECT_EQ(hcltest::readAll(dir.path / "imports.tf.json"),
            "{\n  \"import\": [\n    {\n      \"id\": \"abc\",\n      \"to\": \"orvane_dashboard._abc\"\n    }\n  ]\n}\n");
  EXPECT_EQ(hcltest::readAll(dir.path / "provider.tf.json"),
            "{\n  \"provider\": {\n    \"orvane\": [\n      {\n        \"auth\": \"REDACTED\",\n"
            "        \"url\": \"http://a/?x=\\u003c1\\u003e\\u0026y\"\n      }\n    ]\n  }\n}\n");
}

TEST(TFJSON, DirectTextEqualsFixedJSONValue) {
  // convertToTFJSON writes without building a JSON value; it must equal the value path.
  for (const auto& f : hcltest::corpusFiles()) {
    auto file = hcl::parseFile(hcltest::readAll(f));
    ASSERT_TRUE(file.has_value());
    auto value = hcl::toJSON(file->body());
    ASSERT_TRUE(value.has_value());
    hcl::JSONTextOptions options;
    // The same two keys that fixJSON unwraps; without them the direct text would keep "${...}"
    // around references.
    options.unwrapKeys = {"provider", "to"};
    auto text = hcl::toJSONText(file->body(), options);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, hcl::dumpJSON(generate::fixJSON(*value))) << f;
    // The call above has already fixed the value, so this one also relies on a second pass leaving
    // plain references alone.
    EXPECT_EQ(json::parse(*text), generate::fixJSON(*value)) << f;
  }
}

TEST(TFJSON, InvalidFileStopsTheConversionAndLosesNothing) {
  hcltest::TempDir dir;
  hcltest::writeAll(dir.path / "a.tf", "a = 1\n");
  hcltest::writeAll(dir.path / "b.tf", "b = \n");
  hcltest::writeAll(dir.path / "c.tf", "c = 1\n");
  auto st = generate::convertToTFJSON(dir.path);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Invalid expression"), std::string::npos);
  // Files are converted one by one in name order, and a failure does not undo earlier work: a.tf
  // is already replaced, b.tf stays as it was, and c.tf is not reached.
  EXPECT_TRUE(fs::exists(dir.path / "a.tf.json"));
  EXPECT_FALSE(fs::exists(dir.path / "a.tf"));
  EXPECT_EQ(hcltest::readAll(dir.path / "b.tf"), "b = \n");
  EXPECT_FALSE(fs::exists(dir.path / "b.tf.json"));
  EXPECT_TRUE(fs::exists(dir.path / "c.tf"));
}

TEST(TFJSON, MissingDirectoryIsAnError) {
  // A directory that does not exist is an error, not a directory with nothing to convert.
  EXPECT_FALSE(generate::convertToTFJSON("/nonexistent/stockwright-hcl-test"));
}

}  // namespace
