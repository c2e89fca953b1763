/*
 * Builds the app instance from its stored settings and connects it to the HTTP routes. NewApp
 * decodes the settings into Config, picks a directory name for the Terraform install, registers
 * the routes on a mux and wraps that mux in the handler that CallResource forwards to. Dispose
 * deletes the install directory.
 */
#include "exporter/app.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/decode_error.h"
#include "exporter/routes.h"
#include "runtime/http.h"
#include "core/text.h"
#include "core/limits.h"

namespace plugin {
namespace {

using json = nlohmann::json;

// Copies the known keys into out. Unknown keys and null values are skipped, and a null document
// changes nothing. On a type error, fields set earlier in the loop keep their new values.
core::Status DecodeJSONData(const std::string& text, JSONData& out) {
  // Runs before the parse, so text nested too deeply is refused before a document is built from
  // it.
  if (auto st = core::CheckJSONDepth(text, "settings JSON"); !st) return st;
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return core::Failf("invalid settings JSON: {}", e.what());
  }
  if (doc.is_null()) return core::Ok();
  if (!doc.is_object())
    return core::Fail(core::DecodeTypeError("JSONData", doc, "an object"));
  struct Field {
    const char* key;
    std::string* text;
    bool* flag;
  };
  // Each row sets either text or flag and leaves the other null; the loop below picks the expected
  // JSON type by that.
  const Field fields[] = {{"orvaneUrl", &out.OrvaneURL, nullptr},
                          {"orvaneIsCloudStack", nullptr, &out.OrvaneIsCloudStack},
                          {"smUrl", &out.SMURL, nullptr},
                          {"rotavoUrl", &out.RotavoURL, nullptr},
                          {"cloudOrg", &out.CloudOrg, nullptr}};
  for (auto& [key, value] : doc.items()) {
    // An exact key is preferred, then one that differs in case. Keys are visited in sorted order,
    // so if "smUrl" and "smurl" are both given, the later one, "smurl", wins.
    const Field* match = nullptr;
    for (auto& f : fields)
      if (key == f.key) match = &f;
    if (!match)
      for (auto& f : fields)
        if (core::EqualFold(key, f.key)) match = &f;
    if (!match || value.is_null()) continue;
    if (match->text) {
      if (!value.is_string())
        return core::Fail(core::DecodeTypeError(fmt::format("JSONData.{}", match->key), value, "a text"));
      *match->text = value.get<std::string>();
    } else {
      if (!value.is_boolean())
        return core::Fail(core::DecodeTypeError(fmt::format("JSONData.{}", match->key), value, "a boolean"));
      *match->flag = value.get<bool>();
    }
  }
  return core::Ok();
}

// A name of its own in the temporary directory; made when Terraform is installed there.
std::string InstallDirName() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::random_device rd;
  // Joins two 32-bit draws into one 64-bit seed.
  std::mt19937_64 gen((std::uint64_t{rd()} << 32) | rd());
  for (;;) {
    std::string path = fmt::format("{}/tfexec{}", base, gen());
    struct stat st {};
    // lstat does not follow links, so a name held by a dangling link counts as taken and another
    // number is drawn. Nothing is created here.
    if (::lstat(path.c_str(), &st) != 0) return path;
  }
}

}  // namespace

// Plain settings come first, then secrets. A secret that is not in the map leaves its field
// unchanged.
core::Status Config::FromAppInstanceSettings(const backend::AppInstanceSettings& settings) {
  if (!settings.JSONData.empty()) {
    if (auto st = DecodeJSONData(settings.JSONData, JSONData); !st) return st;
  }
  if (settings.DecryptedSecureJSONData) {
    auto& m = *settings.DecryptedSecureJSONData;
    auto take = [&](const char* key, std::string& field) {
      if (auto it = m.find(key); it != m.end()) field = it->second;
    };
    take("orvaneAuth", SecureJSONData.OrvaneAuth);
    take("cloudAccessPolicyToken", SecureJSONData.CloudAccessPolicyToken);
    take("smToken", SecureJSONData.SMToken);
    take("rotavoToken", SecureJSONData.RotavoToken);
  }
  return core::Ok();
}

App::~App() = default;

core::Status App::CallResource(const core::Context& ctx, const backend::CallResourceRequest& req,
                               backend::CallResourceResponseSender& sender) {
  return handler_->CallResource(ctx, req, sender);
}

// Answers ok without looking at the configuration or calling any service.
core::Result<backend::CheckHealthResult> App::CheckHealth(const core::Context&, const backend::CheckHealthRequest&) {
  return backend::CheckHealthResult{backend::HealthStatus::Ok, "ok", {}};
}

void App::Dispose() {
  // With an error code, remove_all does not throw on a file system error, and a directory that was
  // never created is no error.
  std::error_code ec;
  std::filesystem::remove_all(tf_install_dir_, ec);
}

core::Result<std::shared_ptr<backend::Instance>> NewApp(const core::Context&,
                                                        const backend::AppInstanceSettings& settings) {
  std::shared_ptr<App> app(new App());
  app->logger_ = backend::NewLogger();
  app->config_ = std::make_shared<Config>();
  app->tf_install_dir_ = InstallDirName();
  // Bad settings end the call before any route is registered, and the shared pointer frees the
  // half-built app.
  if (auto st = app->config_->FromAppInstanceSettings(settings); !st) return core::Fail(st.error());
  auto mux = std::make_shared<backend::Mux>();
  RegisterRoutes(*mux, *app);
  // The lambda holds its own reference to the mux, which keeps it alive after NewApp returns.
  app->handler_ = backend::NewHTTPResourceHandler(
      [mux](backend::ResponseWriter& w, const backend::HTTPRequest& r) { mux->Serve(w, r); });
  return std::shared_ptr<backend::Instance>(app);
}

}  // namespace plugin
