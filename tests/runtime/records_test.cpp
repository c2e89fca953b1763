/*
 * Checks the request records at the plugin boundary: header helpers, user agent parsing,
 * conversion from protobuf messages, settings identity, build info and the TLS helpers. Headers
 * come in two storage forms, a list of values per name for resource calls and a single string
 * under an http_ prefix for health checks and data queries. Lookups in both forms compare
 * canonical names, while the stored key keeps the spelling it was given.
 */
#include <gtest/gtest.h>

#include "backend.pb.h"
#include "core/context.h"
#include "runtime/buildinfo.h"
#include "runtime/convert.h"
#include "runtime/header.h"
#include "runtime/records.h"
#include "runtime/tls/cert.h"

namespace backend {
namespace {

TEST(Headers, CanonicalKey) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-ID-TOKEN"), "X-Id-Token");
  // A space cannot occur in a header name, so the text comes back unchanged instead of being
  // capitalised.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

TEST(Headers, StringMapRule) {
  // Bare authorization and cookie are accepted, http_x-custom loses its prefix, and random has
  // neither. HTTP_Other is dropped because the prefix match is case-sensitive.
  std::map<std::string, std::string> m{{"authorization", "Bearer t"}, {"http_x-custom", "1"},
                                       {"HTTP_Other", "dropped"},     {"cookie", "c=1"},
                                       {"random", "dropped"}};
  HeaderMap h = GetHTTPHeadersFromStringMap(m);
  EXPECT_EQ(h, (HeaderMap{{"Authorization", {"Bearer t"}}, {"Cookie", {"c=1"}}, {"X-Custom", {"1"}}}));
  DeleteHTTPHeaderInStringMap(m, "X-Custom");
  EXPECT_FALSE(m.count("http_x-custom"));
  EXPECT_EQ(m.size(), 4u);
}

TEST(Headers, ResourceRequestHelpers) {
  CallResourceRequest r;
  r.SetHTTPHeader("x-test", "1");
  // The raw map now holds x-test and X-TEST. Both canonicalise to X-Test, so GetHTTPHeaders merges
  // their values into one list.
  r.Headers["X-TEST"] = {"2"};
  auto merged = r.GetHTTPHeaders()["X-Test"];
  // Sorting keeps the check independent of the order in which the two spellings are merged.
  std::sort(merged.begin(), merged.end());
  EXPECT_EQ(merged, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.GetHTTPHeader("X-Test"), r.GetHTTPHeaders()["X-Test"].front());
  EXPECT_EQ(r.Headers.count("x-test"), 1u);  // stored under the name as passed
  r.DeleteHTTPHeader("X-Test");
  EXPECT_EQ(r.Headers.size(), 1u);  // at most one entry goes
}

TEST(Headers, StringMapPrefixAndSingleDeletion) {
  HeaderMap h = GetHTTPHeadersFromStringMap({{"http_X-Custom", "a"}, {"authorization", "b"}, {"Accept", "c"}});
  EXPECT_EQ(h, (HeaderMap{{"Authorization", {"b"}}, {"X-Custom", {"a"}}}));
  std::map<std::string, std::string> m{{"http_X-Custom", "1"}, {"x-custom", "2"}};
  // Five matching rules or not, one call removes one entry; the check leaves open which of the two
  // keys goes.
  DeleteHTTPHeaderInStringMap(m, "X-Custom");
  EXPECT_EQ(m.size(), 1u);
}

// Health checks and data queries keep headers in the string-map form.
template <typename R>
class StringMapRequest : public ::testing::Test {};
using StringMapRequests = ::testing::Types<CheckHealthRequest, QueryDataRequest>;
// The same body runs once per request type, so both must offer the same Headers map and helper
// methods.
TYPED_TEST_SUITE(StringMapRequest, StringMapRequests);

TYPED_TEST(StringMapRequest, HeaderHelpers) {
  TypeParam r;
  r.SetHTTPHeader("x-test", "1");
  EXPECT_EQ(r.Headers, (StringMap{{"http_x-test", "1"}}));  // name kept as passed
  EXPECT_EQ(r.GetHTTPHeader("X-Test"), "1");
  EXPECT_EQ(r.GetHTTPHeaders(), (HeaderMap{{"X-Test", {"1"}}}));
  r.Headers["Authorization"] = "Bearer t";
  EXPECT_EQ(r.GetHTTPHeader("authorization"), "Bearer t");
  // X-TEST removes http_x-test because names are compared in canonical form; the bare
  // Authorization entry is untouched.
  r.DeleteHTTPHeader("X-TEST");
  EXPECT_EQ(r.Headers, (StringMap{{"Authorization", "Bearer t"}}));
  r.DeleteHTTPHeader("Authorization");
  EXPECT_TRUE(r.Headers.empty());
  // An absent header reads as an empty string, so this call cannot tell missing from empty.
  EXPECT_EQ(r.GetHTTPHeader("X-Test"), "");
}

TEST(UserAgent, Parse) {
  struct Case {
    std::string text;
    // The accepted versions have three numeric parts, with an optional suffix such as -beta1. 10.4
    // fails for lack of a third part, and x86_64 fails where amd64 and arm64 pass.
    bool ok;
  } cases[] = {{"Orvane/10.4.1 (linux; amd64)", true},
               {"Orvane/10.4.1-beta1 (darwin; arm64)", true},
               {"Orvane/10.4 (linux; amd64)", false},
               {"Orvane/10.4.1 (linux; x86_64)", false},
               {"", false}};
  for (auto& c : cases) {
    auto ua = UserAgent::Parse(c.text);
    EXPECT_EQ(ua.has_value(), c.ok) << c.text;
    if (ua) EXPECT_EQ(ua->String(), c.text);
    else EXPECT_EQ(ua.error().message(), "invalid user agent format");
  }
  auto ua = UserAgent::Parse("Orvane/10.4.1 (linux; amd64)");
  EXPECT_EQ(ua->OrvaneVersion(), "10.4.1");
  EXPECT_EQ(ua->OS(), "linux");
  EXPECT_EQ(ua->Arch(), "amd64");
}

TEST(Convert, PluginContext) {
  pluginv2::CallResourceRequest msg;
  auto* pc = msg.mutable_plugincontext();
  pc->set_orgid(7);
  pc->set_pluginid("p");
  // The two-part version does not parse. The conversion still succeeds and leaves UserAgent unset.
  pc->set_useragent("Orvane/10.4 (linux; amd64)");
  // Calling the mutable accessor makes the submessage present even though its value is the
  // default; zero milliseconds becomes the epoch.
  pc->mutable_appinstancesettings()->set_lastupdatedms(0);
  pc->mutable_datasourceinstancesettings()->set_name("ds");
  (*msg.mutable_headers())["content-type"].add_values("text/plain");
  CallResourceRequest r = convert::FromProto(msg);
  EXPECT_EQ(r.PluginContext.OrgID, 7);
  ASSERT_TRUE(r.PluginContext.AppInstanceSettings);
  EXPECT_EQ(r.PluginContext.AppInstanceSettings->Updated, TimePoint{});
  // The message gives the data source no type, so the expected value is the plugin id.
  EXPECT_EQ(r.PluginContext.DataSourceInstanceSettings->Type, "p");
  EXPECT_FALSE(r.PluginContext.UserAgent);
  EXPECT_FALSE(r.PluginContext.User);
  ASSERT_TRUE(r.PluginContext.OrvaneConfig);
  EXPECT_TRUE(r.PluginContext.OrvaneConfig->Map().empty());
  EXPECT_EQ(r.Headers.count("content-type"), 1u);

  // A null message gives a zero context, yet OrvaneConfig is still set, so readers can call Map()
  // on it.
  PluginContext zero = convert::FromProto(nullptr);
  EXPECT_EQ(zero.OrgID, 0);
  EXPECT_FALSE(zero.AppInstanceSettings);
  ASSERT_TRUE(zero.OrvaneConfig);
  EXPECT_EQ(convert::TimeFromMillis(1500) - TimePoint{}, std::chrono::milliseconds(1500));
  EXPECT_EQ(PluginConfigFromContext(core::Context::Background()).PluginID, "");
}

TEST(Settings, GroupVersionKind) {
  AppInstanceSettings app;
  app.APIVersion = "v0alpha1";
  DataSourceInstanceSettings ds;
  EXPECT_EQ(GVK(app), (GroupVersionKind{"orvane-plugin-sdk", "v0alpha1", "AppInstanceSettings"}));
  EXPECT_EQ(GVK(ds), (GroupVersionKind{"orvane-plugin-sdk", "", "DataSourceInstanceSettings"}));
}

TEST(BuildInfo, JSONFormAndErrors) {
  auto only_version = ParseBuildInfo(R"({"version":"1.2.3","unknown":true})");
  ASSERT_TRUE(only_version);
  // Unknown keys are ignored on input and unset fields are left out on output.
  EXPECT_EQ(InfoToJSON(*only_version), R"({"version":"1.2.3"})");
  EXPECT_EQ(ParseBuildInfo("").error().message(), "build info was now set when this was compiled");
  auto embedded = BuildInfoGetter()();
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->PluginID, "orvane-stockwright-app");
  EXPECT_EQ(embedded->Version, "0.1.0");
  EXPECT_EQ(embedded->Build, 112);
  std::string text = InfoToJSON(*embedded);
  EXPECT_EQ(text.find("\"pr\""), std::string::npos);
  // Key order is checked on the text, since parsing would hide it. A missing time key fails too,
  // because npos is the largest value.
  EXPECT_LT(text.find("\"time\""), text.find("\"pluginID\""));
  EXPECT_LT(text.find("\"hash\""), text.find("\"build\""));
}

}  // namespace
}  // namespace backend

namespace backend {
namespace {

TEST(TLS, Base64RawAndCertificate) {
  struct Case {
    // Encoding is unpadded, so one byte gives two characters and two bytes give three. The last
    // case needs the slash of the standard alphabet.
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xff\xfe", "//4"}};
  for (auto& c : cases) {
    EXPECT_EQ(tls::Base64RawEncode(c.in), c.out);
    EXPECT_EQ(tls::Base64RawDecode(c.out).value(), c.in);
  }
  // Padding is an error for the raw form, even after valid characters.
  EXPECT_FALSE(tls::Base64RawDecode("Zm9v="));
  auto pair = tls::GenerateSelfSigned();
  ASSERT_TRUE(pair);
  EXPECT_EQ(tls::DERToPEM(pair->cert_der).value(), pair->cert_pem);
  EXPECT_NE(pair->key_pem.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace backend
