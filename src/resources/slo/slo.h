// The SLO resource type with its lister, and the SLO data source.
#pragma once

#include <memory>
#include <vector>

#include "common/catalogue.h"

namespace slo {

// orvane_slo; built once.
const std::vector<std::shared_ptr<common::Resource>>& SLOResources();
// orvane_slos; built once.
const std::vector<std::shared_ptr<common::DataSource>>& SLODataSources();

}  // namespace slo
