/*
 * Runs the HTTP client against fake servers and checks both what the caller gets back and what the
 * server recorded. A typical test installs a handler on a FakeOrvane, builds a Request from its
 * URL, calls RoundTrip and inspects the result, which holds either a response or an error. The
 * answer cap is shared by the whole program through an environment variable set during static
 * initialization, before a test can send a request. TLS tests make their own certificate with the
 * openssl command and skip themselves when that fails. The tests for cancelling and deadlines
 * compare elapsed time with a server that delays its answers.
 */
#include "http/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>


#include "core/limits.h"
#include "fakes/orvane/fake_orvane.h"
#include "fakes/orvane/streams.h"

namespace {

using namespace std::chrono_literals;

// Answers past 8 MiB fail in this test program (the cap is read once).
const bool kSmallCap = ::setenv("OV_MAX_ANSWER_BYTES", "8388608", 1) == 0;

// Covers an oversized answer whose length is announced, one without an announced length, and one
// that is small on the wire but large once expanded. The call has to fail as a whole in each case
// instead of returning a shortened body.
TEST(HTTPClient, AnswersPastTheCapFailTheCall) {
  ASSERT_TRUE(kSmallCap);
  struct Case {
    const char* name;
    fakes::Reply reply;
  };
  fakes::Reply sized{.headers = {{"Content-Length", std::to_string(300ull << 20)}}, .stream = fakes::FilledBody(300ull << 20)};
  fakes::Reply chunked{.stream = fakes::FilledBody(300ull << 20)};
  // Deflate shrinks zeros by roughly a thousand to one, so 2 GiB travels as about 2 MiB, below the
  // cap. This case therefore fails only if the bytes are counted after expansion. The ull suffix
  // matters: 2 << 30 is 2147483648, one more than a 32-bit int holds.
  fakes::Reply gzip{.headers = {{"Content-Encoding", "gzip"}}, .stream = fakes::GzipZerosBody(2ull << 30)};
  fakes::Reply atCap{.stream = fakes::FilledBody(8ull << 20)};
  std::vector<Case> cases = {{"announced length", sized}, {"chunked", chunked}, {"gzip expansion", gzip}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the loop variable c, so the server lives inside the loop body and is
    // gone before c moves to the next case.
    fakes::FakeOrvane server;
    server.Handle([&](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> { return c.reply; });
    transport::HTTPClient client;
    transport::Request req;
    req.url = server.URL() + "/api/big";
    auto resp = client.RoundTrip(core::Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(core::kLimitExceeded));
    // The request leaves its method unset, so the message also shows that the default is GET.
    EXPECT_EQ(resp.error().message(),
              "answer of GET " + req.url + " is larger than the limit of 8388608 bytes");
  }
  fakes::FakeOrvane server;
  // The boundary is inclusive: 8 << 20 is 8388608, exactly the cap, and such a body must arrive
  // whole.
  server.Handle([&](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> { return atCap; });
  transport::HTTPClient client;
  transport::Request req;
  req.url = server.URL() + "/api/fits";
  auto resp = client.RoundTrip(core::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), 8u << 20) << "an answer of exactly the cap is read";
}

TEST(HTTPClient, RedirectsKeepCredentialsWithTheirHost) {
  fakes::FakeOrvane other;
  other.Handle([](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> { return fakes::Reply::JSON(200, "{}"); });
  fakes::FakeOrvane server;
  server.Handle([&](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    fakes::Reply moved;
    // 307 asks the client to repeat the same method, while 303 asks for a GET whatever the method
    // was. /away and /post lead to the other server, /here to a path on the same one, and the
    // final targets get a plain 200.
    moved.status = r.path == "/post" ? 303 : 307;
    if (r.path == "/away" || r.path == "/post") moved.headers = {{"Location", other.URL() + "/there"}};
    else if (r.path == "/here") moved.headers = {{"Location", "/landed"}};
    else return fakes::Reply::JSON(200, "{}");
    return moved;
  });
  transport::HTTPClient client;
  auto send = [&](std::string method, const std::string& path) {
    transport::Request req;
    req.method = std::move(method);
    req.url = server.URL() + path;
    req.headers.Set("Authorization", "Bearer t");
    req.headers.Set("X-Orvane-Org-Id", "2");
    req.headers.Set("X-Extra", "configured");
    req.headers.Set("Accept", "application/json");
    // X-Extra is an arbitrary name, so the request has to declare it as bound to the host. Accept
    // is not listed and is expected to cross over to the other server.
    req.host_headers = {"X-Extra"};
    if (req.method == "POST") req.body = "{}";
    return client.RoundTrip(core::Context::Background(), req);
  };
  ASSERT_TRUE(send("GET", "/away"));
  auto there = other.Requests().back();
  for (const char* h : {"Authorization", "X-Orvane-Org-Id", "X-Extra"}) EXPECT_FALSE(there.HasHeader(h)) << h;
  EXPECT_EQ(there.Header("Accept"), "application/json");

  ASSERT_TRUE(send("GET", "/here"));
  auto landed = server.Requests().back();
  EXPECT_EQ(landed.path, "/landed");
  for (const char* h : {"Authorization", "X-Orvane-Org-Id", "X-Extra"}) EXPECT_TRUE(landed.HasHeader(h)) << h;

  ASSERT_TRUE(send("POST", "/post"));
  EXPECT_EQ(other.Requests().back().method, "GET") << "303 is followed with a GET";
  // The body goes away together with the POST, so "{}" must not reach the redirect target.
  EXPECT_EQ(other.Requests().back().body, "");
}


// The inputs cover two, one and no padding characters. The last one also covers bytes above 0x7f:
// ff fe splits into the six-bit groups 63, 63 and 56, which are '/', '/' and '4', followed by one
// '='. A signed char that is not masked would break it.
TEST(Base64, Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"admin:secret", "YWUkaM59x0YpbvG0"}, {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(transport::Base64Encode(in), out) << in;
}

// Names match in any letter case. Add keeps earlier values and their order, while Set replaces
// them all, so "a" and "b" both give way to "c".
TEST(Headers, CanonicalNamesAndReplacement) {
  EXPECT_EQ(transport::CanonicalHeaderKey("x-orvane-org-id"), "X-Orvane-Org-Id");
  EXPECT_EQ(transport::CanonicalHeaderKey("AUTHORIZATION"), "Authorization");
  transport::Headers h;
  h.Add("accept", "a");
  h.Add("Accept", "b");
  EXPECT_EQ(h.Values("ACCEPT"), (std::vector<std::string>{"a", "b"}));
  h.Set("Accept", "c");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"c"}));
}

