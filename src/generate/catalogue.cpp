/*
 * Keeps the one process-wide catalogue in a function-local static built on first use; SetCatalogue
 * replaces it whole, and AllResources copies the shared pointers of its six lists into a new
 * vector.
 */
#include "generate/catalogue.h"

namespace generate {
namespace {

Catalogue& installed() {
  static Catalogue c;
  return c;
}

}  // namespace

const Catalogue& Resources() { return installed(); }

void SetCatalogue(Catalogue catalogue) { installed() = std::move(catalogue); }

std::vector<std::shared_ptr<common::Resource>> AllResources() {
  const Catalogue& c = installed();
  std::vector<std::shared_ptr<common::Resource>> all;
  for (const auto* list : {&c.Cloud, &c.Server, &c.MachineLearning, &c.Rotavo, &c.SLO, &c.SyntheticMonitoring})
    all.insert(all.end(), list->begin(), list->end());
  return all;
}

}  // namespace generate
