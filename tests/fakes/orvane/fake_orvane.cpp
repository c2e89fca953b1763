/*
 * Runs a small HTTP or HTTPS server on a loopback port. One thread accepts connections and starts
 * a worker for each; the worker reads requests in a loop, records them and asks Answer what to
 * send back. Answer checks the credentials and the organisation, then tries the handlers and last
 * the routes. Tests call the public methods while workers run, so the mutex in Impl guards the
 * routes, handlers, records and connection count. The destructor has to end the accept thread
 * before it joins the workers, because that thread adds to them.
 */
#include "fakes/orvane/fake_orvane.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <list>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decodes one query key or value: "a%20b+c" becomes "a b c". A percent sign without two hex digits
// after it is kept as it stands, so "5%" and "%zz" come out unchanged.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Turns each three bytes into four characters of six bits and pads the rest with "=". For the
// single byte "M" (0x4D), n is 0x4D0000, its top two groups are 19 and 16, and the result is
// "TQ==". Empty input gives an empty string.
std::string Base64(std::string_view data) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += {k[n >> 18 & 63], k[n >> 12 & 63], k[n >> 6 & 63], k[n & 63]};
  }
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += {k[n >> 18 & 63], k[n >> 12 & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += {k[n >> 18 & 63], k[n >> 12 & 63], k[n >> 6 & 63], '='};
  }
  return out;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string> RecordedRequest::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

// Tells a header sent with an empty value from one not sent at all, which Header cannot do.
bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// Keys are compared exactly, unlike header names, and the values keep the order of the request.
// Answer compares this whole list with a route's, so both order and repeats count there.
std::vector<std::string> RecordedRequest::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query)
    if (k == key) out.push_back(v);
  return out;
}

std::set<std::string> RecordedRequest::QueryKeys() const {
  std::set<std::string> out;
  for (const auto& [k, v] : query) out.insert(k);
  return out;
}

Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The macro has to be defined by the build as a string.
std::string FixturesDir() { return FAKE_ORVANE_FIXTURES; }

