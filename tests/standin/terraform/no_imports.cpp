// For the light stand-in: no resource definitions, so a plan reads no imports
// and renders no configuration; fixtures still work.
#include "import_source.h"

namespace standin {
namespace {

class NoImports final : public ConfigSource {
 public:
  bool Applies(const Invocation&) const override { return false; }
  bool Render(const Invocation&, std::string&, std::string&) const override { return false; }
};

}  // namespace

ResourceLookup CatalogueLookup() { return {}; }
std::unique_ptr<ConfigSource> NewImportSource(ResourceLookup) { return std::make_unique<NoImports>(); }
std::optional<std::string> ImportPlan(const Invocation&, const ResourceLookup&, std::string&) { return std::nullopt; }

}  // namespace standin
