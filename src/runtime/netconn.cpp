/*
 * Opens outgoing byte streams that can be stacked: DialTCP yields a TCPConn, SocksConnect runs a
 * proxy request over a Conn, and ClientTLS takes over a TCPConn and returns a TLSConn. The layers
 * use blocking sockets, and the send and receive time limits that DialTCP sets once on the
 * descriptor bound the later steps until Detach. A TCPConn detaches by giving out its own
 * descriptor, while a TLSConn gives out one end of a loopback pair and leaves a background thread
 * running Pump between the two. ClientTLS accepts nothing but a TCPConn, so a proxy request to a
 * tunnelled TLS server has to come before the handshake.
 */
#include "runtime/netconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/context.h"
#include "core/syserror.h"

namespace backend::net {

const core::Sentinel kOpError{"network operation failed"};

namespace {

using Clock = std::chrono::steady_clock;

core::Error OpError(std::string text) { return core::Error(std::move(text)).SetSentinel(kOpError); }
// An operation that ran out of time: "... i/o timeout".
core::Error TimeoutError(std::string text) { return OpError(std::move(text)).SetSentinel(core::kTimeout); }

// Falls back to kCanceled when Err() holds nothing, so the caller has an error to report either
// way.
core::Error ContextError(const core::Context& ctx) {
  auto e = ctx.Err();
  return e ? *e : core::Error(core::kCanceled);
}

// The nearer of the time-out and the context's deadline; none when neither.
std::optional<Clock::time_point> Limit(const core::Context& ctx, Duration timeout) {
  std::optional<Clock::time_point> at;
  if (timeout.count() > 0) at = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  if (auto d = ctx.Deadline()) {
    // The context's deadline belongs to its own clock, so it is carried over as time left and
    // added to the steady clock's now. With a time-out of 5 s and a deadline 3 s away, the result
    // is 3 s from now; a deadline already past gives a point before now.
    auto left = *d - core::Context::Clock::now();
    auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
    if (!at || when < *at) at = when;
  }
  return at;
}

// Turns a point in time into the socket's send and receive limits; without one, the zero timeval
// switches both limits off. The kernel applies the limit to each send or recv separately, so the
// time is not used up across calls.
void SetIOTimeout(int fd, std::optional<Clock::time_point> until) {
  timeval tv{};
  if (until) {
    // At least 1 ms is kept because a zero timeval means no limit, which would turn an expired
    // deadline into an endless wait. With 2.5 s left, us is 2500000, giving 2 in tv_sec and 500000
    // in tv_usec.
    auto left = std::max<Clock::duration>(*until - Clock::now(), std::chrono::milliseconds(1));
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reports the oldest entry of the calling thread's OpenSSL error queue and drops the rest, so that
// they are not mistaken for the cause of a later failure.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Owns a blocking socket. fd_ becomes -1 once Detach or Release has given it away, which keeps the
// destructor from closing a descriptor that now belongs to someone else.
class TCPConn final : public Conn {
 public:
  TCPConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~TCPConn() override {
    if (fd_ >= 0) close(fd_);
  }

  core::Status WriteAll(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
      // which by default ends the process. send may take only part of the data; the loop goes on
      // with the remainder.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(Failure("write", errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return core::Ok();
  }

  core::Status ReadFull(char* buf, size_t n) override {
    while (n > 0) {
      ssize_t got = recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return core::Fail(Failure("read", errno));
      // recv returning 0 means the peer closed its side. As n is still above 0 here, the close
      // came too early even if some bytes were already stored in buf.
      if (got == 0) return core::Fail(OpError("EOF"));
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return core::Ok();
  }

  core::Result<int> Detach() override {
    // The limits live on the socket, not in this object, so they would stay in force for the new
    // owner if they were not cleared first.
    SetIOTimeout(fd_, std::nullopt);
    return std::exchange(fd_, -1);
  }
  const std::string& RemoteAddress() const override { return remote_; }
  int fd() const { return fd_; }
  // Gives up the descriptor without touching its time limits; TLSConn::Detach clears them itself
  // before calling this.
  int Release() { return std::exchange(fd_, -1); }

 private:
  core::Error Failure(const char* op, int err) const {
    // On a blocking socket with a send or receive limit, an expired limit is reported as EAGAIN or
    // EWOULDBLOCK, so these mean a time-out here and not "try again".
    if (err == EAGAIN || err == EWOULDBLOCK) return TimeoutError(fmt::format("{} tcp {}: i/o timeout", op, remote_));
    return core::MarkErrno(OpError(fmt::format("{} tcp {}: {}", op, remote_, std::strerror(err))), err);
  }

  int fd_;
  std::string remote_;
};

struct SSLDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Moves bytes between the TLS stream and the local end of a socket pair until
// either side ends. It owns both.
void Pump(std::unique_ptr<SSL, SSLDeleter> ssl, int tcp, int local) {
  char buf[16384];
  bool done = false;
  while (!done) {
    // Decrypted bytes may already wait inside OpenSSL, where poll cannot see them. Polling then
    // could sleep although there is data to deliver, so the loop goes straight to SSL_read.
    if (SSL_pending(ssl.get()) == 0) {
      pollfd fds[2] = {{tcp, POLLIN, 0}, {local, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(local, buf, sizeof buf, 0);
        // The end of the local side stops both directions: there is no half-close, and TLS data
        // that has not been read yet is dropped.
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          int w = SSL_write(ssl.get(), buf + off, static_cast<int>(n - off));
          if (w <= 0) {
            // The break leaves just the inner loop; the continue after it returns to the outer
            // condition, where done ends the pump.
            done = true;
            break;
          }
          off += w;
        }
        continue;
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      // Records without application data (session tickets) ask for more.
      if (SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ) continue;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = send(local, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        done = true;
        break;
      }
      off += w;
    }
  }
  // Sends the TLS closing notice without waiting for the peer's, so it has to come before
  // close(tcp). SSL_set_fd does not give the SSL object ownership of the descriptor, which is why
  // tcp is closed by hand and the later SSL_free leaves it alone.
  SSL_shutdown(ssl.get());
  close(local);
  close(tcp);
}

// Two connected TCP sockets on the loopback interface. The caller's end is a
// TCP socket whose connect was made non-blocking, as for DialTCP: HTTP clients
// that take over a connected socket expect one.
core::Result<std::pair<int, int>> LoopbackPair() {
  auto fail = [](const char* what) {
    return core::Fail(OpError(fmt::format("socket pair: {}: {}", what, std::strerror(errno))));
  };
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the kernel pick a free one; getsockname then writes the chosen port back
  // into addr, which connect uses below.
  if (bind(l, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(l);
    return fail("listen");
  }
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // EINPROGRESS is no failure on a non-blocking socket. The kernel completes the connection
  // through the listener's backlog, so one thread can connect first and accept afterwards.
  if (c < 0 || (connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS)) {
    if (c >= 0) close(c);
    close(l);
    return fail("connect");
  }
  // The address and port that connect gave our end identify it among the accepted peers. Another
  // local process could reach the listening port first; its connection is closed and the loop
  // accepts again.
  sockaddr_in mine{};
  socklen_t mine_len = sizeof mine;
  getsockname(c, reinterpret_cast<sockaddr*>(&mine), &mine_len);
  // Only the connection from our own socket is taken.
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int a = accept4(l, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (a < 0) {
      if (errno == EINTR) continue;
      close(c);
      close(l);
      return fail("accept");
    }
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      close(l);
      // Only the connect had to be non-blocking; the caller receives a blocking socket, like the
      // one DialTCP produces.
      fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
      int one = 1;
      setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::pair(c, a);
    }
    close(a);
  }
}

// Carries the stream through OpenSSL on top of a TCPConn, which keeps ownership of the descriptor.
// ssl_ is declared after tcp_ and so destroyed first, while the socket beneath it is still open.
class TLSConn final : public Conn {
 public:
  TLSConn(std::unique_ptr<TCPConn> tcp, std::unique_ptr<SSL, SSLDeleter> ssl)
      : tcp_(std::move(tcp)), ssl_(std::move(ssl)) {}

  core::Status WriteAll(std::string_view data) override {
    while (!data.empty()) {
      // SSL_write takes an int length, so a larger size_t could overflow it. Pieces are capped at
      // 1 << 20 = 1048576 bytes: 3 MiB of data goes out in three calls.
      int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) return core::Fail(Failure("write", n));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return core::Ok();
  }

  core::Status ReadFull(char* buf, size_t n) override {
    while (n > 0) {
      int got = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
      if (got <= 0) {
        // WANT_READ without EAGAIN is taken as a record that held no application data, so the read
        // is repeated. With EAGAIN the socket's time limit has run out, and Failure reports it.
        if (SSL_get_error(ssl_.get(), got) == SSL_ERROR_WANT_READ && errno != EAGAIN && errno != EWOULDBLOCK)
          continue;
        return core::Fail(Failure("read", got));
      }
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return core::Ok();
  }

  // The pair is made first, so a failure there leaves this connection as it was. After that the
  // SSL object and the descriptor move to the Pump thread, ssl_ is null, and further reads or
  // writes on this object are not allowed. RemoteAddress still works, since tcp_ itself stays.
  core::Result<int> Detach() override {
    auto pair = LoopbackPair();
    if (!pair) return core::Fail(pair.error());
    SetIOTimeout(tcp_->fd(), std::nullopt);
    // With auto-retry on, SSL_read on a blocking socket would wait for application data after
    // handling a session ticket, and Pump could not forward local bytes meanwhile. With it off,
    // SSL_read returns WANT_READ and Pump goes back to poll.
    SSL_clear_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
    std::thread(Pump, std::move(ssl_), tcp_->Release(), pair->second).detach();
    return pair->first;
  }
  const std::string& RemoteAddress() const override { return tcp_->RemoteAddress(); }

 private:
  core::Error Failure(const char* op, int rc) {
    // errno is saved before the OpenSSL calls below can change it. It is needed to tell an expired
    // socket limit from other causes.
    int e = errno;
    int kind = SSL_get_error(ssl_.get(), rc);
    // Both an orderly TLS close and a bare end of the TCP stream with nothing in the error queue
    // become "EOF", the same text TCPConn uses.
    if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && rc == 0 && ERR_peek_error() == 0))
      return OpError("EOF");
    if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_SYSCALL) &&
        (e == EAGAIN || e == EWOULDBLOCK))
      return TimeoutError(fmt::format("{} tcp {}: i/o timeout", op, RemoteAddress()));
    return OpError(fmt::format("{} tls {}: {}", op, RemoteAddress(), OpenSSLError()));
  }

  std::unique_ptr<TCPConn> tcp_;
  std::unique_ptr<SSL, SSLDeleter> ssl_;
};

}  // namespace

// Cuts at the last colon, or after the bracket for IPv6. "[::1]:443" has its ']' at index 4, so
// the host is the 3 characters from index 1, "::1", and the port starts at index 6, "443".
// "::1:80" is refused because the host part still contains colons. The port is not checked and may
// be empty or a service name; callers deal with that.
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return core::Failf("address {}: missing port in address", address);
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return core::Failf("address {}: missing port in address", address);
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return core::Failf("address {}: too many colons in address", address);
    port = address.substr(colon + 1);
  }
  return std::pair(std::string(host), std::string(port));
}

