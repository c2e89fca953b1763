/*
 * Runs a plugin request handler inside wrappers for tracing, metrics, logging and error source,
 * and keeps the per-call values they need in the context. WrapHandler prepares the context with
 * SetupHandlerContext and then calls the chain. The wrappers share one atomic flag that says
 * whether a failure came from downstream: inner code sets it, and the outer wrappers read it once
 * the handler has returned. SetupContext has to run earlier, because the endpoint it stores is
 * used for log attributes, metric labels and the span name.
 */
#include "runtime/wrap.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "runtime/handlers.h"
#include "runtime/httpclient.h"
#include "runtime/log.h"
#include "runtime/metrics.h"
#include "runtime/tracing.h"

namespace backend {
namespace {

// A value must be read with the type it was stored as: Endpoint, std::string and ErrorSourceCell,
// in this order.
constexpr const char* kEndpointKey = "backend.endpoint";
constexpr const char* kTenantKey = "backend.tenant";
constexpr const char* kErrorSourceKey = "backend.errorSource";

// ErrorWithSource puts this mark on an error and IsDownstreamError looks for it.
const core::Sentinel kDownstreamSource{"downstream"};

using ErrorSourceCell = std::shared_ptr<std::atomic<bool>>;  // true: downstream

// Registration happens once, on the first request; its result is dropped, so counting goes on even
// if the registry refuses the counter.
metrics::CounterVec& RequestCounter() {
  static auto counter = std::make_shared<metrics::CounterVec>(
      "orvane_plugin_request_total", "The total amount of plugin requests",
      std::vector<std::string>{"endpoint", "status", "status_source"});
  static std::once_flag once;
  std::call_once(once, [] { (void)metrics::DefaultRegistry().Register(counter); });
  return *counter;
}

// Turns a downstream mark on the returned error into the context's flag. It only ever sets the
// flag, so a source the handler chose itself stays when the error carries no mark.
HandlerWrapperFunc ErrorWrapper(HandlerWrapperFunc next) {
  return [next](const core::Context& ctx) -> std::pair<RequestStatus, std::optional<core::Error>> {
    auto [status, err] = next(ctx);
    if (err && IsDownstreamError(*err)) {
      if (auto set = WithDownstreamErrorSource(ctx); !set) {
        // The context has no flag to set: the caller gets an error with both texts, and the
        // handler's error stays attached as its cause.
        core::Error e("failed to set downstream status source: " + set.error().message() + "\n" + err->message());
        e.SetCause(*err);
        return {RequestStatus::Error, e};
      }
    }
    return {status, err};
  };
}

HandlerWrapperFunc LogWrapper(HandlerWrapperFunc next) {
  return [next](const core::Context& ctx) -> std::pair<RequestStatus, std::optional<core::Error>> {
    auto start = std::chrono::steady_clock::now();
    auto [status, err] = next(ctx);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Attributes alternate between key and value, so they have to be appended in pairs.
    Attrs pairs{"status", RequestStatusString(status), "duration", FormatDuration(elapsed)};
    if (err) {
      pairs.emplace_back("error");
      pairs.emplace_back(*err);
    }
    pairs.emplace_back("statusSource");
    pairs.emplace_back(ErrorSourceFromContext(ctx));
    Logger l = DefaultLogger().FromContext(ctx);
    // The status picks the level, not the presence of an error; a cancelled request is therefore
    // logged as an error too.
    if (status == RequestStatus::Ok)
      l.Debug("Plugin Request Completed", pairs);
    else
      l.Error("Plugin Request Completed", pairs);
    return {status, err};
  };
}

HandlerWrapperFunc MetricWrapper(HandlerWrapperFunc next) {
  return [next](const core::Context& ctx) -> std::pair<RequestStatus, std::optional<core::Error>> {
    auto& counter = RequestCounter();
    Endpoint ep = EndpointFromContext(ctx);
    auto [status, err] = next(ctx);
    // The values must follow the label order given in RequestCounter: endpoint, status,
    // status_source. The source is read after next because the handler may change it.
    counter.WithLabelValues({ep, RequestStatusString(status), ErrorSourceFromContext(ctx)}).Inc();
    return {status, err};
  };
}

// Opens a span named after the endpoint and passes the context that holds it inwards, so spans
// started by the handler can become its children.
HandlerWrapperFunc TracingWrapper(HandlerWrapperFunc next) {
  return [next](const core::Context& ctx) -> std::pair<RequestStatus, std::optional<core::Error>> {
    PluginContext pc = PluginConfigFromContext(ctx);
    auto [span_ctx, span] = DefaultTracer().Start(ctx, "sdk." + EndpointFromContext(ctx));
    // Ends the span on every way out, an exception from the handler included. It is declared after
    // span and so is destroyed while the span still exists.
    struct Ender {
      Span& s;
      ~Ender() { s.End(); }
    } ender{*span};
    span->SetAttribute("plugin_id", pc.PluginID);
    span->SetAttribute("org_id", pc.OrgID);
    if (pc.DataSourceInstanceSettings) {
      span->SetAttribute("datasource_name", pc.DataSourceInstanceSettings->Name);
      span->SetAttribute("datasource_uid", pc.DataSourceInstanceSettings->UID);
    }
    if (pc.User) span->SetAttribute("user", pc.User->Name);
    auto [status, err] = next(span_ctx);
    span->SetAttribute("request_status", RequestStatusString(status));
    span->SetAttribute("status_source", ErrorSourceFromContext(span_ctx));
    if (err) tracing::Error(*span, *err);
    return {status, err};
  };
}

}  // namespace

std::string RequestStatusString(RequestStatus s) {
  switch (s) {
    case RequestStatus::Ok: return "ok";
    case RequestStatus::Cancelled: return "cancelled";
    case RequestStatus::Error: return "error";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

// Both the core cancellation and the gRPC one count as cancelled, so they are tested before the
// general error case.
RequestStatus RequestStatusFromError(const std::optional<core::Error>& err) {
  if (!err) return RequestStatus::Ok;
  if (err->Is(core::kCanceled) || err->Is(kGRPCCanceled)) return RequestStatus::Cancelled;
  return RequestStatus::Error;
}

// Prefixes the text with the source, such as "downstream error" if that is the source's text, and
// keeps the original as cause. Only the downstream source gets the sentinel.
core::Error ErrorWithSource(const std::string& source, const core::Error& cause) {
  core::Error e = cause.Wrap(source + " error");
  if (source == kErrorSourceDownstream) e.SetSentinel(kDownstreamSource);
  e.SetCause(cause);
  return e;
}

core::Error DownstreamError(const core::Error& cause) { return ErrorWithSource(kErrorSourceDownstream, cause); }

bool IsDownstreamError(const core::Error& err) { return err.Is(kDownstreamSource); }

// The context is const, but the flag is reached through a shared pointer, so the change is seen by
// the holders of every context derived from the same SetupHandlerContext call. Any source other
// than downstream is stored as false and reads back as the plugin source.
core::Status WithErrorSource(const core::Context& ctx, const std::string& source) {
  auto* cell = ctx.ValueAs<ErrorSourceCell>(kErrorSourceKey);
  if (!cell || !*cell) return core::Failf("the provided context does not have a status source");
  (*cell)->store(source == kErrorSourceDownstream);
  return core::Ok();
}

core::Status WithDownstreamErrorSource(const core::Context& ctx) {
  return WithErrorSource(ctx, kErrorSourceDownstream);
}

// Falls back to the plugin source when SetupHandlerContext has not run.
std::string ErrorSourceFromContext(const core::Context& ctx) {
  auto* cell = ctx.ValueAs<ErrorSourceCell>(kErrorSourceKey);
  if (!cell || !*cell) return kErrorSourcePlugin;
  return (*cell)->load() ? kErrorSourceDownstream : kErrorSourcePlugin;
}

core::Context SetupContext(const core::Context& ctx, const Endpoint& endpoint, const std::string& tenant_id) {
  core::Context c = ctx.WithValue(kEndpointKey, endpoint);
  // An empty id writes nothing, so a tenant already in ctx stays in force.
  if (!tenant_id.empty()) c = WithTenant(c, tenant_id);
  return c;
}

Endpoint EndpointFromContext(const core::Context& ctx) {
  if (auto* e = ctx.ValueAs<Endpoint>(kEndpointKey)) return *e;
  return "";
}

core::Context SetupHandlerContext(const core::Context& ctx, const PluginContext& pc) {
  // A new flag for each call, starting as plugin, so one request cannot change the source of
  // another.
  core::Context c = ctx.WithValue(kErrorSourceKey, std::make_shared<std::atomic<bool>>(false));
  c = c.WithValue(kOrvaneConfigKey, pc.OrvaneConfig);
  c = c.WithValue(kPluginContextKey, pc);
  c = c.WithValue(kUserKey, pc.User);
  Attrs attrs{"pluginID", pc.PluginID};
  if (Endpoint ep = EndpointFromContext(c); !ep.empty()) {
    attrs.emplace_back("endpoint");
    attrs.emplace_back(ep);
  }
  // This runs before TracingWrapper opens its span, so the trace ID logged is that of the span
  // already in the incoming context, if there is one.
  if (auto span = SpanFromContext(c)) {
    if (std::string id = span->TraceID(); !id.empty()) {
      attrs.emplace_back("traceID");
      attrs.emplace_back(id);
    }
  }
  if (pc.DataSourceInstanceSettings) {
    attrs.insert(attrs.end(), {"dsName", pc.DataSourceInstanceSettings->Name, "dsUID",
                               pc.DataSourceInstanceSettings->UID});
    // The user name is logged only for calls that have data source settings.
    if (pc.User) attrs.insert(attrs.end(), {"uname", pc.User->Name});
  }
  c = WithContextualAttributes(c, attrs);
  c = c.WithValue(kUserAgentKey, pc.UserAgent);
  return c;
}

// The innermost wrapper is ErrorWrapper, so the flag is set before logging, metrics and tracing
// read it; changing the nesting would make them report the wrong source. The status is consumed by
// the wrappers and only the error is returned.
std::optional<core::Error> WrapHandler(const core::Context& ctx, const PluginContext& pc, HandlerWrapperFunc handler) {
  core::Context c = SetupHandlerContext(ctx, pc);
  HandlerWrapperFunc chain = TracingWrapper(MetricWrapper(LogWrapper(ErrorWrapper(std::move(handler)))));
  return chain(c).second;
}

// Without headers the context is returned as it is, with no middleware added.
core::Context WithHeaderMiddleware(const core::Context& ctx, const HeaderMap& headers) {
  if (headers.empty()) return ctx;
  return httpclient::WithContextualMiddleware(ctx, {httpclient::ForwardHeadersMiddleware(headers)});
}

core::Context WithTenant(const core::Context& ctx, const std::string& tenant_id) {
  return ctx.WithValue(kTenantKey, tenant_id);
}

std::string TenantIDFromContext(const core::Context& ctx) {
  if (auto* t = ctx.ValueAs<std::string>(kTenantKey)) return *t;
  return "";
}

}  // namespace backend
