// The tracer provider: samplers, propagators, and spans exported to the fake
// collector over OTLP.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/context.h"
#include "fakes/otlp/collector.h"
#include "fakes/otlp/strategy_server.h"
#include "runtime/otel.h"
#include "runtime/profilelabels.h"

namespace {

using namespace backend;
using namespace std::chrono_literals;
namespace otlp = opentelemetry::proto::collector::trace::v1;

// One set byte is enough, as an all-zero trace id is invalid. In hex this id is 31 zeros and a 1.
otel::TraceID SomeTrace() {
  otel::TraceID id{};
  id[15] = 1;
  return id;
}

// Asks as for a root span, with no parent. On a rate limiter the call has a side effect: a yes
// spends a token.
bool Samples(otel::Sampler& s) { return s.ShouldSample(nullptr, SomeTrace(), "op").sample; }

TEST(Samplers, ConstSamplerParameter) {
  struct Case {
    double param;
    std::optional<bool> sample;  // none: an error
  } cases[] = {{1, true}, {2, true}, {0, false}, {-1, false}, {0.5, std::nullopt}};
  // Whole numbers beyond 0 and 1 are accepted: 2 samples like 1, and -1 refuses like 0. Only the
  // fraction 0.5 is an error.
  for (auto& c : cases) {
    // An empty type selects the const sampler too.
    for (std::string type : {"", "const"}) {
      auto s = otel::NewOtelSampler(type, "", "", c.param);
      if (!c.sample) {
        ASSERT_FALSE(s) << c.param;
        EXPECT_EQ(s.error().message(), "invalid Param for const SamplerType - must be 0 or 1: 0.500000");
        continue;
      }
      ASSERT_TRUE(s) << c.param;
      EXPECT_EQ(Samples(**s), *c.sample) << c.param;
    }
  }
  // Sampler type names are case-sensitive.
  auto bad = otel::NewOtelSampler("Const", "", "", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid SamplerType type: Const");
}

TEST(Samplers, RateLimiterRefillsOnlyWhenEmpty) {
  auto now = std::chrono::system_clock::time_point{} + 1000s;
  // The lambda captures now by reference, so moving now forward moves the limiters' time and the
  // test needs no sleeping.
  auto clock = [&] { return now; };
  // At 0.2 tokens a second a new token takes 5 seconds. The limiter starts with one, which the
  // first call spends.
  auto slow = otel::NewRateLimiter(0.2, clock);
  EXPECT_EQ(slow->Description(), "RateLimitingSampler{0.2}");
  EXPECT_TRUE(Samples(*slow));
  EXPECT_FALSE(Samples(*slow));
  now += 4s;
  EXPECT_FALSE(Samples(*slow));  // 0.8 tokens
  // The refused call at 4 seconds must not lose the 0.8 tokens gathered so far: one more second
  // adds 0.2 and makes a whole token.
  now += 1s;
  EXPECT_TRUE(Samples(*slow));
  EXPECT_FALSE(Samples(*slow));
  // Without the cap, 3600 seconds at 0.2 would give 720 tokens and the second call would pass as
  // well.
  now += 3600s;  // capped at one token
  EXPECT_TRUE(Samples(*slow));
  EXPECT_FALSE(Samples(*slow));

  // A zero rate still starts with one token but earns no other, however long the wait.
  auto none = otel::NewRateLimiter(0, clock);
  EXPECT_TRUE(Samples(*none));
  now += 3600s;
  EXPECT_FALSE(Samples(*none));
}

TEST(Samplers, ParentBasedFollowsTheParent) {
  // The root sampler is the opposite of the expected answer here and in the AlwaysSample case
  // below, so the result can only come from the parent's flag.
  auto s = otel::ParentBased(otel::NeverSample());
  otel::SpanContext parent;
  parent.trace_id = SomeTrace();
  parent.span_id[7] = 1;
  parent.flags = 1;
  parent.trace_state = "k=v";
  auto r = s->ShouldSample(&parent, parent.trace_id, "x");
  EXPECT_TRUE(r.sample);
  EXPECT_EQ(r.trace_state, "k=v");
  parent.flags = 0;
  EXPECT_FALSE(otel::ParentBased(otel::AlwaysSample())->ShouldSample(&parent, parent.trace_id, "x").sample);
  // With no parent the decision falls to the root sampler, which is NeverSample.
  EXPECT_FALSE(Samples(*s));
}

TEST(Samplers, StrategyDocuments) {
  // Rates of 0 and 1 make the outcome certain for whatever trace id is used.
  auto prob = otel::SamplerFromStrategy(R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0}})");
  ASSERT_TRUE(prob);
  EXPECT_FALSE(Samples(**prob));
  // This document has no strategyType; its content alone selects the per-operation sampler. The
  // entry for "op" wins over the default of 0, which "other" gets.
  auto ops = otel::SamplerFromStrategy(
      R"({"operationSampling":{"defaultSamplingProbability":0,"perOperationStrategies":[
          {"operation":"op","probabilisticSampling":{"samplingRate":1}}]}})");
  ASSERT_TRUE(ops);
  EXPECT_TRUE((*ops)->ShouldSample(nullptr, SomeTrace(), "op").sample);
  EXPECT_FALSE((*ops)->ShouldSample(nullptr, SomeTrace(), "other").sample);
  // Empty text, a non-object, an object with no strategy and a rate that isn't a number must each
  // give an error, not a default sampler.
  for (const char* bad : {"", "[1]", "{}", R"({"probabilisticSampling":{"samplingRate":"x"}})"})
    EXPECT_FALSE(otel::SamplerFromStrategy(bad)) << bad;
}

