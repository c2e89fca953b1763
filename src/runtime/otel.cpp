/*
 * Starts spans, decides which are sampled, carries their context between processes in headers and
 * sends the sampled ones to an OTLP collector over gRPC. StartSpan finds the parent, asks the
 * sampler and returns an SdkSpan, whose End moves its data into the provider's bounded queue. One
 * worker thread takes batches from that queue and exports them, and Shutdown joins it once the
 * queue is drained. SetupTracer builds exporter, sampler and propagator from environment variables
 * and installs the provider and propagator as globals guarded by one mutex.
 */
#include "runtime/otel.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/limits.h"
#include "core/random.h"
#include "core/sync.h"
#include "core/text.h"
#include "http/http.h"
#include "otlp_trace.grpc.pb.h"
#include "runtime/buildinfo.h"
#include "runtime/log.h"
#include "runtime/profilelabels.h"

namespace otlp = opentelemetry::proto::collector::trace::v1;

namespace backend {
namespace otel {
namespace {

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a)
    if (b) return false;
  return true;
}

// Takes lower-case digits only, so ParseHex rejects upper-case IDs; -1 marks a character that is
// not a digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex of exactly 2*N digits into out.
template <size_t N>
bool ParseHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Fills the ID eight bytes per random draw, so two draws for a 16-byte trace ID and one for an
// 8-byte span ID. It draws again if all bytes come out zero, because such an ID is invalid.
template <size_t N>
std::array<uint8_t, N> RandomID() {
  std::array<uint8_t, N> id{};
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = core::ThreadRandom()();
      std::memcpy(id.data() + i, &v, std::min<size_t>(8, N - i));
    }
  } while (AllZero(id));
  return id;
}

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Turns each %XX into its byte and copies the rest, so "a%20b" becomes "a b" and '+' stays as it
// is. A '%' without two hex digits after it fails the whole string.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = core::HexDigit(s[i + 1]), lo = core::HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// ---- samplers

