// Selection, block names, import blocks, orphaned imports and sorting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <sstream>

#include "common/catalogue.h"
#include "core/context.h"
#include "generate/enumerate.h"
#include "generate/server_target.h"
#include "hcl/hcl.h"

namespace {

namespace fs = std::filesystem;

// A star does not cross a slash, so "*" fails on "a/b". A question mark takes one whole character,
// so it matches the two bytes of "é", and a backslash makes the next character literal.
TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"orvane_dashboard", "orvane_dashboard", true},
      {"orvane_*", "orvane_dashboard", true},
      {"*", "a/b", false},
      {"orvane_dashboard.*", "orvane_dashboard._abc", true},
      {"orvane_dashboard.abc", "orvane_dashboard._abc", false},
      {"orvane_?older", "orvane_folder", true},
      {"orvane_[a-f]older", "orvane_folder", true},
      {"orvane_[^a-f]older", "orvane_folder", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"*_b", "a_b_b", true},
      {"é?", "éa", true},
      {"?", "é", true},
  };
  for (const auto& c : cases) {
    auto m = generate::globMatch(c.pattern, c.text);
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " " << c.text;
  }
  // Malformed patterns must give an error and not a plain non-match: an unclosed or empty class, a
  // range cut short, or a backslash with nothing after it.
  for (const char* bad : {"[", "a[b", "ab\\", "[]", "x*[", "[z-"}) {
    auto m = generate::globMatch(bad, "xyz");
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error().message(), "syntax error in pattern");
  }
}

// The target decides the prefix. An empty target puts "_" before the id, "cloud" adds nothing, and
// any other name is sanitised and put in front, so "stack-my-stack" becomes "stack_my_stack_". In
// an id, hyphens survive but ":" and "/" turn into "_".
TEST(BlockName, Table) {
  struct Case {
    const char* target;
    const char* id;
    const char* name;
  } cases[] = {
      {"", "1:abc/def", "_1_abc_def"},
      {"stack-my-stack", "1:abc/def", "stack_my_stack_1_abc_def"},
      {"cloud", "1:abc/def", "1_abc_def"},
      {"", "grüße", "_gr__e"},  // one "_" per character, not per byte
      {"", "a-b_C9", "_a-b_C9"},
  };
  for (const auto& c : cases) EXPECT_EQ(generate::blockName(c.target, c.id), c.name) << c.id;
}

TEST(NameImports, CollisionsGetDistinctDeterministicNames) {
  // "a/b", "a:b" and "a_b" all sanitise to "_a_b"; "a_b_2" is another block's own name.
  auto named = generate::nameImports({"a_b_2", "a:b", "a_b", "a/b", "x", "a/b"}, "");
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& n : named) got.emplace_back(n.id, n.name);
  // The repeated "a/b" is kept once, and the results are sorted by id. "a/b" comes first and takes
  // "_a_b". "a:b" wants the same name, and since "_a_b_2" is reserved for the id "a_b_2" it moves
  // on to "_a_b_3", which leaves "_a_b_4" for "a_b".
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a/b", "_a_b"}, {"a:b", "_a_b_3"}, {"a_b", "_a_b_4"}, {"a_b_2", "_a_b_2"}, {"x", "_x"}}));
}