// Resolves the address and tries the results in the order getaddrinfo gives them, returning the
// first that connects. If none does, the error of the last attempt is returned.
core::Result<std::unique_ptr<Conn>> DialTCP(const core::Context& ctx, const std::string& address, Duration timeout,
                                            Duration keep_alive) {
  if (ctx.Done()) return core::Fail(ContextError(ctx));
  auto hp = SplitHostPort(address);
  if (!hp) return core::Fail(OpError(fmt::format("dial tcp {}: {}", address, hp.error().message())));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &list); rc != 0)
    return core::Fail(OpError(fmt::format("dial tcp {}: lookup {}: {}", address, hp->first, gai_strerror(rc))));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  // One limit, taken after the lookup, covers all addresses together, so time spent on the first
  // is missing for the next. What remains once connected becomes the limit for each read and
  // write: 10 s with 4 s spent connecting leaves 6 s per call.
  const auto until = Limit(ctx, timeout);
  core::Error last = OpError(fmt::format("dial tcp {}: no address", address));
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      const int e = errno;
      last = core::MarkErrno(OpError(fmt::format("dial tcp {}: socket: {}", address, std::strerror(e))), e);
      continue;
    }
    // Wrapping the descriptor before connecting lets the destructor close it on each return and
    // continue below.
    auto conn = std::make_unique<TCPConn>(fd, address);
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      while (err == EINPROGRESS) {
        if (ctx.Done()) {
          auto cause = ContextError(ctx);
          return core::Fail(OpError(fmt::format("dial tcp {}: {}", address, cause.message())).SetCause(cause));
        }
        // Waiting in slices of at most 100 ms lets the loop notice a cancelled context soon, as
        // poll itself knows nothing of it. With 30 ms left until the limit, the slice shrinks to
        // 30.
        int wait_ms = 100;
        if (until) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
          if (left <= 0) {
            err = ETIMEDOUT;
            break;
          }
          wait_ms = static_cast<int>(std::min<long long>(left, 100));
        }
        pollfd p{fd, POLLOUT, 0};
        int rc = poll(&p, 1, wait_ms);
        if (rc < 0 && errno != EINTR) {
          err = errno;
          break;
        }
        if (rc > 0) {
          socklen_t len = sizeof err;
          // Writability only says that the attempt is over. SO_ERROR tells how it ended and
          // replaces EINPROGRESS in err, with 0 for success, which ends the loop. After an empty
          // slice or EINTR, err is unchanged and the wait goes on.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    // A time-out ends the whole dial without trying the remaining addresses, whereas other connect
    // errors move on to the next one.
    if (err == ETIMEDOUT) return core::Fail(TimeoutError(fmt::format("dial tcp {}: i/o timeout", address)));
    if (err != 0) {
      last = core::MarkErrno(OpError(fmt::format("dial tcp {}: connect: {}", address, std::strerror(err))), err);
      continue;
    }
    // Reads and writes rely on a blocking socket: left non-blocking, it would return EAGAIN
    // whenever no data is there yet, and TCPConn would report a time-out.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keep_alive.count() > 0) {
      // The options count whole seconds and do not accept 0, so a period of 500 ms, which the cast
      // cuts to 0, becomes 1.
      int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    SetIOTimeout(fd, until);
    return std::unique_ptr<Conn>(std::move(conn));
  }
  return core::Fail(last);
}

