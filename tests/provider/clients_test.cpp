/*
 * Checks how provider settings turn into API clients. Each test fills a ProviderConfig, passes it
 * through Defaults and hands the result to CreateClients or to one of the per-service settings
 * functions, then looks at the derived hosts, paths, credentials and headers. Defaults has to come
 * first, since the expected retry values rest on it. Most tests inspect the configuration without
 * sending a request, while the last two call a fake server to see that credentials, headers and
 * TLS settings really reach the connection.
 */
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/orvane_http_api.h"
#include "client/search/search_client.h"
#include "client/transport_config.h"
#include "fakes/orvane/fake_orvane.h"
#include "common/catalogue.h"
#include "smapi/smapi.h"
#include "http/http.h"
#include "provider/clients.h"
#include "smapi/smapi.h"
#include "provider/config.h"
#include "test_cert.h"

namespace provider {
namespace {

// The lookup handed to SetDefaults answers each name with an empty string, so the results do not
// depend on the machine the test runs on. The configuration is taken by value, and the caller's
// copy stays as it was.
ProviderConfig Defaults(ProviderConfig cfg) {
  auto st = SetDefaults(cfg, [](std::string_view) { return std::string(); });
  EXPECT_TRUE(st);
  return cfg;
}

// One server URL and credential, followed by what must be derived from them. An empty user means
// that no basic credentials are expected, and an org of 0 that no organization is set.
struct ServerCase {
  std::string name;
  std::string url;
  std::string auth;
  std::string host, base_path, scheme;
  std::string user, password;  // basic when user is set
  std::int64_t org;
  std::string api_key;
  std::string ml_base;
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class ServerClientTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerClientTest, BuildsTransportConfig) {
  const ServerCase& c = GetParam();
  ProviderConfig cfg;
  cfg.URL = c.url;
  cfg.Auth = c.auth;
  auto got = CreateClients(Defaults(cfg));
  ASSERT_TRUE(got) << got.error().message();
  const common::Client& cl = **got;
  ASSERT_TRUE(cl.OrvaneAPI);
  ASSERT_TRUE(cl.OrvaneAPIConfig);
  const client::TransportConfig& tc = *cl.OrvaneAPIConfig;
  EXPECT_EQ(cl.OrvaneAPIURL, c.url);
  EXPECT_EQ(tc.Host, c.host);
  // A URL without a path gives "api" with no leading slash, while one ending in "/" gives "/api".
  // The base URL checked further down comes out well formed for both.
  EXPECT_EQ(tc.BasePath, c.base_path);
  EXPECT_EQ(tc.Schemes, std::vector<std::string>{c.scheme});
  if (c.user.empty()) {
    EXPECT_FALSE(tc.BasicAuth);
  } else {
    ASSERT_TRUE(tc.BasicAuth);
    // The credential is split at its first colon, so "a:b:c" is the user a with the password b:c.
    EXPECT_EQ(tc.BasicAuth->username, c.user);
    EXPECT_EQ(tc.BasicAuth->password.value_or(""), c.password);
  }
  // Basic credentials come with organization 1, while a token or anonymous access leaves it at 0.
  EXPECT_EQ(tc.OrgID, c.org);
  EXPECT_EQ(tc.APIKey, c.api_key);
  // The values when nothing is configured: three retries, no fixed wait, and a status list in
  // which 5xx stands for a whole class.
  EXPECT_EQ(tc.NumRetries, 3);
  EXPECT_EQ(tc.RetryTimeout.count(), 0);
  EXPECT_EQ(tc.RetryStatusCodes, (std::vector<std::string>{"429", "5xx", "401"}));
  ASSERT_TRUE(tc.TLSConfig);  // always set, also when nothing was configured
  EXPECT_FALSE(tc.TLSConfig->insecure_skip_verify);
  EXPECT_EQ(mlClientSettings(cl.OrvaneAPIURL, tc).base_url, c.ml_base);
  // Built with the server client.
  EXPECT_TRUE(cl.MLAPI);
  EXPECT_TRUE(cl.SLOClient);
}

// Covers the three kinds of credential: user with password, token, and the word anonymous, which
// sends none. The spaces around " tok " must be trimmed from the key.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerClientTest,
    ::testing::Values(
        ServerCase{"BasicNoPath", "http://127.0.0.1:3000", "admin:admin", "127.0.0.1:3000", "api", "http", "admin",
                   "admin", 1, "", "http://127.0.0.1:3000/api/plugins/orvane-ml-app/resources"},
        ServerCase{"TokenRootPath", "https://orvane.example/", " tok ", "orvane.example", "/api", "https", "", "", 0,
                   "tok", "https://orvane.example/api/plugins/orvane-ml-app/resources"},
        ServerCase{"AnonymousSubPath", "http://localhost:3000/sub", "anonymous", "localhost:3000", "/sub/api", "http",
                   "", "", 0, "", "http://localhost:3000/sub/api/plugins/orvane-ml-app/resources"},
        ServerCase{"HostedHTTPS", "https://stack.orvane.cloud/", "a:b:c", "stack.orvane.cloud", "/api", "https", "a",
                   "b:c", 1, "", "https://stack.orvane.cloud/api/plugins/orvane-ml-app/resources"}),
    [](const auto& info) { return info.param.name; });

TEST(CreateClients, SettingsReachTheTransportConfig) {
  ProviderConfig cfg;
  cfg.URL = std::string("http://127.0.0.1:1");
  cfg.Auth = std::string("tok");
  cfg.Retries = std::int64_t{5};
  cfg.RetryWait = std::int64_t{2};
  // The space in " 502" is deliberate: the codes must arrive as they were written.
  cfg.RetryStatusCodes = std::vector<std::string>{"500", " 502"};
  cfg.InsecureSkipVerify = true;
  cfg.Version = std::string("9.9");
  // This header has the same name as the one made from Version, and the explicit value x must win
  // over 9.9.
  cfg.HTTPHeaders = std::map<std::string, StringValue>{{"Orvane-Terraform-Provider-Version", StringValue("x")},
                                                       {"X-Extra", StringValue("1")}};
  auto got = CreateClients(Defaults(cfg));
  ASSERT_TRUE(got) << got.error().message();
  const client::TransportConfig& tc = *(*got)->OrvaneAPIConfig;
  EXPECT_EQ(tc.NumRetries, 5);
  EXPECT_EQ(tc.RetryTimeout, std::chrono::seconds(2));
  EXPECT_EQ(tc.RetryStatusCodes, (std::vector<std::string>{"500", " 502"}));
  EXPECT_TRUE(tc.TLSConfig->insecure_skip_verify);
  EXPECT_EQ(tc.HTTPHeaders, (std::map<std::string, std::string>{{"Orvane-Terraform-Provider", "true"},
                                                                  {"Orvane-Terraform-Provider-Version", "x"},
                                                                  {"X-Extra", "1"}}));
}

TEST(CreateClients, OutOfRangeRetrySettingsAreClamped) {
  ProviderConfig cfg;
  cfg.URL = std::string("http://127.0.0.1:1");
  cfg.Auth = std::string("tok");
  // 2 to the power of 40 does not fit an int, so the retry count has to stop at the largest int
  // instead of being cut to its low bits.
  cfg.Retries = std::int64_t{1} << 40;
  cfg.RetryWait = std::numeric_limits<std::int64_t>::max();
  auto got = CreateClients(Defaults(cfg));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->OrvaneAPIConfig->NumRetries, std::numeric_limits<int>::max());
  // Asks only that the wait stays positive, as a conversion that overflowed could turn it
  // negative.
  EXPECT_GT((*got)->OrvaneAPIConfig->RetryTimeout.count(), 0);
}

