/*
 * Runs handlers through WrapHandler and checks what a call leaves behind: the returned error, a
 * log line and a request counter. RunWrapped sets up the context and a handler that returns a
 * chosen error, while CaptureDefault swaps the process-wide default logger to collect the lines as
 * JSON. The counters sit in the shared default registry and are not reset here, so the tests look
 * for a labelled series and not for its value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "runtime/handlers.h"
#include "runtime/log.h"
#include "runtime/metrics.h"
#include "runtime/wrap.h"

namespace backend {
namespace {

using json = nlohmann::json;

// The logger callback captures this, so the object must not move while installed. The destructor
// body replaces the logger before lines is destroyed.
struct CaptureDefault {
  std::vector<json> lines;
  CaptureDefault() {
    SetDefaultLogger(NewLogger(Level::Debug, [this](std::string_view l) { lines.push_back(json::parse(l)); }));
  }
  ~CaptureDefault() { SetDefaultLogger(NewLogger()); }
};

std::string Metrics() { return metrics::WriteText(metrics::DefaultRegistry().Gather()); }

std::optional<core::Error> RunWrapped(const Endpoint& ep, std::optional<core::Error> err, PluginContext pc = {}) {
  core::Context ctx = SetupContext(core::Context::Background(), ep, "");
  // The status is derived from the same error that is returned, so the two agree.
  return WrapHandler(ctx, pc, [err](const core::Context&) { return std::make_pair(RequestStatusFromError(err), err); });
}

TEST(WrapperChain, CounterAppearsOnFirstCallAndLogsCompletion) {
  CaptureDefault cap;
  PluginContext pc;
  pc.PluginID = "app";
  pc.User = std::make_shared<const User>(User{"login", "Name", "", ""});
  EXPECT_FALSE(RunWrapped(kEndpointCheckHealth, std::nullopt, pc));
  EXPECT_NE(Metrics().find("orvane_plugin_request_total{endpoint=\"checkHealth\",status=\"ok\",status_source=\"plugin\"}"),
            std::string::npos);
  // An assertion, because the next line indexes into the list.
  ASSERT_EQ(cap.lines.size(), 1u);
  auto& l = cap.lines[0];
  EXPECT_EQ(l["@message"], "Plugin Request Completed");
  EXPECT_EQ(l["@level"], "debug");
  EXPECT_EQ(l["status"], "ok");
  EXPECT_EQ(l["statusSource"], "plugin");
  EXPECT_EQ(l["pluginID"], "app");
  EXPECT_EQ(l["endpoint"], "checkHealth");
  EXPECT_TRUE(l.contains("duration"));
  EXPECT_FALSE(l.contains("error"));
  EXPECT_FALSE(l.contains("uname"));  // only with data-source settings
}

TEST(WrapperChain, ErrorsCancellationAndDownstream) {
  CaptureDefault cap;
  auto err = RunWrapped(kEndpointQueryData, UnimplementedError());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "unimplemented");
  EXPECT_EQ(cap.lines.at(0)["@level"], "error");
  EXPECT_EQ(cap.lines.at(0)["error"], "unimplemented");
  EXPECT_EQ(cap.lines.at(0)["status"], "error");

  RunWrapped(kEndpointCallResource, core::Error(core::kCanceled));
  // Cancellation has its own status but is still logged at error level.
  EXPECT_EQ(cap.lines.at(1)["status"], "cancelled");
  EXPECT_EQ(cap.lines.at(1)["@level"], "error");

  core::Error down = DownstreamError(core::Error("server said no"));
  EXPECT_EQ(down.message(), "downstream error: server said no");
  // Wrapping puts a prefix on the message and must keep the downstream mark, which decides the
  // statusSource below.
  auto back = RunWrapped(kEndpointCallResource, down.Wrap("export"));
  EXPECT_EQ(back->message(), "export: downstream error: server said no");
  EXPECT_EQ(cap.lines.at(2)["statusSource"], "downstream");
  EXPECT_NE(Metrics().find("orvane_plugin_request_total{endpoint=\"callResource\",status=\"error\",status_source=\"downstream\"}"),
            std::string::npos);
  EXPECT_NE(Metrics().find("orvane_plugin_request_total{endpoint=\"queryData\",status=\"error\",status_source=\"plugin\"}"),
            std::string::npos);
}

TEST(WrapperChain, StatusTextsAndErrorSourceCell) {
  EXPECT_EQ(RequestStatusString(static_cast<RequestStatus>(3)), "");
  EXPECT_EQ(RequestStatusFromError(core::Error(kGRPCCanceled)), RequestStatus::Cancelled);
  // Without a source cell, setting fails while reading falls back to plugin.
  EXPECT_EQ(WithErrorSource(core::Context::Background(), "downstream").error().message(),
            "the provided context does not have a status source");
  EXPECT_EQ(ErrorSourceFromContext(core::Context::Background()), "plugin");
  core::Context c = SetupHandlerContext(core::Context::Background(), PluginContext{});
  // The cell is changed in place: c itself reports downstream afterwards, with no new context
  // needed.
  ASSERT_TRUE(WithDownstreamErrorSource(c));
  EXPECT_EQ(ErrorSourceFromContext(c), "downstream");
  EXPECT_EQ(TenantIDFromContext(SetupContext(core::Context::Background(), "x", "t")), "t");
  EXPECT_EQ(EndpointFromContext(core::Context::Background()), "");
}

}  // namespace
}  // namespace backend