TEST(FilterResources, SelectorsPickTypesInListOrder) {
  auto mk = [](const char* name) {
    return common::NewLegacySDKResource(common::CategoryOrvaneOSS, name, nullptr, nullptr);
  };
  generate::ResourceList all{mk("orvane_folder"), mk("orvane_dashboard"), mk("orvane_dashboard_permission")};
  auto names = [](const generate::ResourceList& l) {
    std::vector<std::string> out;
    for (auto& r : l) out.push_back(r->Name);
    return out;
  };
  // An empty selector list keeps everything.
  EXPECT_EQ(names(*generate::filterResources(all, {})), names(all));
  // Only the part before the dot picks types here, so the name "x" excludes nothing. Both
  // selectors match orvane_dashboard, yet it appears once, and the order is that of the list, not
  // of the selectors.
  EXPECT_EQ(names(*generate::filterResources(all, {"orvane_dashboard*.x", "orvane_dashboard.*"})),
            (std::vector<std::string>{"orvane_dashboard", "orvane_dashboard_permission"}));
  // One selector without a dot fails the whole call, even though the first one is valid.
  auto bad = generate::filterResources(all, {"orvane_folder.*", "orvane_dashboard"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "included resource \"orvane_dashboard\" is not in the format <type>.<name>");
  EXPECT_FALSE(generate::filterResources(all, {"orvane_[.x"}));

  EXPECT_TRUE(*generate::filterResourceByName("orvane_dashboard", "_abc", {"orvane_dashboard.*"}));
  // The name part is matched against the block name, whose leading underscore counts, so "abc"
  // does not select "_abc".
  EXPECT_FALSE(*generate::filterResourceByName("orvane_dashboard", "_abc", {"orvane_dashboard.abc"}));
  EXPECT_TRUE(*generate::filterResourceByName("orvane_dashboard", "_abc", {}));
}

// The block as a file of its own holds it.
std::string render(const hcl::Block& b) {
  // The block is cloned because the parameter is const and the file's body takes a block of its
  // own.
  hcl::File f;
  f.body().appendBlock(b.clone());
  return f.formatted();
}

TEST(ImportBlock, ProviderOnlyForNamedTargets) {
  // An empty target leaves the provider line out. With a target the block refers to the provider
  // alias, which keeps its hyphen although the block name uses underscores, and the equals signs
  // line up with the longest key.
  EXPECT_EQ(render(generate::importBlock("orvane_folder", {"1:a/b", "_1_a_b"}, "")),
            "import {\n  to = orvane_folder._1_a_b\n  id = \"1:a/b\"\n}\n");
  EXPECT_EQ(render(generate::importBlock("orvane_folder", {"x", "stack_s_x"}, "stack-s")),
            "import {\n  to       = orvane_folder.stack_s_x\n  id       = \"x\"\n  provider = orvane.stack-s\n}\n");
}

// Identifiers and provider settings are written as Terraform reads string literals: in
// Unicode normalisation form C ("e" and a combining acute accent become one character).
TEST(ImportBlock, StringsAreWrittenInNormalisationFormC) {
  EXPECT_EQ(render(generate::importBlock("orvane_folder", {"1:cafe\u0301", "_1_cafe_"}, "")),
            "import {\n  to = orvane_folder._1_cafe_\n  id = \"1:caf\u00e9\"\n}\n");
  // Every field gets a combining accent, so a setting written without normalisation would show up
  // in the comparison. The expected text also fixes the attribute order and shows that the stack
  // name becomes the alias.
  generate::stack s;
  s.name = "stack-cafe\u0301";
  s.url = "https://cafe\u0301.example";
  s.managementKey = "user:pa\u0301ss";
  s.smURL = "https://sm.cafe\u0301.example";
  s.smToken = "sm-to\u0301ken";
  s.rotavoURL = "https://rotavo.cafe\u0301.example";
  s.rotavoToken = "rotavo-to\u0301ken";
  EXPECT_EQ(render(generate::serverProviderBlock(s)),
            "provider \"orvane\" {\n"
            "  url                 = \"https://caf\u00e9.example\"\n"
            "  auth                = \"user:p\u00e1ss\"\n"
            "  sm_url              = \"https://sm.caf\u00e9.example\"\n"
            "  sm_access_token     = \"sm-t\u00f3ken\"\n"
            "  rotavo_url          = \"https://rotavo.caf\u00e9.example\"\n"
            "  rotavo_access_token = \"rotavo-t\u00f3ken\"\n"
            "  alias               = \"stack-caf\u00e9\"\n"
            "}\n");
}

TEST(GenerateImportBlocks, EveryTypeListedOnceResultsByName) {
  // More types than lister threads; the results come back sorted by type name.
  generate::ResourceList types;
  // Atomic because the listers may run on several threads at once.
  std::atomic<int> calls{0};
  // The types are added in descending order, so a result that merely kept the input order would
  // fail the sorting check.
  for (int i = 39; i >= 0; --i) {
    char name[32];
    // Two digits with a leading zero make text order agree with number order: "t02" sorts before
    // "t10".
    std::snprintf(name, sizeof name, "orvane_t%02d", i);
    auto r = common::NewLegacySDKResource(common::CategoryOrvaneOSS, name, nullptr, nullptr);
    if (i == 7) {
      r->WithLister([](const core::Context&, const std::shared_ptr<common::Client>&,
                       const std::any&) -> core::Result<std::vector<std::string>> {
        // An exception from a lister must end up as an error for this type alone, without stopping
        // the others.
        throw std::runtime_error("bad answer");
      });
    } else if (i == 8) {
      r->WithLister([](const core::Context&, const std::shared_ptr<common::Client>&,
                       const std::any&) -> core::Result<std::vector<std::string>> { return core::Failf("down"); });
    } else if (i != 9) {
      r->WithLister([&calls](const core::Context&, const std::shared_ptr<common::Client>&,
                             const std::any& data) -> core::Result<std::vector<std::string>> {
        // The lister data has to reach each lister unchanged; 42 is the value passed in below.
        EXPECT_EQ(std::any_cast<int>(data), 42);
        ++calls;
        return std::vector<std::string>{};
      });
    }
    types.push_back(r);
  }
  generate::Config cfg;
  auto result = generate::generateImportBlocks(core::Context::Background(), nullptr, std::any(42), types, cfg, "");
  // Of the 40 types, number 7 throws, 8 returns an error and 9 has no lister, which leaves 37
  // counted calls.
  EXPECT_EQ(calls.load(), 37);
  // The 37 listed types plus number 9: a type without a lister counts as a success, and so does an
  // empty list of ids.
  ASSERT_EQ(result.Successes.size(), 38u);
  for (std::size_t i = 1; i < result.Successes.size(); ++i)
    EXPECT_LT(result.Successes[i - 1].Resource->Name, result.Successes[i].Resource->Name);
  ASSERT_EQ(result.Errors.size(), 2u);
  // A thrown message gets the extra words "lister failed", while a returned error follows the
  // resource name directly. The errors are in name order too.
  EXPECT_EQ(result.Errors[0].message(), "resource orvane_t07: lister failed: bad answer");
  EXPECT_EQ(result.Errors[1].message(), "resource orvane_t08: down");
  for (const auto& e : result.Errors) EXPECT_TRUE(generate::IsNonCriticalError(e));
}

TEST(SortResources, HeaderFirstThenTypeAndName) {
  const std::string text =
      "# __generated__ by Terraform\n\n"
      "resource \"orvane_ab\" \"a\" {\n}\n\n"
      "# comment only\n\n"
      "resource \"orvane_a\" \"x\" {\n}\n";
  // The header stays on top and the comment-only section comes before the resources. The type is
  // compared before the name, so orvane_a with name "x" precedes orvane_ab with name "a".
  EXPECT_EQ(generate::sortResources(text),
            "# __generated__ by Terraform\n\n"
            "# comment only\n\n"
            "resource \"orvane_a\" \"x\" {\n}\n\n"
            "resource \"orvane_ab\" \"a\" {\n}\n");
  // With a single block and no header the result has no final newline, and text without any braces
  // gives an empty string.
  EXPECT_EQ(generate::sortResources("resource \"a\" \"b\" {\n}\n"), "resource \"a\" \"b\" {\n}");
  EXPECT_EQ(generate::sortResources("no braces"), "");
}

TEST(RemoveOrphanedImports, KeepsOnlyGeneratedAddresses) {
  char tmpl[] = "/tmp/orphans-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a string literal.
  fs::path dir = mkdtemp(tmpl);
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before removeOrphanedImports reads them.
  std::ofstream(dir / "imports.tf") << "import {\n  to = orvane_folder._a\n  id = \"a\"\n}\n\n"
                                       "import {\n  to = orvane_folder._gone\n  id = \"gone\"\n}\n";
  std::ofstream(dir / "resources.tf") << "resource \"orvane_folder\" \"_a\" {\n  uid = \"a\"\n}\n";
  ASSERT_TRUE(generate::removeOrphanedImports((dir / "imports.tf").string(), (dir / "resources.tf").string()));
  std::stringstream s;
  s << std::ifstream(dir / "imports.tf").rdbuf();
  // Only the import whose address has a matching resource block remains, and the blank line that
  // separated the two imports goes with the removed one.
  EXPECT_EQ(s.str(), "import {\n  to = orvane_folder._a\n  id = \"a\"\n}\n");
  fs::remove_all(dir);
}

}  // namespace
