// The tracer provider behind the tracing facade: samplers, propagators, a
// batch span processor and the OTLP gRPC exporter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "runtime/tracing.h"

namespace backend::otel {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t flags = 0;
  std::string trace_state;
  bool remote = false;
  bool Valid() const;
  bool Sampled() const { return (flags & 1) != 0; }
};

std::string Hex(const uint8_t* data, size_t n);

// ---- samplers

struct SamplingResult {
  bool sample = false;
  std::string trace_state;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  // parent is nullptr for a root span.
  virtual SamplingResult ShouldSample(const SpanContext* parent, const TraceID& trace_id, std::string_view name) = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<Sampler> AlwaysSample();
std::shared_ptr<Sampler> NeverSample();
std::shared_ptr<Sampler> TraceIDRatioBased(double ratio);
// Root spans decided by root; children follow their parent's sampled flag.
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root);

using Clock = std::function<std::chrono::system_clock::time_point()>;
// A token bucket of max(rate, 1) tokens refilled at rate per second, only
// when it is empty.
std::shared_ptr<Sampler> NewRateLimiter(double rate, Clock now = {});

// Polls url?service=<service> every interval for a sampling strategy; until
// one arrives, the ratio sampler at initial decides.
std::shared_ptr<Sampler> NewRemoteSampler(std::string service, std::string url, double initial,
                                          std::chrono::seconds interval = std::chrono::seconds(60));
// A sampling-strategy document as a sampler; fails on anything else.
core::Result<std::shared_ptr<Sampler>> SamplerFromStrategy(std::string_view json);

// ---- propagators

using Getter = std::function<std::optional<std::string>(std::string_view key)>;
using Setter = std::function<void(std::string_view key, std::string value)>;

struct Extracted {
  std::optional<SpanContext> span;
  std::string baggage;
};

class Propagator {
 public:
  virtual ~Propagator() = default;
  virtual void Extract(const Getter& get, Extracted& into) const = 0;
  virtual void Inject(const SpanContext& span, std::string_view baggage, const Setter& set) const = 0;
};

core::Result<std::shared_ptr<Propagator>> NewTextMapPropagator(std::string_view format);

// ---- spans and export

using AttrValue = std::variant<std::string, int64_t, bool, double>;
using Attr = std::pair<std::string, AttrValue>;

enum class SpanKind { Internal = 1, Server = 2, Client = 3 };

struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::Internal;
  SpanContext context;
  SpanID parent{};
  bool parent_remote = false;
  uint64_t start_ns = 0, end_ns = 0;
  std::vector<Attr> attributes;
  struct Event {
    uint64_t time_ns;
    std::string name;
    std::vector<Attr> attributes;
  };
  std::vector<Event> events;
  bool error = false;
  std::string status_message;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual core::Status Export(const std::vector<SpanData>& spans, std::chrono::milliseconds timeout) = 0;
  virtual void Shutdown() {}
};

// OTLP over gRPC without transport security.
core::Result<std::unique_ptr<SpanExporter>> NewOTLPExporter(std::string address, std::vector<Attr> resource,
                                                             std::string scope);

struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  std::chrono::milliseconds delay{5000};
  std::chrono::milliseconds timeout{30000};
  // The defaults overridden by the OTEL_BSP_* variables.
  static BatchOptions FromEnv();
};

class TracerProvider : public Tracer {
 public:
  TracerProvider(std::unique_ptr<SpanExporter> exporter, std::shared_ptr<Sampler> sampler, BatchOptions batch);
  ~TracerProvider() override;

  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, std::string_view name) override;
  // A span of the given kind; a remote parent, when given, replaces the context's span.
  std::pair<core::Context, std::shared_ptr<Span>> StartSpan(const core::Context& ctx, std::string_view name,
                                                            SpanKind kind, const SpanContext* remote_parent);
  bool CanShutdown() const override { return true; }
  // Flushes the queued spans and stops the exporter.
  core::Status Shutdown(std::chrono::milliseconds timeout) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The resource: the given attributes over OTEL_RESOURCE_ATTRIBUTES and
// OTEL_SERVICE_NAME, plus the runtime and SDK attributes.
std::vector<Attr> BuildResource(std::vector<Attr> attrs);

core::Result<std::shared_ptr<Sampler>> NewOtelSampler(std::string_view type, const std::string& remote_url,
                                                       const std::string& remote_service, double param);

core::Result<std::shared_ptr<TracerProvider>> NewTracerProvider(const std::string& address, std::string_view type,
                                                                double param, const std::string& remote_url,
                                                                const std::string& remote_service,
                                                                std::vector<Attr> attrs);

// Reads the OV_INSTANCE_OTLP_* variables; with an address, installs the
// provider and the propagator process-wide and makes them the default tracer.
core::Status SetupTracer(const std::string& plugin_id, std::vector<Attr> extra = {});

// The installed provider and propagator, or nullptr while tracing is off.
std::shared_ptr<TracerProvider> GlobalProvider();
std::shared_ptr<Propagator> GlobalPropagator();
void InitGlobalTracerProvider(std::shared_ptr<TracerProvider> provider, std::shared_ptr<Propagator> propagator);

// The span context of a facade span made by a provider, if any.
std::optional<SpanContext> ContextOf(const Span& span);

}  // namespace backend::otel
