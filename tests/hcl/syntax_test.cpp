/*
 * Checks the HCL parser on sound, damaged and extremely nested text. hcl::parse returns both a
 * file and its diagnostics, so the tests can ask for errors and still compare the file's bytes
 * with the input. hcl::parseFile is the strict form, which turns errors into a failed result, and
 * it serves the tests that need a usable tree. The nesting cases are generated from one table,
 * used once far past the limit and once just under it.
 */
#include <gtest/gtest.h>

#include "hcl/hcl.h"
#include "hcl/json.h"
#include "test_util.h"

namespace {

TEST(Syntax, CorpusRoundTripsByteForByte) {
  auto files = hcltest::corpusFiles();
  // An empty corpus would let the loop below pass without checking anything.
  ASSERT_GE(files.size(), 5u);
  for (const auto& f : files) {
    std::string src = hcltest::readAll(f);
    hcl::ParseResult r = hcl::parse(src, f.filename().string());
    EXPECT_FALSE(r.diagnostics.hasErrors()) << f << ": " << r.diagnostics.text();
    EXPECT_EQ(r.file.bytes(), src) << f;
  }
}

// The inputs cover open strings, missing values, unclosed blocks and lists, stray braces, an
// endless heredoc and an open comment. Each must report an error and still give back its exact
// bytes.
TEST(Syntax, BrokenInputStillRoundTrips) {
  // Whatever the errors, no byte of the input is lost.
  for (std::string src : {"a = \"unterminated\nb = 2\n", "resource \"x\" {\n  a = \n}\n", "x {\n  a = 1\n",
                          "a = 1 b = 2\n", "}}}\n{{\n", "a = [1, 2\nb = 3\n", "a = <<EOT\nno end\n",
                          "\"q\" = 1\n", "a = ${x}\n", "a = 1 ~ 2\n", "/* open comment"}) {
    hcl::ParseResult r = hcl::parse(src, "x.tf");
    EXPECT_TRUE(r.diagnostics.hasErrors()) << src;
    EXPECT_EQ(r.file.bytes(), src);
  }
}

TEST(Syntax, EveryPrefixAndDeletionRoundTrips) {
  // Cut-off and damaged text (the shapes a fuzzer finds first) never crashes or loses a byte.
  for (const auto& f : hcltest::corpusFiles()) {
    std::string src = hcltest::readAll(f);
    // The bound is inclusive, so both the empty text and the whole file are tried.
    for (std::size_t n = 0; n <= src.size(); ++n) {
      std::string prefix = src.substr(0, n);
      hcl::ParseResult r = hcl::parse(prefix, "p.tf");
      ASSERT_EQ(r.file.bytes(), prefix) << f << " prefix " << n;
      (void)hcl::format(prefix);
    }
    // The file is parsed anew for each deletion, and taking every seventh byte keeps the number of
    // parses down.
    for (std::size_t i = 0; i < src.size(); i += 7) {
      std::string damaged = src;
      damaged.erase(i, 1);
      hcl::ParseResult r = hcl::parse(damaged, "d.tf");
      ASSERT_EQ(r.file.bytes(), damaged) << f << " without byte " << i;
      // A deletion can leave valid HCL, for instance when it hits a letter in a comment. Text that
      // parses without errors must then convert to JSON as well.
      if (!r.diagnostics.hasErrors()) {
        ASSERT_TRUE(hcl::toJSONText(r.file.body()).has_value()) << f << " without byte " << i;
      }
    }
  }
}

// The second line is indented by 67,108,869 spaces, 2^26 plus 5. An error is expected for it, but
// the spaces must still be in the file's bytes.
TEST(Syntax, HugeWhiteSpaceIsKept) {
  std::string src = "a = 1\n" + std::string((1u << 26) + 5, ' ') + "b = 2\n";
  hcl::ParseResult r = hcl::parse(src, "w.tf");
  EXPECT_TRUE(r.diagnostics.hasErrors());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of some 64 MiB.
  EXPECT_TRUE(r.file.bytes() == src);
}

// A source text and the complete diagnostics text expected for it, position included.
struct ErrorCase {
  const char* src;
  const char* text;
};

// Texts checked against the reference parser (its diagnostics as @cdktf/hcl2json reports them).
TEST(Syntax, ParseErrorsWithPositions) {
  // A position reads line,column-line,column, and the second line is left out when it equals the
  // first. Columns start at 1 and count é and ü as one each, so the stray x in the last case is at
  // column 14 though it is the 17th byte. With several diagnostics, the text gives the first and
  // the number of the others.
  const ErrorCase cases[] = {
      {"a = \"unterminated\nb = 2\n",
       "e.tf:1,18-2,1: Invalid multi-line string; Quoted strings may not be split over multiple lines. To "
       "produce a multi-line string, either use the \\n escape to represent a newline character or use the "
       "\"heredoc\" multi-line template syntax., and 2 other diagnostic(s)"},
      {"resource \"x\" {\n  a = \n}\n",
       "e.tf:2,7-3,1: Invalid expression; Expected the start of an expression, but found an invalid expression "
       "token."},
      {"resource \"x\" {\n  a = 1\n",
       "e.tf:1,14-15: Unclosed configuration block; There is no closing brace for this block before the end of "
       "the file. This may be caused by incorrect brace nesting elsewhere in this file."},
      {"a = 1 b = 2\n", "e.tf:1,7-8: Missing newline after argument; An argument definition must end with a newline."},
      {"a = 1\n\"x\" = 2\n", "e.tf:2,1-2: Invalid argument name; Argument names must not be quoted."},
      {"résumé = \"ü\" x\n",
       "e.tf:1,14-15: Missing newline after argument; An argument definition must end with a newline."},
  };
  for (const auto& c : cases) {
    hcl::ParseResult r = hcl::parse(c.src, "e.tf");
    ASSERT_TRUE(r.diagnostics.hasErrors()) << c.src;
    EXPECT_EQ(r.diagnostics.text(), c.text);
  }
}

// The strict parser carries the diagnostics text in its error message, with the given file name in
// front. The range 1,5-2,1 is the line break found where the value should start.
TEST(Syntax, ParseFileFailsWithDiagnosticsText) {
  auto r = hcl::parseFile("a = \n", "main.tf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "main.tf:1,5-2,1: Invalid expression; Expected the start of an expression, but found an invalid "
            "expression token.");
}

TEST(Syntax, StartPositionShiftsDiagnostics) {
  hcl::ParseResult r = hcl::parse("a = \n", "x.tf", hcl::Pos{10, 3, 0});
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].subject.start.line, 10);
  EXPECT_EQ(r.diagnostics[0].subject.start.column, 7);
}

