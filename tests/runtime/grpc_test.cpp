/*
 * Runs the plugin's gRPC services in process on a Unix socket and calls them through generated
 * client stubs. The test handlers take their behaviour from the request itself, so a test picks
 * success, an exception, an error response or a blocking call by what it sends. Results are
 * checked on the client side and, where needed, in captured JSON log lines or the metrics text.
 * Tests that capture logs replace the process-wide logger and must put a default one back before
 * their local buffer goes away.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "backend.grpc.pb.h"
#include "core/context.h"
#include "runtime/grpc_server.h"
#include "runtime/log.h"

namespace backend {
namespace {

// One object serves health, resource and query calls, and the request tells each method how to
// behave.
struct Handlers : CheckHealthHandler, CallResourceHandler, QueryDataHandler {
  // One response per query: the query JSON holds error, errorSource and status.
  core::Result<QueryDataResponse> QueryData(const core::Context&, const QueryDataRequest& req) override {
    QueryDataResponse out;
    out.Responses.emplace();
    for (auto& q : req.Queries) {
      auto j = nlohmann::json::parse(q.JSON);
      DataResponse r;
      // Error is set only if the key is present, since an engaged error, even an empty one, would
      // mark the response as failed.
      if (j.contains("error")) r.Error = core::Error(j.value("error", ""));
      // 0 means that no status was chosen. The runtime then fills in 500 if there is an error and
      // 200 if not.
      r.Status = j.value("status", 0);
      r.ErrorSource = j.value("errorSource", "");
      (*out.Responses)[q.RefID] = std::move(r);
    }
    return out;
  }
  core::Result<CheckHealthResult> CheckHealth(const core::Context&, const CheckHealthRequest& req) override {
    std::string mode = req.Headers.count("http_mode") ? req.Headers.at("http_mode") : "";
    if (mode == "throw") throw std::runtime_error("boom");
    // The cast makes a value outside the known statuses. The handler itself returns normally, and
    // the failure arises only when the result is converted for the wire.
    if (mode == "bad-status") return CheckHealthResult{static_cast<HealthStatus>(7), "", {}};
    return CheckHealthResult{HealthStatus::Ok, "ok", {}};
  }
  // Atomic because a server thread sets it while the test thread polls it.
  std::atomic<bool> released{false};
  core::Status CallResource(const core::Context& ctx, const CallResourceRequest& req,
                            CallResourceResponseSender& sender) override {
    if (req.Path == "wait") {
      // Blocks until the call's context ends, as a child process or HTTP call would.
      bool ended = !ctx.SleepFor(std::chrono::seconds(30));
      // SleepFor returns false when the context ends before the time is up. The flag therefore
      // becomes true only for a call that was cut short, not for one that slept the full 30
      // seconds.
      released = ended;
      return ctx.Err() ? core::Fail(*ctx.Err()) : core::Ok();
    }
    // Answers with the body's length and not the body, so a large request still gets a tiny reply.
    return sender.Send(CallResourceResponse{200, {}, std::to_string(req.Body.size())});
  }
};

// Gives each test its own server, socket and channel, so one test's calls never reach another's
// handlers.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a string
    // literal. The fresh directory keeps the socket path unique.
    char tmpl[] = "/tmp/rt-grpc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto h = handlers_ = std::make_shared<Handlers>();
    // Only three handlers are set. The stream and admission handlers stay empty, which the last
    // test relies on.
    ServeOpts opts;
    opts.CheckHealthHandler = h;
    opts.CallResourceHandler = h;
    opts.QueryDataHandler = h;
    services_ = std::make_unique<PluginServices>(opts);
    grpc::ServerBuilder b;
    // Services must be registered with the builder before BuildAndStart.
    services_->Register(b);
    b.AddListeningPort("unix:" + dir_ + "/s", grpc::InsecureServerCredentials());
    server_ = b.BuildAndStart();
    grpc::ChannelArguments args;
    // -1 lifts the limit on the client's side, so an oversized message is sent and it is the
    // server's limit that refuses it.
    args.SetMaxSendMessageSize(-1);
    channel_ = grpc::CreateCustomChannel("unix:" + dir_ + "/s", grpc::InsecureChannelCredentials(), args);
  }
  void TearDown() override {
    // Stops the server before the directory holding its socket is removed.
    server_->Shutdown();
    std::filesystem::remove_all(dir_);
  }
  // The mode travels in the message's own headers map, not in gRPC metadata, because that map is
  // what the handler reads.
  grpc::Status Health(const std::string& mode, pluginv2::CheckHealthResponse* resp) {
    grpc::ClientContext ctx;
    pluginv2::CheckHealthRequest req;
    (*req.mutable_headers())["http_mode"] = mode;
    return pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(&ctx, req, resp);
  }
  std::string dir_;
  std::shared_ptr<Handlers> handlers_;
  // gRPC needs registered services to outlive the server. Members are destroyed in reverse order,
  // so server_ has to stay declared after this one.
  std::unique_ptr<PluginServices> services_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Server, PanicsAnswerUnknownAndAreLogged) {
  std::vector<nlohmann::json> lines;
  SetDefaultLogger(NewLogger(Level::Debug, [&](std::string_view l) { lines.push_back(nlohmann::json::parse(l)); }));
  pluginv2::CheckHealthResponse resp;
  auto st = Health("throw", &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: boom");
  st = Health("bad-status", &resp);
  EXPECT_EQ(st.error_message(), "panic triggered: unsupported protobuf health status type in sdk");
  // An ordinary call still succeeds after two panics, so neither took the server down.
  EXPECT_TRUE(Health("", &resp).ok());
  EXPECT_EQ(resp.message(), "ok");
  // The logger's callback refers to the local lines, so it has to be replaced before the test
  // returns.
  SetDefaultLogger(NewLogger());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0]["@message"], "panic triggered");
  EXPECT_EQ(lines[0]["error"], "boom");
  EXPECT_FALSE(lines[0]["stack"].get<std::string>().empty());
  for (auto& l : lines) {  // a panicking call writes no completion line
    if (l["@message"] == "Plugin Request Completed") {
      EXPECT_EQ(l["status"], "ok") << l.dump();
    }
  }

  grpc::ClientContext ctx;
  pluginv2::CollectMetricsRequest mreq;
  pluginv2::CollectMetricsResponse mresp;
  // The count of 2 expected below is made up of the "throw" and "bad-status" calls. The successful
  // call is counted under another code.
  ASSERT_TRUE(pluginv2::Diagnostics::NewStub(channel_)->CollectMetrics(&ctx, mreq, &mresp).ok());
  EXPECT_NE(mresp.metrics().prometheus().find(
                "grpc_server_handled_total{grpc_type=\"unary\",grpc_service=\"pluginv2.Diagnostics\","
                "grpc_method=\"CheckHealth\",grpc_code=\"Unknown\"} 2"),
            std::string::npos);
}

TEST_F(Server, DataResponsesAndTheirErrorSource) {
  std::vector<nlohmann::json> lines;
  SetDefaultLogger(NewLogger(Level::Debug, [&](std::string_view l) { lines.push_back(nlohmann::json::parse(l)); }));
  struct Query {
    std::string ref;
    nlohmann::json body;
    int32_t want_status;
  };
  struct Case {
    std::string name;
    std::vector<Query> queries;
    std::string want_source;
  };
  // The source is "downstream" only if there is a failure and all failures say so. In the first
  // case A and D fail downstream, B succeeds and C's invalid 700 goes out as 0 without counting as
  // a failure. In the second, B's error names no source and tips the result to "plugin".
  const Case cases[] = {
      {"all failures downstream",
       {{"A", {{"error", "x"}, {"errorSource", "downstream"}}, 500},
        {"B", nlohmann::json::object(), 200},
        {"C", {{"status", 700}}, 0},
        {"D", {{"error", "y"}, {"errorSource", "downstream"}, {"status", 404}}, 404}},
       "downstream"},
      {"one failure of the plugin", {{"A", {{"error", "x"}, {"errorSource", "downstream"}}, 500}, {"B", {{"error", "z"}}, 500}}, "plugin"},
      {"no failure", {{"A", {{"status", 201}}, 201}}, "plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the previous case, so the completion line found below belongs to this
    // call.
    lines.clear();
    grpc::ClientContext ctx;
    pluginv2::QueryDataRequest req;
    for (auto& q : c.queries) {
      auto* dq = req.add_queries();
      dq->set_refid(q.ref);
      dq->set_json(q.body.dump());
    }
    pluginv2::QueryDataResponse resp;
    // Failed responses travel inside the reply. The call itself succeeds, which is also why the
    // logged status is "ok" in each case.
    ASSERT_TRUE(pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &resp).ok());
    for (auto& q : c.queries) {
      auto& d = resp.responses().at(q.ref);
      EXPECT_EQ(d.status(), q.want_status) << q.ref;
      EXPECT_EQ(d.error(), q.body.value("error", "")) << q.ref;
    }
    // Stays null if no completion line was logged. The comparisons below then fail as ordinary
    // expectations.
    nlohmann::json done;
    for (auto& l : lines)
      if (l["@message"] == "Plugin Request Completed") done = l;
    EXPECT_EQ(done["endpoint"], "queryData");
    EXPECT_EQ(done["status"], "ok");
    EXPECT_EQ(done["statusSource"], c.want_source);
  }
  SetDefaultLogger(NewLogger());
}

TEST_F(Server, ReceiveLimitIs16MiB) {
  auto call = [&](size_t size) {
    grpc::ClientContext ctx;
    pluginv2::CallResourceRequest req;
    req.set_body(std::string(size, 'x'));
    auto reader = pluginv2::Resource::NewStub(channel_)->CallResource(&ctx, req);
    pluginv2::CallResourceResponse resp;
    // Reads the stream to its end before Finish, which gives the final status only once no message
    // is left.
    while (reader->Read(&resp)) {
    }
    return reader->Finish();
  };
  // 15 MiB is 15728640 bytes and 17 MiB is 17825792, one on each side of the limit of 16777216.
  EXPECT_TRUE(call(15u << 20).ok());
  EXPECT_EQ(call(17u << 20).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(Server, CancelledCallEndsTheHandlersContext) {
  grpc::ClientContext ctx;
  pluginv2::CallResourceRequest req;
  req.set_path("wait");
  auto start = std::chrono::steady_clock::now();
  // The main thread is blocked in Read, so another thread has to cancel. TryCancel may be called
  // from a different thread while the call is running.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.TryCancel();
  });
  auto reader = pluginv2::Resource::NewStub(channel_)->CallResource(&ctx, req);
  pluginv2::CallResourceResponse resp;
  while (reader->Read(&resp)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The thread uses the local ctx, so it must finish before the test returns.
  canceller.join();
  // The client sees CANCELLED without waiting for the handler, which may still be waking up. The
  // loop gives it up to 200 times 10 ms, about two seconds.
  for (int i = 0; i < 200 && !handlers_->released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(handlers_->released);
  // The handler would sleep for 30 seconds on its own, so staying under 10 shows that the
  // cancellation woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Server, UnregisteredServicesAreUnimplemented) {
  // Only services that have a handler are listed and registered. gRPC itself answers UNIMPLEMENTED
  // for the others.
  EXPECT_EQ(services_->Names(), (std::vector<std::string>{"diagnostics", "resource", "data"}));
  grpc::ClientContext ctx;
  pluginv2::AdmissionRequest req;
  pluginv2::ValidationResponse resp;
  auto st = pluginv2::AdmissionControl::NewStub(channel_)->ValidateAdmission(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  grpc::ClientContext sctx;  // no stream handler: no stream service
  pluginv2::SubscribeStreamRequest sreq;
  pluginv2::SubscribeStreamResponse sresp;
  EXPECT_EQ(pluginv2::Stream::NewStub(channel_)->SubscribeStream(&sctx, sreq, &sresp).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace backend