TEST(Samplers, RemoteSamplerTakesThePolledStrategy) {
  fakes::StrategyServer server;
  server.Set(200, R"({"probabilisticSampling":{"samplingRate":0}})");
  // The initial rate of 1.0 samples everything, so the first refusal shows that the served rate of
  // 0 has taken over.
  auto s = otel::NewRemoteSampler("my service", server.URL(), 1.0);
  bool switched = false;
  // The strategy is fetched in the background, so the test polls for it, for about 5 seconds at
  // most (500 times 10 ms).
  for (int i = 0; i < 500 && !switched; ++i) {
    switched = !Samples(*s);
    if (!switched) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(switched);
  ASSERT_FALSE(server.Targets().empty());
  // The service name is query-escaped, with the space sent as a plus sign.
  EXPECT_EQ(server.Targets()[0], "/sampling?service=my+service");

  // With no server URL the sampler keeps its initial rate.
  auto unreachable = otel::NewRemoteSampler("svc", "", 1.0);
  EXPECT_TRUE(Samples(*unreachable));
}

// The map sorts by header name, which is why the expected lists in Formats are alphabetical.
std::map<std::string, std::string> Headers(const otel::Propagator& p, const otel::SpanContext& sc,
                                           std::string_view baggage = "") {
  std::map<std::string, std::string> h;
  p.Inject(sc, baggage, [&](std::string_view k, std::string v) { h[std::string(k)] = std::move(v); });
  return h;
}

// An absent header is reported as nullopt, which differs from a header with an empty value. The
// lookup is case-sensitive.
otel::Extracted Extract(const otel::Propagator& p, const std::map<std::string, std::string>& h) {
  otel::Extracted ex;
  p.Extract(
      [&](std::string_view k) -> std::optional<std::string> {
        auto it = h.find(std::string(k));
        if (it == h.end()) return std::nullopt;
        return it->second;
      },
      ex);
  return ex;
}

TEST(Propagators, Formats) {
  // Names are split at the comma without trimming, so the space stays in the name and in the
  // message.
  auto bad = otel::NewTextMapPropagator("w3c, jaeger");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(unsupported OpenTelemetry propagator: " jaeger")");

  otel::SpanContext sc;
  sc.trace_id = SomeTrace();
  sc.span_id[0] = 0xab;
  sc.flags = 1;
  struct Case {
    std::string format;
    std::vector<std::string> headers;
  } cases[] = {
      {"", {"baggage", "traceparent"}},
      {",", {"baggage", "traceparent"}},
      {"w3c", {"traceparent"}},
      {"jaeger", {"uber-trace-id"}},
      {"w3c,jaeger", {"traceparent", "uber-trace-id"}},
  };
  // An empty list, or one with only a comma, means the default pair of trace context and baggage.
  // Naming w3c alone drops the baggage even though "k=v" is passed in.
  for (auto& c : cases) {
    auto p = otel::NewTextMapPropagator(c.format);
    ASSERT_TRUE(p) << c.format;
    auto h = Headers(**p, sc, "k=v");
    std::vector<std::string> names;
    for (auto& [k, v] : h) names.push_back(k);
    EXPECT_EQ(names, c.headers) << c.format;
    // What a propagator injects it must read back unchanged, except that the extracted span is
    // marked remote, which sc is not.
    auto back = Extract(**p, h);
    ASSERT_TRUE(back.span) << c.format;
    EXPECT_EQ(back.span->trace_id, sc.trace_id);
    EXPECT_EQ(back.span->span_id, sc.span_id);
    EXPECT_TRUE(back.span->Sampled() && back.span->remote);
  }
}

TEST(Propagators, TraceParentValidation) {
  auto w3c = *otel::NewTextMapPropagator("w3c");
  auto ok = Extract(*w3c, {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                           {"tracestate", "a=1"}});
  ASSERT_TRUE(ok.span);
  EXPECT_EQ(otel::Hex(ok.span->span_id.data(), 8), "b7ad6b7169203331");
  EXPECT_EQ(ok.span->trace_state, "a=1");
  // The last two are version 00 with a field too many and with the flags missing.
  for (const char* bad : {
           "00-00000000000000000000000000000000-b7ad6b7169203331-01",  // zero trace id
           "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",  // zero span id
           "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",  // forbidden version
           "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",  // upper case
           "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-x",
           "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331",
       })
    EXPECT_FALSE(Extract(*w3c, {{"traceparent", bad}}).span) << bad;
  // Unlike version 00, a higher version may carry further fields after the flags.
  EXPECT_TRUE(Extract(*w3c, {{"traceparent", "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-later"}}).span);

  auto jaeger = *otel::NewTextMapPropagator("jaeger");
  // The escaped "%3A" stands for a colon, so this reads abc:1f:0:3, that is trace, span, parent
  // and flags. Short ids are padded with zeros on the left, and flags 3 has the sampled bit (1)
  // set.
  auto short_ids = Extract(*jaeger, {{"uber-trace-id", "abc%3A1f:0:3"}});
  ASSERT_TRUE(short_ids.span);
  EXPECT_EQ(otel::Hex(short_ids.span->trace_id.data(), 16), "00000000000000000000000000000abc");
  EXPECT_EQ(otel::Hex(short_ids.span->span_id.data(), 8), "000000000000001f");
  EXPECT_TRUE(short_ids.span->Sampled());
  // In order: a missing field, a zero trace id, an empty span id and a trace id that isn't hex.
  for (const char* bad : {"abc:1f:0", "0:1f:0:1", "abc::0:1", "xyz:1f:0:1"})
    EXPECT_FALSE(Extract(*jaeger, {{"uber-trace-id", bad}}).span) << bad;
}

// Indexing the map with a missing key gives a default value, so an absent attribute reads as an
// empty string or 0. Tests of absence use contains instead.
std::map<std::string, otlp::AnyValue> Attrs(const otlp::Span& s) {
  std::map<std::string, otlp::AnyValue> m;
  for (auto& kv : s.attributes()) m[kv.key()] = kv.value();
  return m;
}

TEST(Provider, SpansReachTheCollectorWithTheirRootsLabels) {
  fakes::Collector collector;
  auto provider = otel::NewTracerProvider(collector.Address(), "const", 1, "", "",
                                          {{"service.name", std::string("svc")}, {"service.version", std::string("9")}});
  ASSERT_TRUE(provider);
  auto& p = **provider;
  // A label set before the trace must survive the root span and be there alone after it ends.
  profiling::SetThreadLabels({{"before", "1"}});
  auto [root_ctx, root] = p.StartSpan(core::Context::Background(), "root", otel::SpanKind::Server, nullptr);
  std::string root_id = otel::Hex(otel::ContextOf(*root)->span_id.data(), 8);
  auto [child_ctx, child] = p.Start(root_ctx, "child");
  child->SetAttribute("n", int64_t{3});
  child->SetError(core::Error("boom"));
  // The labels name the root, not the child, and neither starting nor ending the child changes
  // them.
  EXPECT_EQ(profiling::ThreadLabels(),
            (profiling::Labels{{"before", "1"}, {"span_name", "root"}, {"span_id", root_id}}));
  child->End();
  EXPECT_EQ(profiling::ThreadLabels(),
            (profiling::Labels{{"before", "1"}, {"span_name", "root"}, {"span_id", root_id}}));
  root->End();
  EXPECT_EQ(profiling::ThreadLabels(), (profiling::Labels{{"before", "1"}}));
  // Shutdown sends the spans still queued, so the collector may be read only after it. Both spans
  // then arrive in a single export.
  ASSERT_TRUE(p.Shutdown(5s));

  auto exports = collector.Exports();
  ASSERT_EQ(exports.size(), 1u);
  auto& rs = exports[0].resource_spans(0);
  ASSERT_GE(rs.resource().attributes_size(), 2);
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "svc");
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "svc");
  auto spans = collector.Spans();
  ASSERT_EQ(spans.size(), 2u);
  // Spans are exported in the order they ended, so the child comes before its root.
  const otlp::Span& c = spans[0];
  const otlp::Span& r = spans[1];
  EXPECT_EQ(r.name(), "root");
  EXPECT_TRUE(r.parent_span_id().empty());
  // The root alone carries this attribute. Its value equals the span_id thread label, which ties a
  // profile to the trace.
  EXPECT_EQ(Attrs(r)["embrix.profile.id"].string_value(), root_id);
  EXPECT_EQ(c.parent_span_id(), r.span_id());
  EXPECT_EQ(c.trace_id(), r.trace_id());
  EXPECT_FALSE(Attrs(c).contains("embrix.profile.id"));
  EXPECT_EQ(Attrs(c)["n"].int_value(), 3);
  EXPECT_EQ(c.status().code(), otlp::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(c.status().message(), "boom");
  // SetError leaves two marks on the span: the error status and an "exception" event.
  ASSERT_EQ(c.events_size(), 1);
  EXPECT_EQ(c.events(0).name(), "exception");
}

TEST(Provider, UnsampledSpansKeepTheTraceButExportNothing) {
  fakes::Collector collector;
  auto provider = otel::NewTracerProvider(collector.Address(), "const", 0, "", "", {{"service.name", std::string("s")}});
  ASSERT_TRUE(provider);
  otel::SpanContext remote;
  remote.trace_id = SomeTrace();
  remote.span_id[0] = 1;
  // The remote parent is valid but not sampled.
  remote.flags = 0;
  remote.remote = true;
  // Clears labels that an earlier test may have left on this thread.
  profiling::SetThreadLabels({});
  auto [ctx, span] = (*provider)->StartSpan(core::Context::Background(), "s", otel::SpanKind::Server, &remote);
  EXPECT_EQ(span->TraceID(), "00000000000000000000000000000001");
  // An unsampled root sets its name as a label but no span_id.
  EXPECT_EQ(profiling::ThreadLabels(), (profiling::Labels{{"span_name", "s"}}));
  span->End();
  ASSERT_TRUE((*provider)->Shutdown(5s));
  // Checked after Shutdown, when nothing can still be waiting to be sent.
  EXPECT_TRUE(collector.Exports().empty());
}

}  // namespace
