// The exporter application: one App per organisation, built from its settings.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "runtime/handlers.h"
#include "runtime/instance.h"
#include "runtime/log.h"
#include "runtime/records.h"

namespace core {
class Context;
}

namespace plugin {

inline constexpr const char* kPluginID = "orvane-stockwright-app";

struct JSONData {
  std::string OrvaneURL;          // "orvaneUrl"
  bool OrvaneIsCloudStack = false;  // "orvaneIsCloudStack"
  std::string SMURL;              // "smUrl"
  std::string RotavoURL;          // "rotavoUrl"
  std::string CloudOrg;           // "cloudOrg"
};

struct EncodedSecureJSONData {
  std::string OrvaneAuth;              // "orvaneAuth"
  std::string SMToken;                 // "smToken"
  std::string RotavoToken;             // "rotavoToken"
  std::string CloudAccessPolicyToken;  // "cloudAccessPolicyToken"
};

struct Config {
  plugin::JSONData JSONData;
  EncodedSecureJSONData SecureJSONData;

  // JSON keys match regardless of case; unknown keys are ignored; a value of
  // the wrong type fails with the decoder's message. Secure keys are exact.
  core::Status FromAppInstanceSettings(const backend::AppInstanceSettings& settings);
};

class App : public backend::Instance,
            public backend::CallResourceHandler,
            public backend::CheckHealthHandler,
            public backend::InstanceDisposer {
 public:
  ~App() override;

  core::Status CallResource(const core::Context& ctx, const backend::CallResourceRequest& req,
                            backend::CallResourceResponseSender& sender) override;
  // Always OK "ok".
  core::Result<backend::CheckHealthResult> CheckHealth(const core::Context& ctx,
                                                       const backend::CheckHealthRequest& req) override;
  // Removes the Terraform installation directory, if an export made it; failures are ignored.
  void Dispose() override;

  const Config& config() const { return *config_; }
  const backend::Logger& logger() const { return logger_; }
  // The instance's Terraform installation directory, made (0700) by the first export that has
  // to install Terraform, so that exports finding it elsewhere leave nothing behind.
  const std::string& tf_install_dir() const { return tf_install_dir_; }

 private:
  friend core::Result<std::shared_ptr<backend::Instance>> NewApp(const core::Context&,
                                                                 const backend::AppInstanceSettings&);
  App() = default;
  std::shared_ptr<backend::CallResourceHandler> handler_;
  std::shared_ptr<Config> config_;
  backend::Logger logger_;
  std::string tf_install_dir_;
};

// The instance factory: names the installation directory "tfexec<random>" in
// the temporary directory, decodes the settings and installs the routes. It
// makes nothing on disk.
core::Result<std::shared_ptr<backend::Instance>> NewApp(const core::Context& ctx,
                                                        const backend::AppInstanceSettings& settings);

}  // namespace plugin
