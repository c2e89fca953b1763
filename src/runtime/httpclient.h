// Options of the runtime's HTTP client, its middleware interface, and the
// middlewares that travel in a call's context.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/http.h"
#include "runtime/header.h"

namespace backend::proxy {
struct Options;  // secure SOCKS proxy options
}
namespace backend::net {
class Conn;
}

namespace backend::httpclient {

class Client;
struct Transport;
using TLSConfig = transport::TLSConfig;

using transport::Request;
using transport::Response;
using transport::RoundTripper;

class RoundTripperFunc final : public RoundTripper {
 public:
  using Func = std::function<core::Result<Response>(const core::Context&, Request&)>;
  explicit RoundTripperFunc(Func f) : f_(std::move(f)) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, Request& req) override { return f_(ctx, req); }

 private:
  Func f_;
};

struct TimeoutOptions {
  std::chrono::nanoseconds Timeout{}, DialTimeout{}, KeepAlive{}, TLSHandshakeTimeout{}, ExpectContinueTimeout{};
  int64_t MaxConnsPerHost = 0, MaxIdleConns = 0, MaxIdleConnsPerHost = 0;
  std::chrono::nanoseconds IdleConnTimeout{};
};

struct BasicAuthOptions {
  std::string User, Password;
};

struct TLSOptions {
  std::string CACertificate, ClientCertificate, ClientKey;  // PEM
  bool InsecureSkipVerify = false;
  std::string ServerName;
  uint16_t MinVersion = 0, MaxVersion = 0;
};

struct SigV4Config {
  std::string AuthType, Profile, Service, AccessKey, SecretKey, AssumeRoleARN, ExternalID, Region;
};

struct Options;

class Middleware {
 public:
  virtual ~Middleware() = default;
  // The transport step that wraps next.
  virtual std::shared_ptr<RoundTripper> CreateMiddleware(const Options& opts,
                                                         std::shared_ptr<RoundTripper> next) const = 0;
};

class MiddlewareFunc final : public Middleware {
 public:
  using Func = std::function<std::shared_ptr<RoundTripper>(const Options&, std::shared_ptr<RoundTripper>)>;
  explicit MiddlewareFunc(Func f) : f_(std::move(f)) {}
  std::shared_ptr<RoundTripper> CreateMiddleware(const Options& opts,
                                                 std::shared_ptr<RoundTripper> next) const override {
    return f_(opts, std::move(next));
  }

 private:
  Func f_;
};

using MiddlewareList = std::vector<std::shared_ptr<const Middleware>>;

struct Options {
  std::optional<TimeoutOptions> Timeouts;
  std::optional<BasicAuthOptions> BasicAuth;
  std::optional<TLSOptions> TLS;
  std::optional<SigV4Config> SigV4;
  std::shared_ptr<const proxy::Options> ProxyOptions;
  HeaderMap Header;
  std::map<std::string, std::any> CustomOptions;  // free-form, for middlewares
  std::map<std::string, std::string> Labels;
  MiddlewareList Middlewares;
  std::function<MiddlewareList(const Options&, MiddlewareList)> ConfigureMiddleware;
  std::function<void(const Options&, Client&)> ConfigureClient;
  std::function<void(const Options&, Transport&)> ConfigureTransport;
  std::function<void(const Options&, TLSConfig&)> ConfigureTLSConfig;
  bool ForwardHTTPHeaders = false;
};

// Opens the connection of a request: network "tcp", address "host:port".
using DialContextFunc = std::function<core::Result<std::unique_ptr<net::Conn>>(
    const core::Context& ctx, const std::string& network, const std::string& address)>;

// How a client's connections are made.
struct Transport {
  transport::ClientOptions Options;  // TLS, connect time-out, idle connections
  DialContextFunc DialContext;       // empty: direct TCP connections
};

// An HTTP client made from options: every request gets the options' headers
// (names it already carries keep their values) and basic authentication, and
// ends after the whole-request time-out; it passes the options' middlewares and
// the context's middlewares in list order, outermost first.
class Client final : public RoundTripper {
 public:
  Client(std::shared_ptr<RoundTripper> chain, std::chrono::nanoseconds timeout)
      : chain_(std::move(chain)), timeout_(timeout) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, Request& req) override;

 private:
  std::shared_ptr<RoundTripper> chain_;
  std::chrono::nanoseconds timeout_;
};

// A client from options; fails when the secure proxy they name cannot be used.
core::Result<std::shared_ptr<Client>> New(const Options& opts);

// A child context whose list is the context's list followed by mws; the
// parent's list is not changed.
core::Context WithContextualMiddleware(const core::Context& ctx, MiddlewareList mws);
// The context's list, or an empty list.
MiddlewareList ContextualMiddlewareFromContext(const core::Context& ctx);

// Adds the forwarded headers to outgoing requests of clients whose options
// turn ForwardHTTPHeaders on; names a request already carries keep their values.
std::shared_ptr<const Middleware> ForwardHeadersMiddleware(HeaderMap headers);

}  // namespace backend::httpclient
