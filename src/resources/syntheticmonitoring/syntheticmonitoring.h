// The synthetic-monitoring part of the resource catalogue: checks and private
// probes with their listers, and the probe data sources.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/catalogue.h"

namespace syntheticmonitoring {

// In catalogue order (check, probe); built once, read-only.
const std::vector<std::shared_ptr<common::Resource>>& SyntheticMonitoringResources();
// Probe, then probes.
const std::vector<std::shared_ptr<common::DataSource>>& SyntheticMonitoringDataSources();
// The resource type of that name, or null.
std::shared_ptr<common::Resource> FindResource(std::string_view type);

}  // namespace syntheticmonitoring
