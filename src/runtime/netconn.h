// Outgoing stream connections: TCP, TLS over a connection, and the SOCKS5
// client (RFC 1928, user name and password of RFC 1929) that the secure proxy
// dialer is built from.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace core {
class Context;
}

namespace backend::net {

// Marks errors of a network operation (a dial, a read, a write, a proxy's
// refusal); their texts end with the cause ("EOF", "i/o timeout", a SOCKS reply).
extern const core::Sentinel kOpError;

// One established byte stream. Reads and writes wait at most the connection's
// I/O limit while it is being set up; the stream handed on by Detach has none.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual core::Status WriteAll(std::string_view data) = 0;
  // Exactly n bytes; an early end fails with a text ending in "EOF".
  virtual core::Status ReadFull(char* buf, size_t n) = 0;
  // A socket that carries this connection's bytes from now on, owned by the
  // caller; the connection is spent.
  virtual core::Result<int> Detach() = 0;
  virtual const std::string& RemoteAddress() const = 0;
};

using Duration = std::chrono::nanoseconds;

// Connects to "host:port". timeout bounds the connection and, until Detach,
// every read and write (zero: no limit besides the context); keep_alive is
// the TCP keep-alive period (zero: off).
core::Result<std::unique_ptr<Conn>> DialTCP(const core::Context& ctx, const std::string& address, Duration timeout,
                                            Duration keep_alive);

// TLS client settings: one client certificate, the trusted roots, the name the
// server certificate must carry; TLS 1.3 at least.
struct TLSClientConfig {
  std::string cert_pem, key_pem;
  std::vector<std::string> root_pems;  // every certificate of each text is trusted
  std::string server_name;
};

// Runs the TLS handshake over conn.
core::Result<std::unique_ptr<Conn>> ClientTLS(std::unique_ptr<Conn> conn, const TLSClientConfig& config);

// The reply text of a SOCKS5 reply code: "connection refused" for 5,
// "unknown code: N" outside 1 to 8.
std::string SocksReplyText(int code);

struct SocksAuth {
  std::string username, password;
};

// Asks the SOCKS5 server at the other end of conn to connect to "host:port"
// (names are resolved by the proxy). Failures are network-operation errors
// "socks connect tcp <proxy>-><address>: <reason>".
core::Status SocksConnect(Conn& conn, const std::string& address, const std::optional<SocksAuth>& auth);

// Splits "host:port" ("[v6]:port" too).
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace backend::net
