/*
 * Builds HTTP clients as a chain of round trippers. A request passes the configured middlewares,
 * then those carried by its context, then the step that adds the options' headers and basic
 * authentication, and last the HTTP transport. New assembles this from the inside out, so each
 * layer gets the next one ready-made. Client::RoundTrip puts the overall timeout around the whole
 * chain.
 */
#include "runtime/httpclient.h"

#include "core/context.h"
#include "runtime/netconn.h"
#include "runtime/proxy.h"

namespace backend::httpclient {
namespace {

constexpr const char* kContextualMiddlewareKey = "backend.httpclient.middlewares";

}  // namespace

core::Context WithContextualMiddleware(const core::Context& ctx, MiddlewareList mws) {
  // Starts from a copy of the list already in ctx, so middlewares added earlier stay in front and
  // ctx keeps its own list.
  MiddlewareList list = ContextualMiddlewareFromContext(ctx);
  list.insert(list.end(), std::make_move_iterator(mws.begin()), std::make_move_iterator(mws.end()));
  return ctx.WithValue(kContextualMiddlewareKey, std::move(list));
}

MiddlewareList ContextualMiddlewareFromContext(const core::Context& ctx) {
  if (auto* list = ctx.ValueAs<MiddlewareList>(kContextualMiddlewareKey)) return *list;
  return {};
}

std::shared_ptr<const Middleware> ForwardHeadersMiddleware(HeaderMap headers) {
  // One constant map is shared by every round tripper made from this middleware.
  auto forwarded = std::make_shared<const HeaderMap>(std::move(headers));
  return std::make_shared<MiddlewareFunc>(
      [forwarded](const Options& opts, std::shared_ptr<RoundTripper> next) -> std::shared_ptr<RoundTripper> {
        // With forwarding off, next is returned as it is and no layer is added.
        if (!opts.ForwardHTTPHeaders) return next;
        return std::make_shared<RoundTripperFunc>([forwarded, next](const core::Context& ctx, Request& req) {
          for (auto& [name, values] : *forwarded) {
            // A header already on the request wins. The check is made once per name, so all values
            // of a forwarded header get added.
            if (req.headers.Has(name)) continue;
            for (auto& v : values) req.headers.Add(CanonicalHeaderKey(name), v);
          }
          return next->RoundTrip(ctx, req);
        });
      });
}

}  // namespace backend::httpclient

namespace backend::httpclient {
namespace {

// Basic authentication and the options' headers, just above the transport.
class OptionsStep final : public RoundTripper {
 public:
  OptionsStep(const Options& opts, std::shared_ptr<RoundTripper> next) : header_(opts.Header), next_(std::move(next)) {
    if (opts.BasicAuth)
      authorization_ = "Basic " + transport::Base64Encode(opts.BasicAuth->User + ":" + opts.BasicAuth->Password);
  }
  core::Result<Response> RoundTrip(const core::Context& ctx, Request& req) override {
    for (const auto& [name, values] : header_) {
      if (req.headers.Has(name)) continue;
      for (const auto& v : values) req.headers.Add(CanonicalHeaderKey(name), v);
    }
    // Comes after the loop, so an "Authorization" header from the request or from the options
    // takes precedence over basic authentication.
    if (authorization_ && !req.headers.Has("Authorization")) req.headers.Set("Authorization", *authorization_);
    return next_->RoundTrip(ctx, req);
  }

 private:
  HeaderMap header_;
  std::optional<std::string> authorization_;
  std::shared_ptr<RoundTripper> next_;
};

// The middlewares of the request's context, applied per request.
class ContextualStep final : public RoundTripper {
 public:
  // Keeps its own copy of the options, because requests run long after the caller's object may be
  // gone.
  ContextualStep(const Options& opts, std::shared_ptr<RoundTripper> next)
      : opts_(std::make_shared<Options>(opts)), next_(std::move(next)) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, Request& req) override {
    auto mws = ContextualMiddlewareFromContext(ctx);
    std::shared_ptr<RoundTripper> rt = next_;
    // Wrapping in reverse makes the first middleware the outermost: for [a, b], b wraps next_,
    // then a wraps b. This is redone per request, as the list depends on ctx.
    for (auto it = mws.rbegin(); it != mws.rend(); ++it) rt = (*it)->CreateMiddleware(*opts_, rt);
    return rt->RoundTrip(ctx, req);
  }

