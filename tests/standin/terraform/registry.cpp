#include "registry.h"

#include "resources/orvane/orvane.h"

namespace standin {

ResourceLookup CatalogueLookup() {
  return [](std::string_view type) -> std::shared_ptr<const common::Resource> { return orvane::FindResource(type); };
}

}  // namespace standin
