#include <functional>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider/config.h"
#include "provider/url.h"

namespace provider {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup Lookup(const Env& env) {
  return [&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

struct DefaultsCase {
  std::string name;
  Env env;
  std::function<void(ProviderConfig&)> given;  // settings the caller filled
  std::string error;                           // expected error text, or empty
  std::function<void(const ProviderConfig&)> check;
};

void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }

class SetDefaultsTest : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(SetDefaultsTest, Fills) {
  const DefaultsCase& c = GetParam();
  ProviderConfig cfg;
  if (c.given) c.given(cfg);
  auto st = SetDefaults(cfg, Lookup(c.env));
  if (!c.error.empty()) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(st) << st.error().message();
  c.check(cfg);
}

const std::vector<std::string> kDefaultCodes{"429", "5xx", "401"};

INSTANTIATE_TEST_SUITE_P(
    Table, SetDefaultsTest,
    ::testing::Values(
        DefaultsCase{"EmptyEnvironment", {}, nullptr, "",
                     [](const ProviderConfig& c) {
                       EXPECT_TRUE(c.URL.IsNull());
                       EXPECT_TRUE(c.Auth.IsNull());
                       EXPECT_TRUE(c.HTTPHeaders.IsNull());
                       EXPECT_TRUE(c.TLSKey.IsNull());
                       EXPECT_TRUE(c.CACert.IsNull());
                       EXPECT_TRUE(c.CloudAccessPolicyToken.IsNull());
                       EXPECT_TRUE(c.SMAccessToken.IsNull());
                       EXPECT_TRUE(c.RotavoAccessToken.IsNull());
                       EXPECT_TRUE(c.UserAgent.IsNull());
                       EXPECT_TRUE(c.Version.IsNull());
                       EXPECT_EQ(c.Retries, Value<std::int64_t>(3));
                       EXPECT_EQ(c.RetryWait, Value<std::int64_t>(0));
                       EXPECT_EQ(c.RetryStatusCodes.Get(), kDefaultCodes);
                       EXPECT_EQ(c.InsecureSkipVerify, Value<bool>(false));
                       EXPECT_EQ(c.StoreDashboardSha256, Value<bool>(false));
                       EXPECT_EQ(c.CloudAPIURL.Get(), "https://portal.orvane.cloud");
                       EXPECT_EQ(c.SMURL.Get(), "https://synthetics.orvane.cloud");
                       EXPECT_EQ(c.RotavoURL.Get(), "https://rotavo.orvane.cloud/api");
                     }},
        DefaultsCase{"EmptyVariablesCountAsUnset",
                     {{"ORVANE_URL", ""}, {"ORVANE_RETRIES", ""}, {"ORVANE_RETRY_STATUS_CODES", ""},
                      {"ORVANE_HTTP_HEADERS", ""}, {"ORVANE_SM_URL", ""}},
                     nullptr, "",
                     [](const ProviderConfig& c) {
                       EXPECT_TRUE(c.URL.IsNull());
                       EXPECT_EQ(c.Retries.Get(), 3);
                       EXPECT_EQ(c.RetryStatusCodes.Get(), kDefaultCodes);
                       EXPECT_TRUE(c.HTTPHeaders.IsNull());
                       EXPECT_EQ(c.SMURL.Get(), kDefaultSMURL);
                     }},
        DefaultsCase{"VariablesFillNullSettings",
                     {{"ORVANE_URL", "http://127.0.0.1:3000"}, {"ORVANE_AUTH", "admin:admin"},
                      {"ORVANE_TLS_KEY", "/k"}, {"ORVANE_TLS_CERT", "/c"}, {"ORVANE_CA_CERT", "/ca"},
                      {"ORVANE_CLOUD_ACCESS_POLICY_TOKEN", "cap"}, {"ORVANE_CLOUD_API_URL", "https://portal.test"},
                      {"ORVANE_SM_ACCESS_TOKEN", "sm"}, {"ORVANE_SM_URL", "https://sm.test"},
                      {"ORVANE_ROTAVO_ACCESS_TOKEN", "rt"}, {"ORVANE_ROTAVO_URL", "https://rotavo.test/x"},
                      {"ORVANE_RETRIES", "7"}, {"ORVANE_RETRY_WAIT", "2"}, {"ORVANE_INSECURE_SKIP_VERIFY", "T"},
                      {"ORVANE_STORE_DASHBOARD_SHA256", "1"}, {"ORVANE_HTTP_HEADERS", R"({"X-A":"1","X-B":"two"})"}},
                     nullptr, "",
                     [](const ProviderConfig& c) {
                       EXPECT_EQ(c.URL.Get(), "http://127.0.0.1:3000");
                       EXPECT_EQ(c.Auth.Get(), "admin:admin");
                       EXPECT_EQ(c.TLSKey.Get(), "/k");
                       EXPECT_EQ(c.TLSCert.Get(), "/c");
                       EXPECT_EQ(c.CACert.Get(), "/ca");
                       EXPECT_EQ(c.CloudAccessPolicyToken.Get(), "cap");
                       EXPECT_EQ(c.CloudAPIURL.Get(), "https://portal.test");
                       EXPECT_EQ(c.SMAccessToken.Get(), "sm");
                       EXPECT_EQ(c.SMURL.Get(), "https://sm.test");
                       EXPECT_EQ(c.RotavoAccessToken.Get(), "rt");
                       EXPECT_EQ(c.RotavoURL.Get(), "https://rotavo.test/x");
                       EXPECT_EQ(c.Retries.Get(), 7);
                       EXPECT_EQ(c.RetryWait.Get(), 2);
                       EXPECT_TRUE(c.InsecureSkipVerify.Get());
                       EXPECT_TRUE(c.StoreDashboardSha256.Get());
                       std::map<std::string, StringValue> want{{"X-A", StringValue("1")}, {"X-B", StringValue("two")}};
                       EXPECT_EQ(c.HTTPHeaders.Get(), want);
                     }},
        DefaultsCase{"GivenSettingsAreNeverReplaced",
                     {{"ORVANE_URL", "http://env"}, {"ORVANE_RETRIES", "9"}, {"ORVANE_AUTH", "env"},
                      {"ORVANE_HTTP_HEADERS", R"({"X-A":"env"})"}, {"ORVANE_RETRY_STATUS_CODES", "500"},
                      {"ORVANE_INSECURE_SKIP_VERIFY", "true"}},
                     [](ProviderConfig& c) {
                       c.URL = std::string("http://given");
                       c.Auth = std::string("");  // known and empty: not null
                       c.Retries = std::int64_t{1};
                       c.HTTPHeaders = std::map<std::string, StringValue>{};
                       c.RetryStatusCodes = std::vector<std::string>{};
                       c.InsecureSkipVerify = false;
                     },
                     "",
                     [](const ProviderConfig& c) {
                       EXPECT_EQ(c.URL.Get(), "http://given");
                       EXPECT_TRUE(c.Auth.IsKnown());
                       EXPECT_EQ(c.Auth.Get(), "");
                       EXPECT_EQ(c.Retries.Get(), 1);
                       EXPECT_TRUE(c.HTTPHeaders.IsKnown());
                       EXPECT_TRUE(c.HTTPHeaders.Get().empty());
                       EXPECT_TRUE(c.RetryStatusCodes.Get().empty());
                       EXPECT_FALSE(c.InsecureSkipVerify.Get());
                     }},
        DefaultsCase{"UnknownIsNotNull", {{"ORVANE_URL", "http://env"}, {"ORVANE_RETRIES", "9"}},
                     [](ProviderConfig& c) {
                       c.URL = StringValue::Unknown();
                       c.Retries = Value<std::int64_t>::Unknown();
                     },
                     "",
                     [](const ProviderConfig& c) {
                       EXPECT_TRUE(c.URL.IsUnknown());
                       EXPECT_EQ(c.URL.Get(), "");
                       EXPECT_TRUE(c.Retries.IsUnknown());
                       EXPECT_EQ(c.Retries.Get(), 0);
                     }},
        DefaultsCase{"StatusCodesSplitWithoutTrimming", {{"ORVANE_RETRY_STATUS_CODES", "500, 502,,"}}, nullptr, "",
                     [](const ProviderConfig& c) {
                       EXPECT_EQ(c.RetryStatusCodes.Get(), (std::vector<std::string>{"500", " 502", "", ""}));
                     }},
        DefaultsCase{"BooleanSpellings", {{"ORVANE_INSECURE_SKIP_VERIFY", "False"}, {"ORVANE_STORE_DASHBOARD_SHA256", "TRUE"}},
                     nullptr, "",
                     [](const ProviderConfig& c) {
                       EXPECT_EQ(c.InsecureSkipVerify, Value<bool>(false));
                       EXPECT_EQ(c.StoreDashboardSha256, Value<bool>(true));
                     }},
        DefaultsCase{"NegativeAndSignedIntegers", {{"ORVANE_RETRIES", "-1"}, {"ORVANE_RETRY_WAIT", "+4"}}, nullptr, "",
                     [](const ProviderConfig& c) {
                       EXPECT_EQ(c.Retries.Get(), -1);
                       EXPECT_EQ(c.RetryWait.Get(), 4);
                     }},
        DefaultsCase{"RetriesWord", {{"ORVANE_RETRIES", "three"}}, nullptr,
                     R"(failed to parse ORVANE_RETRIES: parsing "three": invalid syntax)", nullptr},
        DefaultsCase{"RetriesOutOfRange", {{"ORVANE_RETRIES", "99999999999999999999"}}, nullptr,
                     R"(failed to parse ORVANE_RETRIES: parsing "99999999999999999999": value out of range)", nullptr},
        DefaultsCase{"RetryWaitFraction", {{"ORVANE_RETRY_WAIT", "1.5"}}, nullptr,
                     R"(failed to parse ORVANE_RETRY_WAIT: parsing "1.5": invalid syntax)", nullptr},
        DefaultsCase{"SkipVerifyWord", {{"ORVANE_INSECURE_SKIP_VERIFY", "yes"}}, nullptr,
                     R"(failed to parse ORVANE_INSECURE_SKIP_VERIFY: parsing "yes": invalid syntax)", nullptr},
        DefaultsCase{"Sha256ParsedFirst", {{"ORVANE_STORE_DASHBOARD_SHA256", "on"}, {"ORVANE_RETRIES", "x"}}, nullptr,
                     R"(failed to parse ORVANE_STORE_DASHBOARD_SHA256: parsing "on": invalid syntax)", nullptr},
        DefaultsCase{"HeadersNotJSON", {{"ORVANE_HTTP_HEADERS", "{oops"}}, nullptr,
                     "failed to parse ORVANE_HTTP_HEADERS: invalid JSON object", nullptr},
        DefaultsCase{"HeadersNotTexts", {{"ORVANE_HTTP_HEADERS", R"({"X-A":1})"}}, nullptr,
                     "failed to parse ORVANE_HTTP_HEADERS: cannot read a number as the text of header X-A", nullptr},
        DefaultsCase{"HeadersNotObject", {{"ORVANE_HTTP_HEADERS", R"(["a"])"}}, nullptr,
                     "failed to parse ORVANE_HTTP_HEADERS: cannot read a array as an object of texts", nullptr}),
    [](const auto& info) { return info.param.name; });

struct AuthCase {
  std::string name;
  std::string auth;
  bool basic;
  std::string user, password;
  std::int64_t org;
  std::string key;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class ParseAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(ParseAuthTest, Splits) {
  const AuthCase& c = GetParam();
  ProviderConfig cfg;
  cfg.Auth = c.auth;
  Credentials got = parseAuth(cfg);
  EXPECT_EQ(got.basic, c.basic);
  EXPECT_EQ(got.user, c.user);
  EXPECT_EQ(got.password, c.password);
  EXPECT_EQ(got.org_id, c.org);
  EXPECT_EQ(got.api_key, c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAuthTest,
    ::testing::Values(AuthCase{"UserPassword", "admin:secret", true, "admin", "secret", 1, ""},
                      AuthCase{"TrimsBoth", " admin : secret ", true, "admin", "secret", 1, ""},
                      AuthCase{"SecondColonStaysInPassword", "admin:pa:ss", true, "admin", "pa:ss", 1, ""},
                      AuthCase{"EmptyPassword", "admin:", true, "admin", "", 1, ""},
                      AuthCase{"Anonymous", "anonymous", false, "", "", 0, ""},
                      AuthCase{"AnonymousWithBlankIsToken", "anonymous ", false, "", "", 0, "anonymous"},
                      AuthCase{"Token", " glsa_token\n", false, "", "", 0, "glsa_token"},
                      AuthCase{"Empty", "", false, "", "", 0, ""}),
    [](const auto& info) { return info.param.name; });

TEST(HTTPHeadersMap, ProviderHeadersThenEntriesThatWin) {
  ProviderConfig cfg;
  auto base = getHTTPHeadersMap(cfg);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, (std::map<std::string, std::string>{{"Orvane-Terraform-Provider", "true"},
                                                         {"Orvane-Terraform-Provider-Version", ""}}));

  cfg.Version = std::string("1.2.3");
  cfg.HTTPHeaders = std::map<std::string, StringValue>{{"Orvane-Terraform-Provider", StringValue("false")},
                                                       {"X-Extra", StringValue("v")}};
  auto got = getHTTPHeadersMap(cfg);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"Orvane-Terraform-Provider", "false"},
                                                        {"Orvane-Terraform-Provider-Version", "1.2.3"},
                                                        {"X-Extra", "v"}}));

  cfg.HTTPHeaders = std::map<std::string, StringValue>{{"X-Null", StringValue::Null()}};
  auto bad = getHTTPHeadersMap(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid header value for X-Null: <null>");
}

