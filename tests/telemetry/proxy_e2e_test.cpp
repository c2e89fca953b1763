// End-to-end: stockwright-host launches the proxy plugin with data-source
// settings and the host's secure-proxy keys; its health check reaches the
// HTTP target through the fake SOCKS proxy over mutual TLS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/socks/socks_proxy.h"
#include "runtime/tls/cert.h"
#include "http/http.h"

// HealthAndMetrics passes this to posix_spawn, so the host starts with the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Without STOCKWRIGHT_BIN the path is the relative "bin", which resolves only from the directory
// that holds it.
std::string Bin() {
  const char* b = std::getenv("STOCKWRIGHT_BIN");
  return b ? b : "bin";
}

// A file that can't be opened reads as an empty string, not as an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The proxy and the target live in the test process, while the host is a child process that learns
// their addresses from the settings file. The tests can therefore ask both fakes what they saw
// once the host has exited.
class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/proxy-e2e-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    fs::create_directory(tmp_ / "sock");
    // Each self-signed certificate is its own root: the plugin gets the server's as its CA, and
    // the proxy gets the client's.
    server_ = *backend::tls::GenerateSelfSigned();
    client_ = *backend::tls::GenerateSelfSigned();
    proxy_ = std::make_unique<fakes::SocksProxy>(
        fakes::SocksProxy::Options{true, server_.cert_pem, server_.key_pem, client_.cert_pem});
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Needs proxy_ from SetUp, since the proxy's address goes into the file.
  std::string Settings() {
    // The tests look for these values at the far end: the uid and secureSocksProxyPassword become
    // the SOCKS user and password, basicAuthUser and basicAuthPassword the Authorization header,
    // and httpHeaderName1 pairs with httpHeaderValue1 through the shared number.
    json s = {
        {"orgId", 3},
        {"pluginId", "stockwright-proxy-plugin"},
        {"dataSourceInstanceSettings",
         {{"id", 11},
          {"uid", "ds-uid-1"},
          {"name", "inventory"},
          {"url", target_.URL() + "/api/health"},
          {"jsonData",
           {{"enableSecureSocksProxy", true}, {"basicAuth", true}, {"basicAuthUser", "alice"}, {"httpHeaderName1", "X-A"}}},
          {"decryptedSecureJsonData",
           {{"basicAuthPassword", "pw"}, {"httpHeaderValue1", "a-value"}, {"secureSocksProxyPassword", "proxy-pw"}}}}},
        {"orvaneConfig",
         {{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
          {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", server_.cert_pem},
          {"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", client_.cert_pem},
          {"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", client_.key_pem},
          {"OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", proxy_->Address()},
          {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "localhost"}}}};
    fs::path p = tmp_ / "settings.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // host opens it.
    std::ofstream(p) << s.dump();
    return p.string();
  }

  // Runs the host with a health and a metrics call; gives their answer lines.
  std::pair<json, json> HealthAndMetrics() {
    std::vector<std::string> args{"--socket-dir", (tmp_ / "sock").string(), "--plugin",
                                  Bin() + "/stockwright-proxy-plugin", "--settings", Settings(), "--health",
                                  "--metrics"};
    std::string program = Bin() + "/stockwright-host";
    // The pointers refer into program and args, so neither string storage may change until the
    // spawn is done.
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string o = (tmp_ / "out").string(), e = (tmp_ / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With files instead of pipes, the child can't block on a full pipe while the test sits in
    // waitpid.
    posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) return {};
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    waitpid(pid, &st, 0);
    err_ = Slurp(e);
    // An ASSERT can't be used in a function that returns a value, so parsing goes on after a
    // failed exit.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << err_;
    json health, metrics;
    std::istringstream in(Slurp(o));
    for (std::string l; std::getline(in, l);) {
      // With exceptions off, a line that isn't JSON comes back as discarded and is skipped.
      json j = json::parse(l, nullptr, false);
      if (j.is_discarded()) continue;
      if (j.value("call", "") == "health") health = j;
      if (j.value("call", "") == "metrics") metrics = j;
    }
    return {health, metrics};
  }

  fs::path tmp_;
  backend::tls::KeyPair server_, client_;
  // A pointer, because the proxy's options need the certificates that SetUp makes.
  std::unique_ptr<fakes::SocksProxy> proxy_;
  fakes::HTTPTarget target_;
  // The host's stderr, kept for failure messages and for the check that no password was printed.
  std::string err_;
};

TEST_F(ProxyE2E, HealthCheckReachesTheDataSourceThroughTheProxy) {
  auto [health, metrics] = HealthAndMetrics();
  EXPECT_EQ(health.value("status", ""), "OK") << health.dump() << err_;

  auto seen = target_.Requests();
  ASSERT_EQ(seen.size(), 1u) << err_;
  EXPECT_EQ(seen[0].target, "/api/health");
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic " + transport::Base64Encode("alice:pw"));
  EXPECT_EQ(seen[0].Header("X-A"), "a-value");

  // The target would see the same request over a direct connection; only the recorded CONNECT
  // shows that it went through the proxy.
  auto connects = proxy_->Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].user, "ds-uid-1");
  EXPECT_EQ(connects[0].password, "proxy-pw");
  EXPECT_EQ(connects[0].target, target_.HostPort());

  std::string text = metrics.value("prometheus", "");
  // Code 0 is the SOCKS success reply. The datasource label is the name from the settings and the
  // type is the pluginId.
  EXPECT_NE(text.find(R"(orvane_secure_socks_requests_duration_count{code="0",datasource="inventory",datasource_type="stockwright-proxy-plugin"} 1)"),
            std::string::npos)
      << text;
  EXPECT_EQ(err_.find("proxy-pw"), std::string::npos);
}

TEST_F(ProxyE2E, RefusedConnectIsCountedUnderItsReplyCode) {
  // Reply 5 is "connection refused" in SOCKS5. It must be set before the host starts its health
  // check.
  proxy_->SetReply(5);
  auto [health, metrics] = HealthAndMetrics();
  EXPECT_EQ(health.value("status", ""), "ERROR") << health.dump();
  EXPECT_NE(health.value("message", "").find("connection refused"), std::string::npos) << health.dump();
  // A refused CONNECT must not fall back to a direct connection.
  EXPECT_TRUE(target_.Requests().empty());
  std::string text = metrics.value("prometheus", "");
  EXPECT_NE(text.find(R"(orvane_secure_socks_requests_duration_count{code="5",datasource="inventory")"),
            std::string::npos)
      << text;
}

}  // namespace
