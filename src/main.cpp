/*
 * Runs the plugin process: main hands the runtime a factory for app instances and turns a failed
 * run into a log entry and exit status 1. The factory installs the resource catalogue before it
 * creates the first instance, so exports find it in place.
 */
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "exporter/app.h"
#include "generate/catalogue.h"
#include "resources/cloud/cloud.h"
#include "resources/machinelearning/machinelearning.h"
#include "resources/orvane/orvane.h"
#include "resources/rotavo/rotavo.h"
#include "resources/slo/slo.h"
#include "resources/syntheticmonitoring/syntheticmonitoring.h"
#include "runtime/log.h"
#include "runtime/serve.h"

namespace {

// The resource catalogue is built when the first instance is, not before the
// handshake: every export runs inside an instance.
void InstallCatalogue() {
  generate::Catalogue catalogue;
  catalogue.Cloud = cloud::CloudResources();
  // std::any lets listers with different data types share one catalogue; a reader has to cast to
  // the exact type stored here.
  catalogue.NewCloudListerData = [](const std::string& orgSlug) { return std::any(cloud::NewListerData(orgSlug)); };
  catalogue.Server = orvane::ServerResources();
  catalogue.Rotavo = rotavo::RotavoResources();
  catalogue.MachineLearning = machinelearning::MachineLearningResources();
  catalogue.SLO = slo::SLOResources();
  catalogue.SyntheticMonitoring = syntheticmonitoring::SyntheticMonitoringResources();
  catalogue.NewServerListerData = [](bool singleOrg) { return std::any(orvane::NewListerData(singleOrg)); };
  generate::SetCatalogue(std::move(catalogue));
}

core::Result<std::shared_ptr<backend::Instance>> NewApp(const core::Context& ctx,
                                                        const backend::AppInstanceSettings& settings) {
  static std::once_flag once;
  // Concurrent first calls block here until the catalogue is complete, so no instance is created
  // against a half-filled one.
  std::call_once(once, InstallCatalogue);
  return plugin::NewApp(ctx, settings);
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name; with argc 0 the range is simply empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto st = backend::AppManage(plugin::kPluginID, NewApp, backend::ManageOptions{}, args);
  if (!st) {
    backend::DefaultLogger().Error(st.error().message());
    return 1;
  }
  return 0;
}
