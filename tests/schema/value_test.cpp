/*
 * Checks schema::Value through its accessors, equality, hashing and JSON conversion, and Quote
 * through a table of inputs and outputs. The cases share no state. Set order rests on the same
 * HashString that a later case pins to CRC-32.
 */
#include "schema/value.h"

#include <gtest/gtest.h>

#include "schema/quote.h"

namespace schema {
namespace {

TEST(Value, AccessorsAnswerZeroForOtherKinds) {
  Value s("x");
  EXPECT_EQ(s.AsString(), "x");
  EXPECT_EQ(s.AsInt(), 0);
  EXPECT_TRUE(s.AsList().empty());
  // Reading a float as an integer drops the fraction: 2.9 gives 2, not 3.
  EXPECT_EQ(Value(2.9).AsInt(), 2);
  EXPECT_EQ(Value(3).AsFloat(), 3.0);
  EXPECT_TRUE(Value().IsZero());
  EXPECT_TRUE(Value("").IsZero());
  EXPECT_FALSE(Value::Unknown().IsZero());
  EXPECT_FALSE(Value(Value::List{Value(1)}).IsZero());
}

TEST(Value, NumbersCompareByValue) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(), Value::Unknown());
}

TEST(Value, SetsCollapseRepeatsAndListInCanonicalOrder) {
  Value a = Value::MakeSet({Value("b"), Value("a"), Value("b")});
  Value b = Value::MakeSet({Value("a"), Value("b")});
  // Stops the test on a wrong size, because elements 0 and 1 are indexed below.
  ASSERT_EQ(a.AsList().size(), 2u);
  EXPECT_EQ(a, b);
  // Listed by the decimal text of the CRC-32 hash codes.
  std::string first = std::to_string(HashString(a.AsList()[0]));
  std::string second = std::to_string(HashString(a.AsList()[1]));
  // Text order is not numeric order: a hash of 1000 would come before 99.
  EXPECT_LT(first, second);
}

TEST(Value, HashStringIsCRC32) {
  // CRC-32 (IEEE) of "hello" is 0x3610a686.
  EXPECT_EQ(HashString(Value("hello")), 0x3610a686);
  EXPECT_EQ(HashInt(Value(12)), HashString(Value("12")));
}

TEST(Value, JSONRoundTrip) {
  auto v = Value::FromJSON(R"({"a":[1,2.5,"x",true,null],"b":{"c":18446744073709551615}})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE((*v)["a"].AsList()[0].IsInt());
  EXPECT_TRUE((*v)["a"].AsList()[1].IsFloat());
  EXPECT_TRUE((*v)["b"]["c"].IsFloat());  // beyond int64
  EXPECT_EQ(Value::FromJSON(v->ToJSON()).value(), *v);
  EXPECT_FALSE(Value::FromJSON("{"));
}

TEST(Value, ToJSONNeverThrowsOnInvalidUTF8) {
  Value v(std::string("a\xff"));
  EXPECT_NO_THROW((void)v.ToJSON());
}

TEST(Quote, EscapesAsTheMessagesPrintIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\n\t", "\"l\\n\\t\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"é", "\"é\""},
  };
  // The two bytes of é pass whole, while a lone 0xff, which valid UTF-8 never contains, becomes an
  // escape.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace schema