 private:
  std::shared_ptr<const Options> opts_;
  std::shared_ptr<RoundTripper> next_;
};

}  // namespace

core::Result<Response> Client::RoundTrip(const core::Context& ctx, Request& req) {
  // Zero or less means no limit of its own; a deadline already in ctx is still passed on.
  if (timeout_.count() <= 0) return chain_->RoundTrip(ctx, req);
  auto limited = ctx.WithTimeout(std::chrono::duration_cast<core::Context::Clock::duration>(timeout_));
  return chain_->RoundTrip(limited, req);
}

core::Result<std::shared_ptr<Client>> New(const Options& opts) {
  Transport tr;
  if (opts.TLS) {
    auto tls = std::make_shared<TLSConfig>();
    // Empty PEM fields are skipped, which leaves the defaults of the TLS config in place.
    if (!opts.TLS->CACertificate.empty()) tls->ca_pem = opts.TLS->CACertificate;
    if (!opts.TLS->ClientCertificate.empty()) tls->cert_pem = opts.TLS->ClientCertificate;
    if (!opts.TLS->ClientKey.empty()) tls->key_pem = opts.TLS->ClientKey;
    tls->insecure_skip_verify = opts.TLS->InsecureSkipVerify;
    tls->server_name = opts.TLS->ServerName;
    // Runs after the fields are filled, so the hook can override them; it is called only when TLS
    // options are given.
    if (opts.ConfigureTLSConfig) opts.ConfigureTLSConfig(opts, *tls);
    tr.Options.tls = std::move(tls);
  }
  std::chrono::nanoseconds timeout{};
  if (opts.Timeouts) {
    timeout = opts.Timeouts->Timeout;
    // The value is cut to whole milliseconds: 2.5 ms becomes 2 ms.
    if (opts.Timeouts->DialTimeout.count() > 0)
      tr.Options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.Timeouts->DialTimeout);
    if (opts.Timeouts->MaxIdleConnsPerHost > 0) tr.Options.max_idle = static_cast<size_t>(opts.Timeouts->MaxIdleConnsPerHost);
  }
  if (opts.ProxyOptions) {
    auto client = proxy::New(std::make_shared<proxy::Options>(*opts.ProxyOptions));
    if (auto st = client->ConfigureSecureSocksHTTPProxy(tr); !st) return core::Fail(st.error());
  }
  // Runs after the proxy step, so the hook sees its result and has the last word on the transport.
  if (opts.ConfigureTransport) opts.ConfigureTransport(opts, tr);
  // Checked only now, because both the proxy step and the hook get tr by reference and may set a
  // dialer.
  if (tr.DialContext) {
    tr.Options.dial = [dial = tr.DialContext](const core::Context& ctx, const std::string& address) -> core::Result<int> {
      auto conn = dial(ctx, "tcp", address);
      if (!conn) return core::Fail(conn.error());
      // The transport's dial function returns an int, so the connection object is detached into
      // one.
      return (*conn)->Detach();
    };
  }
  // The transport is built from tr here, so all settings must be made above.
  std::shared_ptr<RoundTripper> rt = std::make_shared<transport::HTTPClient>(tr.Options);
  rt = std::make_shared<OptionsStep>(opts, std::move(rt));
  rt = std::make_shared<ContextualStep>(opts, std::move(rt));
  // The hook's result replaces the configured list, so it can reorder, add or drop middlewares.
  MiddlewareList mws = opts.ConfigureMiddleware ? opts.ConfigureMiddleware(opts, opts.Middlewares) : opts.Middlewares;
  // Wrapped in reverse, so the first in the list sees a request first.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) rt = (*it)->CreateMiddleware(opts, std::move(rt));
  auto client = std::make_shared<Client>(std::move(rt), timeout);
  // Runs last, on the finished client with its chain and timeout in place.
  if (opts.ConfigureClient) opts.ConfigureClient(opts, *client);
  return client;
}

}  // namespace backend::httpclient
