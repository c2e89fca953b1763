// Host configuration accessors and the feature toggles of host and process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <variant>

#include "core/context.h"
#include "runtime/featuretoggles.h"
#include "runtime/records.h"

namespace backend {
namespace {

// Checks how settings are read from a string map, from the process environment and from a context.
// Cfg wraps a map for the accessor under test, and ScopedEnv changes the environment for the
// accessors that fall back to it. Results are compared by value or by exact error text, so
// rewording a message breaks these tests. The environment and the default toggles belong to the
// whole process, which makes restoring the first and the time of first use of the second matter.
OrvaneCfg Cfg(StringMap m) { return OrvaneCfg(std::make_shared<const StringMap>(std::move(m))); }

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  // Saves the old value before changing anything; a null value removes the variable. The name is
  // kept as a pointer, so it must outlive the object, as a string literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that was unset before is removed again, not left empty. Nested objects for the same
  // name unwind in reverse order, each restoring what it found.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  // Holds a copy, because the pointer from getenv may become invalid once the variable is changed.
  // No value means the variable did not exist.
  std::optional<std::string> old_;
};

TEST(OrvaneCfg, Equality) {
  auto a = Cfg({{"a", "1"}, {"b", "2"}});
  // The same pairs as in a, listed in another order, must compare equal.
  auto b = Cfg({{"b", "2"}, {"a", "1"}});
  auto other_value = Cfg({{"a", "1"}, {"b", "3"}});
  auto other_key = Cfg({{"a", "1"}, {"c", "2"}});
  auto fewer = Cfg({{"a", "1"}});
  OrvaneCfg absent_map;
  auto empty_map = Cfg({});
  EXPECT_TRUE(a.Equal(&b));
  EXPECT_FALSE(a.Equal(&other_value));
  EXPECT_FALSE(a.Equal(&other_key));
  EXPECT_FALSE(a.Equal(&fewer));
  // The reverse direction matters: every pair of fewer is also in a, so a comparison that merely
  // looked up its own keys would wrongly succeed.
  EXPECT_FALSE(fewer.Equal(&a));
  EXPECT_TRUE(absent_map.Equal(&empty_map));  // an absent map reads as empty
  EXPECT_TRUE(empty_map.Equal(&absent_map));
  EXPECT_FALSE(empty_map.Equal(nullptr));     // an absent configuration is not empty
  // The free function also accepts null on either side: two nulls are equal, while null and an
  // empty configuration are not.
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&empty_map, nullptr));
  EXPECT_FALSE(Equal(nullptr, &empty_map));
  EXPECT_TRUE(Equal(&a, &b));
}

TEST(OrvaneCfg, FeatureToggles) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> enabled, disabled;
  };
  const Case cases[] = {
      {"a,b", {"a", "b"}, {"c", ""}},
      {"a, b", {"a", " b"}, {"b"}},  // names are not trimmed
      {"", {}, {"a", ""}},
      {std::nullopt, {}, {"a", ""}},
  };
  for (const Case& c : cases) {
    StringMap m;
    // The key is set only when the case has a value, which keeps an absent key apart from an empty
    // one.
    if (c.value) m["OV_INSTANCE_FEATURE_TOGGLES_ENABLE"] = *c.value;
    FeatureToggles t = Cfg(m).FeatureToggles();
    for (auto& n : c.enabled) EXPECT_TRUE(t.IsEnabled(n)) << c.value.value_or("<absent>") << " " << n;
    for (auto& n : c.disabled) EXPECT_FALSE(t.IsEnabled(n)) << c.value.value_or("<absent>") << " " << n;
  }
}