class FixedSampler : public Sampler {
 public:
  explicit FixedSampler(bool on) : on_(on) {}
  SamplingResult ShouldSample(const SpanContext* parent, const TraceID&, std::string_view) override {
    return {on_, parent ? parent->trace_state : ""};
  }
  std::string Description() const override { return on_? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

// Samples a share of traces by comparing the trace ID with a bound. The ID and ratio alone decide,
// so two of these samplers with the same ratio agree on a trace.
class RatioSampler : public Sampler {
 public:
  explicit RatioSampler(double ratio) : ratio_(ratio) {
    // The bound is the ratio scaled to 63 bits: 0.25 gives 2^61, a quarter of 2^63. A ratio of
    // zero or less leaves the bound at 0 and samples nothing.
    if (ratio >= 1) bound_ = UINT64_MAX >> 1;
    else if (ratio > 0) bound_ = static_cast<uint64_t>(ratio * static_cast<double>(uint64_t{1} << 63));
    description_ = fmt::format("TraceIDRatioBased{{{}}}", ratio);
  }
  SamplingResult ShouldSample(const SpanContext* parent, const TraceID& id, std::string_view) override {
    // Reads the last eight ID bytes as a big-endian number and drops the lowest bit, which gives
    // 63 bits to match bound_. A ratio of 1 or more skips the comparison, since an ID with all
    // those bits set would equal the bound and fail the strict test.
    uint64_t x = 0;
    for (int i = 8; i < 16; ++i) x = x << 8 | id[i];
    bool sample = ratio_ >= 1 || (ratio_ > 0 && (x >> 1) < bound_);
    return {sample, parent ? parent->trace_state : ""};
  }
  std::string Description() const override { return description_; }

 private:
  double ratio_;
  uint64_t bound_ = 0;
  std::string description_;
};

// Keeps a trace whole: a span with a valid parent takes over the parent's decision, and root_ is
// asked only where there is none.
class ParentBasedSampler : public Sampler {
 public:
  explicit ParentBasedSampler(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  SamplingResult ShouldSample(const SpanContext* parent, const TraceID& id, std::string_view name) override {
    if (parent && parent->Valid()) return {parent->Sampled(), parent->trace_state};
    return root_->ShouldSample(nullptr, id, name);
  }
  std::string Description() const override { return "ParentBased{root:" + root_->Description() + "}"; }

 private:
  std::shared_ptr<Sampler> root_;
};

// Token bucket in which a sampled trace costs 1 and rps_ is earned per second. With a rate of 2
// the balance starts at 2, and two calls at time 0 use it up; a call at 0.25 s adds 0.5 and is
// refused, and one at 0.5 s brings it to 1 and is sampled.
class RateLimiter : public Sampler {
 public:
  RateLimiter(double rate, Clock now) : now_(now ? std::move(now) : Clock(std::chrono::system_clock::now)) {
    description_ = fmt::format("RateLimitingSampler{{{}}}", rate);
    rps_ = rate;
    // The cap is at least 1 because a sample costs 1: capped at 0.1, a rate of 0.1 could never
    // save up enough. With the floor it allows the first trace and then one every ten seconds.
    balance_ = max_balance_ = std::max(rate, 1.0);
    last_tick_ = now_();
  }
  SamplingResult ShouldSample(const SpanContext* parent, const TraceID&, std::string_view) override {
    std::lock_guard lock(mu_);
    std::string state = parent ? parent->trace_state : "";
    if (balance_ >= 1) {
      balance_ -= 1;
      return {true, state};
    }
    auto now = now_();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_tick_).count();
    double seconds = static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
    // The tick moves even when the call is refused, because the fraction earned is kept in
    // balance_; leaving it would credit the same time twice.
    last_tick_ = now;
    balance_ = std::min(max_balance_, balance_ + seconds * rps_);
    if (balance_ >= 1) {
      balance_ -= 1;
      return {true, state};
    }
    return {false, state};
  }
  std::string Description() const override { return description_; }

 private:
  core::Mutex mu_;
  std::string description_;
  double rps_, balance_, max_balance_;
  std::chrono::system_clock::time_point last_tick_;
  Clock now_;
};

// Per-operation ratios with a default; operations beyond the strategy's cap are ignored.
class OperationSampler : public Sampler {
 public:
  OperationSampler(std::shared_ptr<Sampler> fallback, std::map<std::string, std::shared_ptr<Sampler>, std::less<>> ops)
      : fallback_(std::move(fallback)), ops_(std::move(ops)) {}
  SamplingResult ShouldSample(const SpanContext* parent, const TraceID& id, std::string_view name) override {
    auto it = ops_.find(name);
    return (it != ops_.end() ? it->second : fallback_)->ShouldSample(parent, id, name);
  }
  std::string Description() const override { return "PerOperationSampler"; }

 private:
  std::shared_ptr<Sampler> fallback_;
  std::map<std::string, std::shared_ptr<Sampler>, std::less<>> ops_;
};

constexpr size_t kMaxOperations = 256;

// Samples by a strategy fetched from a URL at a fixed interval. A thread owned by the object polls
// and swaps current_, and ShouldSample uses the sampler found there; until the first successful
// poll that is a ratio sampler with the initial value.
class RemoteSampler : public Sampler {
 public:
  RemoteSampler(std::string service, std::string url, double initial, std::chrono::seconds interval)
      : current_(TraceIDRatioBased(initial)) {
    std::string target = url;
    if (!target.empty()) {
      target += target.find('?') == std::string::npos ? '?' : '&';
      target += "service=" + core::QueryEscape(service);
    }
    thread_ = std::jthread([this, target, interval](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        Poll(target);
        std::unique_lock lock(m);
        // The predicate is never true, so the wait lasts for the interval unless a stop is
        // requested, which the stop token turns into an immediate wake-up.
        cv.wait_for(lock, stop, interval, [] { return false; });
      }
    });
  }
  SamplingResult ShouldSample(const SpanContext* parent, const TraceID& id, std::string_view name) override {
    // The pointer is copied under the lock and used outside it, so a poll can replace the strategy
    // during a decision while this copy keeps the old sampler alive.
    std::shared_ptr<Sampler> s;
    {
      std::lock_guard lock(mu_);
      s = current_;
    }
    return s->ShouldSample(parent, id, name);
  }
  std::string Description() const override { return "JaegerRemoteSampler"; }

 private:
  // A failed poll keeps the current strategy.
  void Poll(const std::string& url) {
    if (url.empty()) return;
    transport::Request req;
    req.url = url;
    auto ctx = core::Context::Background().WithTimeout(std::chrono::seconds(10));
    auto resp = transport::DefaultClient()->RoundTrip(ctx, req);
    if (!resp || resp->status != 200) return;
    auto s = SamplerFromStrategy(resp->body);
    if (!s) return;
    std::lock_guard lock(mu_);
    current_ = std::move(*s);
  }

  core::Mutex mu_;
  std::shared_ptr<Sampler> current_;
  // Declared last so that it is destroyed first: jthread requests a stop and joins while mu_ and
  // current_, which the thread uses, still exist.
  std::jthread thread_;
};

// ---- propagators

class TraceContextPropagator : public Propagator {
 public:
  // Parses version, trace ID, span ID and flags of 2, 32, 16 and 2 hex digits, with dashes at 2,
  // 35 and 52, which makes 55 characters. The span in into is written only at the end, so a
  // malformed header leaves it as it was.
  void Extract(const Getter& get, Extracted& into) const override {
    auto header = get("traceparent");
    if (!header) return;
    std::string_view h = *header;
    if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return;
    std::array<uint8_t, 1> version{}, flags{};
    if (!ParseHex(h.substr(0, 2), version) || version[0] == 0xff) return;
    // Version 00 has exactly 55 characters. A higher version may carry more, but only after
    // another dash, and the extra part is not read.
    if (version[0] == 0 && h.size() != 55) return;
    if (h.size() > 55 && h[55] != '-') return;
    SpanContext sc;
    if (!ParseHex(h.substr(3, 32), sc.trace_id) || !ParseHex(h.substr(36, 16), sc.span_id) ||
        !ParseHex(h.substr(53, 2), flags))
      return;
    sc.flags = flags[0] & 1;
    sc.remote = true;
    if (!sc.Valid()) return;
    if (auto state = get("tracestate")) sc.trace_state = *state;
    into.span = sc;
  }
  void Inject(const SpanContext& sc, std::string_view, const Setter& set) const override {
    if (!sc.Valid()) return;
    set("traceparent", fmt::format("00-{}-{}-{}", Hex(sc.trace_id.data(), 16), Hex(sc.span_id.data(), 8),
                                   sc.Sampled() ? "01" : "00"));
    if (!sc.trace_state.empty()) set("tracestate", sc.trace_state);
  }
};

class BaggagePropagator : public Propagator {
 public:
  void Extract(const Getter& get, Extracted& into) const override {
    if (auto b = get("baggage")) into.baggage = *b;
  }
  void Inject(const SpanContext&, std::string_view baggage, const Setter& set) const override {
    if (!baggage.empty()) set("baggage", std::string(baggage));
  }
};

// "uber-trace-id": {trace-id}:{span-id}:{parent-span-id}:{flags}, ids in hex
// of up to 32 and 16 digits.
class JaegerPropagator : public Propagator {
 public:
  void Extract(const Getter& get, Extracted& into) const override {
    auto header = get("uber-trace-id");
    if (!header) return;
    std::string v = *header;
    // Restores URL-escaped colons before the split, so "1%3A2%3A0%3A1" gives four parts.
    for (size_t p; (p = v.find("%3A")) != std::string::npos || (p = v.find("%3a")) != std::string::npos;)
      v.replace(p, 3, ":");
    std::vector<std::string_view> parts;
    std::string_view rest = v;
    for (size_t p; (p = rest.find(':')) != std::string_view::npos; rest = rest.substr(p + 1))
      parts.push_back(rest.substr(0, p));
    parts.push_back(rest);
    if (parts.size() != 4) return;
    SpanContext sc;
    // Short IDs are padded on the left with zeros: a trace ID of "ab" becomes 30 zeros and "ab".
    // The size checks must come first, because 32 minus a larger size would wrap around.
    if (parts[0].empty() || parts[0].size() > 32 || parts[1].empty() || parts[1].size() > 16) return;
    if (!ParseHex(std::string(32 - parts[0].size(), '0') + std::string(parts[0]), sc.trace_id) ||
        !ParseHex(std::string(16 - parts[1].size(), '0') + std::string(parts[1]), sc.span_id))
      return;
    if (parts[3].empty() || parts[3].size() > 2) return;
    std::array<uint8_t, 1> flags{};
    if (!ParseHex(std::string(2 - parts[3].size(), '0') + std::string(parts[3]), flags)) return;
    sc.flags = (flags[0] & 0x3) ? 1 : 0;  // sampled or debug
    sc.remote = true;
    if (sc.Valid()) into.span = sc;
  }
  void Inject(const SpanContext& sc, std::string_view, const Setter& set) const override {
    if (!sc.Valid()) return;
    set("uber-trace-id", fmt::format("{}:{}:0:{}", Hex(sc.trace_id.data(), 16), Hex(sc.span_id.data(), 8),
                                     sc.Sampled() ? "1" : "0"));
  }
};

// Runs its parts in order over the same headers. On extraction a later part that finds a valid
// header overwrites the span of an earlier one, so with "w3c,jaeger" the Jaeger header wins when
// both are present.
class CompositePropagator : public Propagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<Propagator>> parts) : parts_(std::move(parts)) {}
  void Extract(const Getter& get, Extracted& into) const override {
    for (auto& p : parts_) p->Extract(get, into);
  }
  void Inject(const SpanContext& sc, std::string_view baggage, const Setter& set) const override {
    for (auto& p : parts_) p->Inject(sc, baggage, set);
  }

 private:
  std::vector<std::shared_ptr<Propagator>> parts_;
};

