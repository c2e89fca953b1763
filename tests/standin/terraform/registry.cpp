#include "registry.h"

#include "resources/cloud/cloud.h"
#include "resources/orvane/orvane.h"
#include "resources/rotavo/rotavo.h"

namespace standin {

ResourceLookup CatalogueLookup() {
  return [](std::string_view type) -> std::shared_ptr<const common::Resource> {
    if (auto r = orvane::FindResource(type)) return r;
    if (auto r = cloud::FindResource(type)) return r;
    return rotavo::FindResource(type);
  };
}

}  // namespace standin