TEST(HTTPClient, SendsMethodHeadersAndBodyAndReusesConnections) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    auto reply = fakes::Reply::JSON(201, R"({"ok":true})");
    // Sending the request header back in the reply checks both directions at once: v0, v1 and v2
    // must each return with their own request.
    reply.headers.emplace_back("X-Echo", r.Header("X-Test"));
    return reply;
  });
  // The client is created outside the loop because connections are reused within one client; the
  // connection count at the end depends on that.
  transport::HTTPClient client;
  for (int i = 0; i < 3; ++i) {
    transport::Request req;
    req.method = i == 1 ? "PUT" : "POST";
    req.url = server.URL() + "/api/things";
    req.headers.Set("X-Test", "v" + std::to_string(i));
    req.headers.Set("Content-Type", "application/json");
    req.body = R"({"n":)" + std::to_string(i) + "}";
    auto resp = client.RoundTrip(core::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, R"({"ok":true})");
    EXPECT_EQ(resp->headers.Get("x-echo"), "v" + std::to_string(i));
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[2].body, R"({"n":2})");
  // An Expect header would ask the server for an interim 100 answer before the body is sent, which
  // costs a round trip.
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(server.Connections(), 1) << "requests to one server share a connection";
}

// Answers every request after three seconds.
struct SlowServer : fakes::FakeOrvane {
  SlowServer() {
    Handle([](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
      auto r = fakes::Reply::JSON(200, "{}");
      // Three seconds is longer than the 1s and 2s limits in the tests below, so a client that
      // waits for the full answer fails them.
      r.delay = 3s;
      return r;
    });
  }
};

