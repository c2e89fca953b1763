#include <string>
#include <vector>

#include "core/context.h"
#include "exporter/app.h"
#include "generate/catalogue.h"
#include "resources/orvane/orvane.h"
#include "runtime/log.h"
#include "runtime/serve.h"

int main(int argc, char** argv) {
  generate::Catalogue catalogue;
  catalogue.Server = orvane::ServerResources();
  catalogue.NewServerListerData = [](bool singleOrg) { return std::any(orvane::NewListerData(singleOrg)); };
  generate::SetCatalogue(std::move(catalogue));

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto st = backend::AppManage(plugin::kPluginID, plugin::NewApp, backend::ManageOptions{}, args);
  if (!st) {
    backend::DefaultLogger().Error(st.error().message());
    return 1;
  }
  return 0;
}