// Takes ownership of conn: on failure the socket is closed, on success it lives on in the returned
// TLSConn. In TLS 1.3 the server judges the client certificate after SSL_connect has finished
// here, so a refusal shows up in a later read or write.
core::Result<std::unique_ptr<Conn>> ClientTLS(std::unique_ptr<Conn> conn, const TLSClientConfig& config) {
  std::unique_ptr<TCPConn> tcp(dynamic_cast<TCPConn*>(conn.get()));
  if (!tcp) return core::Failf("tls: not a TCP connection");
  (void)conn.release();
  // SSL_get_error also looks at the thread's error queue, so entries left by earlier calls could
  // be taken for the cause of this handshake's failure.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SSLDeleter> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return core::Failf("tls: {}", OpenSSLError());
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  // The store of a new context is empty and the system's default roots are not loaded, so only
  // certificates from root_pems are trusted.
  X509_STORE* store = SSL_CTX_get_cert_store(sctx.get());
  for (const auto& pem : config.root_pems) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    // The loop ends when PEM reading finds no further certificate, which leaves an error in the
    // queue; it is cleared so that OpenSSLError does not report it later.
    ERR_clear_error();
  }
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(
        BIO_new_mem_buf(config.cert_pem.data(), static_cast<int>(config.cert_pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(
        BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    if (!cert) return core::Failf("tls: failed to find any PEM data in certificate input");
    if (!key) return core::Failf("tls: failed to find any PEM data in key input");
    if (SSL_CTX_use_certificate(sctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(sctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(sctx.get()) != 1)
      return core::Failf("tls: private key does not match public key");
  }
  // The SSL object holds its own reference to the context, so sctx can be released when this
  // function returns.
  std::unique_ptr<SSL, SSLDeleter> ssl(SSL_new(sctx.get()));
  if (!ssl) return core::Failf("tls: {}", OpenSSLError());
  if (!config.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl.get(), config.server_name.c_str());
    // SSL_VERIFY_PEER checks the certificate chain; this call adds the check that the certificate
    // is issued for server_name. The line before it only tells the server which name is wanted.
    if (SSL_set1_host(ssl.get(), config.server_name.c_str()) != 1) return core::Failf("tls: {}", OpenSSLError());
  }
  SSL_set_fd(ssl.get(), tcp->fd());
  if (int rc = SSL_connect(ssl.get()); rc != 1) {
    int e = errno;
    int kind = SSL_get_error(ssl.get(), rc);
    if (kind == SSL_ERROR_SYSCALL && (e == EAGAIN || e == EWOULDBLOCK))
      return core::Fail(TimeoutError(fmt::format("tls handshake with {}: i/o timeout", tcp->RemoteAddress())));
    if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return core::Fail(OpError(fmt::format("tls handshake with {}: EOF", tcp->RemoteAddress())));
    // A rejected certificate makes the handshake itself fail, and the verify result names the
    // reason more precisely than the error queue.
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK)
      return core::Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    return core::Failf("tls handshake with {}: {}", tcp->RemoteAddress(), OpenSSLError());
  }
  return std::unique_ptr<Conn>(std::make_unique<TLSConn>(std::move(tcp), std::move(ssl)));
}

std::string SocksReplyText(int code) {
  static const char* const kTexts[] = {"",
                                       "general SOCKS server failure",
                                       "connection not allowed by ruleset",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  // The empty first entry lets the code serve as the index; code 0 does not reach it and gives
  // "unknown code: 0".
  if (code >= 1 && code <= 8) return kTexts[code];
  return fmt::format("unknown code: {}", code);
}

// Performs the greeting, the optional login and the connect request in turn, reading each answer
// in full before sending more. The caller keeps conn; after a failure the exchange may have
// stopped halfway, so conn cannot be used for another attempt.
core::Status SocksConnect(Conn& conn, const std::string& address, const std::optional<SocksAuth>& auth) {
  // Passing false for op leaves out kOpError, for errors in the given address or credentials as
  // opposed to failures of the exchange.
  auto fail = [&](std::string_view reason, bool op = true) {
    std::string text = fmt::format("socks connect tcp {}->{}: {}", conn.RemoteAddress(), address, reason);
    return core::Fail(op ? OpError(std::move(text)) : core::Error(std::move(text)));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error().message(), false);
  const auto& [host, port_text] = *hp;
  int port = 0;
  auto [pend, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing pend with the end refuses trailing text such as "80x", and from_chars accepts a
  // minus sign, hence the test for negative values.
  if (pec != std::errc() || pend != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return fail("port number out of range " + port_text, false);
  // Each length travels in a single byte, so 255 is the maximum; an empty password is allowed, an
  // empty user name is not.
  if (auth && (auth->username.empty() || auth->username.size() > 255 || auth->password.size() > 255))
    return fail("invalid username/password", false);

  auto io = [&](const core::Status& st) -> core::Status {
    if (!st) return fail(st.error().message());
    return core::Ok();
  };
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain
  // string constructor would stop. With credentials, both no login and password login are offered,
  // and the server chooses.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto st = io(conn.WriteAll(hello)); !st) return st;
  char choice[2];
  if (auto st = io(conn.ReadFull(choice, 2)); !st) return st;
  if (choice[0] != 0x05) return fail(fmt::format("unexpected protocol version {}", int(uint8_t(choice[0]))));
  // char may be signed, in which case the byte 0xff reads as -1; the cast makes the comparison
  // work.
  if (uint8_t(choice[1]) == 0xff) return fail("no acceptable authentication methods");
  if (choice[1] == 0x02) {
    if (!auth) return fail("unsupported authentication method 2");
    std::string req{'\x01'};
    req += static_cast<char>(auth->username.size());
    req += auth->username;
    req += static_cast<char>(auth->password.size());
    req += auth->password;
    if (auto st = io(conn.WriteAll(req)); !st) return st;
    char answer[2];
    if (auto st = io(conn.ReadFull(answer, 2)); !st) return st;
    if (answer[0] != 0x01) return fail("invalid username/password version");
    if (answer[1] != 0x00) return fail("username/password authentication failed");
  } else if (choice[1] != 0x00) {
    return fail(fmt::format("unsupported authentication method {}", int(uint8_t(choice[1]))));
  }

  std::string req("\x05\x01\x00", 3);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    if (host.empty() || host.size() > 255) return fail("FQDN too long", false);
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes out high byte first: 443 is 0x01BB, so 0x01 and then 0xBB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto st = io(conn.WriteAll(req)); !st) return st;
  char head[4];
  if (auto st = io(conn.ReadFull(head, 4)); !st) return st;
  if (head[0] != 0x05) return fail(fmt::format("unexpected protocol version {}", int(uint8_t(head[0]))));
  if (head[1] != 0x00) return fail(SocksReplyText(uint8_t(head[1])));
  size_t rest = 0;
  switch (head[3]) {
    case 0x01: rest = 4; break;
    case 0x04: rest = 16; break;
    case 0x03: {
      char len;
      if (auto st = io(conn.ReadFull(&len, 1)); !st) return st;
      rest = uint8_t(len);
      break;
    }
    default: return fail(fmt::format("unknown address type {}", int(uint8_t(head[3]))));
  }
  // The bound address and its 2 port bytes are read and thrown away, 4 + 2 = 6 bytes for IPv4.
  // Left unread, they would appear as the first bytes of the tunnelled stream.
  std::string bound(rest + 2, '\0');
  return io(conn.ReadFull(bound.data(), bound.size()));
}

}  // namespace backend::net
