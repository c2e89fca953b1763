// Tenant and tracer glue, HTTP client middlewares carried in a context.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "runtime/httpclient.h"
#include "runtime/tracing.h"
#include "runtime/wrap.h"

namespace backend {
namespace {

using httpclient::Options;
using httpclient::Request;
using httpclient::Response;
using httpclient::RoundTripper;
using httpclient::RoundTripperFunc;

// A tracer of the tracing library's shape that records its spans.
struct RecordedSpan {
  std::string name;
  std::map<std::string, std::string> attrs;
  // Empty until SetError is called, so a span without an error can be told from one whose message
  // is empty.
  std::optional<std::string> error;
  bool ended = false;
};

// Keeps each span in a list that tests can read after the span has ended. A span handed out by
// Start holds only the tracer and an index, and all its setters write through to the recorded
// entry.
class RecordingTracer : public Tracer {
 public:
  class S : public Span {
   public:
    S(RecordingTracer& t, size_t i) : t_(t), i_(i) {}
    void SetAttribute(std::string_view k, std::string_view v) override { Rec().attrs[std::string(k)] = v; }
    void SetAttribute(std::string_view k, int64_t v) override { Rec().attrs[std::string(k)] = std::to_string(v); }
    void SetError(const core::Error& e) override { Rec().error = e.message(); }
    void End() override { Rec().ended = true; }
    std::string TraceID() const override { return ""; }

   private:
    // The lock keeps the look-up apart from a Start that is adding an entry. The reference stays
    // valid after the lock is released, because push_back on a deque does not move existing
    // elements.
    RecordedSpan& Rec() {
      std::lock_guard l(t_.mu);
      return t_.spans[i_];
    }
    // A plain reference, so the tracer has to outlive the spans it hands out.
    RecordingTracer& t_;
    size_t i_;
  };
  // Adding the entry and taking its index happen under one lock, so two concurrent starts cannot
  // end up with the same index. The context is returned unchanged and carries no trace of the
  // span.
  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, std::string_view name) override {
    std::lock_guard l(mu);
    spans.push_back({std::string(name), {}, std::nullopt, false});
    return {ctx, std::make_shared<S>(*this, spans.size() - 1)};
  }
  std::mutex mu;
  std::deque<RecordedSpan> spans;
};

TEST(Tracer, DefaultIsMadeOnceAndReplacedByInit) {
  Tracer& first = DefaultTracer();
  EXPECT_EQ(&DefaultTracer(), &first);
  auto rec = std::make_shared<RecordingTracer>();
  InitDefaultTracer(rec);
  Tracer& second = DefaultTracer();
  // After the replacement, first is used for its address only.
  EXPECT_NE(&second, &first);
  EXPECT_EQ(&DefaultTracer(), &second);

  struct Case {
    std::string tenant;
    std::optional<core::Error> err;
  };
  // The first case pairs a tenant with success, the second an empty tenant with a failure, so both
  // branches of each check below are reached.
  const Case cases[] = {{"t1", std::nullopt}, {"", core::Error("boom")}};
  for (const Case& c : cases) {
    PluginContext pc;
    pc.PluginID = "app";
    pc.OrgID = 7;
    pc.User = std::make_shared<const User>(User{"login", "Display Name", "", ""});
    // The endpoint and tenant travel in the context, so this must come before WrapHandler. The
    // span name is built from the endpoint: "callResource" gives "sdk.callResource".
    core::Context ctx = SetupContext(core::Context::Background(), kEndpointCallResource, c.tenant);
    auto got = WrapHandler(ctx, pc, [&](const core::Context&) { return std::make_pair(RequestStatusFromError(c.err), c.err); });
    EXPECT_EQ(got.has_value(), c.err.has_value());
    // Calling back() on an empty deque is undefined, so the test stops here if no span was made.
    ASSERT_FALSE(rec->spans.empty());
    const RecordedSpan& s = rec->spans.back();
    EXPECT_EQ(s.name, "sdk.callResource");
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.attrs.at("plugin_id"), "app");
    EXPECT_EQ(s.attrs.at("org_id"), "7");
    // The attribute takes the user's second field, the display name, and not the login.
    EXPECT_EQ(s.attrs.at("user"), "Display Name");
    EXPECT_EQ(s.attrs.at("request_status"), c.err ? "error" : "ok");
    // Holds for both cases: a plain error that names no source is put down to the plugin, as is a
    // success.
    EXPECT_EQ(s.attrs.at("status_source"), "plugin");
    if (c.tenant.empty())
      EXPECT_FALSE(s.attrs.count("tenant_id"));
    else
      EXPECT_EQ(s.attrs.at("tenant_id"), c.tenant);
    EXPECT_EQ(s.error, c.err ? std::optional<std::string>("boom") : std::nullopt);
  }

