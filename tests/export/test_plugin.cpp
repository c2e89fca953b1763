// The plugin with the test catalogue installed: the same program as the
// shipped one otherwise.
#include <string>
#include <vector>

#include "catalogue.h"
#include "exporter/app.h"
#include "runtime/log.h"
#include "runtime/serve.h"

int main(int argc, char** argv) {
  generate::SetCatalogue(exporttest::Catalogue());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto st = backend::AppManage(plugin::kPluginID, plugin::NewApp, backend::ManageOptions{}, args);
  if (!st) {
    backend::DefaultLogger().Error(st.error().message());
    return 1;
  }
  return 0;
}
