// A SOCKS5 proxy on 127.0.0.1 for tests, reached over TLS 1.3 with a client
// certificate it checks (or over plain TCP): it records the user name,
// password and target of every connect request and answers with the reply
// code set, relaying the connection when that code is 0.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fakes {

class SocksProxy {
 public:
  struct Options {
    bool tls = true;
    std::string cert_pem, key_pem;  // the proxy's own certificate
    std::string client_ca_pem;      // signs the client certificates it accepts
  };
  struct Connect {
    std::string user, password, target;  // target: "host:port"
  };

  explicit SocksProxy(Options options);
  ~SocksProxy();
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"
  void SetReply(int code);
  std::vector<Connect> Connects() const;
  // Connections whose TLS handshake failed (no or an untrusted client certificate).
  int RejectedHandshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP server on 127.0.0.1 answering every request 200 "ok" and recording it.
class HTTPTarget {
 public:
  struct Seen {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string Header(const std::string& name) const;
  };

  HTTPTarget();
  ~HTTPTarget();
  HTTPTarget(const HTTPTarget&) = delete;
  HTTPTarget& operator=(const HTTPTarget&) = delete;

  std::string URL() const;  // "http://127.0.0.1:<port>"
  std::string HostPort() const;
  std::vector<Seen> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
