// stockwright-proxy-plugin: a test-only data-source plugin whose health check
// GETs its data source's URL with an HTTP client made from the data source's
// HTTP client options (basic authentication, headers, the secure SOCKS proxy).
#include <memory>
#include <string>

#include "core/context.h"
#include "runtime/handlers.h"
#include "runtime/httpclient.h"
#include "runtime/httpsettings.h"
#include "runtime/log.h"
#include "runtime/serve.h"

namespace {

using namespace backend;

class Handler final : public CheckHealthHandler {
 public:
  core::Result<CheckHealthResult> CheckHealth(const core::Context& ctx, const CheckHealthRequest& req) override {
    const auto& ds = req.PluginContext.DataSourceInstanceSettings;
    if (!ds) return CheckHealthResult{HealthStatus::Error, "no data source settings", ""};
    auto opts = HTTPClientOptions(ctx, *ds);
    if (!opts) return CheckHealthResult{HealthStatus::Error, opts.error().message(), ""};
    auto client = httpclient::New(*opts);
    if (!client) return CheckHealthResult{HealthStatus::Error, client.error().message(), ""};
    transport::Request get;
    get.url = ds->URL;
    auto resp = (*client)->RoundTrip(ctx, get);
    if (!resp) return CheckHealthResult{HealthStatus::Error, resp.error().message(), ""};
    auto status = resp->status == 200 ? HealthStatus::Ok : HealthStatus::Error;
    return CheckHealthResult{status, "GET " + ds->URL + ": " + std::to_string(resp->status), ""};
  }
};

}  // namespace

int main() {
  ServeOpts opts;
  opts.CheckHealthHandler = std::make_shared<Handler>();
  auto st = Manage("stockwright-proxy-plugin", opts);
  if (!st) {
    DefaultLogger().Error(st.error().message());
    return 1;
  }
  return 0;
}
