/*
 * Runs two loopback servers for proxy tests: a SOCKS5 proxy and a plain HTTP target to reach
 * through it. The proxy has an acceptor thread that starts one worker per connection; a worker
 * does the optional TLS handshake, negotiates, dials the target and relays bytes until a side ends
 * or the proxy stops. The HTTP target handles its connections one after another on a single
 * io_context thread. In both, a mutex guards what the test reads while those threads record.
 */
#include "fakes/socks/socks_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace fakes {

namespace {

// One accepted connection: plain socket, or TLS over it.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;

  // Fills the whole buffer or fails: recv and SSL_read may return fewer bytes than asked, so it
  // loops until n is used up. End of stream in the middle counts as failure.
  bool Read(void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      long got = ssl ? SSL_read(ssl, p, static_cast<int>(n)) : recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool Write(const void* buf, size_t n) {
    auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
      // end the test process.
      long put = ssl ? SSL_write(ssl, p, static_cast<int>(n)) : send(fd, p, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      p += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }
  // Returns whatever one read yields, as the relay cannot know how much will come.
  // SSL_ERROR_WANT_READ means that no application data is ready yet, not that the stream ended, so
  // it waits up to 5 seconds for more bytes and retries.
  long ReadSome(char* buf, size_t n) {
    if (!ssl) return recv(fd, buf, n, 0);
    for (;;) {
      int got = SSL_read(ssl, buf, static_cast<int>(n));
      if (got > 0 || SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ) return got;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return -1;
    }
  }
};

// Tries the resolved addresses in order until one connects, closing each failed socket. Returns -1
// when the name does not resolve or no address accepts; otherwise the caller owns the descriptor.
int DialTarget(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

}  // namespace

struct SocksProxy::Impl {
  Options options;
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  int port = 0;
  // Atomic because the acceptor and the relays read it without holding the mutex.
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  int reply = 0;
  int rejected = 0;
  std::vector<Connect> connects;
  std::set<int> open;  // client sockets, shut down on stop
  // Finished threads stay here until the destructor joins them, since destroying a joinable
  // std::thread terminates the process.
  std::vector<std::thread> workers;

  void Track(int fd, bool add) {
    std::lock_guard lock(mu);
    if (add) open.insert(fd);
    else open.erase(fd);
  }

  void Accept() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      // The 100 ms timeout lets the loop notice stopping even when no client connects.
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      // Track locks the mutex itself, so it has to run before the guard on the next line is taken.
      Track(fd, true);
      std::lock_guard lock(mu);
      workers.emplace_back([this, fd] {
        Serve(fd);
        // Untracked before closing: once closed, the number can be reused by the system, and the
        // destructor would shut down an unrelated descriptor.
        Track(fd, false);
        close(fd);
      });
    }
  }

  void Serve(int fd) {
    Stream s{fd, nullptr};
    if (options.tls) {
      s.ssl = SSL_new(ctx);
      SSL_set_fd(s.ssl, fd);
      // A failed handshake, for example without a client certificate, is only counted. The socket
      // itself is closed by the worker lambda, because SSL_free leaves a descriptor given by
      // SSL_set_fd open.
      if (SSL_accept(s.ssl) != 1) {
        std::lock_guard lock(mu);
        ++rejected;
        SSL_free(s.ssl);
        return;
      }
    }
    Negotiate(s);
    if (s.ssl) {
      SSL_shutdown(s.ssl);
      SSL_free(s.ssl);
    }
  }

