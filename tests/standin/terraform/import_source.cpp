#include "import_source.h"

#include <algorithm>
#include <cstdlib>

#include "generate.h"

namespace standin {
namespace {

std::string joinErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) out += (out.empty() ? "" : "\n\nError: ") + e;
  return out;
}

// Whether the working directory has import blocks (only those without a
// resource block, when `unconfigured`). A broken configuration counts: the
// read reports it.
bool hasImports(const Invocation& inv, bool unconfigured) {
  auto wd = ReadWorkingDir(inv.cwd);
  if (!wd) return true;
  return std::any_of(wd->imports.begin(), wd->imports.end(), [&](const ImportBlock& imp) {
    return !unconfigured ||
           std::find(wd->resources.begin(), wd->resources.end(), imp.type + "." + imp.name) == wd->resources.end();
  });
}

class ImportSource final : public ConfigSource {
 public:
  explicit ImportSource(ResourceLookup lookup) : lookup_(std::move(lookup)) {}
  // Terraform writes no file when every import target has configuration.
  bool Applies(const Invocation& inv) const override { return hasImports(inv, /*unconfigured=*/true); }
  bool Render(const Invocation& inv, std::string& out, std::string& error) const override {
    auto read = ReadImports(core::Context::Background(),
                            {inv.cwd, inv.env, lookup_, /*unconfigured_only=*/true, Parallelism(inv)});
    // Terraform writes what it could generate even when other imports fail.
    if (!read.objects.empty()) out = RenderGeneratedFile(read.objects, {read.unsensitive});
    error = joinErrors(read.errors);
    return read.errors.empty();
  }

 private:
  ResourceLookup lookup_;
};

}  // namespace

int Parallelism(const Invocation& inv) {
  auto v = inv.Option("parallelism");
  if (!v) return 10;
  const int n = std::atoi(v->c_str());
  return n > 0 ? n : 10;
}

std::unique_ptr<ConfigSource> NewImportSource(ResourceLookup lookup) {
  return std::make_unique<ImportSource>(std::move(lookup));
}

std::optional<std::string> ImportPlan(const Invocation& inv, const ResourceLookup& lookup, std::string& error) {
  if (!hasImports(inv, /*unconfigured=*/false)) return std::nullopt;
  auto read = ReadImports(core::Context::Background(),
                          {inv.cwd, inv.env, lookup, /*unconfigured_only=*/false, Parallelism(inv)});
  if (!read.errors.empty()) {
    error = joinErrors(read.errors);
    return std::string();
  }
  return PlanDocument(read.objects, inv.Env("STANDIN_TF_VERSION").value_or("1.8.5"), kProviderName).dump();
}

}  // namespace standin
