/*
 * Holds the process-wide default tracer and carries the current span inside contexts.
 * DefaultTracer builds a no-op tracer on first use unless InitDefaultTracer has set one; both wrap
 * theirs in ContextualTracer, which tags spans with the tenant. SpanFromContext reads back what
 * was stored under kSpanKey.
 */
#include "runtime/tracing.h"

#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "runtime/wrap.h"

namespace backend {
namespace {

constexpr const char* kSpanKey = "backend.span";

class NoopSpan : public Span {
 public:
  void SetAttribute(std::string_view, std::string_view) override {}
  void SetAttribute(std::string_view, int64_t) override {}
  void SetError(const core::Error&) override {}
  void End() override {}
  std::string TraceID() const override { return ""; }
};

class NoopTracer : public Tracer {
 public:
  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, std::string_view) override {
    auto span = std::make_shared<NoopSpan>();
    // Stored as shared_ptr<Span>, not shared_ptr<NoopSpan>, because SpanFromContext asks for that
    // type.
    return {ctx.WithValue(kSpanKey, std::shared_ptr<Span>(span)), span};
  }
};

// Marks every span with the call's tenant.
class ContextualTracer : public Tracer {
 public:
  explicit ContextualTracer(std::shared_ptr<Tracer> delegate) : delegate_(std::move(delegate)) {}
  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, std::string_view name) override {
    auto [c, span] = delegate_->Start(ctx, name);
    // The tenant is looked up in the context the delegate returned; without one no attribute is
    // set.
    if (std::string tenant = TenantIDFromContext(c); !tenant.empty()) span->SetAttribute("tenant_id", tenant);
    return {c, span};
  }
  bool CanShutdown() const override { return delegate_->CanShutdown(); }
  core::Status Shutdown(std::chrono::milliseconds timeout) override { return delegate_->Shutdown(timeout); }

 private:
  std::shared_ptr<Tracer> delegate_;
};

// Guards g_tracer and the list of replaced tracers.
core::Mutex g_mu;
std::shared_ptr<Tracer> g_tracer;

}  // namespace

Tracer& DefaultTracer() {
  std::lock_guard lock(g_mu);
  if (!g_tracer) g_tracer = std::make_shared<ContextualTracer>(std::make_shared<NoopTracer>());
  return *g_tracer;
}

// The tracer must not be null, since ContextualTracer calls through it unchecked. The previous
// default is kept but not shut down here.
void InitDefaultTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard lock(g_mu);
  // Earlier defaults stay alive: callers may still hold a reference.
  static std::vector<std::shared_ptr<Tracer>> replaced;
  if (g_tracer) replaced.push_back(std::move(g_tracer));
  g_tracer = std::make_shared<ContextualTracer>(std::move(tracer));
}

// Returns the caller's own reference, so the result is valid only as long as err is.
const core::Error& tracing::Error(Span& span, const core::Error& err) {
  span.SetError(err);
  return err;
}

std::shared_ptr<Span> SpanFromContext(const core::Context& ctx) {
  if (auto* s = ctx.ValueAs<std::shared_ptr<Span>>(kSpanKey)) return *s;
  return nullptr;
}

core::Context ContextWithSpan(const core::Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(kSpanKey, std::move(span));
}

}  // namespace backend