// ---- export

void SetValue(otlp::AnyValue& out, const AttrValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) out.set_string_value(*s);
  else if (auto* i = std::get_if<int64_t>(&v)) out.set_int_value(*i);
  else if (auto* b = std::get_if<bool>(&v)) out.set_bool_value(*b);
  else out.set_double_value(std::get<double>(v));
}

template <typename M>
void AddAttrs(M* list, const std::vector<Attr>& attrs) {
  for (auto& [k, v] : attrs) {
    auto* kv = list->Add();
    kv->set_key(k);
    SetValue(*kv->mutable_value(), v);
  }
}

// Turns a batch of spans into one OTLP request and sends it with a blocking call. The spans share
// a single resource and scope, fixed at construction.
class OTLPExporter : public SpanExporter {
 public:
  OTLPExporter(std::shared_ptr<grpc::Channel> ch, std::vector<Attr> resource, std::string scope)
      : stub_(otlp::TraceService::NewStub(ch)), resource_(std::move(resource)), scope_(std::move(scope)) {}

  core::Status Export(const std::vector<SpanData>& spans, std::chrono::milliseconds timeout) override {
    otlp::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    AddAttrs(rs->mutable_resource()->mutable_attributes(), resource_);
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(scope_);
    for (const SpanData& d : spans) {
      auto* s = ss->add_spans();
      s->set_trace_id(d.context.trace_id.data(), 16);
      s->set_span_id(d.context.span_id.data(), 8);
      s->set_trace_state(d.context.trace_state);
      if (!AllZero(d.parent)) s->set_parent_span_id(d.parent.data(), 8);
      s->set_name(d.name);
      s->set_kind(static_cast<otlp::Span::SpanKind>(d.kind));
      s->set_start_time_unix_nano(d.start_ns);
      s->set_end_time_unix_nano(d.end_ns);
      AddAttrs(s->mutable_attributes(), d.attributes);
      for (auto& e : d.events) {
        auto* ev = s->add_events();
        ev->set_time_unix_nano(e.time_ns);
        ev->set_name(e.name);
        AddAttrs(ev->mutable_attributes(), e.attributes);
      }
      if (d.error) {
        s->mutable_status()->set_code(otlp::Status::STATUS_CODE_ERROR);
        s->mutable_status()->set_message(d.status_message);
      }
      // Bit 0x100 says that it is known whether the parent is remote, and 0x200 that it is; the
      // trace flags fill the low bits. A sampled span with a remote parent gets 0x301.
      s->set_flags(0x100 | (d.parent_remote ? 0x200 : 0) | d.context.flags);
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    otlp::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&ctx, req, &resp);
    if (!st.ok()) return core::Failf("export spans: {}", st.error_message());
    return core::Ok();
  }