TEST(RetryClient, WaitOnlyWhenPositive) {
  ProviderConfig cfg;
  cfg.Retries = std::int64_t{5};
  cfg.RetryWait = std::int64_t{0};
  RetryClientSettings s = getRetryClient(cfg);
  EXPECT_EQ(s.max_retries, 5);
  EXPECT_FALSE(s.wait_min_seconds);
  cfg.RetryWait = std::int64_t{4};
  s = getRetryClient(cfg);
  EXPECT_EQ(s.wait_min_seconds, 4);
  EXPECT_EQ(s.wait_max_seconds, 4);
}

struct JoinCase {
  std::string path, want;
};

TEST(URLPath, JoinsApiBySingleSlash) {
  for (const JoinCase& c : std::vector<JoinCase>{{"", "api"},
                                                 {"/", "/api"},
                                                 {"/sub", "/sub/api"},
                                                 {"/sub/", "/sub/api"},
                                                 {"/a//b/../c", "/a/c/api"},
                                                 {"sub", "sub/api"}}) {
    auto got = JoinURLPath(c.path, "api");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

struct ParseCase {
  std::string text;
  std::string error;  // empty: parses
  std::string scheme, host, path;
};

TEST(URLParse, Table) {
  for (const ParseCase& c : std::vector<ParseCase>{
           {"http://127.0.0.1:3000", "", "http", "127.0.0.1:3000", ""},
           {"HTTPS://user:pw@host.test/sub/?q=1#f", "", "https", "host.test", "/sub/"},
           {"http://[::1]:8080/x%20y", "", "http", "[::1]:8080", "/x y"},
           {"relative/path", "", "", "", "relative/path"},
           {"://host", R"(parse "://host": missing protocol scheme)", "", "", ""},
           {"http://host:port", R"(parse "http://host:port": invalid port ":port" after host)", "", "", ""},
           {"http://host/\x01", "parse \"http://host/\\x01\": invalid control character in URL", "", "", ""},
           {"http://host/%zz", R"(parse "http://host/%zz": invalid URL escape "%zz")", "", "", ""},
           // A password in the text is masked in the error.
           {"http://admin:pw@host:port/p", R"(parse "http://admin:xxxxx@host:port/p": invalid port ":port" after host)",
            "", "", ""},
           {"http://admin:p%zzw@host/", R"(parse "http://admin:xxxxx@host/": invalid URL escape in the password)", "",
            "", ""},
       }) {
    auto got = ParseURL(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->path, c.path) << c.text;
  }
}

}  // namespace
}  // namespace provider
