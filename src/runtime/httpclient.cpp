#include "runtime/httpclient.h"

#include "core/context.h"

namespace backend::httpclient {
namespace {

constexpr const char* kContextualMiddlewareKey = "backend.httpclient.middlewares";

}  // namespace

core::Context WithContextualMiddleware(const core::Context& ctx, MiddlewareList mws) {
  MiddlewareList list = ContextualMiddlewareFromContext(ctx);
  list.insert(list.end(), std::make_move_iterator(mws.begin()), std::make_move_iterator(mws.end()));
  return ctx.WithValue(kContextualMiddlewareKey, std::move(list));
}

MiddlewareList ContextualMiddlewareFromContext(const core::Context& ctx) {
  if (auto* list = ctx.ValueAs<MiddlewareList>(kContextualMiddlewareKey)) return *list;
  return {};
}

std::shared_ptr<const Middleware> ForwardHeadersMiddleware(HeaderMap headers) {
  auto forwarded = std::make_shared<const HeaderMap>(std::move(headers));
  return std::make_shared<MiddlewareFunc>(
      [forwarded](const Options& opts, std::shared_ptr<RoundTripper> next) -> std::shared_ptr<RoundTripper> {
        if (!opts.ForwardHTTPHeaders) return next;
        return std::make_shared<RoundTripperFunc>([forwarded, next](const core::Context& ctx, Request& req) {
          for (auto& [name, values] : *forwarded) {
            if (req.headers.Has(name)) continue;
            for (auto& v : values) req.headers.Add(CanonicalHeaderKey(name), v);
          }
          return next->RoundTrip(ctx, req);
        });
      });
}

}  // namespace backend::httpclient