 private:
  std::unique_ptr<otlp::TraceService::Stub> stub_;
  std::vector<Attr> resource_;
  std::string scope_;
};

// Falls back to def when the variable is unset, empty, zero, negative or not entirely a number, so
// "12ms" leaves the default in force.
size_t EnvSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return (end && *end == 0 && n > 0) ? static_cast<size_t>(n) : def;
}

// ---- spans

struct Root {
  // Hex span ID and name of the topmost span within this process. Its local descendants share the
  // object and take their profiler labels from it.
  std::string id, name;
};

}  // namespace

bool SpanContext::Valid() const { return !AllZero(trace_id) && !AllZero(span_id); }

std::string Hex(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::shared_ptr<Sampler> AlwaysSample() { return std::make_shared<FixedSampler>(true); }
std::shared_ptr<Sampler> NeverSample() { return std::make_shared<FixedSampler>(false); }
std::shared_ptr<Sampler> TraceIDRatioBased(double ratio) { return std::make_shared<RatioSampler>(ratio); }
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root) {
  return std::make_shared<ParentBasedSampler>(std::move(root));
}
std::shared_ptr<Sampler> NewRateLimiter(double rate, Clock now) { return std::make_shared<RateLimiter>(rate, now); }
std::shared_ptr<Sampler> NewRemoteSampler(std::string service, std::string url, double initial,
                                          std::chrono::seconds interval) {
  return std::make_shared<RemoteSampler>(std::move(service), std::move(url), initial, interval);
}

// Builds a sampler from the JSON reply of a sampling server. Per-operation rules win over a rate
// limit, and a rate limit over a plain probability; a document with none of them is an error.
core::Result<std::shared_ptr<Sampler>> SamplerFromStrategy(std::string_view text) {
  using nlohmann::json;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Failf("sampling strategy: not a JSON object");
  auto number = [](const json& o, const char* obj, const char* key) -> std::optional<double> {
    auto it = o.find(obj);
    if (it == o.end() || !it->is_object()) return std::nullopt;
    auto v = it->find(key);
    if (v == it->end() || !v->is_number()) return std::nullopt;
    return v->get<double>();
  };
  if (auto ops = doc.find("operationSampling"); ops != doc.end() && ops->is_object()) {
    double def = ops->value("defaultSamplingProbability", 0.001);
    std::map<std::string, std::shared_ptr<Sampler>, std::less<>> per_op;
    if (auto list = ops->find("perOperationStrategies"); list != ops->end() && list->is_array()) {
      for (const json& op : *list) {
        if (per_op.size() >= kMaxOperations) break;
        if (!op.is_object() || !op.contains("operation") || !op["operation"].is_string()) continue;
        if (auto r = number(op, "probabilisticSampling", "samplingRate"))
          per_op[op["operation"].get<std::string>()] = TraceIDRatioBased(*r);
      }
    }
    return std::shared_ptr<Sampler>(std::make_shared<OperationSampler>(TraceIDRatioBased(def), std::move(per_op)));
  }
  if (auto r = number(doc, "rateLimitingSampling", "maxTracesPerSecond")) return NewRateLimiter(*r);
  if (auto r = number(doc, "probabilisticSampling", "samplingRate")) return TraceIDRatioBased(*r);
  return core::Failf("sampling strategy: no strategy");
}