TEST(HTTPClient, CancelEndsAWaitingRequestAtOnce) {
  SlowServer server;
  transport::HTTPClient client;
  auto ctx = core::Context::Background().WithCancel();
  // The thread holds a copy of ctx, and cancelling that copy has to end the call made with the
  // original, so copies share their state. The jthread joins in its destructor, before the client
  // and the server go away.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  transport::Request req;
  req.url = server.URL() + "/slow";
  auto start = std::chrono::steady_clock::now();
  auto resp = client.RoundTrip(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(core::kCanceled)) << resp.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The timeout belongs to the context, not to the client. The 2s limit leaves slack for a busy
// machine and still lies below the server's 3s delay.
TEST(HTTPClient, DeadlineEndsTheRequest) {
  SlowServer server;
  transport::HTTPClient client;
  transport::Request req;
  req.url = server.URL() + "/slow";
  auto start = std::chrono::steady_clock::now();
  auto resp = client.RoundTrip(core::Context::Background().WithTimeout(200ms), req);
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A 302 is followed only if it carries a Location. Without one there is nowhere to go, so the 302
// itself is returned as a normal response and not as an error.
TEST(HTTPClient, FollowsRedirectsThatNameALocation) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/old") {
      fakes::Reply moved;
      moved.status = 302;
      moved.headers = {{"Location", "/new"}};
      return moved;
    }
    if (r.path == "/nowhere") {
      fakes::Reply found;
      found.status = 302;
      return found;
    }
    return fakes::Reply::JSON(200, R"({"at":")" + r.path + R"("})");
  });
  transport::HTTPClient client;
  transport::Request req;
  req.url = server.URL() + "/old";
  req.headers.Set("Authorization", "Bearer t");
  auto resp = client.RoundTrip(core::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"at":"/new"})");
  EXPECT_EQ(resp->headers.Get("Location"), "") << "headers of the answer that was followed are dropped";
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer t") << "same host keeps the header";
  req.url = server.URL() + "/nowhere";
  resp = client.RoundTrip(core::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
}

TEST(HTTPClient, ConnectionRefusedIsAnError) {
  int port;
  {
    // The server is destroyed at the end of this block, which leaves a port number that was just
    // in use and no longer has a listener.
    fakes::FakeOrvane server;
    port = server.Port();
  }
  transport::HTTPClient client;
  transport::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto resp = client.RoundTrip(core::Context::Background(), req);
  ASSERT_FALSE(resp);
  // The message has to name the address, so that a user can tell which server could not be
  // reached.
  EXPECT_NE(resp.error().message().find("127.0.0.1"), std::string::npos);
}

// The CR LF inside the value would end the header line and turn the rest into a header of its own,
// "Injected: yes". The call must return an error.
TEST(HTTPClient, RejectsHeaderInjection) {
  transport::HTTPClient client;
  transport::Request req;
  req.url = "http://127.0.0.1:1/";
  req.headers.Set("X-Evil", "a\r\nInjected: yes");
  EXPECT_FALSE(client.RoundTrip(core::Context::Background(), req));
}

// A self-signed certificate for "test.local", made for this run.
struct TestCert {
  // PEM text of the certificate and its private key. Both stay empty if openssl fails, and the
  // tests use the empty cert as their sign to skip.
  std::string cert, key;
  TestCert() {
    // The process id keeps test programs that run at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("fake-orvane-cert-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test.local "
                      "-addext subjectAltName=DNS:test.local -keyout " +
                      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      cert = Read(dir / "cert.pem");
      key = Read(dir / "key.pem");
    }
    // The files are already in memory here, so the directory is removed whether or not openssl
    // succeeded.
    std::filesystem::remove_all(dir);
  }
  // Returns an empty string if the file cannot be opened, because nothing is then copied into the
  // stream.
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Clients with different TLS settings call the same server at the same time. If settings or
// connections leaked from one client to another, the plain client would get through or the
// insecure one would fail.
TEST(HTTPClient, EveryClientKeepsItsOwnTLSSettings) {
  TestCert cert;
  if (cert.cert.empty()) GTEST_SKIP() << "openssl could not make a certificate";
  fakes::FakeOrvane::Options opts;
  opts.tls_cert_pem = cert.cert;
  opts.tls_key_pem = cert.key;
  fakes::FakeOrvane server(opts);

  auto skip = std::make_shared<transport::TLSConfig>();
  skip->insecure_skip_verify = true;
  skip->server_name = "test.local";
  transport::HTTPClient insecure({.tls = skip});
  auto trust = std::make_shared<transport::TLSConfig>();
  trust->ca_pem = cert.cert;
  transport::HTTPClient trusting({.tls = trust});
  transport::HTTPClient plain;  // platform defaults: the certificate is not trusted

  auto get = [&](transport::HTTPClient& c) {
    transport::Request req;
    req.url = server.URL() + "/api/health";
    return c.RoundTrip(core::Context::Background(), req);
  };
  std::vector<std::jthread> threads;
  std::atomic<int> ok_insecure{0}, ok_plain{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { ok_insecure += get(insecure).has_value(); });
    threads.emplace_back([&] { ok_plain += get(plain).has_value(); });
  }
  // Destroying the jthreads joins them, so the counters are final before they are read.
  threads.clear();
  EXPECT_EQ(ok_insecure, 4);
  EXPECT_EQ(ok_plain, 0);
  // The trusted CA alone does not cover the host name 127.0.0.1.
  EXPECT_FALSE(get(trusting));
  EXPECT_FALSE(get(*transport::DefaultClient()));
}