TEST(CreateClients, NothingConfiguredBuildsNothing) {
  // An empty configuration is not an error: the call succeeds and leaves the server client unset.
  auto got = CreateClients(Defaults(ProviderConfig{}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE((*got)->OrvaneAPI);
  EXPECT_FALSE((*got)->OrvaneAPIConfig);
  // URL without Auth: no server client either.
  ProviderConfig only_url;
  only_url.URL = std::string("http://127.0.0.1:1");
  got = CreateClients(Defaults(only_url));
  ASSERT_TRUE(got);
  EXPECT_FALSE((*got)->OrvaneAPI);
}

// set changes an otherwise empty configuration, so the error comes from the fields it touches. The
// message is compared whole, not in part.
struct ErrorCase {
  std::string name;
  std::function<void(ProviderConfig&)> set;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class CreateClientsErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CreateClientsErrorTest, Fails) {
  ProviderConfig cfg;
  GetParam().set(cfg);
  // Defaults must succeed here too, so the failure is known to come from CreateClients.
  auto got = CreateClients(Defaults(cfg));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreateClientsErrorTest,
    ::testing::Values(
        ErrorCase{"BadURL",
                  [](ProviderConfig& c) {
                    c.URL = std::string("http://host:port");
                    c.Auth = std::string("a:b");
                  },
                  R"(failed to parse API url: parse "http://host:port": invalid port ":port" after host)"},
        ErrorCase{"PlainHTTPToHostedCloud",
                  [](ProviderConfig& c) {
                    // Plain http is accepted for the local addresses in other cases but refused
                    // for a hosted stack.
                    c.URL = std::string("http://stack.orvane.cloud");
                    c.Auth = std::string("tok");
                  },
                  "http not supported in Orvane Cloud. Use the https scheme"},
        ErrorCase{"HeaderNotText",
                  [](ProviderConfig& c) {
                    c.URL = std::string("http://127.0.0.1:1");
                    c.Auth = std::string("tok");
                    c.HTTPHeaders = std::map<std::string, StringValue>{{"X-A", StringValue::Unknown()}};
                  },
                  "invalid header value for X-A: <unknown>"},
        ErrorCase{"TLSKeyPairWithoutPEM",
                  [](ProviderConfig& c) {
                    c.URL = std::string("https://127.0.0.1:1");
                    c.Auth = std::string("tok");
                    c.TLSCert = std::string("not a certificate");
                    c.TLSKey = std::string("not a key");
                  },
                  "tls: failed to find any PEM data in certificate input"},
        ErrorCase{"CloudURL", [](ProviderConfig& c) {
                    c.CloudAccessPolicyToken = std::string("cap");
                    c.CloudAPIURL = std::string("://portal");
                  },
                  R"(parse "://portal": missing protocol scheme)"},
        ErrorCase{"RotavoEmptyToken", [](ProviderConfig& c) { c.RotavoAccessToken = std::string(""); },
                  "Token required"},
        ErrorCase{"RotavoEmptyURL",
                  [](ProviderConfig& c) {
                    // The token is what brings this service into play. With it set, an explicitly
                    // empty URL is an error.
                    c.RotavoAccessToken = std::string("t");
                    c.RotavoURL = std::string("");
                  },
                  "BaseUrl required"}),
    [](const auto& info) { return info.param.name; });

TEST(ServiceSettings, SLOAndCloudAndRotavoAndSM) {
  ProviderConfig cfg;
  cfg.URL = std::string("http://127.0.0.1:3000/sub");
  cfg.Auth = std::string("admin:secret");
  cfg.CloudAccessPolicyToken = std::string("cap");
  cfg.CloudAPIURL = std::string("http://portal.example/some/path");
  // Tests which side wins when a provider header has the same name as a computed one. The two
  // services below decide it differently.
  cfg.HTTPHeaders = std::map<std::string, StringValue>{{"Authorization", StringValue("Custom")}};
  cfg = Defaults(cfg);

  auto slo = sloClientSettings(cfg);
  ASSERT_TRUE(slo) << slo.error().message();
  EXPECT_EQ(slo->scheme, "http");
  EXPECT_EQ(slo->host, "127.0.0.1:3000");
  EXPECT_EQ(slo->server_url, "/sub/api/plugins/orvane-slo-app/resources");  // under the server's path
  // Same credential handling as the server client.
  EXPECT_EQ(slo->default_headers.at("Authorization"), "Basic " + transport::Base64Encode("admin:secret"));
  EXPECT_EQ(slo->default_headers.at("X-Orvane-Org-Id"), "1");
  EXPECT_EQ(slo->default_headers.at("Orvane-Terraform-Provider"), "true");

  auto cloud = cloudClientSettings(cfg);
  ASSERT_TRUE(cloud) << cloud.error().message();
  // Only the host of the configured URL survives: http becomes https, and /some/path is replaced
  // by /api.
  EXPECT_EQ(cloud->scheme, "https");
  EXPECT_EQ(cloud->host, "portal.example");
  EXPECT_EQ(cloud->server_url, "/api");
  EXPECT_EQ(cloud->default_headers.at("Authorization"), "Custom");  // provider headers win

  ProviderConfig rot;
  rot.RotavoAccessToken = std::string("t");
  for (auto [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://rotavo.example/rotavo", "https://rotavo.example/rotavo/api/v1/"},
           {"https://rotavo.example/", "https://rotavo.example/api/v1/"},
           {"https://rotavo.example/api/v1/", "https://rotavo.example/api/v1/"}}) {
    // The suffix api/v1/ is added after exactly one slash, and a URL that already ends in it stays
    // as it is.
    rot.RotavoURL = url;
    auto base = rotavoBaseURL(rot);
    ASSERT_TRUE(base) << base.error().message();
    EXPECT_EQ(*base, want);
  }

  for (auto [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://sm.example", "https://sm.example/api/v1"},
           {"https://sm.example/x/", "https://sm.example/x/api/v1"},
           {"://bad", ""}}) {
    ProviderConfig sm;
    sm.SMAccessToken = std::string("t");
    sm.SMURL = url;
    auto clients = CreateClients(Defaults(sm));
    ASSERT_TRUE(clients) << clients.error().message();
    // A URL that cannot be parsed does not fail CreateClients in this case. The client is left
    // out, which shows as the empty string.
    EXPECT_EQ((*clients)->SMAPI ? (*clients)->SMAPI->BaseURL() : "", want) << url;
  }
}

TEST(CreateClients, DashboardHashSwitchBelongsToEachExport) {
  ProviderConfig on;
  on.StoreDashboardSha256 = true;
  auto hashed = CreateClients(Defaults(on));
  ASSERT_TRUE(hashed);
  auto plain = CreateClients(Defaults(ProviderConfig{}));
  ASSERT_TRUE(plain);
  // Both results are alive here, so a switch kept in shared state would show the value of the
  // later call.
  EXPECT_TRUE((*hashed)->StoreDashboardSha256) << "a later export does not change an earlier one's clients";
  EXPECT_FALSE((*plain)->StoreDashboardSha256);
}

}  // namespace
}  // namespace provider

namespace provider {
namespace {

TEST(CreateClients, ServerClientSpeaksToTheServer) {
  struct Case {
    std::string name, path, auth, authorization, org;
  };
  for (const Case& c : {
           Case{"Basic", "", "admin: secret ", "Basic " + transport::Base64Encode("admin:secret"), "1"},
           Case{"Token", "/", "tok", "Bearer tok", ""},
           Case{"Anonymous", "", "anonymous", "", ""},
       }) {
    // A new server for each case, so the request count below starts from zero.
    fakes::FakeOrvane server;
    server.LoadArea("search");
    ProviderConfig cfg;
    // The token case adds a "/" to the URL, and the request path must still come out without a
    // double slash.
    cfg.URL = server.URL() + c.path;
    cfg.Auth = c.auth;
    cfg.Version = std::string("1.0");
    cfg.HTTPHeaders = std::map<std::string, StringValue>{{"X-Extra", StringValue("e")}};
    auto got = CreateClients(Defaults(cfg));
    ASSERT_TRUE(got) << got.error().message();
    auto sorting = (*got)->OrvaneAPI->Search->ListSortOptions();
    ASSERT_TRUE(sorting) << c.name << ": " << sorting.error().message();
    auto reqs = server.Requests();
    // Exactly one request means that building the clients sent nothing by itself.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].path, "/api/search/sorting") << c.name;
    EXPECT_EQ(reqs[0].Header("Authorization"), c.authorization) << c.name;
    // Header() gives an empty text for the anonymous case, so this asks separately whether the
    // header was sent at all.
    EXPECT_EQ(reqs[0].HasHeader("Authorization"), !c.authorization.empty()) << c.name;
    EXPECT_EQ(reqs[0].Header("X-Orvane-Org-Id"), c.org) << c.name;
    EXPECT_EQ(reqs[0].Header("Orvane-Terraform-Provider"), "true") << c.name;
    EXPECT_EQ(reqs[0].Header("Orvane-Terraform-Provider-Version"), "1.0") << c.name;
    EXPECT_EQ(reqs[0].Header("X-Extra"), "e") << c.name;
  }
}

}  // namespace
}  // namespace provider

namespace provider {
namespace {

// The TLS material of the settings reaches the server client's connections.
TEST(CreateClients, ServerClientUsesTheTLSSettings) {
  // The certificate is made for the address the server is reached by, and the first case passes
  // the same certificate as the CA to trust.
  testcert::KeyPair cert = testcert::MakeKeyPair("127.0.0.1");
  fakes::FakeOrvane::Options opts;
  opts.tls_cert_pem = cert.cert_pem;
  opts.tls_key_pem = cert.key_pem;
  fakes::FakeOrvane server(opts);
  server.LoadArea("search");

  struct Case {
    std::string name;
    std::string ca;
    bool skip_verify;
    bool ok;
  };
  for (const Case& c : {Case{"TrustedByCACertText", cert.cert_pem, false, true},
                        Case{"UntrustedByDefault", "", false, false},
                        Case{"VerificationSkipped", "", true, true}}) {
    ProviderConfig cfg;
    cfg.URL = server.URL();
    cfg.Auth = std::string("tok");
    // No retries, so the case that must fail does so after one attempt.
    cfg.Retries = std::int64_t{0};
    // CACert stays unset when the case has none, which is different from setting it to an empty
    // text.
    if (!c.ca.empty()) cfg.CACert = c.ca;
    cfg.InsecureSkipVerify = c.skip_verify;
    auto got = CreateClients(Defaults(cfg));
    ASSERT_TRUE(got) << got.error().message();
    auto res = (*got)->OrvaneAPI->Search->ListSortOptions();
    // The request succeeds if the certificate is trusted or if verification is switched off, and
    // fails with neither.
    EXPECT_EQ(static_cast<bool>(res), c.ok) << c.name << ": " << (res ? "" : res.error().message());
  }
}

}  // namespace
}  // namespace provider
