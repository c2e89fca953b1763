// Feature toggles of the process, read once from the environment variable
// "OV_INSTANCE_FEATURE_TOGGLES_ENABLE" (names separated by ",", not trimmed).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace backend::featuretoggles {

class FeatureToggles {
 public:
  virtual ~FeatureToggles() = default;
  virtual bool IsEnabled(const std::string& name) const = 0;
};

// The toggles of a comma-separated list.
std::unique_ptr<const FeatureToggles> Parse(std::string_view text);

// Built on the first call from the environment; the same value afterwards.
const FeatureToggles& DefaultFeatureToggles();

}  // namespace backend::featuretoggles
