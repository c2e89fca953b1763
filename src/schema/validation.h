// Ready-made validators of the schema-map style. Texts follow the schema
// library's messages, filled with the attribute key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/schema.h"

namespace schema::validation {

// "expected %s to be one of %q, got %s"
SchemaValidateFunc StringInSlice(std::vector<std::string> valid, bool ignore_case = false);
// "expected %q to not be an empty string or whitespace"
SchemaValidateFunc StringIsNotWhiteSpace();
// "expected %q to not be an empty string"
SchemaValidateFunc StringIsNotEmpty();
// "invalid value for %s (%s)" with the message, or "expected %s to match
// regular expression %q, got %s" without one. The pattern is compiled once.
SchemaValidateFunc StringMatch(const std::string& pattern, std::string message);
// "expected length of %s to be in the range (%d - %d), got %s"
SchemaValidateFunc StringLenBetween(int min, int max);
// "%q contains an invalid JSON: %s"
SchemaValidateFunc StringIsJSON();
// "expected %q to be a valid RFC3339 date, got %q: ..." (date, "T", time with
// optional fraction, "Z" or an offset).
SchemaValidateFunc IsRFC3339Time();
// "expected %s to be at least (%d), got %d"
SchemaValidateFunc IntAtLeast(int64_t min);
// "expected %s to be at most (%d), got %d"
SchemaValidateFunc IntAtMost(int64_t max);
// "expected %s to be in the range (%d - %d), got %d"
SchemaValidateFunc IntBetween(int64_t min, int64_t max);
// "expected %s to be one of %v, got %d"
SchemaValidateFunc IntInSlice(std::vector<int64_t> valid);
// "expected %s to be in the range (%f - %f), got %f"
SchemaValidateFunc FloatBetween(double min, double max);
// "expected %s to be at least (%f), got %f"
SchemaValidateFunc FloatAtLeast(double min);
// An http or https URL with a host.
SchemaValidateFunc IsURLWithHTTPorHTTPS();
// Every validator in turn; all messages are collected.
SchemaValidateFunc All(std::vector<SchemaValidateFunc> validators);

}  // namespace schema::validation
