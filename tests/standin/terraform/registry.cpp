/*
 * Finds a resource definition by asking the catalogues in a fixed order and returning the first
 * match.
 */
#include "registry.h"

#include "resources/cloud/cloud.h"
#include "resources/machinelearning/machinelearning.h"
#include "resources/orvane/orvane.h"
#include "resources/rotavo/rotavo.h"
#include "resources/slo/slo.h"
#include "resources/syntheticmonitoring/syntheticmonitoring.h"

namespace standin {

ResourceLookup CatalogueLookup() {
  return [](std::string_view type) -> std::shared_ptr<const common::Resource> {
    if (auto r = orvane::FindResource(type)) return r;
    if (auto r = cloud::FindResource(type)) return r;
    if (auto r = rotavo::FindResource(type)) return r;
    if (auto r = syntheticmonitoring::FindResource(type)) return r;
    // These two catalogues are searched as lists by exact name; holding pointers in the
    // initializer list avoids copying them.
    for (const auto* list : {&machinelearning::MachineLearningResources(), &slo::SLOResources()})
      for (const auto& r : *list)
        if (r->Name == type) return r;
    return nullptr;
  };
}

}  // namespace standin