// Picks propagators from a comma-separated list. "w3c" alone gives just the trace context, while
// an empty list gives trace context plus baggage. Empty items are skipped and unknown names are an
// error; spaces count as part of a name, so "w3c, jaeger" fails.
core::Result<std::shared_ptr<Propagator>> NewTextMapPropagator(std::string_view format) {
  std::vector<std::shared_ptr<Propagator>> parts;
  std::string_view rest = format;
  while (true) {
    size_t p = rest.find(',');
    std::string_view item = rest.substr(0, p);
    if (item == "w3c") parts.push_back(std::make_shared<TraceContextPropagator>());
    else if (item == "jaeger") parts.push_back(std::make_shared<JaegerPropagator>());
    else if (!item.empty()) return core::Failf("unsupported OpenTelemetry propagator: {}", core::Quote(item));
    if (p == std::string_view::npos) break;
    rest = rest.substr(p + 1);
  }
  if (parts.empty())
    return std::shared_ptr<Propagator>(std::make_shared<CompositePropagator>(std::vector<std::shared_ptr<Propagator>>{
        std::make_shared<TraceContextPropagator>(), std::make_shared<BaggagePropagator>()}));
  if (parts.size() == 1) return parts[0];
  return std::shared_ptr<Propagator>(std::make_shared<CompositePropagator>(std::move(parts)));
}

core::Result<std::unique_ptr<SpanExporter>> NewOTLPExporter(std::string address, std::vector<Attr> resource,
                                                             std::string scope) {
  // gRPC connects lazily, so an unreachable collector shows up as a failed Export and not here.
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  if (!channel) return core::Failf("cannot dial {}", address);
  return std::unique_ptr<SpanExporter>(std::make_unique<OTLPExporter>(channel, std::move(resource), std::move(scope)));
}

BatchOptions BatchOptions::FromEnv() {
  BatchOptions o;
  o.max_queue = EnvSize("OTEL_BSP_MAX_QUEUE_SIZE", o.max_queue);
  // The queue size must be read first, as it caps the batch. With a queue of 100 and a batch of
  // 512 the queue could never reach the size that wakes the worker early, so the batch becomes
  // 100.
  o.max_batch = std::min(EnvSize("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", o.max_batch), o.max_queue);
  o.delay = std::chrono::milliseconds(EnvSize("OTEL_BSP_SCHEDULE_DELAY", o.delay.count()));
  o.timeout = std::chrono::milliseconds(EnvSize("OTEL_BSP_EXPORT_TIMEOUT", o.timeout.count()));
  return o;
}

// ---- the provider: spans, the batch span processor and its export thread

struct TracerProvider::Impl {
  std::unique_ptr<SpanExporter> exporter;
  std::shared_ptr<Sampler> sampler;
  BatchOptions batch;

  core::Mutex mu;
  core::CondVar cv;
  std::deque<SpanData> queue;
  bool stopping = false;
  std::thread worker;

  // Runs on the thread that ends the span and does not wait for an export, since the worker gives
  // up mu while sending. The price is that a full queue loses the span.
  void OnEnd(SpanData d) {
    std::lock_guard lock(mu);
    if (stopping || queue.size() >= batch.max_queue) return;  // dropped
    queue.push_back(std::move(d));
    if (queue.size() >= batch.max_batch) cv.notify_all();
  }

  // Loop of the export thread. It wakes after the delay, or sooner for a full batch or a stop, and
  // exports until less than a full batch is left. With a batch of 512 and 1100 spans queued it
  // sends 512 twice and leaves 76 for the next wake-up; when stopping it sends those too.
  void Run() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait_for(lock, batch.delay, [&] { return stopping || queue.size() >= batch.max_batch; });
      while (!queue.empty()) {
        size_t n = std::min(queue.size(), batch.max_batch);
        std::vector<SpanData> spans(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.begin() + n));
        queue.erase(queue.begin(), queue.begin() + n);
        // The lock is released for the network call so that spans can end meanwhile. The batch has
        // already left the queue, so new arrivals cannot disturb it.
        lock.unlock();
        if (auto st = exporter->Export(spans, batch.timeout); !st)
          DefaultLogger().Debug("Span export failed", {"error", st.error().message()});
        lock.lock();
        if (!stopping && queue.size() < batch.max_batch) break;
      }
      if (stopping && queue.empty()) return;
    }
  }
};

