#include "registry.h"

namespace standin {

ResourceLookup CatalogueLookup() {
  return [](std::string_view) -> std::shared_ptr<const common::Resource> { return nullptr; };
}

}  // namespace standin
