/*
 * Checks how values are built and rendered as HCL source text. Values come from the Value
 * factories and go through hcl::renderValue, whose options decide whether strings may become
 * heredocs. The expected texts fix number formatting, template escaping, key order, alignment and
 * Unicode normalisation. One test sends rendered text back through the parser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "hcl/hcl.h"
#include "hcl/value.h"

namespace {

using hcl::Value;

TEST(Value, RendersScalars) {
  // Numbers are written without an exponent, so 1.5e-7 becomes 0.00000015. In strings a $ or % is
  // doubled only before an opening brace: "${x}" becomes "$${x}" while "$x" stays, and the already
  // doubled "$${z}" gets one more sign.
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value::Null(), "null"},
      {Value::Bool(true), "true"},
      {Value::Bool(false), "false"},
      {Value::Number(42), "42"},
      {Value::Number(-2.5), "-2.5"},
      {Value::Number(1e21), "1000000000000000000000"},
      {Value::Number(0.0001), "0.0001"},
      {Value::Number(1.5e-7), "0.00000015"},
      {Value::Number(0.1), "0.1"},
      {Value::Number(9007199254740993.0), "9007199254740992"},  // a double keeps its rounding
      {Value::Int(9007199254740993), "9007199254740993"},
      {Value::Int(-9007199254740993), "-9007199254740993"},
      {Value::Int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value::Int(0), "0"},
      {Value::Uint(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value::String("plain"), "\"plain\""},
      {Value::String("q\"b\\n\nt\tc\x01"), "\"q\\\"b\\\\n\\nt\\tc\\u0001\""},
      {Value::String("${x} %{y} $x %x $${z}"), "\"$${x} %%{y} $x %x $$${z}\""},
      {Value::String("é✓"), "\"é✓\""},
      {Value::Tuple({}), "[]"},
      {Value::Tuple({Value::Number(1), Value::String("a"), Value::Null()}), "[1, \"a\", null]"},
      {Value::Object({}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(hcl::renderValue(c.v), c.text);
}

// Integers are numbers whose digits all reach the text, also inside objects and tuples; as
// doubles they read as the nearest one.
TEST(Value, IntegersKeepEveryDigit) {
  // The magnitude is 2^53 + 1, the first whole number a double cannot hold. Read as a double it
  // becomes -9007199254740992, while the rendered text keeps the final 3.
  const Value big = Value::Int(-9007199254740993);
  EXPECT_EQ(big.kind(), Value::Kind::Number);
  EXPECT_TRUE(big.isInteger());
  // 1e15 is whole, but it was built from a double, and being an integer depends on how the value
  // was made.
  EXPECT_FALSE(Value::Number(1e15).isInteger());
  EXPECT_EQ(big.asNumber(), -9007199254740992.0);
  EXPECT_EQ(Value::Uint(18446744073709551615u).asNumber(), 18446744073709551616.0);
  EXPECT_EQ(hcl::renderValue(Value::Object({{"n", big}, {"l", Value::Tuple({Value::Uint(9007199254740993u)})}})),
            "{\n  l = [9007199254740993]\n  n = -9007199254740993\n}");
}

// Keys are sorted, and the equals signs line up within a run of one-line entries. A multi-line
// value ends the run, so "1abc" and "a-b" align with each other, as do title and zz, while nested
// and panels take no padding. An object that is the sole element of a tuple shares its brackets'
// lines.
TEST(Value, RendersObjectsSortedAlignedAndNested) {
  Value v = Value::Object({
      {"title", Value::String("T")},
      {"panels", Value::Tuple({Value::Object({{"id", Value::Number(1)}})})},
      {"a-b", Value::Bool(true)},
      {"1abc", Value::Number(1)},
      {"nested", Value::Object({{"k", Value::Null()}, {"longer", Value::Number(2)}})},
      {"zz", Value::String("z")},
  });
  EXPECT_EQ(hcl::renderValue(v),
            "{\n"
            "  \"1abc\" = 1\n"
            "  \"a-b\"  = true\n"
            "  nested = {\n"
            "    k      = null\n"
            "    longer = 2\n"
            "  }\n"
            "  panels = [{\n"
            "    id = 1\n"
            "  }]\n"
            "  title = \"T\"\n"
            "  zz    = \"z\"\n"
            "}");
}

TEST(Value, RenderedTextParsesBack) {
  // The string holds a quote, a template start and a line break, which would each break the source
  // if written unescaped.
  Value v = Value::Object({{"s", Value::String("a\"${b}\n")}, {"n", Value::Number(-3)}});
  auto f = hcl::parseFile("x = " + hcl::renderValue(v) + "\n");
  ASSERT_TRUE(f.has_value()) << f.error().message();
}

TEST(Value, Heredocs) {
  hcl::RenderOptions o;
  o.heredocs = true;
  // A heredoc still needs its template starts escaped, because HCL evaluates templates inside it.
  EXPECT_EQ(hcl::renderValue(Value::String("line 1\n${x}\n"), o), "<<EOT\nline 1\n$${x}\nEOT");
  // Without a final line break a heredoc would change the value.
  EXPECT_EQ(hcl::renderValue(Value::String("a\nb"), o), "\"a\\nb\"");
  // The content has a line equal to the end marker, which would close the heredoc early, so the
  // quoted form is used.
  EXPECT_EQ(hcl::renderValue(Value::String("x\nEOT\n"), o), "\"x\\nEOT\\n\"");
  // Without the option, even a string that would suit a heredoc is quoted.
  EXPECT_EQ(hcl::renderValue(Value::String("a\n")), "\"a\\n\"");
}

// "e" with a combining acute accent, and the one character it composes to.
constexpr const char* kDecomposed = "cafe\u0301";
constexpr const char* kComposed = "caf\u00e9";

TEST(Value, StringsAreWrittenInNormalisationFormC) {
  const std::string quoted = std::string("\"") + kComposed + "\"";
  EXPECT_EQ(hcl::quoteString(kDecomposed), quoted);
  EXPECT_EQ(hcl::renderValue(Value::String(kDecomposed)), quoted);
  hcl::RenderOptions o;
  o.heredocs = true;
  EXPECT_EQ(hcl::renderValue(Value::String(std::string(kDecomposed) + "\n"), o), std::string("<<EOT\n") + kComposed + "\nEOT");
  // Keys too; a key already composed wins over its decomposed twin.
  Value v = Value::Object({{kDecomposed, Value::Number(1)}, {kComposed, Value::Number(2)}, {"k", Value::String(kDecomposed)}});
  // The two spellings of the key fall together into one member, so three entries leave two. The
  // member keeps 2, the value given with the composed spelling.
  ASSERT_EQ(v.members().size(), 2u);
  EXPECT_EQ(v.members().at(kComposed).asNumber(), 2);
  // Padding counts characters and not bytes: k gets three extra spaces to match the four letters
  // of "café", which take five bytes.
  EXPECT_EQ(hcl::renderValue(v), std::string("{\n  ") + kComposed + " = 2\n  k    = " + quoted + "\n}");
}

TEST(Value, NormalisationKeepsBytesThatAreNotUTF8) {
  // Bytes that are not UTF-8 pass through, and the text around them is still composed. Some
  // literals are split after a hex escape, because a following e would be read as another hex
  // digit. The NUL case passes its length, 5 bytes in and 4 out, since a plain C string would end
  // at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"", ""},
      {"\u00c5ngstr\u00f6m", "\u00c5ngstr\u00f6m"},              // already composed
      {"A\u030angstro\u0308m", "\u00c5ngstr\u00f6m"},            // decomposed
      {"\u212b", "\u00c5"},                                      // a singleton is replaced
      {"e\u0301\xff" "e\u0301", "\u00e9\xff" "\u00e9"},            // invalid byte between valid runs
      {"\xc3" "e\u0301", "\xc3\u00e9"},                          // truncated sequence
      {std::string("a\0e\u0301", 5), std::string("a\0\u00e9", 4)},  // NUL kept
  };
  for (const auto& c : cases) EXPECT_EQ(hcl::normalizeNFC(c.in), c.out) << c.in;
}

TEST(Value, UnknownIsDetected) {
  // The unknown value lies inside a tuple inside an object, so the search has to descend through
  // both.
  Value v = Value::Object({{"a", Value::Tuple({Value::Unknown()})}});
  EXPECT_TRUE(v.containsUnknown());
  EXPECT_FALSE(Value::Object({{"a", Value::Number(1)}}).containsUnknown());
}

TEST(Value, Identifiers) {
  EXPECT_TRUE(hcl::isIdentifier("abc_1-x"));
  EXPECT_FALSE(hcl::isIdentifier("1abc"));
  EXPECT_FALSE(hcl::isIdentifier("-a"));
  EXPECT_FALSE(hcl::isIdentifier("a.b"));
  EXPECT_FALSE(hcl::isIdentifier(""));
}

}  // namespace