namespace {

// Span handed to callers. mu_ serialises attributes, errors and End, so several threads may set
// them on one span. It shares ownership of Impl, so a span that outlives the provider can still
// End; OnEnd then drops it because stopping is set.
class SdkSpan : public Span {
 public:
  SdkSpan(std::shared_ptr<TracerProvider::Impl> impl, SpanData data, bool recording, std::shared_ptr<const Root> root)
      : impl_(std::move(impl)), data_(std::move(data)), recording_(recording), root_(std::move(root)) {}

  void SetAttribute(std::string_view key, std::string_view value) override { Set(key, std::string(value)); }
  void SetAttribute(std::string_view key, int64_t value) override { Set(key, value); }
  void SetError(const core::Error& err) override {
    std::lock_guard lock(mu_);
    if (!recording_ || ended_) return;
    data_.error = true;
    data_.status_message = err.message();
    data_.events.push_back({NowNs(), "exception", {{"exception.message", err.message()}}});
  }
  // Only the first call has an effect. The data is moved out under mu_ and queued after its
  // release, so End does not hold both locks at once.
  void End() override {
    SpanData done;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      if (recording_) {
        data_.end_ns = NowNs();
        done = std::move(data_);
      }
    }
    if (recording_) impl_->OnEnd(std::move(done));
    // Puts back the labels saved at the start, on whichever thread calls End. Nested spans
    // therefore need to end in reverse order on the thread that started them, or stale labels
    // return.
    if (labelled_) profiling::SetThreadLabels(std::move(previous_labels_));
  }
  std::string TraceID() const override {
    return data_.context.Valid() ? Hex(data_.context.trace_id.data(), 16) : "";
  }

  const SpanContext& context() const { return data_.context; }
  const std::shared_ptr<const Root>& root() const { return root_; }
  void Labelled(profiling::Labels previous) {
    labelled_ = true;
    previous_labels_ = std::move(previous);
  }

 private:
  // Setting a key again replaces its value, so keys set here stay unique. Calls on an unsampled or
  // ended span do nothing; after End the data may have been moved out.
  void Set(std::string_view key, AttrValue v) {
    std::lock_guard lock(mu_);
    if (!recording_ || ended_) return;
    for (auto& [k, old] : data_.attributes)
      if (k == key) {
        old = std::move(v);
        return;
      }
    data_.attributes.emplace_back(std::string(key), std::move(v));
  }

  std::shared_ptr<TracerProvider::Impl> impl_;
  core::Mutex mu_;
  SpanData data_;
  bool recording_;
  bool ended_ = false;
  std::shared_ptr<const Root> root_;
  bool labelled_ = false;
  profiling::Labels previous_labels_;
};

void SetLabel(profiling::Labels& labels, std::string key, std::string value) {
  for (auto& [k, v] : labels)
    if (k == key) {
      v = std::move(value);
      return;
    }
  labels.emplace_back(std::move(key), std::move(value));
}

}  // namespace

TracerProvider::TracerProvider(std::unique_ptr<SpanExporter> exporter, std::shared_ptr<Sampler> sampler,
                               BatchOptions batch)
    : impl_(std::make_shared<Impl>()) {
  impl_->exporter = std::move(exporter);
  impl_->sampler = std::move(sampler);
  impl_->batch = batch;
  // The worker gets a bare pointer, which holds because the destructor calls Shutdown, and that
  // joins the thread before impl_ is released. It starts last, once the fields it reads are set.
  impl_->worker = std::thread([impl = impl_.get()] { impl->Run(); });
}

TracerProvider::~TracerProvider() { (void)Shutdown(std::chrono::seconds(5)); }

std::pair<core::Context, std::shared_ptr<Span>> TracerProvider::Start(const core::Context& ctx,
                                                                      std::string_view name) {
  return StartSpan(ctx, name, SpanKind::Internal, nullptr);
}

