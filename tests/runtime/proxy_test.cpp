// The secure SOCKS proxy client: configuration, options, the dialer against
// the fake proxy over TLS, and HTTP clients whose connections it carries.
#include <gtest/gtest.h>

#include "core/context.h"
#include "fakes/socks/socks_proxy.h"
#include "runtime/httpclient.h"
#include "runtime/metrics.h"
#include "runtime/netconn.h"
#include "runtime/proxy.h"
#include "runtime/records.h"
#include "runtime/tls/cert.h"

namespace {

using namespace backend;

// Builds a host configuration from literal settings, so the tests don't depend on the environment.
OrvaneCfg Host(StringMap m) { return OrvaneCfg(std::make_shared<const StringMap>(std::move(m))); }

// Text of the process-wide registry. Counts carry over from one test to the next, so the dial
// tests use a different data source name for each count they look up.
std::string MetricsText() { return metrics::WriteText(metrics::DefaultRegistry().Gather()); }

TEST(ProxyConfig, HostConfiguration) {
  // The switch must read exactly "true". "True" leaves the proxy off, which is reported as success
  // with a null configuration, not as an error.
  auto none = proxy::ClientCfgFromHostConfig(Host({{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "True"}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  // Once the proxy is on, a bad boolean is an error that names its setting. The next case shows
  // that "1" is accepted here, so this setting is parsed less strictly than the switch.
  auto bad = proxy::ClientCfgFromHostConfig(Host({{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                                  {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "maybe"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "parsing OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: not a boolean: \"maybe\"");

  auto cfg = proxy::ClientCfgFromHostConfig(Host({{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                                  {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "1"},
                                                  {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", "a,b"},
                                                  {"OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:9"},
                                                  {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.test"}}));
  ASSERT_TRUE(cfg && *cfg);
  EXPECT_TRUE((*cfg)->AllowInsecure);
  // The certificate values come as one string, split at the commas.
  EXPECT_EQ((*cfg)->RootCAsVals, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*cfg)->RootCAs, (std::vector<std::string>{""}));
  EXPECT_EQ((*cfg)->ProxyAddress, "proxy:9");
  EXPECT_EQ((*cfg)->ServerName, "proxy.test");
}

TEST(ProxyConfig, DataSourceOptions) {
  // The values after enabled are compared just for cases that turn the proxy on.
  struct Case {
    const char* json;
    bool enabled;
    std::chrono::seconds timeout, keep_alive;
    const char* user;
  };
  const Case cases[] = {
      {"", false, {}, {}, ""},
      {R"({"enableSecureSocksProxy":"true"})", false, {}, {}, ""},
      {R"({"enableSecureSocksProxy":true})", true, std::chrono::seconds(30), std::chrono::seconds(30), "ds-uid"},
      {R"({"enableSecureSocksProxy":true,"timeout":2.9,"keepAlive":"x","secureSocksProxyUsername":"u"})", true,
       std::chrono::seconds(2), std::chrono::seconds(0), "u"},
  };
  // Here too the string "true" doesn't enable the proxy and is no error. The user name falls back
  // to the UID when none is given. A timeout of 2.9 is cut to 2 seconds, and a keepAlive that
  // isn't a number gives 0, not the default of 30.
  for (const auto& c : cases) {
    DataSourceInstanceSettings s;
    s.UID = "ds-uid";
    s.Name = "db";
    s.Type = "postgres";
    s.JSONData = c.json;
    s.DecryptedSecureJSONData = std::make_shared<const StringMap>(StringMap{{"secureSocksProxyPassword", "pw"}});
    auto opts = proxy::ProxyOptions(s, nullptr);
    ASSERT_TRUE(opts) << c.json;
    // Disabled means a null pointer inside a successful result, so both layers have to be checked.
    ASSERT_EQ(*opts != nullptr, c.enabled) << c.json;
    if (!c.enabled) continue;
    EXPECT_EQ((*opts)->DatasourceName, "db");
    EXPECT_EQ((*opts)->DatasourceType, "postgres");
    EXPECT_EQ((*opts)->Auth->Username, c.user);
    EXPECT_EQ((*opts)->Auth->Password, "pw");
    EXPECT_EQ((*opts)->Timeouts->Timeout, c.timeout) << c.json;
    EXPECT_EQ((*opts)->Timeouts->KeepAlive, c.keep_alive) << c.json;
  }
}

TEST(ProxyConfig, DialCodes) {
  // Makes an error marked as a network operation error. The mark matters as much as the text: the
  // last case has a known text but no mark, and is classed as dial_error.
  auto op = [](std::string text) { return core::Error(std::move(text)).SetSentinel(net::kOpError); };
  struct Case {
    core::Error err;
    const char* code;
  };
  const Case cases[] = {
      {op("socks connect tcp p->t: connection refused"), "5"},
      {op("socks connect tcp p->t: general SOCKS server failure"), "1"},
      {op("socks connect tcp p->t: unknown code: 42"), "42"},
      {op("socks connect tcp p->t: EOF"), "eof_error"},
      {op("read tcp p: i/o timeout"), "io_timeout_error"},
      {op("dial tcp p: context canceled"), "context_canceled_error"},
      {op("something else"), "socks_unknown_error"},
      {core::Error("connection refused"), "dial_error"},
  };
  // No error stands for success and gives code 0, so successful and failed dials can share one
  // metric.
  EXPECT_EQ(proxy::DialCode(nullptr), "0");
  // The code is worked out from the error text: a known reply text leads back to its number,
  // "unknown code: 42" yields 42, and the end of the stream, a timeout and a cancelled context
  // have names of their own. Changing those texts would change the metric labels.
  for (const auto& c : cases) EXPECT_EQ(proxy::DialCode(&c.err), c.code) << c.err.message();
  EXPECT_EQ(net::SocksReplyText(5), "connection refused");
  // Replies without a known text keep their number in the message, which lets the code be
  // recovered from it.
  EXPECT_EQ(net::SocksReplyText(9), "unknown code: 9");
  EXPECT_EQ(net::SocksReplyText(0), "unknown code: 0");
}

// Runs a fake SOCKS proxy over TLS in which both sides present certificates. Both certificates are
// self-signed, so each serves as its own root: the client lists the server's among its roots, and
// the proxy is given the client's. Tests start from Opts, which is set up to work, and change one
// thing.
class ProxyDial : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test of this fixture, so registering the metrics again in the same process
    // has to be harmless.
    proxy::RegisterMetrics();
    server_ = *tls::GenerateSelfSigned();
    client_ = *tls::GenerateSelfSigned();
    fake_ = std::make_unique<fakes::SocksProxy>(
        fakes::SocksProxy::Options{true, server_.cert_pem, server_.key_pem, client_.cert_pem});
  }

  // Returns complete, working options with a fresh configuration on each call. The name ends up as
  // the datasource label of the metrics, which lets a test find its own counts.
  std::shared_ptr<proxy::Options> Opts(const std::string& name) {
    auto cfg = std::make_shared<proxy::ClientCfg>();
    cfg->ProxyAddress = fake_->Address();
    cfg->ServerName = "localhost";
    cfg->RootCAsVals = {server_.cert_pem};
    cfg->ClientCertVal = client_.cert_pem;
    cfg->ClientKeyVal = client_.key_pem;
    auto o = std::make_shared<proxy::Options>();
    o->Enabled = true;
    o->DatasourceName = name;
    o->DatasourceType = "postgres";
    o->Auth = proxy::AuthOptions{"ds-uid", "s3cret"};
    o->ClientCfg = cfg;
    return o;
  }

  tls::KeyPair server_, client_;
  std::unique_ptr<fakes::SocksProxy> fake_;
};

TEST_F(ProxyDial, ConnectsThroughTheProxyAndCountsReplyCodes) {
  fakes::HTTPTarget target;
  auto dialer = proxy::New(Opts("dial-ok"))->NewSecureSocksProxyContextDialer();
  ASSERT_TRUE(dialer) << dialer.error().message();
  auto conn = (*dialer)->Dial("tcp", target.HostPort());
  ASSERT_TRUE(conn) << conn.error().message();
  auto connects = fake_->Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].user, "ds-uid");
  EXPECT_EQ(connects[0].password, "s3cret");
  // The proxy must receive the target exactly as the caller gave it, together with the user and
  // password from the options.
  EXPECT_EQ(connects[0].target, target.HostPort());
  // An exact count of 1 is possible because no other test uses the name dial-ok.
  EXPECT_NE(MetricsText().find(R"(orvane_secure_socks_requests_duration_count{code="0",datasource="dial-ok",datasource_type="postgres"} 1)"),
            std::string::npos)
      << MetricsText();

  struct Case {
    int reply;
    const char* text;
    const char* code;
  };
  for (const Case& c : {Case{5, "connection refused", "5"}, Case{9, "unknown code: 9", "9"}}) {
    // From here on the proxy answers with this reply code: 5 has a known text, while 9 exercises
    // the fallback with the bare number.
    fake_->SetReply(c.reply);
    std::string name = "dial-" + std::to_string(c.reply);
    auto d = proxy::New(Opts(name))->NewSecureSocksProxyContextDialer();
    auto failed = (*d)->Dial("tcp", "db.internal:5432");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Is(net::kOpError));
    EXPECT_EQ(failed.error().message(), "socks connect tcp " + fake_->Address() + "->db.internal:5432: " + c.text);
    // The host name reaches the proxy unresolved, so name lookup is left to the proxy's side. The
    // request was recorded although it was refused.
    EXPECT_EQ(fake_->Connects().back().target, "db.internal:5432");
    EXPECT_NE(MetricsText().find("code=\"" + std::string(c.code) + "\",datasource=\"" + name + "\""),
              std::string::npos);
  }
}

TEST_F(ProxyDial, ProxyRejectsAnUntrustedClientCertificate) {
  auto opts = Opts("untrusted");
  auto stranger = *tls::GenerateSelfSigned();
  // The change is made on a copy, which then replaces the configuration in the options. The
  // certificate and its key are swapped together, since they must match.
  auto cfg = std::make_shared<proxy::ClientCfg>(*opts->ClientCfg);
  cfg->ClientCertVal = stranger.cert_pem;
  cfg->ClientKeyVal = stranger.key_pem;
  opts->ClientCfg = cfg;
  auto d = proxy::New(opts)->NewSecureSocksProxyContextDialer();
  // Making the dialer succeeds, because nothing has been sent yet; the refusal shows when it
  // dials. The message is left unchecked, as the point at which a client notices a rejected
  // certificate depends on the TLS version.
  ASSERT_TRUE(d);
  auto conn = (*d)->Dial("tcp", "db.internal:5432");
  EXPECT_FALSE(conn);
  // The connection ended during the TLS handshake, before a SOCKS request could be read.
  EXPECT_TRUE(fake_->Connects().empty());
}

TEST_F(ProxyDial, DialerConstructionErrors) {
  auto key_first = Opts("x");
  auto cfg = std::make_shared<proxy::ClientCfg>(*key_first->ClientCfg);
  // The private key comes before the certificate in this text. That is refused as a root, even
  // though a certificate follows.
  cfg->RootCAsVals = {client_.key_pem + client_.cert_pem};
  key_first->ClientCfg = cfg;
  struct Case {
    std::shared_ptr<proxy::Options> opts;
    const char* error;
  };
  auto no_roots = Opts("x");
  // A configuration with an address but no roots. The error arises while the dialer is being made,
  // so the address is not contacted.
  auto bare = std::make_shared<proxy::ClientCfg>();
  bare->ProxyAddress = "127.0.0.1:1";
  no_roots->ClientCfg = bare;
  auto disabled = Opts("x");
  disabled->Enabled = false;
  const Case cases[] = {
      {key_first, "instantiating tls dialer: root ca is invalid"},
      {no_roots, "instantiating tls dialer: one or more root ca are required"},
      {disabled, "proxy not enabled"},
      {nullptr, "proxy not enabled"},
  };
  // Null options and disabled options give the same error, so New must accept a null pointer and
  // leave the failure to the call that makes the dialer.
  for (const auto& c : cases) {
    auto d = proxy::New(c.opts)->NewSecureSocksProxyContextDialer();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
  }
}

// Takes the full path: client options, TLS to the proxy, the SOCKS request, then plain HTTP to the
// target. Basic auth and the extra header must reach the target unchanged by the proxy layer.
TEST_F(ProxyDial, HTTPClientSendsThroughTheTLSProxy) {
  fakes::HTTPTarget target;
  httpclient::Options o;
  o.BasicAuth = httpclient::BasicAuthOptions{"alice", "pw"};
  o.Header["X-A"] = {"1"};
  o.ProxyOptions = Opts("http");
  auto client = httpclient::New(o);
  ASSERT_TRUE(client) << client.error().message();
  // Two requests on the same client show that it can open a new proxied connection after the first
  // one has closed.
  for (int i = 0; i < 2; ++i) {
    transport::Request req;
    req.url = target.URL() + "/health";
    auto resp = (*client)->RoundTrip(core::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "ok");
  }
  auto seen = target.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/health");
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic " + transport::Base64Encode("alice:pw"));
  EXPECT_EQ(seen[0].Header("X-A"), "1");
  EXPECT_EQ(fake_->Connects().size(), 2u);  // the target closes every connection

  // The same client now meets a refusing proxy. Just the end of the message is compared, because
  // the layers in between may put their own text in front.
  fake_->SetReply(5);
  transport::Request req;
  req.url = target.URL() + "/health";
  auto refused = (*client)->RoundTrip(core::Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().ends_with("connection refused")) << refused.error().message();
}

// AllowInsecure lets the client speak to the proxy without TLS, so no certificates are configured
// on either side. No credentials are set either, and the proxy sees an empty user.
TEST(ProxyPlain, HTTPClientSendsThroughAPlainProxy) {
  fakes::SocksProxy fake(fakes::SocksProxy::Options{false, "", "", ""});
  fakes::HTTPTarget target;
  auto cfg = std::make_shared<proxy::ClientCfg>();
  cfg->ProxyAddress = fake.Address();
  cfg->AllowInsecure = true;
  auto o = std::make_shared<proxy::Options>();
  o->Enabled = true;
  o->ClientCfg = cfg;
  httpclient::Options opts;
  opts.ProxyOptions = o;
  auto client = httpclient::New(opts);
  ASSERT_TRUE(client);
  transport::Request req;
  req.url = target.URL() + "/x";
  auto resp = (*client)->RoundTrip(core::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  // One connection at the proxy and one request at the target together show that the request went
  // through the proxy and not directly.
  ASSERT_EQ(fake.Connects().size(), 1u);
  EXPECT_EQ(fake.Connects()[0].user, "");
  EXPECT_EQ(target.Requests().size(), 1u);
}

}  // namespace
