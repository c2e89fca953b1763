// Client settings of the resource-file export's server API.
#include <gtest/gtest.h>

#include "client/transport_config.h"
#include "http/http.h"
#include "sarkle/orvane/client_api.h"
#include "sarkle/orvane/config.h"

namespace {

struct SettingsCase {
  std::string name;
  std::string url;
  std::string credentials;
  bool insecure = false;
  std::string host, scheme, base_path;
  std::string user, password;  // user empty: no basic authentication
  std::string api_key;
  bool tls = false;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class ClientSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ClientSettings, FollowTheURLAndCredentials) {
  const auto& c = GetParam();
  sarkle::OrvaneConfig config = sarkle::orvane::NewOrvaneConfig(c.url, c.credentials);
  config.InsecureSkipVerify = c.insecure;
  config.TLSHost = "orvane.internal";
  auto cfg = sarkle::orvane::ClientTransportConfig(config);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ((*cfg)->Host, c.host);
  EXPECT_EQ((*cfg)->Schemes, std::vector<std::string>{c.scheme});
  EXPECT_EQ((*cfg)->BasePath, c.base_path);
  EXPECT_EQ((*cfg)->OrgID, 0);
  EXPECT_EQ((*cfg)->APIKey, c.api_key);
  ASSERT_EQ((*cfg)->BasicAuth != nullptr, !c.user.empty());
  if ((*cfg)->BasicAuth) {
    EXPECT_EQ((*cfg)->BasicAuth->username, c.user);
    EXPECT_EQ((*cfg)->BasicAuth->password.value_or(""), c.password);
  }
  ASSERT_EQ((*cfg)->TLSConfig != nullptr, c.tls);
  if (c.tls) {
    EXPECT_TRUE((*cfg)->TLSConfig->insecure_skip_verify);
    EXPECT_EQ((*cfg)->TLSConfig->server_name, "orvane.internal");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ClientSettings,
    ::testing::Values(
        SettingsCase{.name = "TokenNoPath", .url = "https://orvane.example:3443", .credentials = "tok",
                     .host = "orvane.example:3443", .scheme = "https", .base_path = "api", .api_key = "tok"},
        SettingsCase{.name = "UserWithPathPrefix", .url = "https://orvane.example/orvane/", .credentials = "admin:pw",
                     .host = "orvane.example", .scheme = "https", .base_path = "/orvane/api", .user = "admin",
                     .password = "pw"},
        SettingsCase{.name = "PasswordWithColons", .url = "http://127.0.0.1:3000", .credentials = " admin : a:b ",
                     .host = "127.0.0.1:3000", .scheme = "http", .base_path = "api", .user = "admin",
                     .password = "a:b"},
        SettingsCase{.name = "UserWithEmptyPassword", .url = "http://h", .credentials = "admin:", .host = "h",
                     .scheme = "http", .base_path = "api", .user = "admin"},
        SettingsCase{.name = "Anonymous", .url = "HTTP://h/", .credentials = "anonymous", .host = "h",
                     .scheme = "http", .base_path = "/api"},
        SettingsCase{.name = "InsecureOverHTTPHasNoEffect", .url = "http://h", .credentials = "tok", .insecure = true,
                     .host = "h", .scheme = "http", .base_path = "api", .api_key = "tok"},
        SettingsCase{.name = "InsecureOverHTTPS", .url = "https://10.0.0.5/", .credentials = "tok", .insecure = true,
                     .host = "10.0.0.5", .scheme = "https", .base_path = "/api", .api_key = "tok", .tls = true}),
    [](const auto& info) { return info.param.name; });

TEST(ClientSettings, UnparsableURL) {
  auto cfg = sarkle::orvane::ClientTransportConfig(sarkle::orvane::NewOrvaneConfig("http://h:port/", "tok"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "invalid Orvane URL");
  EXPECT_FALSE(sarkle::orvane::NewClientServerAPI(sarkle::orvane::NewOrvaneConfig("http://h:port/", "tok")));
}

}  // namespace