// Accessors that fall back to the environment only when the key is absent.
TEST(OrvaneCfg, EnvironmentFallback) {
  struct Accessor {
    const char* key;
    // A member pointer lets both accessors run through the same steps.
    core::Result<std::string> (OrvaneCfg::*get)() const;
    const char* missing;
  };
  const Accessor accessors[] = {
      {"OV_APP_URL", &OrvaneCfg::AppURL,
       "app URL not set in config. A more recent version of Orvane may be required"},
      {"OV_PLUGIN_APP_CLIENT_SECRET", &OrvaneCfg::PluginAppClientSecret, "PluginAppClientSecret not set in config"},
  };
  for (const Accessor& a : accessors) {
    SCOPED_TRACE(a.key);
    {
      // The variable is set for the whole block, so the first two checks show that a present key
      // wins over it.
      ScopedEnv env(a.key, "from-env");
      EXPECT_EQ((Cfg({{a.key, "from-config"}}).*a.get)().value(), "from-config");
      EXPECT_EQ((Cfg({{a.key, ""}}).*a.get)().value(), "");  // present and empty: no fallback
      EXPECT_EQ((Cfg({}).*a.get)().value(), "from-env");
      EXPECT_EQ((OrvaneCfg().*a.get)().value(), "from-env");
    }
    {
      ScopedEnv env(a.key, "");  // empty counts as unset
      auto r = (Cfg({}).*a.get)();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), a.missing);
    }
    ScopedEnv env(a.key, nullptr);
    // A variable that does not exist gives the same error as the empty one above.
    EXPECT_EQ((Cfg({}).*a.get)().error().message(), a.missing);
  }
}

TEST(OrvaneCfg, NumbersAndTexts) {
  struct Case {
    std::optional<std::string> value;
    std::variant<int64_t, std::string> want;  // a number or the error text
  };
  // One leading sign is accepted, but spaces, a tab, a second sign or an exponent are refused.
  // 9223372036854775807 is the largest int64_t; one more is an error and does not wrap around.
  const Case concurrent[] = {
      {"10", int64_t{10}},
      {"-3", int64_t{-3}},
      {"+7", int64_t{7}},
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"9223372036854775808", "ConcurrentQueryCount cannot be converted to integer"},
      {" 5", "ConcurrentQueryCount cannot be converted to integer"},
      {"5 ", "ConcurrentQueryCount cannot be converted to integer"},
      {"\t5", "ConcurrentQueryCount cannot be converted to integer"},
      {"+-5", "ConcurrentQueryCount cannot be converted to integer"},
      {"", "ConcurrentQueryCount cannot be converted to integer"},
      {"1e3", "ConcurrentQueryCount cannot be converted to integer"},
      {std::nullopt, "ConcurrentQueryCount not set in config"},
  };
  for (const Case& c : concurrent) {
    StringMap m;
    if (c.value) m["OV_CONCURRENT_QUERY_COUNT"] = *c.value;
    auto r = Cfg(m).ConcurrentQueryCount();
    SCOPED_TRACE(c.value.value_or("<absent>"));
    // The type held in the variant decides the branch: a number expects success, a text expects
    // that error.
    if (auto* n = std::get_if<int64_t>(&c.want)) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *n);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), std::get<std::string>(c.want));
    }
  }

  EXPECT_EQ(Cfg({{"OV_RESPONSE_LIMIT", "1048576"}}).ResponseLimit(), 1048576);
  // Unlike ConcurrentQueryCount, this accessor reports no error: unreadable and absent both give
  // 0, and a caller cannot tell them apart.
  EXPECT_EQ(Cfg({{"OV_RESPONSE_LIMIT", "abc"}}).ResponseLimit(), 0);
  EXPECT_EQ(Cfg({}).ResponseLimit(), 0);

  // The text comes back with its surrounding spaces intact.
  EXPECT_EQ(Cfg({{"OV_USER_FACING_DEFAULT_ERROR", " Try again "}}).UserFacingDefaultError().value(), " Try again ");
  EXPECT_EQ(Cfg({}).UserFacingDefaultError().error().message(), "UserFacingDefaultError not set in config");
}

