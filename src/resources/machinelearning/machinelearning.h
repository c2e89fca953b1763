// The machine-learning resource types: forecasting jobs, holidays and
// outlier detectors with their listers, and alerts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/catalogue.h"
#include "schema/schema.h"

namespace machinelearning {

// Job, holiday, outlier detector and alert, in catalogue order; built once.
const std::vector<std::shared_ptr<common::Resource>>& MachineLearningResources();

// The typed-model alert type, without a lister.
std::shared_ptr<common::Resource> alertRecord();

// "expected %q to be a valid IANA Time Zone, got %v: %+v". Zones come from the
// zone files compiled into the program (core::tz), as for report schedules;
// "" and "UTC" are UTC.
schema::ValidateResult validateIANATimeZone(const schema::Value& v, const std::string& key);

}  // namespace machinelearning