// The configured server name goes into the handshake (and a certificate is
// checked against it), while the connection and the Host header stay with the
// URL's host; a relative redirect stays with it too.
TEST(HTTPClient, TLSServerNameIsSentInTheHandshake) {
  TestCert cert;
  if (cert.cert.empty()) GTEST_SKIP() << "openssl could not make a certificate";
  fakes::FakeOrvane server({.tls_cert_pem = cert.cert, .tls_key_pem = cert.key});
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path != "/api/moved") return fakes::Reply::JSON(200, "{}");
    fakes::Reply moved;
    moved.status = 302;
    moved.headers = {{"Location", "/api/here"}};
    return moved;
  });
  auto get = [&](std::shared_ptr<transport::TLSConfig> tls, const std::string& path) {
    // A new client for each call forces a new handshake. A reused connection would keep the server
    // name of an earlier one.
    transport::HTTPClient client({.tls = std::move(tls)});
    transport::Request req;
    req.url = server.URL() + path;
    return client.RoundTrip(core::Context::Background(), req);
  };

  auto skip = std::make_shared<transport::TLSConfig>();
  skip->insecure_skip_verify = true;
  skip->server_name = "test.local";
  auto resp = get(skip, "/api/moved");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  auto reqs = server.Requests();
  // One request is for /api/moved and one for the relative target. Both must show the configured
  // name in the handshake and the URL's host in the Host header.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.server_name, "test.local") << r.path;
    EXPECT_EQ(r.Header("Host"), server.Host()) << r.path;
  }
  EXPECT_EQ(reqs[1].path, "/api/here");

  // Verified against the server name, the certificate of test.local passes.
  auto trust = std::make_shared<transport::TLSConfig>();
  trust->ca_pem = cert.cert;
  trust->server_name = "test.local";
  resp = get(trust, "/api/health");
  EXPECT_TRUE(resp) << resp.error().message();

  // Without one, an address names nothing.
  server.ClearRequests();
  auto unnamed = std::make_shared<transport::TLSConfig>();
  unnamed->insecure_skip_verify = true;
  ASSERT_TRUE(get(unnamed, "/api/health"));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].server_name, "");
}

// Following such a redirect would send the request in clear text. The call must fail instead of
// returning the 302, and the plain server must not see any request.
TEST(HTTPClient, NeverFollowsHttpsToHttp) {
  TestCert cert;
  if (cert.cert.empty()) GTEST_SKIP() << "openssl could not make a certificate";
  fakes::FakeOrvane plain;
  fakes::FakeOrvane secure({.tls_cert_pem = cert.cert, .tls_key_pem = cert.key});
  secure.Handle([&](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
    fakes::Reply moved;
    moved.status = 302;
    moved.headers = {{"Location", plain.URL() + "/api/health"}};
    return moved;
  });
  auto tls = std::make_shared<transport::TLSConfig>();
  // Verification is off so that the handshake succeeds and the call gets as far as the redirect.
  // The check on the message then tells the refusal apart from a TLS failure.
  tls->insecure_skip_verify = true;
  transport::HTTPClient client({.tls = tls});
  transport::Request req;
  req.url = secure.URL() + "/api/health";
  req.headers.Set("Authorization", "Bearer t");
  auto resp = client.RoundTrip(core::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("refusing a redirect from https to http"), std::string::npos)
      << resp.error().message();
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