// Spans label the thread's profiler samples with their local root's name and
// id; the local root carries that id as "embrix.profile.id".
std::pair<core::Context, std::shared_ptr<Span>> TracerProvider::StartSpan(const core::Context& ctx,
                                                                          std::string_view name, SpanKind kind,
                                                                          const SpanContext* remote_parent) {
  // Set only for a parent span of this process, whose Root the new span then shares. A remote
  // parent takes precedence over the span in ctx and makes the new span a local root.
  const SdkSpan* local_parent = nullptr;
  SpanContext parent;
  if (remote_parent) {
    parent = *remote_parent;
  } else if (auto s = SpanFromContext(ctx)) {
    if ((local_parent = dynamic_cast<const SdkSpan*>(s.get()))) parent = local_parent->context();
  }
  bool has_parent = parent.Valid();
  SpanData data;
  data.name = std::string(name);
  data.kind = kind;
  data.context.trace_id = has_parent ? parent.trace_id : RandomID<16>();
  data.context.span_id = RandomID<8>();
  if (has_parent) {
    data.parent = parent.span_id;
    data.parent_remote = parent.remote;
  }
  SamplingResult r = impl_->sampler->ShouldSample(has_parent ? &parent : nullptr, data.context.trace_id, name);
  data.context.flags = r.sample ? 1 : 0;
  data.context.trace_state = r.trace_state;
  data.start_ns = NowNs();
  std::string id = Hex(data.context.span_id.data(), 8);
  std::shared_ptr<const Root> root =
      local_parent ? local_parent->root() : std::make_shared<const Root>(Root{id, std::string(name)});
  if (r.sample && root->id == id) data.attributes.emplace_back("embrix.profile.id", id);
  // An unsampled span is still created: it records nothing, but carries the IDs and the cleared
  // flag to its children, which a parent-based sampler then leaves out as well.
  auto span = std::make_shared<SdkSpan>(impl_, std::move(data), r.sample, root);
  if (r.sample || !name.empty()) {
    profiling::Labels labels = profiling::ThreadLabels();
    span->Labelled(labels);
    if (!name.empty()) SetLabel(labels, "span_name", root->name);
    if (r.sample) SetLabel(labels, "span_id", root->id);
    profiling::SetThreadLabels(std::move(labels));
  }
  return {ContextWithSpan(ctx, span), span};
}

core::Status TracerProvider::Shutdown(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return core::Ok();
    impl_->stopping = true;
    impl_->batch.timeout = std::min(impl_->batch.timeout, timeout);
  }
  impl_->cv.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
  // The exporter is closed only after the join, because the worker may be using it until then.
  impl_->exporter->Shutdown();
  return core::Ok();
}

std::optional<SpanContext> ContextOf(const Span& span) {
  if (auto* s = dynamic_cast<const SdkSpan*>(&span)) return s->context();
  return std::nullopt;
}

// Merges resource attributes: the caller's and the fixed ones below come first, and those from the
// environment only fill in keys that are still missing.
std::vector<Attr> BuildResource(std::vector<Attr> attrs) {
  attrs.emplace_back("process.runtime.description", std::string("C++ ") + __VERSION__);
  attrs.emplace_back("telemetry.sdk.name", std::string("stockwright"));
  attrs.emplace_back("telemetry.sdk.language", std::string("cpp"));
  attrs.emplace_back("telemetry.sdk.version", std::string("0.1.0"));
  auto has = [&](std::string_view key) {
    for (auto& a : attrs)
      if (a.first == key) return true;
    return false;
  };
  std::vector<Attr> env;
  if (const char* list = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    // The list has the form key=value,key=value with percent-escapes. An item without '=', with a
    // bad escape or with an empty key is skipped and the rest still count. Only the first '='
    // splits, so "a=b=c" gives key "a" and value "b=c".
    std::string_view rest = list;
    while (!rest.empty()) {
      size_t p = rest.find(',');
      std::string_view item = core::Trim(rest.substr(0, p));
      rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = PercentDecode(core::Trim(item.substr(0, eq)));
      auto value = PercentDecode(core::Trim(item.substr(eq + 1)));
      if (key && value && !key->empty()) env.emplace_back(*key, *value);
    }
  }
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && *name) env.emplace_back("service.name", name);
  for (auto& a : env)
    if (!has(a.first)) attrs.push_back(std::move(a));
  return attrs;
}

// Maps the configured type to a sampler, where an empty type means const. Const takes 1 or more as
// always and 0 or less as never; a value between them, such as 0.5, is an error.
core::Result<std::shared_ptr<Sampler>> NewOtelSampler(std::string_view type, const std::string& remote_url,
                                                       const std::string& remote_service, double param) {
  if (type.empty() || type == "const") {
    if (param >= 1) return AlwaysSample();
    if (param <= 0) return NeverSample();
    return core::Failf("invalid Param for const SamplerType - must be 0 or 1: {:f}", param);
  }
  if (type == "probabilistic") return TraceIDRatioBased(param);
  if (type == "rateLimiting") return NewRateLimiter(param);
  if (type == "remote") return NewRemoteSampler(remote_service, remote_url, param);
  return core::Failf("invalid SamplerType type: {}", type);
}

