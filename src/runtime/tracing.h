// Tracing facade: the runtime opens spans through it; without a configured
// tracer provider every span is a no-op.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace core {
class Context;
}  // namespace core

namespace backend {

class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void SetAttribute(std::string_view key, int64_t value) = 0;
  virtual void SetError(const core::Error& err) = 0;  // status error + recorded event
  virtual void End() = 0;
  // 32 lower-case hex digits, or "" when the span has no valid trace.
  virtual std::string TraceID() const = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // A child span of the context's current span and a context that holds it.
  virtual std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, std::string_view name) = 0;
  // Whether a tracer provider needs shutting down when the process ends.
  virtual bool CanShutdown() const { return false; }
  // Flushes and stops the provider.
  virtual core::Status Shutdown(std::chrono::milliseconds /*timeout*/) { return core::Ok(); }
};

// The tracer of the runtime; adds "tenant_id" when the context names a tenant.
Tracer& DefaultTracer();
void InitDefaultTracer(std::shared_ptr<Tracer> tracer);

namespace tracing {
// Marks the span failed with the error's text, records the error on it, and
// gives the error back.
const core::Error& Error(Span& span, const core::Error& err);
}  // namespace tracing

// The span the context holds, or nullptr.
std::shared_ptr<Span> SpanFromContext(const core::Context& ctx);
// A context that holds the span.
core::Context ContextWithSpan(const core::Context& ctx, std::shared_ptr<Span> span);

}  // namespace backend
