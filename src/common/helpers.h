// Tools every resource definition shares: read-error handling, diff
// suppression, data-source schemas from resource schemas, descriptions,
// duration validators, set and list conversions and the alerting lock.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "schema/schema.h"

namespace common {

// ---- read errors ----
// (diagnostics, stop). No error: nothing, false. A not-found error: the
// warning of WarnMissing, true. Otherwise "error reading %s with ID`%s`: %v", true.
std::pair<schema::Diagnostics, bool> CheckReadError(std::string_view resourceType, schema::ResourceData& d,
                                                    const std::optional<core::Error>& err);
// Logs the removal, clears the data's ID and answers the warning
// "%s with ID %q is in Terraform state, but no longer exists in Orvane".
schema::Diagnostics WarnMissing(std::string_view resourceType, schema::ResourceData& d);
// Where the definitions' plain log lines ("date time [WARN] …", newline
// included) go: standard error until a host of the definitions sets another
// sink; an empty sink drops them.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);
// A line of the process's standard log: local date and time, a blank, the text.
void LogLine(const std::string& text);
// The demangled name of the held value's type; "no value" when empty.
std::string TypeName(const std::any& v);
// Whether an API answer said 404 (the error's own status or a cause's).
bool IsNotFoundError(const core::Error& err);

// ---- diff suppression ----
bool SuppressEquivalentJSONDiffs(const std::string& key, const std::string& oldValue, const std::string& newValue,
                                 const schema::ResourceData& d);
bool SchemaDiffFloat32(const std::string& key, const std::string& oldValue, const std::string& newValue,
                       const schema::ResourceData& d);

// ---- schema building ----
// Overrides: an attribute puts it under its name, null removes the name.
using SchemaOverrides = std::map<std::string, std::shared_ptr<schema::Schema>>;
// The resource's own attribute objects made computed-only (they are changed
// in place: pass a resource built for this purpose), then the overrides.
schema::SchemaMap CloneResourceSchemaForDatasource(schema::Resource& resource, const SchemaOverrides& overrides);
// "%s. Allowed values: `a`, `b`."
std::string AllowedValuesDescription(std::string_view description, const std::vector<std::string>& allowed);
// "%q is not a valid duration: %s"
schema::Diagnostics ValidateDuration(const schema::Value& v, const schema::Path& p);
schema::Diagnostics ValidateDurationWithDays(const schema::Value& v, const schema::Path& p);
std::shared_ptr<schema::Schema> ComputedString();
std::shared_ptr<schema::Schema> ComputedInt();
std::shared_ptr<schema::Schema> ComputedStringWithDescription(std::string description);
std::shared_ptr<schema::Schema> ComputedIntWithDescription(std::string description);

// Durations in the standard syntax, and with d and w terms (core/duration.h).
using core::ParseDuration;
using core::ParseDurationWithDays;

// ---- conversions ----
std::vector<std::string> ListToStringSlice(const schema::Value::List& l);
schema::Value::List StringSliceToList(const std::vector<std::string>& s);
std::vector<int64_t> ListToIntSlice(const schema::Value::List& l);
schema::Value::List Int32SliceToIntList(const std::vector<int32_t>& s);
std::vector<std::string> SetToStringSlice(const schema::Value& set);
std::vector<int64_t> SetToIntSlice(const schema::Value& set);
schema::Value StringSliceToSet(const std::vector<std::string>& s);
schema::Value Int32SliceToSet(const std::vector<int32_t>& s);
std::vector<std::vector<std::string>> ListOfSetsToStringSlice(const schema::Value::List& l);
// The text members of a map value; other members become empty texts.
std::map<std::string, std::string> UnpackStringMap(const schema::Value& m);

// ---- alerting ----
// The operation, run while the provider data's Client holds its alerting lock.
schema::OperationFunc WithAlertingMutex(schema::OperationFunc op);

// ---- shared patterns ----
// The texts of the patterns and matchers compiled once.
inline constexpr std::string_view kEmailPattern = ".+\\@.+\\..+";
inline constexpr std::string_view kSHA256HexPattern = "^[A-Fa-f0-9]{64}$";
bool MatchesEmailPattern(std::string_view s);      // anywhere in the text
bool MatchesSHA256HexPattern(std::string_view s);  // the whole text

}  // namespace common
