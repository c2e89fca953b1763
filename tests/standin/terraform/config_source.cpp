/*
 * Supplies the configuration sources for plan, a fixture file first and the working directory's
 * import blocks second, through one shared list built on first use.
 */
#include "config_source.h"

#include <fstream>
#include <sstream>

#include "import_source.h"
#include "registry.h"

namespace standin {
namespace {

// STANDIN_TF_GENERATED_CONFIG names a fixture file copied as it stands.
class FixtureSource final : public ConfigSource {
 public:
  bool Applies(const Invocation& inv) const override { return inv.Env("STANDIN_TF_GENERATED_CONFIG").has_value(); }
  bool Render(const Invocation& inv, std::string& out, std::string& error) const override {
    // Dereferenced without a check, so Applies must have returned true for the same invocation.
    const std::string path = *inv.Env("STANDIN_TF_GENERATED_CONFIG");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = "cannot read configuration fixture " + path;
      return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
  }
};

}  // namespace

const std::vector<std::unique_ptr<ConfigSource>>& ConfigSources() {
  // Order matters: when the fixture variable is set, the import source and its provider reads are
  // not reached.
  static const auto sources = [] {
    std::vector<std::unique_ptr<ConfigSource>> v;
    v.push_back(std::make_unique<FixtureSource>());
    v.push_back(NewImportSource(CatalogueLookup()));
    return v;
  }();
  return sources;
}

}  // namespace standin
