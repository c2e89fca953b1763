// The pieces of the export routes: request decoding, answer JSON, the walk of
// the output directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/context.h"
#include "exporter/answer.h"
#include "exporter/app.h"
#include "exporter/routes_export.h"

namespace {

namespace fs = std::filesystem;

// Keys match whatever their case, an unknown key is ignored, and text after the first complete
// JSON value does no harm.
TEST(GenerateRequest, Decoding) {
  auto r = plugin::decodeGenerateRequest(
      R"({"TARGET":"cloud","outputformat":"terraform-json","onlyResources":["a.b"],"other":1} trailing)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Target, "cloud");
  EXPECT_EQ(r->OutputFormat, "terraform-json");
  EXPECT_EQ(r->OnlyResources, std::vector<std::string>{"a.b"});

  // An absent field is no error; it stays empty.
  auto empty = plugin::decodeGenerateRequest("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->OutputFormat.empty());

  // Pairs a body with the exact error text. The message spells the field one way whatever the body
  // used, as "OutputFormat" is reported as outputFormat, and a wrong list element is reported
  // under the list's name without an index.
  struct Bad {
    const char* body;
    const char* text;
  } bad[] = {
      {R"({"target": true})", "generateRequest.target: cannot decode a boolean into a text"},
      {R"({"OutputFormat": {}})", "generateRequest.outputFormat: cannot decode an object into a text"},
      {R"({"onlyResources": "a.b"})", "generateRequest.onlyResources: cannot decode a text into a list of texts"},
      {R"({"onlyResources": ["a.b", 1]})", "generateRequest.onlyResources: cannot decode a number into a text"},
      {R"([1])", "generateRequest: cannot decode an array into an object"},
      {R"("a.b")", "generateRequest: cannot decode a text into an object"},
  };
  for (const auto& b : bad) {
    auto d = plugin::decodeGenerateRequest(b.body);
    ASSERT_FALSE(d) << b.body;
    EXPECT_EQ(d.error().message(), b.text);
  }
  // A body cut short is an error, unlike surplus text after a complete value. Only the failure is
  // checked here, not its wording.
  EXPECT_FALSE(plugin::decodeGenerateRequest("{\"target\":"));
}

TEST(AnswerJSON, EscapingAndEmptyLists) {
  EXPECT_EQ(plugin::jsonString("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");
  EXPECT_EQ(plugin::jsonString("caf\xC3\xA9 \xFF\xC3 tab\t\x01"), "\"caf\xC3\xA9 \\ufffd\\ufffd tab\\t\\u0001\"");
  // U+2028 is valid UTF-8 and still written as an escape.
  EXPECT_EQ(plugin::jsonString("\xE2\x80\xA8"), R"("\u2028")");
  EXPECT_EQ(plugin::jsonString("\xED\xA0\x80"), R"("\ufffd\ufffd\ufffd")");  // a UTF-16 surrogate

  // No file list gives null, and an empty warning list drops the "warnings" key altogether. The
  // answer ends with a newline.
  EXPECT_EQ(plugin::encodeGenerateResponse(std::nullopt, {}), "{\"files\":null}\n");
  EXPECT_EQ(plugin::encodeGenerateResponse(std::vector<plugin::generatedFile>{{"a.tf", "x"}}, {"w<1>"}),
            "{\"files\":[{\"name\":\"a.tf\",\"content\":\"x\"}],\"warnings\":[\"w\\u003c1\\u003e\"]}\n");
  // An empty resource list is also null, whereas an empty category is kept as an empty text.
  EXPECT_EQ(plugin::encodeResourceTypesResponse({}), "{\"resources\":null}\n");
  EXPECT_EQ(plugin::encodeResourceTypesResponse({{"orvane_folder", ""}}),
            "{\"resources\":[{\"name\":\"orvane_folder\",\"category\":\"\"}]}\n");
}

// Hostile bytes in a generated file reach the answer as escapes that every JSON reader
// takes, and the answer is still one valid document.
TEST(AnswerJSON, HostileBytesInFileContent) {
  struct Case {
    std::string content;
    std::string escaped;
  } cases[] = {
      {std::string("nul\0end", 7), R"(nul\u0000end)"},
      {"\x01\x08\x0c\x1f\x7f", R"(\u0001\u0008\u000c\u001f)" "\x7f"},
      {"\"\\\n\r\t", R"(\"\\\n\r\t)"},
      {"<script>&</script>", R"(\u003cscript\u003e\u0026\u003c/script\u003e)"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"(line\u2028para\u2029)"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFF\xC3(\x80", R"(bad\ufffd\ufffd(\ufffd)"},
      {"\xC0\xAF \xE0\x80\xAF", R"(\ufffd\ufffd \ufffd\ufffd\ufffd)"},  // overlong forms
      {"\xED\xA0\x80 \xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd \ufffd\ufffd\ufffd\ufffd)"},  // surrogate, past U+10FFFF
      {"cut\xE2\x82", R"(cut\ufffd\ufffd)"},
  };
  backend::AppInstanceSettings settings;
  auto inst = plugin::NewApp(core::Context::Background(), settings);
  ASSERT_TRUE(inst);
  // NewApp hands out a base pointer, while the functions under test take an App. `inst` remains
  // the owner and must outlive `app`.
  auto* app = dynamic_cast<plugin::App*>(inst->get());
  for (const auto& c : cases) {
    // Declared inside the loop because mkdtemp overwrites the X's, so each pass needs a new
    // template.
    char tmpl[] = "/tmp/answer-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "resources.tf", std::ios::binary) << c.content;
    std::string out;
    // The warning holds a control byte and a '<' to show that warnings are escaped just like file
    // contents.
    ASSERT_TRUE(plugin::appendGenerateAnswer(out, *app, dir.string(), {"w\x01<"}));
    EXPECT_EQ(out, "{\"files\":[{\"name\":\"resources.tf\",\"content\":\"" + c.escaped +
                       "\"}],\"warnings\":[\"w\\u0001\\u003c\"]}\n")
        << c.escaped;
    fs::remove_all(dir);
  }
  app->Dispose();
}

// An answer of several MiB is written by several threads, each file at its place: it
// is the answer the file-by-file encoder gives, with the files in walk order.
TEST(AnswerJSON, LargeAnswerEqualsTheFileByFileEncoding) {
  backend::AppInstanceSettings settings;
  auto inst = plugin::NewApp(core::Context::Background(), settings);
  ASSERT_TRUE(inst);
  auto* app = dynamic_cast<plugin::App*>(inst->get());
  char tmpl[] = "/tmp/answer-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "files" / "nested");
  fs::create_directories(dir / ".terraform");
  // The directory .terraform at the top is left out of the walk, so this file must not show up in
  // the answer or in the count of 601.
  std::ofstream(dir / ".terraform" / "skipped.txt") << "not answered";
  // These 23 bytes mix plain text with characters whose escapes are longer, so a file's encoded
  // length, and with it the place of the next file, does not follow from its size on disk.
  std::string piece = "\"q\" <a&b>\n\x01 caf\xC3\xA9 \xFF\xE2\x80\xA8 ";
  for (int i = 0; i < 600; ++i) {
    // Spreads the files over three directory levels, so walk order differs from the order of
    // creation.
    const fs::path where = i % 3 == 0 ? dir : i % 3 == 1 ? dir / "files" : dir / "files" / "nested";
    std::string content;
    // Sizes run from 0 to 2400 pieces, at most 55,200 bytes, with empty files between large ones.
    // The 600 files hold 718,000 pieces, about 16.5 million bytes before escaping, well above the
    // 4 MiB asked for below.
    for (int k = 0; k < (i % 7) * 400; ++k) content += piece;
    // Odd-numbered files carry a quote in their name, as in f-1".json, so names need escaping too.
    std::ofstream(where / ("f-" + std::to_string(i) + (i % 2 ? "\".json" : ".tf")), std::ios::binary) << content;
  }
  std::ofstream(dir / "empty.tf");
  // The encoder appends, so text already in the string must survive in front of the answer.
  std::string out = "prefix";
  ASSERT_TRUE(plugin::appendGenerateAnswer(out, *app, dir.string(), {"w1", "w<2>"}));
  // Guards the test itself: with a small answer, the comparison below would say nothing about
  // large ones.
  ASSERT_GT(out.size(), size_t{4} << 20);
  auto files = plugin::directoryToGeneratedFiles(*app, dir.string());
  ASSERT_TRUE(files);
  // The 600 files of the loop plus empty.tf.
  EXPECT_EQ(files->size(), 601u);
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print many megabytes on a
  // mismatch.
  EXPECT_TRUE(out == "prefix" + plugin::encodeGenerateResponse(*files, {"w1", "w<2>"}));

  // Removing each file once it is answered: the same answer; what is left are the
  // directories and the skipped file.
  std::string taken = "prefix";
  // Has to come after the other checks on this tree, since the answered files are gone afterwards.
  ASSERT_TRUE(plugin::appendGenerateAnswer(taken, *app, dir.string(), {"w1", "w<2>"}, plugin::RemoveAnswered::kYes));
  EXPECT_TRUE(taken == out);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) left.push_back(fs::relative(e.path(), dir).string());
  EXPECT_EQ(left, std::vector<std::string>{".terraform/skipped.txt"});
  fs::remove_all(dir);

  // No file: the list is null.
  char emptyTmpl[] = "/tmp/answer-XXXXXX";
  const fs::path none = mkdtemp(emptyTmpl);
  std::string empty;
  ASSERT_TRUE(plugin::appendGenerateAnswer(empty, *app, none.string(), {}));
  EXPECT_EQ(empty, "{\"files\":null}\n");
  fs::remove_all(none);
  app->Dispose();
}

TEST(GenerationErrors, WarningsUntilTheFirstCriticalError) {
  backend::AppInstanceSettings settings;
  auto inst = plugin::NewApp(core::Context::Background(), settings);
  ASSERT_TRUE(inst);
  auto* app = dynamic_cast<plugin::App*>(inst->get());
  // Builds an error marked non-critical; a plain core::Error counts as critical.
  auto warning = [](const char* text) { return core::Error(text).SetNonCritical(); };

  // With non-critical errors alone there is no failure, and their texts become the warnings in the
  // same order.
  auto ok = plugin::sortGenerationErrors(*app, {warning("w1"), warning("w2")});
  EXPECT_FALSE(ok.failure);
  EXPECT_EQ(ok.warnings, (std::vector<std::string>{"w1", "w2"}));

  // One critical error turns the whole list into a failure. Its text joins all three messages with
  // newlines, including the warning that follows the critical one, and no separate warnings
  // remain.
  auto failed = plugin::sortGenerationErrors(*app, {warning("w1"), core::Error("critical"), warning("w3")});
  ASSERT_TRUE(failed.failure);
  EXPECT_EQ(*failed.failure, "w1\ncritical\nw3");
  EXPECT_TRUE(failed.warnings.empty());
  app->Dispose();
}

TEST(GeneratedFiles, WalkSkipsTerraformAndUsesBaseNames) {
  char tmpl[] = "/tmp/walk-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // .terraform is skipped at the top level only: the one inside files/ is walked, so "kept"
  // appears in the answer. The lock file at the top is skipped as well.
  fs::create_directories(dir / ".terraform" / "providers");
  fs::create_directories(dir / "files" / ".terraform");
  fs::create_directories(dir / "b");
  std::ofstream(dir / ".terraform" / "providers" / "x") << "no";
  std::ofstream(dir / ".terraform.lock.hcl") << "no";
  std::ofstream(dir / "files" / "_d.json") << "{}";
  std::ofstream(dir / "files" / ".terraform" / "kept") << "deep";
  // The same base name at two depths. Both files are answered, each as "provider.tf", so a name
  // does not identify a file.
  std::ofstream(dir / "b" / "provider.tf") << "inner";
  std::ofstream(dir / "provider.tf") << "outer";
  std::ofstream(dir / "imports.tf");  // empty: every import was orphaned

  backend::AppInstanceSettings settings;
  auto inst = plugin::NewApp(core::Context::Background(), settings);
  ASSERT_TRUE(inst);
  auto* app = dynamic_cast<plugin::App*>(inst->get());
  ASSERT_NE(app, nullptr);
  auto files = plugin::directoryToGeneratedFiles(*app, dir.string());
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  // Kept as a list of pairs, not a map, so that both the repeated name and the order are checked.
  // Directories and files are visited together in name order: b, files, imports.tf, provider.tf;
  // inside files, ".terraform" sorts before "_d.json".
  for (auto& f : *files) got.emplace_back(f.Name, f.Content);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"provider.tf", "inner"}, {"kept", "deep"}, {"_d.json", "{}"}, {"imports.tf", ""},
                     {"provider.tf", "outer"}}));

  // A link to a directory is not followed: reading it as a file fails the walk.
  fs::create_directory_symlink(dir / "files", dir / "link");
  EXPECT_FALSE(plugin::directoryToGeneratedFiles(*app, dir.string()));
  app->Dispose();
  fs::remove_all(dir);
}

}  // namespace