  auto [ctx, span] = DefaultTracer().Start(core::Context::Background(), "direct");
  core::Error err("failed");
  // The helper records the error on the span and returns the very object it was given, so the
  // address is compared and not just the text.
  EXPECT_EQ(&tracing::Error(*span, err), &err);
  EXPECT_EQ(rec->spans.back().error, "failed");
}

TEST(Tenant, EmptyIdLeavesTheContextAlone) {
  core::Context bg = core::Context::Background();
  // An empty id is not stored, and a context without an id also reads as "". Callers cannot tell
  // the two apart.
  EXPECT_EQ(TenantIDFromContext(SetupContext(bg, "x", "")), "");
  EXPECT_EQ(TenantIDFromContext(SetupContext(bg, "x", "t1")), "t1");
  EXPECT_EQ(TenantIDFromContext(bg), "");
}

TEST(ContextualMiddleware, ChildrenGetTheirOwnLists) {
  // Each middleware adds its tag before it calls the next step, so the order of the X-Trail values
  // is the order in which the middlewares ran.
  auto mw = [](std::string tag) {
    return std::make_shared<httpclient::MiddlewareFunc>(
        [tag](const Options&, std::shared_ptr<RoundTripper> next) -> std::shared_ptr<RoundTripper> {
          return std::make_shared<RoundTripperFunc>([tag, next](const core::Context& ctx, Request& r) {
            r.headers.Add("X-Trail", tag);
            return next->RoundTrip(ctx, r);
          });
        });
  };
  // Both children extend the same parent. With a shared list, the additions of one would show up
  // in the parent or in the other child; instead the sizes stay 1 for the parent, 1+1 for a and
  // 1+2 for b.
  core::Context parent = httpclient::WithContextualMiddleware(core::Context::Background(), {mw("p")});
  core::Context a = httpclient::WithContextualMiddleware(parent, {mw("a")});
  core::Context b = httpclient::WithContextualMiddleware(parent, {mw("b1"), mw("b2")});
  EXPECT_EQ(httpclient::ContextualMiddlewareFromContext(parent).size(), 1u);
  EXPECT_EQ(httpclient::ContextualMiddlewareFromContext(a).size(), 2u);
  EXPECT_EQ(httpclient::ContextualMiddlewareFromContext(b).size(), 3u);
  EXPECT_TRUE(httpclient::ContextualMiddlewareFromContext(core::Context::Background()).empty());

  // Applied in list order, the first outermost.
  auto sink = std::make_shared<RoundTripperFunc>([](const core::Context&, Request& r) -> core::Result<Response> {
    // Echoes the request headers in the response, so the trail can be read from the result.
    Response resp;
    resp.status = 200;
    resp.headers = r.headers;
    return resp;
  });
  std::shared_ptr<RoundTripper> rt = sink;
  auto list = httpclient::ContextualMiddlewareFromContext(b);
  // Wrapping runs from back to front: b2 goes around the sink, b1 around b2, and p around both.
  // That makes p the first to see the request. Iterating forwards would reverse the trail.
  for (auto it = list.rbegin(); it != list.rend(); ++it) rt = (*it)->CreateMiddleware(Options{}, rt);
  Request req;
  auto resp = rt->RoundTrip(core::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Values("X-Trail"), (std::vector<std::string>{"p", "b1", "b2"}));
}

TEST(ContextualMiddleware, ForwardedHeaders) {
  core::Context bg = core::Context::Background();
  // With no headers to forward, no middleware is added to the context at all.
  EXPECT_TRUE(httpclient::ContextualMiddlewareFromContext(WithHeaderMiddleware(bg, {})).empty());

  core::Context ctx = WithHeaderMiddleware(bg, {{"Authorization", {"Bearer in"}}, {"x-forwarded", {"1", "2"}}});
  auto list = httpclient::ContextualMiddlewareFromContext(ctx);
  // Both headers are handled by a single middleware, not one each.
  ASSERT_EQ(list.size(), 1u);
  Request seen;
  auto sink = std::make_shared<RoundTripperFunc>([&](const core::Context&, Request& r) -> core::Result<Response> {
    // Copies the request as it looks after the middleware has changed it.
    seen = r;
    return Response{};
  });

  Options off;
  EXPECT_EQ(list[0]->CreateMiddleware(off, sink), sink);  // the next step unchanged

  Options on;
  on.ForwardHTTPHeaders = true;
  auto rt = list[0]->CreateMiddleware(on, sink);
  Request req;
  // The request's own value wins over the forwarded one, although the names differ in case. The
  // header that it lacks is added with both values, under the canonical spelling X-Forwarded.
  req.headers.Add("authorization", "Bearer own");
  ASSERT_TRUE(rt->RoundTrip(core::Context::Background(), req));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen.headers.All(), (Fields{{"authorization", "Bearer own"}, {"X-Forwarded", "1"}, {"X-Forwarded", "2"}}));
}

}  // namespace
}  // namespace backend