// The order of members matters: the acceptor and the sockets use io, so io is declared before them
// and destroyed after them. The stopping flag is atomic because workers and the accept thread read
// it without holding mu.
struct FakeOrvane::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  std::condition_variable stop_cv;

  mutable std::mutex mu;
  std::vector<Route> routes;
  std::vector<Handler> handlers;
  std::vector<RecordedRequest> requests;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;
  int connections = 0;

  // Picks the reply for a request. Handlers see just those requests that passed the credential and
  // organisation checks, and routes are tried when no handler has answered.
  Reply Answer(const RecordedRequest& req) {
    // Credentials
    bool need_auth = !options.user.empty() || !options.token.empty();
    if (need_auth) {
      std::string auth = req.Header("Authorization");
      bool ok = false;
      // With both a user and a token set, either one is enough.
      if (!options.user.empty() && auth == "Basic " + Base64(options.user + ":" + options.password)) ok = true;
      if (!options.token.empty() && auth == "Bearer " + options.token) ok = true;
      if (!ok) return Reply::JSON(401, R"({"message":"Unauthorized"})");
    }
    // The whole header must be a number. For "12abc" stoll stops after two characters, the length
    // check throws, and the catch below turns that into a 400, as it does for an empty or too
    // large value.
    std::optional<int64_t> org;
    if (req.HasHeader("X-Orvane-Org-Id")) {
      std::string v = req.Header("X-Orvane-Org-Id");
      try {
        size_t used = 0;
        org = std::stoll(v, &used);
        if (used != v.size()) throw std::invalid_argument(v);
      } catch (const std::exception&) {
        return Reply::JSON(400, R"({"message":"invalid organisation id"})");
      }
      if (!options.orgs.empty() && !options.orgs.contains(*org))
        return Reply::JSON(401, R"({"message":"user is not a member of the organisation"})");
    }
    std::vector<Handler> hs;
    {
      // Handlers are copied and then run without the lock, so a handler may itself call Requests
      // or AddRoute; mu is not recursive and would deadlock otherwise.
      std::lock_guard lock(mu);
      hs = handlers;
    }
    for (auto it = hs.rbegin(); it != hs.rend(); ++it)
      if (auto r = (*it)(req)) return *r;
    const Route* best = nullptr;
    size_t best_score = 0;
    // Held until the return, since best points into routes and its reply is copied out through
    // that pointer.
    std::lock_guard lock(mu);
    for (const auto& r : routes) {
      if (r.method != req.method || r.path != req.path) continue;
      bool match = true;
      for (const auto& [k, vs] : r.query)
        if (req.QueryValues(k) != vs) match = false;
      if (r.org) {
        // A request without the header counts as organisation 0, so a route with org 0 matches it.
        // A route without an org matches whatever the request names.
        int64_t got = org.value_or(0);
        if (got != *r.org) match = false;
      }
      if (!match) continue;
      // The more a route asks for, the higher it scores: two query keys and an org give 2 + 1 + 1
      // = 4, a bare path gives 1. As a later route must score higher to win, the first one added
      // wins a tie.
      size_t score = r.query.size() + (r.org ? 1 : 0) + 1;
      if (score > best_score) {
        best = &r;
        best_score = score;
      }
    }
    if (best) return best->reply;
    return Reply::JSON(404, R"({"message":"Not found"})");
  }

  // Writes a streamed answer; false when the connection is to end.
  template <typename Stream>
  bool WriteStreamed(Stream& stream, const http::request<http::string_body>& in, const Reply& reply) {
    // Sends the header first and then pulls pieces from reply.stream on this worker's thread,
    // without the lock. Setting a header twice keeps the last value.
    http::response<http::empty_body> out;
    out.version(in.version());
    out.result(static_cast<unsigned>(reply.status));
    bool sized = false;
    for (const auto& [k, v] : reply.headers) {
      out.set(k, v);
      if (EqualFold(k, "Content-Length")) sized = true;
    }
    // The client needs some way to find the end of the body: a Content-Length given by the reply,
    // with pieces written raw, or else chunks closed by the last-chunk marker.
    if (!sized) out.chunked(true);
    out.keep_alive(in.keep_alive());
    beast::error_code ec;
    http::response_serializer<http::empty_body> sr(out);
    http::write_header(stream, sr, ec);
    // The flag is looked at between pieces, so a stream that never ends still lets the destructor
    // finish once the current piece is done.
    while (!ec && !stopping) {
      std::string piece = reply.stream();
      if (piece.empty()) break;
      if (sized) asio::write(stream, asio::buffer(piece), ec);
      else asio::write(stream, http::make_chunk(asio::buffer(piece)), ec);
    }
    if (!ec && !sized) asio::write(stream, http::make_chunk_last(), ec);
    return !ec && !stopping && in.keep_alive();
  }

  // Handles one connection until the client closes it, an error occurs, a reply drops it or
  // keep-alive is off.
  template <typename Stream>
  void Serve(Stream& stream, int conn, const std::string& server_name = "") {
    // Shared by all requests of the connection, because a read may take in the first bytes of the
    // next request too.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> in;
      beast::error_code ec;
      http::read(stream, buffer, in, ec);
      if (ec) return;
      RecordedRequest req;
      req.method = std::string(in.method_string());
      req.target = std::string(in.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) {
        std::string_view qs = std::string_view(req.target).substr(q + 1);
        // Splits "a=1&&b&c=x+y" into ("a", "1"), ("b", "") and ("c", "x y"): empty parts are
        // skipped and a key without "=" gets an empty value. Splitting comes before unescaping, so
        // an escaped "&" or "=" stays inside its value.
        while (!qs.empty()) {
          auto amp = qs.find('&');
          auto part = qs.substr(0, amp);
          auto eq = part.find('=');
          if (!part.empty())
            req.query.emplace_back(Unescape(part.substr(0, eq)),
                                   eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1)));
          if (amp == std::string_view::npos) break;
          qs = qs.substr(amp + 1);
        }
      }
      for (const auto& f : in) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = in.body();
      req.connection = conn;
      req.server_name = server_name;
      req.at = std::chrono::steady_clock::now();
      {
        // Recorded before the answer is worked out, so a client that has its reply can count on
        // the request being in Requests(). Refused and dropped requests are recorded as well.
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      Reply reply = Answer(req);
      if (reply.delay.count() > 0) {
        // Waits on the condition variable rather than sleeping, so the destructor can cut the
        // delay short; mu is free during the wait.
        std::unique_lock lock(mu);
        stop_cv.wait_for(lock, reply.delay, [this] { return stopping.load(); });
      }
      if (reply.drop) return;
      if (reply.stream) {
        if (!WriteStreamed(stream, in, reply)) return;
        continue;
      }
      http::response<http::string_body> out;
      out.version(in.version());
      out.result(static_cast<unsigned>(reply.status));
      for (const auto& [k, v] : reply.headers) out.set(k, v);
      // HTTP allows no body with 1xx, 204 and 304 answers, so one given in the reply is left out.
      if (reply.status != 204 && reply.status != 304 && reply.status >= 200) out.body() = reply.body;
      out.keep_alive(in.keep_alive());
      out.prepare_payload();
      http::write(stream, out, ec);
      if (ec || !in.keep_alive()) return;
    }
  }

  // Runs on the accept thread until stopping is set.
  void Accept() {
    for (;;) {
      // Owned by both the worker and the sockets list, so the destructor can shut down a socket
      // whose worker is blocked in a read.
      auto sock = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*sock, ec);
      // Tested before anything is recorded, so the destructor's own wake-up connection does not
      // show in Connections().
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(mu);
      sockets.push_back(sock);
      int conn = ++connections;
      workers.emplace_back([this, sock, conn] {
        // An exception leaving a thread function would end the whole test program. One thrown by a
        // handler is caught here too and costs the client its connection.
        try {
        if (ssl) {
          beast::ssl_stream<tcp::socket&> stream(*sock, *ssl);
          beast::error_code hec;
          stream.handshake(asio::ssl::stream_base::server, hec);
          // The name the client's handshake asked for (SNI), if any.
          const char* named = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
          if (!hec) Serve(stream, conn, named ? named : "");
        } else {
          Serve(*sock, conn);
        }
        } catch (const std::exception&) {
          // a broken exchange ends its connection
        }
        beast::error_code ignored;
        sock->shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }
};

FakeOrvane::FakeOrvane() : FakeOrvane(Options{}) {}

// Sets up TLS and the listening socket before the thread starts, as Accept reads both. A bad
// certificate or key throws while there is no thread to join. Port 0 lets the system choose a free
// port, and clients can connect as soon as the constructor returns.
FakeOrvane::FakeOrvane(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.tls_cert_pem.empty()) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(impl_->options.tls_cert_pem));
    impl_->ssl->use_private_key(asio::buffer(impl_->options.tls_key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] { impl_->Accept(); });
}