TEST(OrvaneCfg, SQL) {
  // A complete set of keys from which each case below spoils one, so the error can come from that
  // key alone. The row limit of -1 shows that a negative number is accepted.
  const StringMap valid{{"OV_SQL_MAX_OPEN_CONNS_DEFAULT", "100"},
                        {"OV_SQL_MAX_IDLE_CONNS_DEFAULT", "50"},
                        {"OV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "14400"},
                        {"OV_SQL_ROW_LIMIT", "-1"}};
  auto sql = Cfg(valid).SQL();
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(sql->DefaultMaxOpenConns, 100);
  EXPECT_EQ(sql->DefaultMaxIdleConns, 50);
  EXPECT_EQ(sql->DefaultMaxConnLifetimeSeconds, 14400);
  EXPECT_EQ(sql->RowLimit, -1);

  struct Case {
    const char* key;
    std::optional<std::string> value;  // absent: the key is removed
    const char* want;
  };
  const Case cases[] = {
      {"OV_SQL_MAX_OPEN_CONNS_DEFAULT", std::nullopt, "SQLDatasourceMaxOpenConnsDefault not set in config"},
      {"OV_SQL_MAX_OPEN_CONNS_DEFAULT", "x", "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {"OV_SQL_MAX_IDLE_CONNS_DEFAULT", std::nullopt, "SQLDatasourceMaxIdleConnsDefault not set in config"},
      {"OV_SQL_MAX_IDLE_CONNS_DEFAULT", "1.5", "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {"OV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", std::nullopt, "SQLDatasourceMaxConnLifetimeDefault not set in config"},
      {"OV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {"OV_SQL_ROW_LIMIT", std::nullopt, "RowLimit not set in config"},
      {"OV_SQL_ROW_LIMIT", "12x", "RowLimit in config is not a valid integer"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    StringMap m = valid;
    if (c.value)
      m[c.key] = *c.value;
    else
      m.erase(c.key);
    auto r = Cfg(m).SQL();
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(r.error().cause()) << "the parser's message must not be wrapped";
  }
  // The first failing key in reading order decides.
  EXPECT_EQ(Cfg({{"OV_SQL_ROW_LIMIT", "bad"}}).SQL().error().message(),
            "SQLDatasourceMaxOpenConnsDefault not set in config");
}

TEST(OrvaneCfg, FromContext) {
  // A context without a configuration yields an empty one, so callers can read keys without a
  // check beforehand.
  OrvaneCfg none = OrvaneConfigFromContext(core::Context::Background());
  EXPECT_EQ(none.Get("anything"), "");
  EXPECT_TRUE(none.Map().empty());
  auto stored = std::make_shared<const OrvaneCfg>(std::make_shared<const StringMap>(StringMap{{"k", "v"}}));
  core::Context ctx = core::Context::Background().WithValue(kOrvaneConfigKey, stored);
  EXPECT_EQ(OrvaneConfigFromContext(ctx).Get("k"), "v");
  // A null pointer stored under the key is treated like no configuration.
  core::Context absent =
      core::Context::Background().WithValue(kOrvaneConfigKey, std::shared_ptr<const OrvaneCfg>());
  EXPECT_EQ(OrvaneConfigFromContext(absent).Get("k"), "");
}

TEST(FeatureToggles, Environment) {
  // Splitting happens at commas alone, so the spaces stay part of the names "beta " and " gamma".
  auto t = featuretoggles::Parse("alpha,beta , gamma");
  EXPECT_TRUE(t->IsEnabled("alpha"));
  EXPECT_TRUE(t->IsEnabled("beta "));
  EXPECT_TRUE(t->IsEnabled(" gamma"));
  EXPECT_FALSE(t->IsEnabled("gamma"));
  EXPECT_FALSE(featuretoggles::Parse("")->IsEnabled(""));

  // Read once: a later change of the environment is not seen.
  ScopedEnv env("OV_INSTANCE_FEATURE_TOGGLES_ENABLE", "one,two");
  // This must be the first use of the default toggles in the process: an earlier call would
  // already have fixed them without "two".
  const auto& first = featuretoggles::DefaultFeatureToggles();
  EXPECT_TRUE(first.IsEnabled("two"));
  ScopedEnv later("OV_INSTANCE_FEATURE_TOGGLES_ENABLE", "three");
  // The same address shows that the second call returns the object built by the first, although
  // the variable now says "three".
  EXPECT_EQ(&featuretoggles::DefaultFeatureToggles(), &first);
  EXPECT_FALSE(featuretoggles::DefaultFeatureToggles().IsEnabled("three"));
}

}  // namespace
}  // namespace backend
