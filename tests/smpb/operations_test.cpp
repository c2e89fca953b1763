/*
 * Pins down how check kinds, enum texts, name parsing, config versions and IP protocols come out,
 * including for numbers outside the enums. Checks get just the members a case needs, since Type,
 * Class and ConfigVersion are called without validating first. Out-of-range numbers are made with
 * static_cast and still have a defined outcome: a text with the number, false, an empty protocol
 * name or an error. Calls that can fail return a result holding either a value or an error with a
 * message.
 */
#include <string>

#include <gtest/gtest.h>

#include "smpb/checks.h"

namespace sm = synthetic_monitoring;

namespace {

TEST(SmOperations, TypeAndValueTestMembersInTheirOwnOrder) {
  sm::Check c;
  auto none = c.Type();
  // ASSERT, not EXPECT: the next line reads the error, which only a failed result holds.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unhandled check type");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(c.Settings.GetValue()));

  c.Settings.Http.emplace();
  // With Http and Dns both set, Type answers DNS while GetValue hands out the HTTP settings. The
  // two test the members in different orders, so neither can stand in for the other.
  c.Settings.Dns.emplace();
  EXPECT_EQ(c.Type().value(), sm::CheckTypeDns);
  EXPECT_TRUE(std::holds_alternative<const sm::HttpSettings*>(c.Settings.GetValue()));
  EXPECT_EQ(c.Class().value(), sm::CheckClass_PROTOCOL);

  sm::CheckSettings s;
  sm::ScriptedSettings script;
  script.Script = "export default function() {}";
  EXPECT_TRUE(s.SetValue(script));
  EXPECT_EQ(s.Scripted->Script, script.Script);
  // SetValue picks the member by the argument's type and leaves the others alone, so Scripted is
  // still set afterwards.
  EXPECT_TRUE(s.SetValue(sm::PingSettings{}));
  EXPECT_TRUE(s.Scripted && s.Ping);

  sm::AdHocCheck adhoc;
  adhoc.Settings.Browser.emplace();
  EXPECT_EQ(adhoc.Type().value(), sm::CheckTypeBrowser);
}

TEST(SmOperations, Kinds) {
  EXPECT_EQ(sm::String(sm::CheckTypeMultiHttp), "multihttp");
  EXPECT_EQ(sm::String(static_cast<sm::CheckType>(9)), "CheckType(9)");
  EXPECT_TRUE(sm::IsACheckType(sm::CheckTypeBrowser));
  EXPECT_FALSE(sm::IsACheckType(static_cast<sm::CheckType>(9)));
  EXPECT_FALSE(sm::IsACheckType(static_cast<sm::CheckType>(-1)));
  EXPECT_EQ(sm::Class(sm::CheckTypeMultiHttp).value(), sm::CheckClass_SCRIPTED);
  EXPECT_EQ(sm::Class(sm::CheckTypeBrowser).value(), sm::CheckClass_BROWSER);
  auto bad = sm::Class(static_cast<sm::CheckType>(9));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unhandled check class");
}

TEST(SmOperations, ConfigVersion) {
  // The version is Modified times 1e9 as a whole number: 1.5 gives 1500000000. 1e300 does not fit
  // 64 bits and becomes the lowest signed value, not the highest.
  const struct {
    double modified;
    const char* want;
  } cases[] = {{0, "0"}, {1.5, "1500000000"}, {-0.5, "-500000000"}, {1e300, "-9223372036854775808"}};
  for (const auto& c : cases) {
    sm::Check check;
    check.Modified = c.modified;
    EXPECT_EQ(check.ConfigVersion(), c.want) << c.modified;
  }
}

TEST(SmOperations, EnumTexts) {
  EXPECT_EQ(sm::String(sm::HttpMethod_TRACE), "TRACE");
  // Unknown numbers have two forms: bare decimal for these enums, the type name around the number
  // for the MultiHttp ones below.
  EXPECT_EQ(sm::String(static_cast<sm::HttpMethod>(8)), "8");
  EXPECT_EQ(sm::String(static_cast<sm::TenantStatus>(-2)), "-2");
  EXPECT_EQ(sm::String(sm::StatusCode_INTERNAL_ERROR), "INTERNAL_ERROR");
  EXPECT_EQ(sm::String(static_cast<sm::CheckClass>(7)), "7");
  EXPECT_EQ(sm::String(sm::MultiHttpEntryAssertionType_REGEX_ASSERTION), "REGEX_ASSERTION");
  EXPECT_EQ(sm::String(static_cast<sm::MultiHttpEntryAssertionType>(4)), "MultiHttpEntryAssertionType(4)");
  EXPECT_EQ(sm::String(static_cast<sm::MultiHttpEntryAssertionType>(-1)), "MultiHttpEntryAssertionType(-1)");
  EXPECT_EQ(sm::String(sm::MultiHttpEntryAssertionConditionVariant_CONTAINS), "CONTAINS");
  EXPECT_EQ(sm::String(static_cast<sm::MultiHttpEntryAssertionConditionVariant>(7)),
            "MultiHttpEntryAssertionConditionVariant(7)");
  EXPECT_EQ(sm::String(sm::MultiHttpEntryAssertionSubjectVariant_DEFAULT_SUBJECT), "DEFAULT_SUBJECT");
}

TEST(SmOperations, NameParsing) {
  // Letter case is ignored, but underscores must match: "json-path-value" fails where
  // "JsOn_PaTh_VaLuE" gives 1.
  const struct {
    const char* text;
    int want;  // -1: fails
  } cases[] = {{"TEXT", 0},
               {"text", 0},
               {"JsOn_PaTh_VaLuE", 1},
               {"json-path-value", -1},
               {"", -1},
               {"REGEX_ASSERTION", 3}};
  for (const auto& c : cases) {
    auto v = sm::MultiHttpEntryAssertionTypeString(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(v) << c.text;
      // The message repeats the text as passed in; an empty text leaves it starting with a blank.
      EXPECT_EQ(v.error().message(), std::string(c.text) + " does not belong to MultiHttpEntryAssertionType values");
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, c.want) << c.text;
    }
  }
  EXPECT_EQ(sm::MultiHttpEntryAssertionSubjectVariantString("DEFAULT_SUBJECT").value(), 0);
  EXPECT_EQ(sm::MultiHttpEntryAssertionConditionVariantString("default_condition").value(), 0);
  EXPECT_EQ(sm::MultiHttpEntryAssertionConditionVariantString("contains").value(), 6);
  EXPECT_EQ(sm::MultiHttpEntryVariableTypeString("css_selector").value(), 2);
  EXPECT_EQ(sm::MultiHttpEntryVariableTypeString("xpath").error().message(),
            "xpath does not belong to MultiHttpEntryVariableType values");

  // Goes one step past both ends of the valid range 0 to 6.
  for (int v = -1; v <= 7; ++v)
    EXPECT_EQ(sm::IsAMultiHttpEntryAssertionConditionVariant(static_cast<sm::MultiHttpEntryAssertionConditionVariant>(v)),
              v >= 0 && v <= 6)
        << v;
  EXPECT_FALSE(sm::IsAMultiHttpEntryVariableType(static_cast<sm::MultiHttpEntryVariableType>(3)));
}

TEST(SmOperations, IpProtocol) {
  // The flag is true for Any alone, which separates it from V6 with the same "ip6".
  EXPECT_EQ(sm::ToIpProtocol(sm::IpVersion_Any), std::make_pair(std::string("ip6"), true));
  EXPECT_EQ(sm::ToIpProtocol(sm::IpVersion_V4), std::make_pair(std::string("ip4"), false));
  EXPECT_EQ(sm::ToIpProtocol(sm::IpVersion_V6), std::make_pair(std::string("ip6"), false));
  EXPECT_EQ(sm::ToIpProtocol(static_cast<sm::IpVersion>(3)), std::make_pair(std::string(), false));
}

}  // namespace
