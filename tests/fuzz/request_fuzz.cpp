// What the dashboard server sends with a call. The first byte picks the part:
//   0: a "/generate" body, 1: a "/resource-types" call URL (through the app's routes),
//   2: the organisation's settings (JSON data).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "exporter/app.h"
#include "exporter/routes_export.h"
#include "runtime/handlers.h"
#include "runtime/records.h"

namespace {

// Built once in LLVMFuzzerInitialize and shared by the inputs that follow, so whatever one call
// leaves in the app is still there for the next.
std::shared_ptr<plugin::App> app;

void disposeApp() {
  if (app) app->Dispose();
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  backend::AppInstanceSettings settings;
  settings.JSONData = R"({"orvaneUrl":"http://127.0.0.1:9"})";
  settings.HasJSONData = true;
  auto inst = plugin::NewApp(core::Context::Background(), settings);
  if (!inst) {
    std::fprintf(stderr, "app: %s\n", inst.error().message().c_str());
    std::abort();
  }
  app = std::dynamic_pointer_cast<plugin::App>(*inst);
  // Exit handlers run in reverse order of registration, and the destructor of the global app was
  // registered before this one, so disposeApp still finds the app alive.
  std::atexit(disposeApp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder lets every byte value pick a part: 7 % 3 is 1, the resource call.
  switch (data[0] % 3) {
    case 0:
      (void)plugin::decodeGenerateRequest(rest);
      break;
    case 1: {
      backend::CallResourceRequest req;
      req.Path = "resource-types";
      req.Method = "GET";
      req.URL = "resource-types?" + rest;
      int status = 0;
      std::string body;
      // The sender may run more than once for a call: bodies are joined in order and a zero Status
      // keeps the one before.
      backend::CallResourceResponseSenderFunc sender([&](const backend::CallResourceResponse& r) {
        if (r.Status) status = r.Status;
        body += r.Body;
        return core::Ok();
      });
      if (!app->CallResource(core::Context::Background(), req, sender)) break;
      // status starts at 0, so a call that succeeds without ever sending a status aborts here.
      check(status == 200 || status == 400, "answer is 200 or 400");
      // With exceptions turned off, parse returns a discarded value for bad text instead of
      // throwing.
      if (status == 200) check(!nlohmann::json::parse(body, nullptr, false).is_discarded(), "answer is JSON");
      break;
    }
    default: {
      backend::AppInstanceSettings settings;
      settings.JSONData = rest;
      settings.HasJSONData = true;
      plugin::Config config;
      (void)config.FromAppInstanceSettings(settings);
    }
  }
  return 0;
}
