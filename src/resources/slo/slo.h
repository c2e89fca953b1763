// The SLO resource type with its lister.
#pragma once

#include <memory>
#include <vector>

#include "common/catalogue.h"

namespace slo {

// orvane_slo; built once.
const std::vector<std::shared_ptr<common::Resource>>& SLOResources();

}  // namespace slo
