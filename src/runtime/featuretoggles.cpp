/*
 * Keeps a set of toggle names and answers whether a name is in it, by exact match.
 */
#include "runtime/featuretoggles.h"

#include <cstdlib>
#include <set>

#include "runtime/records.h"

namespace backend::featuretoggles {
namespace {

class Flags final : public FeatureToggles {
 public:
  explicit Flags(std::set<std::string> flags) : flags_(std::move(flags)) {}
  bool IsEnabled(const std::string& name) const override { return flags_.count(name) > 0; }

 private:
  std::set<std::string> flags_;
};

}  // namespace

std::unique_ptr<const FeatureToggles> Parse(std::string_view text) {
  return std::make_unique<Flags>(SplitToggleNames(text));
}

const FeatureToggles& DefaultFeatureToggles() {
  static const std::unique_ptr<const FeatureToggles> toggles = [] {
    const char* v = std::getenv("OV_INSTANCE_FEATURE_TOGGLES_ENABLE");
    // getenv answers null for an unset variable, and a string_view cannot be built from null, so a
    // literal stands in.
    return Parse(v ? v : "");
  }();
  return *toggles;
}

}  // namespace backend::featuretoggles