// Gives an empty string for n = 0. n must not be negative, because it is cast to an unsigned size
// for the reservation.
std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// make is a plain function pointer, so the lambdas in the table must not capture anything.
struct NestingCase {
  const char* name;
  std::string (*make)(int levels);
};

// The blocks case must stay first, since the deep nesting test takes it by index and looks for its
// trailing "after" argument. The unary case repeats a pair of operators n / 2 times, so it too
// reaches n levels for an even n.
const NestingCase kNestingCases[] = {
    {"blocks", [](int n) { return repeat("a {\n", n) + "x = 1\n" + repeat("}\n", n) + "after = 2\n"; }},
    {"blocks with labels", [](int n) { return repeat("b \"l\" {\n", n) + repeat("}\n", n); }},
    {"tuples", [](int n) { return "x = " + repeat("[", n) + repeat("]", n) + "\nafter = 2\n"; }},
    {"objects", [](int n) { return "x = " + repeat("{a = ", n) + "1" + repeat("}", n) + "\n"; }},
    {"parentheses", [](int n) { return "x = " + repeat("(", n) + "1" + repeat(")", n) + "\n"; }},
    {"unary operators", [](int n) { return "x = " + repeat("-!", n / 2) + "1\n"; }},
    {"conditionals", [](int n) { return "x = " + repeat("a ? b : ", n) + "c\n"; }},
    {"function calls", [](int n) { return "x = " + repeat("f(", n) + repeat(")", n) + "\n"; }},
    {"indexes", [](int n) { return "x = a" + repeat("[a", n) + repeat("]", n) + "\n"; }},
    {"templates", [](int n) { return "x = " + repeat("\"${", n) + "1" + repeat("}\"", n) + "\n"; }},
    {"for expressions", [](int n) { return "x = " + repeat("[for v in ", n) + "l" + repeat(" : v]", n) + "\n"; }},
};

