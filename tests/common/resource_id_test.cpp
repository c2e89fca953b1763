/*
 * Checks how composite resource ids are split into typed parts and put together again, using
 * colons between fields of which some may be optional. Split and Make are driven by tables that
 * show values or error texts as strings, so success and failure are compared in the same way.
 * Single and the field accessors have short tests of their own. The two directions are not exact
 * inverses, which one test pins down.
 */
#include "common/resource_id.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// Puts the type before each part, so that a number 3 and a text 3 do not look alike.
std::string Show(const std::vector<IDPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "|";
    if (const auto* i = std::get_if<int64_t>(&p)) {
      out += "int:" + std::to_string(*i);
    } else {
      out += "str:" + std::get<std::string>(p);
    }
  }
  return out;
}

TEST(ResourceIDSplit, Table) {
  auto org = NewResourceID({OptionalIntIDField("orgID"), StringIDField("folderUID")});
  auto one_string = NewResourceID({StringIDField("uid")});
  auto one_int = NewResourceID({IntIDField("id")});
  // Has no optional field, so there is no shorter form to fall back on and the first error is the
  // one reported.
  auto int_string = NewResourceID({IntIDField("id"), StringIDField("name")});
  auto probe = NewResourceID({IntIDField("id"), OptionalStringIDField("authToken")});
  struct Case {
    const char* what;
    std::shared_ptr<const ResourceID> format;
    std::string id;
    std::string want;  // parts, or "error: <text>"
  };
  // An id is tried against all the fields first and then against the required ones. For x:abc the
  // first try fails because x is no number, and the second because two parts meet one field, so
  // the message names only folderUID. The id 9223372036854775808 is 2^63, one above the largest
  // signed 64-bit value.
  Case cases[] = {
      {"org and uid", org, "3:abc", "int:3|str:abc"},
      {"uid alone (second attempt)", org, "abc", "str:abc"},
      {"bad org then format of required fields", org, "x:abc",
       "error: id \"x:abc\" does not match expected format. Should be in the format: folderUID"},
      {"too many parts", org, "1:a:b", "error: id \"1:a:b\" does not match expected format. Should be in the format: folderUID"},
      {"negative and signed ints", org, "-2:abc", "int:-2|str:abc"},
      {"plus sign", org, "+7:abc", "int:7|str:abc"},
      {"empty against one string", one_string, "", "str:"},
      {"empty against one int", one_int, "", "error: expected int for field \"id\", got \"\""},
      {"two parts against one string", one_string, "1:2",
       "error: id \"1:2\" does not match expected format. Should be in the format: uid"},
      {"one part more than the fields", int_string, "1:a:b",
       "error: id \"1:a:b\" does not match expected format. Should be in the format: id:name"},
      {"all required: first error stands", int_string, "x:a", "error: expected int for field \"id\", got \"x\""},
      {"blank in int", one_int, " 1", "error: expected int for field \"id\", got \" 1\""},
      {"hex is not decimal", one_int, "0x10", "error: expected int for field \"id\", got \"0x10\""},
      {"beyond 64 bits", one_int, "9223372036854775808",
       "error: expected int for field \"id\", got \"9223372036854775808\""},
      {"largest int", one_int, "9223372036854775807", "int:9223372036854775807"},
      {"optional last, given", probe, "5:tok", "int:5|str:tok"},
      {"optional last, left out", probe, "5", "int:5"},
  };
  for (const auto& c : cases) {
    auto got = c.format->Split(c.id);
    std::string shown = got ? Show(*got) : "error: " + got.error().message();
    EXPECT_EQ(shown, c.want) << c.what;
  }
}

TEST(ResourceIDSplit, FieldNamesWithPunctuationAppearInTheFormat) {
  // A field name is free text that goes into the message unchanged, including its commas and
  // brackets.
  auto f = NewResourceID({OptionalIntIDField("orgID"), StringIDField("folderUID"),
                          StringIDField("type (role, team, or user)"), StringIDField("identifier")});
  auto got = f->Split("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "id \"a\" does not match expected format. Should be in the format: "
            "folderUID:type (role, team, or user):identifier");
}

// Gives the first part of the split as a typed value, and passes the split's own error on
// unchanged.
TEST(ResourceIDSingle, FirstValueOrTheSplitError) {
  auto f = NewResourceID({IntIDField("id")});
  auto v = f->Single("17");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<int64_t>(*v), 17);
  auto bad = f->Single("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected int for field \"id\", got \"x\"");
}

TEST(ResourceIDMake, Table) {
  auto f = NewResourceID({IntIDField("orgID"), StringIDField("uid")});
  // The table stores pointers to these two locals, so they have to live until Make has read them.
  int64_t n = 42;
  std::string text = "a:b";
  struct Case {
    const char* what;
    std::vector<IDValue> values;
    std::string want;
  };
  // A plain int counts as int64, also in the error text. Numbers in text form are not converted:
  // "1" is refused for an int field.
  Case cases[] = {
      {"int and text with colon", {int64_t(42), "a:b"}, "42:a:b"},
      {"pointers are followed", {&n, &text}, "42:a:b"},
      {"negative", {-3, "x"}, "-3:x"},
      {"too few", {int64_t(1)}, "error: expected 2 fields, got 1"},
      {"text for int", {"1", "x"}, "error: expected int64 for field \"orgID\", got string"},
      {"int for text", {1, 2}, "error: expected string for field \"uid\", got int64"},
  };
  for (const auto& c : cases) {
    auto got = f->Make(c.values);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.what;
  }
}

// Make does not escape colons: 42 and a:b become 42:a:b, which splits into three parts for two
// fields. An id that has to be read back must not carry a colon in a text.
TEST(ResourceIDMake, TextsWithColonsDoNotSurviveASplit) {
  auto f = NewResourceID({IntIDField("orgID"), StringIDField("uid")});
  auto id = f->Make({int64_t(42), "a:b"});
  ASSERT_TRUE(id);
  EXPECT_FALSE(f->Split(*id));
}

TEST(ResourceID, RequiredFields) {
  auto f = NewResourceID({OptionalIntIDField("orgID"), StringIDField("uid")});
  ASSERT_EQ(f->RequiredFields().size(), 1u);
  EXPECT_EQ(f->RequiredFields()[0].Name, "uid");
  auto g = NewResourceID({IntIDField("id")});
  // With no optional field, the required fields are all the fields.
  EXPECT_EQ(g->RequiredFields().size(), g->Fields().size());
  EXPECT_EQ(ToString(ResourceIDFieldType::Int), "int");
  EXPECT_EQ(ToString(ResourceIDFieldType::String), "string");
}

}  // namespace
}  // namespace common