core::Result<std::shared_ptr<TracerProvider>> NewTracerProvider(const std::string& address, std::string_view type,
                                                                double param, const std::string& remote_url,
                                                                const std::string& remote_service,
                                                                std::vector<Attr> attrs) {
  // The first attribute must hold a string, or std::get throws. SetupTracer puts service.name
  // there, so the plugin ID becomes the scope name. It is read here because attrs is moved away on
  // the next line.
  std::string scope = attrs.empty() ? "" : std::get<std::string>(attrs[0].second);
  auto exporter = NewOTLPExporter(address, BuildResource(std::move(attrs)), scope);
  if (!exporter) return core::Fail(exporter.error().Wrap("new otel exporter"));
  auto sampler = NewOtelSampler(type, remote_url, remote_service, param);
  if (!sampler) return core::Fail(sampler.error().Wrap("new otel SamplerType"));
  return std::make_shared<TracerProvider>(std::move(*exporter), ParentBased(std::move(*sampler)),
                                          BatchOptions::FromEnv());
}

namespace {
// Guards both globals, which are null until InitGlobalTracerProvider sets them. The getters return
// copies of the pointers, so a caller's provider stays alive when another is installed.
core::Mutex g_mu;
std::shared_ptr<TracerProvider> g_provider;
std::shared_ptr<Propagator> g_propagator;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::shared_ptr<TracerProvider> GlobalProvider() {
  std::lock_guard lock(g_mu);
  return g_provider;
}
std::shared_ptr<Propagator> GlobalPropagator() {
  std::lock_guard lock(g_mu);
  return g_propagator;
}
void InitGlobalTracerProvider(std::shared_ptr<TracerProvider> provider, std::shared_ptr<Propagator> propagator) {
  std::lock_guard lock(g_mu);
  g_provider = std::move(provider);
  g_propagator = std::move(propagator);
}

// Sets up tracing from environment variables; without an address tracing stays off and the result
// is Ok. The globals are installed only once provider and propagator both exist, so a wrong
// sampler type or propagation format returns an error and leaves them unchanged.
core::Status SetupTracer(const std::string& plugin_id, std::vector<Attr> extra) {
  const char* address = std::getenv("OV_INSTANCE_OTLP_ADDRESS");
  if (!address) return core::Ok();
  std::string propagation = Env("OV_INSTANCE_OTLP_PROPAGATION");
  std::string type = Env("OV_INSTANCE_OTLP_SAMPLER_TYPE");
  std::string remote_url = Env("OV_INSTANCE_OTLP_SAMPLER_REMOTE_URL");
  std::string raw = Env("OV_INSTANCE_OTLP_SAMPLER_PARAM");
  double param = 1.0;
  {
    char* end = nullptr;
    errno = 0;
    double v = raw.empty() ? 0 : std::strtod(raw.c_str(), &end);
    // The empty check has to stay first, since end is then still null. The whole text must be
    // consumed, and leading space, which strtod would skip, is refused, so "0.5x" and " 0.5" both
    // leave the param at 1.0.
    if (raw.empty() || *end != 0 || errno == ERANGE || std::isspace(static_cast<unsigned char>(raw[0]))) {
      const char* why = errno == ERANGE ? "value out of range" : "not a number";
      DefaultLogger().Warn("Could not parse sampler param to float, defaulting to 1.0",
                           {"samplerParam", raw, "error", fmt::format("parse {}: {}", core::Quote(raw), why)});
    } else {
      param = v;
    }
  }
  auto info = BuildInfoGetter()();
  std::string remote_service;
  if (type == "remote") {
    if (!info) DefaultLogger().Warn("Could not get build info for remote sampler service name",
                                    {"error", info.error().message()});
    remote_service = info && !info->PluginID.empty() ? info->PluginID : "orvane-plugin";
  }
  if (!*address) return core::Ok();

  std::string version;
  if (!info) DefaultLogger().Debug("Failed to get build info", {"error", info.error().message()});
  else version = info->Version;
  if (const char* v = std::getenv("OV_PLUGIN_VERSION"); version.empty() && v) version = v;
  // The service name must stay first, because NewTracerProvider takes the scope name from that
  // position.
  std::vector<Attr> attrs{{"service.name", plugin_id}, {"service.version", version}};
  attrs.insert(attrs.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));

  auto provider = NewTracerProvider(address, type, param, remote_url, remote_service, std::move(attrs));
  if (!provider) return core::Fail(provider.error().Wrap("new trace provider"));
  auto propagator = NewTextMapPropagator(propagation);
  if (!propagator) return core::Fail(propagator.error().Wrap("new propagator format"));
  InitGlobalTracerProvider(*provider, *propagator);
  InitDefaultTracer(*provider);
  DefaultLogger().Info("Tracing enabled");
  DefaultLogger().Debug("Tracing configuration",
                        {"propagation", propagation, "samplerType", type, "samplerParam", fmt::format("{}", param),
                         "samplerRemoteURL", remote_url, "samplerRemoteServiceName", remote_service});
  return core::Ok();
}

}  // namespace otel
}  // namespace backend
