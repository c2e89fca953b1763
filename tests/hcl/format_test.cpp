/*
 * Checks the formatter against a table of inputs with their expected text, and then against the
 * corpus files. Formatting must be idempotent, so each result is formatted again and has to come
 * out unchanged. For the corpus there is no expected text; the source and its formatted form are
 * both parsed and converted to JSON, and the two trees are compared. The last tests cover
 * formatting through a parsed file and the nesting depth at which text is left alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hcl/hcl.h"
#include "hcl/json.h"
#include "test_util.h"

namespace {

// One row of the table: name appears only in failure messages, and out must itself be in canonical
// form, because it is formatted too.
struct FormatCase {
  const char* name;
  const char* in;
  const char* out;
};

// Reviewed against the canonical form that `terraform fmt` writes.
const FormatCase kCases[] = {
    {"align equals", "resource \"a\" \"b\" {\n  x = 1\n  longer_name = 2\n  y=3\n}\n",
     "resource \"a\" \"b\" {\n  x           = 1\n  longer_name = 2\n  y           = 3\n}\n"},
    {"indentation by nesting", "a {\n\t\tb {\n c = 1\n        }\n}\n", "a {\n  b {\n    c = 1\n  }\n}\n"},
    {"multi-line value breaks the alignment chain",
     "r {\n  a = 1\n  bbbb = {\n  x = 1\n  yyy = 2\n  }\n  cc = 3\n  d = 4\n}\n",
     "r {\n  a = 1\n  bbbb = {\n    x   = 1\n    yyy = 2\n  }\n  cc = 3\n  d  = 4\n}\n"},
    {"blank line keeps chains apart and stays", "a = 1\n\n\nbbb = 2\n", "a = 1\n\n\nbbb = 2\n"},
    {"jsonencode call indents one level",
     "r {\n  v = jsonencode({\n  a = [{\n  b = 1\n  }]\n  })\n}\n",
     "r {\n  v = jsonencode({\n    a = [{\n      b = 1\n    }]\n  })\n}\n"},
    {"comments are re-indented and trailing comments aligned",
     "r {\n      # lead\n  a = 1 # one\n  bb = 22   # two\n}\n",
     "r {\n  # lead\n  a  = 1  # one\n  bb = 22 # two\n}\n"},
    {"trailing white space goes", "a = 1   \n  \nb = 2\t\n", "a = 1\n\nb = 2\n"},
    {"heredoc content is untouched", "r {\n  t = <<EOT\n   keep   this  \n${x}\nEOT\n  uu = 1\n}\n",
     "r {\n  t  = <<EOT\n   keep   this  \n${x}\nEOT\n  uu = 1\n}\n"},
    {"calls, lists and operators", "a = f( x,y ,z... )\nb = [ 1,2 ]\nc = - 1\nd = 2-1\ne = !x\nf = x [0]\n",
     "a = f(x, y, z...)\nb = [1, 2]\nc = -1\nd = 2 - 1\ne = !x\nf = x[0]\n"},
    {"braces get spaces, empty braces none", "a = {b=1}\nc = {}\nd {  }\n", "a = { b = 1 }\nc = {}\nd {}\n"},
    {"conditional and for", "a = x?1:2\nb = [for v in l: v if v!=\"\"]\n",
     "a = x ? 1 : 2\nb = [for v in l : v if v != \"\"]\n"},
    {"traversals and splats", "a = foo . bar [ 0 ] . baz\nb = x[*].id\n", "a = foo.bar[0].baz\nb = x[*].id\n"},
    {"templates keep their text", "a = \"x  ${ var.y }  z\"\n", "a = \"x  ${var.y}  z\"\n"},
};

TEST(Format, ReviewedCases) {
  for (const auto& c : kCases) {
    EXPECT_EQ(hcl::format(c.in), c.out) << c.name;
    // The expected text goes in again: once x is padded to the eleven characters of longer_name, a
    // second pass must not move it.
    EXPECT_EQ(hcl::format(c.out), c.out) << c.name << " (idempotent)";
  }
}

TEST(Format, CorpusIsIdempotentAndKeepsMeaning) {
  for (const auto& f : hcltest::corpusFiles()) {
    std::string src = hcltest::readAll(f);
    std::string once = hcl::format(src);
    EXPECT_EQ(hcl::format(once), once) << f;
    auto a = hcl::parseFile(src);
    auto b = hcl::parseFile(once);
    // Formatting must never turn valid text into text that fails to parse, so both sides are
    // required before they are compared.
    ASSERT_TRUE(a.has_value() && b.has_value()) << f;
    auto ja = hcl::toJSON(a->body());
    auto jb = hcl::toJSON(b->body());
    ASSERT_TRUE(ja.has_value() && jb.has_value());
    // Only the source text of non-literal expressions may change (spacing), so compare the
    // literal structure: keys and literal leaves.
    std::function<void(const nlohmann::json&, const nlohmann::json&, std::string)> same =
        [&](const nlohmann::json& x, const nlohmann::json& y, std::string at) {
          // ASSERT leaves only the current call of the lambda, so after a mismatch the callers go
          // on with the remaining members.
          ASSERT_EQ(x.type(), y.type()) << f << at;
          if (x.is_object()) {
            // Equal sizes, with each key of x looked up in y, mean that the two key sets are the
            // same.
            ASSERT_EQ(x.size(), y.size()) << f << at;
            for (auto& [k, v] : x.items()) same(v, y.at(k), at + "." + k);
          } else if (x.is_array()) {
            ASSERT_EQ(x.size(), y.size()) << f << at;
            // Strings with "${" are passed over, since "${a+b}" may rightly become "${a + b}";
            // their type has been compared above. Other leaves must match exactly.
            for (std::size_t i = 0; i < x.size(); ++i) same(x[i], y[i], at + "[]");
          } else if (!x.is_string() || x.get<std::string>().find("${") == std::string::npos) {
            EXPECT_EQ(x, y) << f << at;
          }
        };
    same(*ja, *jb, "");
  }
}

TEST(Format, FileFormattedEqualsFormatOfBytes) {
  auto f = hcl::parseFile("a {\nb=1\n}\n");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->formatted(), "a {\n  b = 1\n}\n");
}

TEST(Format, TextNestedPastTheLimitStaysAsItIs) {
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "b {\n";
    for (int i = 0; i < n; ++i) s += "}\n";
    return s;
  };
  std::string fits = hcl::format(nested(1000));
  // At 1000 levels the text is still formatted, as the added indentation shows. The innermost
  // block sits below 999 others, so its line starts with 2 * 999 = 1998 spaces.
  EXPECT_NE(fits, nested(1000));
  EXPECT_NE(fits.find("\n" + std::string(2 * 999, ' ') + "b {\n"), std::string::npos);
  // Formatted, 100,000 levels would be 10^10 bytes of indentation.
  for (int n : {1001, 100000}) EXPECT_EQ(hcl::format(nested(n)), nested(n)) << n;
}

}  // namespace
