// The rotavo (on-call) part of the resource catalogue: eight resource types
// with their listers, and nine data sources.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/catalogue.h"

namespace rotavo {

// In catalogue order; built once, read-only.
const std::vector<std::shared_ptr<common::Resource>>& RotavoResources();
const std::vector<std::shared_ptr<common::DataSource>>& RotavoDataSources();
// The resource type of that name, or null.
std::shared_ptr<common::Resource> FindResource(std::string_view type);

}  // namespace rotavo