FakeOrvane::~FakeOrvane() {
  {
    // The flag is set under mu so that a worker about to wait out a delay cannot miss the
    // notification.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  beast::error_code ec;
  // Wake the acceptor with a connection of our own, then close everything.
  {
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Unblocks workers waiting in a read. The threads are moved out and joined without the lock,
    // because a worker may still need mu to finish its request.
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

// Adds the routes one by one and throws on a file that cannot be opened or parsed, or on a route
// without a path. The method defaults to GET and the status to 200.
void FakeOrvane::LoadFixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open fixture " + path);
  auto j = nlohmann::json::parse(in);
  for (const auto& r : j.at("routes")) {
    Route route;
    route.method = r.value("method", "GET");
    route.path = r.at("path").get<std::string>();
    if (r.contains("query")) {
      for (auto it = r["query"].begin(); it != r["query"].end(); ++it) {
        // A single string is short for a list of one: {"type": "a"} means the same as {"type":
        // ["a"]}.
        if (it.value().is_array()) route.query[it.key()] = it.value().get<std::vector<std::string>>();
        else route.query[it.key()] = {it.value().get<std::string>()};
      }
    }
    if (r.contains("org")) route.org = r["org"].get<int64_t>();
    route.reply.status = r.value("status", 200);
    bool has_type = false;
    if (r.contains("headers")) {
      for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it) {
        route.reply.headers.emplace_back(it.key(), it.value().get<std::string>());
        if (EqualFold(it.key(), "Content-Type")) has_type = true;
      }
    }
    // Raw text wins over "body" when both are present, and gets no Content-Type of its own.
    if (r.contains("bodyText")) {
      route.reply.body = r["bodyText"].get<std::string>();
    } else if (r.contains("body")) {
      route.reply.body = r["body"].dump();
      if (!has_type) route.reply.headers.emplace_back("Content-Type", "application/json");
    }
    AddRoute(std::move(route));
  }
}

void FakeOrvane::LoadArea(const std::string& area) { LoadFixture(FixturesDir() + "/" + area + ".json"); }

// May be called while the server runs. A route that asks for no more than an earlier match does
// not replace it; use Handle to override a fixture.
void FakeOrvane::AddRoute(Route route) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back(std::move(route));
}

void FakeOrvane::Handle(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.push_back(std::move(handler));
}

// Asks the socket, since the port was chosen by the system at bind.
int FakeOrvane::Port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeOrvane::Host() const { return "127.0.0.1:" + std::to_string(Port()); }
std::string FakeOrvane::URL() const { return (impl_->ssl ? "https://" : "http://") + Host(); }

// Returns a copy, so the caller can walk it while new requests arrive.
std::vector<RecordedRequest> FakeOrvane::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// The connection count and its numbering carry on.
void FakeOrvane::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

int FakeOrvane::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace fakes
