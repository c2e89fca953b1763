// The resource definitions the stand-in reads objects with.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace common {
struct Resource;
}

namespace standin {

// The definition of a resource type, or null for a type the provider lacks.
using ResourceLookup = std::function<std::shared_ptr<const common::Resource>(std::string_view type)>;

// The provider's own definitions (the server, cloud, rotavo, synthetic-monitoring, machine-learning and SLO
// catalogues).
ResourceLookup CatalogueLookup();

}  // namespace standin