// 100,000 levels would exhaust the stack of a parser that recursed without a bound. The limit has
// to be reported exactly once, not again for each level left open, and the bytes must still come
// back whole.
TEST(Syntax, DeepNestingFailsWithDiagnostic) {
  for (const auto& c : kNestingCases) {
    std::string src = c.make(100000);
    hcl::ParseResult r = hcl::parse(src, "deep.tf");
    ASSERT_TRUE(r.diagnostics.hasErrors()) << c.name;
    // The diagnostics are cut to 2000 characters, so that a flood of them does not swamp the
    // failure message.
    EXPECT_EQ(r.diagnostics.size(), 1u) << c.name << ": " << r.diagnostics.lines().substr(0, 2000);
    EXPECT_NE(r.diagnostics.text().find("Too deeply nested; The configuration is nested deeper than 1000 levels."),
              std::string::npos)
        << c.name << ": " << r.diagnostics.text();
    EXPECT_TRUE(r.file.bytes() == src) << c.name;
  }
  // What follows a too deep block is still read.
  hcl::ParseResult r = hcl::parse(kNestingCases[0].make(2000), "deep.tf");
  // x = 1 sits in the innermost of the 2000 blocks, so "after" is the one argument of the file's
  // own body. Finding it shows that the parser skipped to the matching closing brace and went on
  // from there.
  ASSERT_EQ(r.file.body().attributes().size(), 1u);
  EXPECT_EQ(r.file.body().attributes()[0]->name(), "after");
}

// 990 levels leave room for the level of the file itself under the limit of 1000. The same sources
// must also pass the conversion, which counts levels on its own.
TEST(Syntax, NestingWithinTheLimitParses) {
  for (const auto& c : kNestingCases) {
    std::string src = c.make(990);
    auto f = hcl::parseFile(src, "nested.tf");
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
    EXPECT_TRUE(hcl::toJSONText(f->body()).has_value()) << c.name;
  }
}

// Attributes and blocks are listed apart, and exprText gives the source after the equals sign as
// written. Its leading space and inner line breaks stay, while a comment at the end of the line is
// left out.
TEST(Syntax, BodyStructure) {
  auto f = hcl::parseFile(R"(# header
a = 1

resource "orvane_folder" "_f" {
  title = "x" # c
  nested {
    inner = [
      1,
    ]
  }
  nested {}
}
single "l" { v = "w" }
)",
                          "x.tf");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  auto& body = f->body();
  ASSERT_EQ(body.attributes().size(), 1u);
  EXPECT_EQ(body.attributes()[0]->name(), "a");
  EXPECT_EQ(body.attributes()[0]->exprText(), " 1");
  ASSERT_EQ(body.blocks().size(), 2u);
  hcl::Block* res = body.blocks("resource").at(0);
  EXPECT_EQ(res->type(), "resource");
  EXPECT_EQ(res->labels(), (std::vector<std::string>{"orvane_folder", "_f"}));
  EXPECT_EQ(res->body().attribute("title")->exprText(), " \"x\"");
  EXPECT_EQ(res->body().blocks("nested").size(), 2u);
  EXPECT_EQ(res->body().blocks("nested")[0]->body().attribute("inner")->exprText(), " [\n      1,\n    ]");
  std::vector<std::string> labels{"orvane_folder", "_f"};
  // Looking a block up by type and labels gives the same object that blocks() lists, so an edit
  // through either pointer reaches the same block. The labels have to match in full, and no match
  // gives null.
  EXPECT_EQ(body.block("resource", labels), res);
  std::vector<std::string> other{"orvane_folder", "_g"};
  EXPECT_EQ(body.block("resource", other), nullptr);
  hcl::Block* single = body.blocks("single").at(0);
  EXPECT_EQ(single->labels(), std::vector<std::string>{"l"});
  EXPECT_EQ(single->body().attribute("v")->exprText(), " \"w\"");
  EXPECT_TRUE(res->body().blocks("nested")[1]->body().empty());
}

TEST(Syntax, EscapedLabelsAreDecoded) {
  auto f = hcl::parseFile("resource \"a\\\"b\" \"\\u00e9\" {\n}\n");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->body().blocks()[0]->labels(), (std::vector<std::string>{"a\"b", "é"}));
}

}  // namespace
