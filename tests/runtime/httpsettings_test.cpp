// HTTP settings of data sources and app instances, and the options made from them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "runtime/httpsettings.h"
#include "runtime/proxy.h"

namespace {

using namespace backend;
using std::chrono::seconds;

// Hands the map over as a shared pointer to const, the form in which the settings take decrypted
// values.
std::shared_ptr<const StringMap> Secure(StringMap m) { return std::make_shared<const StringMap>(std::move(m)); }

// Neither JSON nor secure values is a valid input and gives the defaults, not an error.
TEST(HTTPSettings, DefaultsWithoutSettings) {
  auto s = parseHTTPSettings(std::nullopt, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Access, "proxy");
  EXPECT_EQ(s->Timeout, seconds(30));
  EXPECT_EQ(s->DialTimeout, seconds(10));
  EXPECT_EQ(s->KeepAlive, seconds(30));
  EXPECT_EQ(s->TLSHandshakeTimeout, seconds(10));
  EXPECT_EQ(s->ExpectContinueTimeout, seconds(1));
  EXPECT_EQ(s->MaxConnsPerHost, 0);
  EXPECT_EQ(s->MaxIdleConns, 100);
  EXPECT_EQ(s->MaxIdleConnsPerHost, 100);
  EXPECT_EQ(s->IdleConnTimeout, seconds(90));
  EXPECT_FALSE(s->BasicAuthEnabled || s->TLSClientAuth || s->TLSAuthWithCACert || s->TLSSkipVerify || s->SigV4Auth);
  EXPECT_TRUE(s->Header.empty());
  auto o = s->HTTPClientOptions();
  // Timeouts are filled in even when nothing was configured, whereas the other groups stay unset
  // until a setting turns them on.
  ASSERT_TRUE(o.Timeouts);
  EXPECT_EQ(o.Timeouts->IdleConnTimeout, seconds(90));
  EXPECT_FALSE(o.BasicAuth || o.TLS || o.SigV4 || o.ProxyOptions);
}

TEST(HTTPSettings, KeysAndConditions) {
  // One input with the check to run on its parsed result. Cases differ in which fields matter, so
  // each brings its own function instead of a list of expected values.
  struct Case {
    const char* json;
    StringMap secure;
    std::function<void(const HTTPSettings&)> check;
  };
  const Case cases[] = {
      {R"({"timeout":2.9,"httpMaxIdleConns":7.8})", {}, [](const HTTPSettings& s) {
         // Fractions are cut off, not rounded: 2.9 becomes 2 seconds and 7.8 becomes 7.
         EXPECT_EQ(s.Timeout, seconds(2));
         EXPECT_EQ(s.MaxIdleConns, 7);
       }},
      {R"({"timeout":"5","httpMaxConnsPerHost":true})", {}, [](const HTTPSettings& s) {
         // A number of the wrong type is no error, but it does not fall back to the default
         // either: the string "5" gives 0 seconds, not 5 and not the usual 30.
         EXPECT_EQ(s.Timeout, seconds(0));
         EXPECT_EQ(s.MaxConnsPerHost, 0);
       }},
      {R"({"basicAuthUser":"bob"})", {{"basicAuthPassword", "pw"}}, [](const HTTPSettings& s) {
         // Without "basicAuth":true the user and password are not taken over, even though both are
         // present.
         EXPECT_EQ(s.BasicAuthUser, "");
         EXPECT_EQ(s.BasicAuthPassword, "");
       }},
      {R"({"basicAuth":true,"basicAuthUser":"bob"})", {{"basicAuthPassword", "pw"}}, [](const HTTPSettings& s) {
         auto o = s.HTTPClientOptions();
         ASSERT_TRUE(o.BasicAuth);
         EXPECT_EQ(o.BasicAuth->User, "bob");
         EXPECT_EQ(o.BasicAuth->Password, "pw");
       }},
      {R"({"tlsSkipVerify":true,"serverName":"x"})", {{"tlsCACert", "CA"}}, [](const HTTPSettings& s) {
         // tlsSkipVerify alone is enough to create TLS options, but not to take over the CA
         // certificate or the server name. The next case turns on tlsAuthWithCACert and gets both.
         auto o = s.HTTPClientOptions();
         ASSERT_TRUE(o.TLS);
         EXPECT_TRUE(o.TLS->InsecureSkipVerify);
         EXPECT_EQ(o.TLS->CACertificate, "");
         EXPECT_EQ(o.TLS->ServerName, "");
       }},
      {R"({"tlsAuthWithCACert":true,"serverName":"x"})", {{"tlsCACert", "CA"}, {"tlsClientKey", "K"}},
       [](const HTTPSettings& s) {
         auto o = s.HTTPClientOptions();
         ASSERT_TRUE(o.TLS);
         EXPECT_EQ(o.TLS->CACertificate, "CA");
         // The client key is taken over as well, although tlsAuth itself is not set.
         EXPECT_EQ(o.TLS->ClientKey, "K");
         EXPECT_EQ(o.TLS->ServerName, "x");
       }},
      {R"({"sigV4Auth":true,"sigV4Region":"r1","sigV4AuthType":"keys"})", {{"sigV4SecretKey", "sk"}},
       [](const HTTPSettings& s) {
         auto o = s.HTTPClientOptions();
         ASSERT_TRUE(o.SigV4);
         EXPECT_EQ(o.SigV4->Region, "r1");
         EXPECT_EQ(o.SigV4->AuthType, "keys");
         EXPECT_EQ(o.SigV4->SecretKey, "sk");
         // None of the given keys sets the service, so it stays empty here.
         EXPECT_EQ(o.SigV4->Service, "");
       }},
      {R"({"httpHeaderName1":"X-A","httpHeaderName2":"X-B","httpHeaderName3":"x-a","httpHeaderName5":"X-C"})",
       {{"httpHeaderValue1", "1"}, {"httpHeaderValue3", "3"}, {"httpHeaderValue5", "5"}},
       [](const HTTPSettings& s) {
         // Names and values are paired by number. Header 2 has no value and is dropped, and x-a
         // joins X-A because names ignore case, giving "1" then "3" in number order. Number 4 is
         // absent and ends the scan, so X-C at 5 is not reached.
         EXPECT_EQ(s.Header, (HeaderMap{{"X-A", {"1", "3"}}}));
       }},
  };
  for (const auto& c : cases) {
    // The checks run inside shared lambdas, so a failure needs the JSON text to show which case it
    // belongs to.
    SCOPED_TRACE(c.json);
    auto s = parseHTTPSettings(c.json, Secure(c.secure));
    ASSERT_TRUE(s) << s.error().message();
    c.check(*s);
  }
}

// Strings and booleans are strict, unlike the numbers above: a value of the wrong type fails the
// whole parse, and the string "true" does not pass for a boolean.
TEST(HTTPSettings, WrongTypesFailNamingTheKey) {
  struct Case {
    const char* json;
    const char* key;
  };
  for (const Case& c : {Case{R"({"url":5})", "url"}, Case{R"({"basicAuth":"true"})", "basicAuth"},
                        Case{R"({"tlsAuth":true,"serverName":[]})", "serverName"},
                        Case{R"({"httpHeaderName1":1})", "httpHeaderName1"}}) {
    auto s = parseHTTPSettings(c.json, nullptr);
    ASSERT_FALSE(s) << c.json;
    // The key is searched for with its quotes, so that a short one such as url can't match by
    // chance inside another word.
    EXPECT_NE(s.error().message().find(std::string("\"") + c.key + "\""), std::string::npos) << s.error().message();
  }
  EXPECT_FALSE(parseHTTPSettings("{", nullptr));
  // Deeply nested input has to come back as an ordinary error, where unbounded recursion could
  // exhaust the stack.
  EXPECT_FALSE(parseHTTPSettings(std::string(5000, '[') + std::string(5000, ']'), nullptr));
}

// Follows a data source through to client options, including which pair of credentials wins. With
// basic auth off, User and the secure value "password" are used; with it on, BasicAuthUser and
// "basicAuthPassword" take their place.
TEST(HTTPSettings, DataSourceOptions) {
  DataSourceInstanceSettings ds;
  ds.UID = "u1";
  ds.Name = "db";
  ds.Type = "postgres";
  ds.User = "reader";
  ds.JSONData = R"({"enableSecureSocksProxy":true,"url":"http://x"})";
  ds.DecryptedSecureJSONData = Secure({{"password", "p1"}, {"basicAuthPassword", "p2"}});
  auto ctx = core::Context::Background();
  auto o = HTTPClientOptions(ctx, ds);
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_TRUE(o->BasicAuth);
  EXPECT_EQ(o->BasicAuth->User, "reader");
  EXPECT_EQ(o->BasicAuth->Password, "p1");
  EXPECT_EQ(o->Labels, (std::map<std::string, std::string>{
                           {"datasource_name", "db"}, {"datasource_type", "postgres"}, {"datasource_uid", "u1"}}));
  // The raw settings travel along as custom options, next to the typed ones, under these two keys.
  EXPECT_TRUE(o->CustomOptions.contains("orvaneData"));
  EXPECT_TRUE(o->CustomOptions.contains("orvaneSecureData"));
  ASSERT_TRUE(o->ProxyOptions);  // enabled; the host configuration names no proxy
  EXPECT_EQ(o->ProxyOptions->ClientCfg, nullptr);

  // The same settings now carry both pairs of credentials, so this shows that the explicit basic
  // auth pair takes precedence over the data source user.
  ds.BasicAuthEnabled = true;
  ds.BasicAuthUser = "admin";
  o = HTTPClientOptions(ctx, ds);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->BasicAuth->User, "admin");
  EXPECT_EQ(o->BasicAuth->Password, "p2");

  AppInstanceSettings app;
  app.JSONData = R"({"timeout":3})";
  // Set by hand together with the JSON, since this test fills in the struct directly.
  app.HasJSONData = true;
  auto a = HTTPClientOptions(ctx, app);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Timeouts->Timeout, seconds(3));
  EXPECT_TRUE(a->CustomOptions.contains("orvaneData"));
  // No secure values were given for the app, so the matching custom option is left out and not
  // added empty.
  EXPECT_FALSE(a->CustomOptions.contains("orvaneSecureData"));
}

}  // namespace