  // Walks through the SOCKS5 exchange in its fixed order: greeting, optional login, request,
  // answer, relay. A short read or an unsupported value returns at once, and the caller then
  // closes the connection.
  void Negotiate(Stream& s) {
    unsigned char head[2];
    if (!s.Read(head, 2) || head[0] != 5) return;
    std::string methods(head[1], '\0');
    if (!s.Read(methods.data(), methods.size())) return;
    Connect rec;
    // Method 2, user name and password, is picked whenever the client offers it, so that the
    // credentials can be recorded; otherwise method 0, no login, is answered without looking
    // whether it was offered.
    if (methods.find('\x02') != std::string::npos) {
      unsigned char pick[2] = {5, 2};
      if (!s.Write(pick, 2)) return;
      unsigned char ver, len;
      if (!s.Read(&ver, 1) || !s.Read(&len, 1)) return;
      rec.user.resize(len);
      // len is reused: the user name is read with its old value before the second read overwrites
      // it with the password's length, so the order of the two operands matters.
      if (!s.Read(rec.user.data(), len) || !s.Read(&len, 1)) return;
      rec.password.resize(len);
      if (!s.Read(rec.password.data(), len)) return;
      // Status 0 accepts whatever credentials came; the test checks them through Connects().
      unsigned char ok[2] = {1, 0};
      if (!s.Write(ok, 2)) return;
    } else {
      unsigned char pick[2] = {5, 0};
      if (!s.Write(pick, 2)) return;
    }
    unsigned char req[4];
    // The four bytes are version, command, reserved and address type. Only command 1, CONNECT, is
    // served.
    if (!s.Read(req, 4) || req[1] != 1) return;
    std::string host;
    // Type 1 is a 4-byte IPv4 address, type 4 a 16-byte IPv6 address, and type 3 a host name
    // preceded by its length.
    if (req[3] == 1 || req[3] == 4) {
      unsigned char a[16];
      size_t n = req[3] == 1 ? 4 : 16;
      if (!s.Read(a, n)) return;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, a, text, sizeof text);
      host = text;
    } else if (req[3] == 3) {
      unsigned char len;
      if (!s.Read(&len, 1)) return;
      host.resize(len);
      if (!s.Read(host.data(), len)) return;
    } else {
      return;
    }
    unsigned char pb[2];
    if (!s.Read(pb, 2)) return;
    // The port comes high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
    std::string port = std::to_string(pb[0] << 8 | pb[1]);
    rec.target = (req[3] == 4 ? "[" + host + "]" : host) + ":" + port;
    int code;
    {
      std::lock_guard lock(mu);
      // Recorded before dialing, so refused and failed connects show up too.
      connects.push_back(rec);
      code = reply;
    }
    int target = code == 0 ? DialTarget(host, port) : -1;
    // Reply code 5 is "connection refused" in SOCKS5; it stands for every dialing failure here,
    // including a name that does not resolve.
    if (code == 0 && target < 0) code = 5;
    unsigned char answer[10] = {5, static_cast<unsigned char>(code), 0, 1, 127, 0, 0, 1, 0, 0};
    if (!s.Write(answer, sizeof answer) || target < 0) {
      if (target >= 0) close(target);
      return;
    }
    Relay(s, target);
    close(target);
  }

  void Relay(Stream& s, int target) {
    char buf[16384];
    for (;;) {
      // Bytes already decrypted inside the SSL object do not make the socket readable, so polling
      // with some pending could stall the relay; they are read first.
      if (!(s.ssl && SSL_pending(s.ssl) > 0)) {
        pollfd p[2] = {{s.fd, POLLIN, 0}, {target, POLLIN, 0}};
        // Wakes every 200 ms at the latest to look at stopping.
        if (poll(p, 2, 200) < 0) return;
        if (stopping) return;
        if (p[1].revents) {
          long n = recv(target, buf, sizeof buf, 0);
          if (n <= 0 || !s.Write(buf, static_cast<size_t>(n))) return;
          continue;
        }
        if (!p[0].revents) continue;
      }
      long n = s.ReadSome(buf, sizeof buf);
      if (n <= 0 || send(target, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
};

SocksProxy::SocksProxy(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_3_VERSION);
    auto load = [](const std::string& pem, auto reader) {
      BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      auto* v = reader(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      return v;
    };
    X509* cert = load(impl_->options.cert_pem, PEM_read_bio_X509);
    EVP_PKEY* key = load(impl_->options.key_pem, PEM_read_bio_PrivateKey);
    X509* ca = load(impl_->options.client_ca_pem, PEM_read_bio_X509);
    // The PEM readers return null for text they cannot parse, so a missing or malformed
    // certificate or key ends construction here.
    if (!cert || !key || !ca) throw std::runtime_error("fake socks proxy: bad certificate material");
    SSL_CTX_use_certificate(impl_->ctx, cert);
    SSL_CTX_use_PrivateKey(impl_->ctx, key);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(impl_->ctx), ca);
    // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
    // makes that a failed handshake.
    SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The context and its store hold their own references, so the local ones are released.
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
  }
  impl_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so the system picks a free port, which getsockname reads back below.
  if (bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(impl_->listener, 64) != 0)
    throw std::runtime_error("fake socks proxy: cannot listen");
  getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

// The order matters: joining the acceptor first means no new workers appear, and shutting down the
// client sockets then wakes workers blocked on them. The threads are joined without the mutex
// because each needs it in Track to finish. The TLS context goes last, as workers use it.
SocksProxy::~SocksProxy() {
  impl_->stopping = true;
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open) shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  close(impl_->listener);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::string SocksProxy::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void SocksProxy::SetReply(int code) {
  std::lock_guard lock(impl_->mu);
  impl_->reply = code;
}

std::vector<SocksProxy::Connect> SocksProxy::Connects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects;
}

int SocksProxy::RejectedHandshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rejected;
}

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Names compare without regard to case; the first match wins and a missing header gives an empty
// string.
std::string HTTPTarget::Seen::Header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (boost::beast::iequals(k, name)) return v;
  return {};
}

struct HTTPTarget::Impl {
  asio::io_context io;
  // Port 0 asks for any free port; HostPort reads the real one from the acceptor.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Seen> seen;

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      Serve(std::move(sock));
      // The next accept is queued only after Serve has returned, so requests are handled strictly
      // in turn.
      Accept();
    });
  }
  void Serve(tcp::socket sock) {
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) return;
    Seen s{std::string(req.method_string()), std::string(req.target()), {}};
    for (auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    {
      // Stored before the response is written, so a client that has its answer finds the request
      // in Requests().
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
    }
    http::response<http::string_body> resp{http::status::ok, req.version()};
    resp.body() = "ok";
    // One request per connection: the socket closes when sock goes out of scope.
    resp.keep_alive(false);
    resp.prepare_payload();
    http::write(sock, resp, ec);
  }
};

HTTPTarget::HTTPTarget() : impl_(std::make_unique<Impl>()) {
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HTTPTarget::~HTTPTarget() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string HTTPTarget::HostPort() const {
  return "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::string HTTPTarget::URL() const { return "http://" + HostPort(); }

std::vector<HTTPTarget::Seen> HTTPTarget::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace fakes
