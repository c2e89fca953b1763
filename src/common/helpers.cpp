/*
 * Gives resource definitions their shared plumbing around reads, plans and schemas. A failed read
 * goes through CheckReadError, which either hands a missing object to WarnMissing or reports a
 * plain error, and in both cases tells the caller to stop. The diff functions decide whether an
 * old and a new value mean the same; JSON that can't be parsed counts as different, so the change
 * stays visible. The log sink is process-wide state behind logSinkMu, while WithAlertingMutex
 * serialises operations on a lock that belongs to the client.
 */
#include "common/helpers.h"

#include <fmt/chrono.h>
#include <fmt/format.h>


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/sync.h"
#include "core/text.h"

#include "common/catalogue.h"
#include "schema/quote.h"
#include "core/limits.h"

namespace common {

using schema::Quote;

// ---- read errors ----

std::pair<schema::Diagnostics, bool> CheckReadError(std::string_view resourceType, schema::ResourceData& d,
                                                    const std::optional<core::Error>& err) {
  // The flag is true for a missing object as well, although its diagnostics hold only a warning,
  // so callers must test the flag and not look for errors.
  if (!err) return {{}, false};
  if (IsNotFoundError(*err)) return {WarnMissing(resourceType, d), true};
  schema::Diagnostics diags;
  diags.AddError(fmt::format("error reading {} with ID`{}`: {}", resourceType, d.Id(), err->message()));
  return {std::move(diags), true};
}

namespace {
core::Mutex logSinkMu;
// Returns a reference to the one shared sink, so callers must hold logSinkMu for as long as they
// use it.
LogSink& CurrentLogSink() {
  static LogSink sink = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  return sink;
}

}  // namespace

void LogLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The line is formatted before the lock is taken, which keeps the locked part down to the sink
  // call.
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", local, text);
  std::lock_guard lock(logSinkMu);
  // The sink runs with logSinkMu held, so lines from several threads reach it one at a time. A
  // sink must therefore not call LogLine or SetLogSink, which take the same mutex.
  if (const LogSink& sink = CurrentLogSink()) sink(line);
}

void SetLogSink(LogSink sink) {
  std::lock_guard lock(logSinkMu);
  CurrentLogSink() = std::move(sink);
}

schema::Diagnostics WarnMissing(std::string_view resourceType, schema::ResourceData& d) {
  std::string id = d.Id();
  LogLine(fmt::format("[WARN] removing {} with ID {} from state because it no longer exists in orvane",
                      resourceType, Quote(id)));
  schema::Diagnostics diags;
  diags.AddWarning(fmt::format("{} with ID {} is in Terraform state, but no longer exists in Orvane", resourceType,
                               Quote(id)),
                   fmt::format("{} will be recreated when you apply", Quote(id)));
  d.SetId("");
  return diags;
}

bool IsNotFoundError(const core::Error& err) {
  // Walks from the outermost error inwards, and the first non-zero status decides. A 500 that
  // wraps a 404 is thus not "not found", while an error without a status that wraps a 404 is.
  for (const core::Error* e = &err; e; e = e->cause().get()) {
    if (e->status() != 0) return e->status() == 404;
  }
  return false;
}

// ---- diff suppression ----

namespace {

// Deep equality of decoded JSON with every number as a double.
bool JSONEqual(const nlohmann::json& a, const nlohmann::json& b) {
  // Must come before the type check, because the library gives integers, unsigned integers and
  // floats different types: 1 and 1.0 would otherwise differ. Integers beyond 2^53 can lose digits
  // here, so 9007199254740993 equals 9007199254740992.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Array order counts: [1,2] and [2,1] are different.
    for (size_t i = 0; i < a.size(); ++i)
      if (!JSONEqual(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of a in b proves that the key sets match, so b needs no
    // second pass. Key order plays no part.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !JSONEqual(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::optional<nlohmann::json> ParseJSON(const std::string& text) {
  // JSONEqual recurses once per nesting level, so the depth is checked before anything is parsed.
  // Text refused here is treated like malformed JSON.
  if (!core::CheckJSONDepth(text, "JSON value")) return std::nullopt;
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool SuppressEquivalentJSONDiffs(const std::string&, const std::string& oldValue, const std::string& newValue,
                                 const schema::ResourceData&) {
  auto a = ParseJSON(oldValue);
  if (!a) return false;
  auto b = ParseJSON(newValue);
  if (!b) return false;
  return JSONEqual(*a, *b);
}

namespace {
// Reads the whole text as a float and answers 0 for empty text, leading white space or trailing
// characters, so "1.5x" gives 0 and not 1.5. The explicit space test is needed because strtof
// skips leading blanks by itself.
float ParseFloat32(const std::string& s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return 0;
  errno = 0;
  char* end = nullptr;
  float f = std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return 0;
  return f;  // out of range: infinity of its sign
}
}  // namespace

bool SchemaDiffFloat32(const std::string&, const std::string& oldValue, const std::string& newValue,
                       const schema::ResourceData&) {
  // Both texts are rounded to float before comparing, so "0.1" and "0.10" are equal, and so are
  // longer decimals that round to the same float. Unreadable text compares as 0.
  return ParseFloat32(oldValue) == ParseFloat32(newValue);
}

// ---- schema building ----

schema::SchemaMap CloneResourceSchemaForDatasource(schema::Resource& resource, const SchemaOverrides& overrides) {
  // Copies the map but not the attributes: both maps point to the same objects, so the loop below
  // also changes the resource passed in. It visits the top-level attributes only.
  schema::SchemaMap out = resource.Schema;
  for (auto& [name, attr] : out) {
    attr->Computed = true;
    attr->Optional = false;
    attr->Required = false;
    // Defaults, validators, diff suppression and conflict rules concern values a user writes, and
    // the attribute has just become computed-only.
    attr->Default.reset();
    attr->DefaultFunc = nullptr;
    attr->StateFunc = nullptr;
    attr->ValidateFunc = nullptr;
    attr->ValidateDiagFunc = nullptr;
    attr->DiffSuppressFunc = nullptr;
    attr->ConflictsWith.clear();
    attr->ExactlyOneOf.clear();
    attr->MaxItems = 0;
  }
  // Runs after the loop, so an override keeps the flags it was given, including Optional or
  // Required for lookup arguments.
  for (const auto& [name, attr] : overrides) {
    if (attr) {
      out[name] = attr;
    } else {
      out.erase(name);
    }
  }
  return out;
}

std::string AllowedValuesDescription(std::string_view description, const std::vector<std::string>& allowed) {
  std::string values;
  // Only the separators between values are added here; the outer backticks come from the format
  // below. For a and b this builds "a`, `b", which ends up as "`a`, `b`".
  for (size_t i = 0; i < allowed.size(); ++i) values += (i ? "`, `" : "") + allowed[i];
  return fmt::format("{}. Allowed values: `{}`.", description, values);
}

namespace {
// Shared body of both validators, which differ only in the parser they pass in. A value that
// parses yields empty diagnostics.
schema::Diagnostics DurationDiag(const schema::Value& v,
                                 core::Result<std::chrono::nanoseconds> (*parse)(std::string_view)) {
  auto d = parse(v.AsString());
  if (d) return {};
  schema::Diagnostics diags;
  diags.AddError(fmt::format("{} is not a valid duration: {}", Quote(v.AsString()), d.error().message()));
  return diags;
}
}  // namespace

schema::Diagnostics ValidateDuration(const schema::Value& v, const schema::Path&) {
  return DurationDiag(v, ParseDuration);
}

schema::Diagnostics ValidateDurationWithDays(const schema::Value& v, const schema::Path&) {
  return DurationDiag(v, ParseDurationWithDays);
}

namespace {
std::shared_ptr<schema::Schema> computedWithDescription(schema::ValueType t, std::string description) {
  return schema::Attr({.Type = t, .Computed = true, .Description = std::move(description)});
}
}  // namespace

std::shared_ptr<schema::Schema> ComputedString() { return computedWithDescription(schema::TypeString, ""); }
std::shared_ptr<schema::Schema> ComputedInt() { return computedWithDescription(schema::TypeInt, ""); }
std::shared_ptr<schema::Schema> ComputedStringWithDescription(std::string description) {
  return computedWithDescription(schema::TypeString, std::move(description));
}
std::shared_ptr<schema::Schema> ComputedIntWithDescription(std::string description) {
  return computedWithDescription(schema::TypeInt, std::move(description));
}

// ---- conversions ----

std::vector<std::string> ListToStringSlice(const schema::Value::List& l) {
  std::vector<std::string> out;
  out.reserve(l.size());
  // A member that isn't a string becomes an empty text instead of being skipped, so the result has
  // the list's length and positions still match.
  for (const auto& v : l) out.push_back(v.IsString() ? v.AsString() : std::string());
  return out;
}

schema::Value::List StringSliceToList(const std::vector<std::string>& s) {
  schema::Value::List out;
  out.reserve(s.size());
  for (const auto& v : s) out.emplace_back(v);
  return out;
}

std::vector<int64_t> ListToIntSlice(const schema::Value::List& l) {
  std::vector<int64_t> out;
  out.reserve(l.size());
  // As with texts, a member of another type keeps its place, here as 0.
  for (const auto& v : l) out.push_back(v.IsInt() ? v.AsInt() : 0);
  return out;
}

schema::Value::List Int32SliceToIntList(const std::vector<int32_t>& s) {
  schema::Value::List out;
  out.reserve(s.size());
  for (int32_t v : s) out.emplace_back(static_cast<int64_t>(v));
  return out;
}

std::vector<std::string> SetToStringSlice(const schema::Value& set) { return ListToStringSlice(set.AsList()); }

std::vector<int64_t> SetToIntSlice(const schema::Value& set) { return ListToIntSlice(set.AsList()); }

schema::Value StringSliceToSet(const std::vector<std::string>& s) {
  // The hash function has to suit the member type: HashString here, HashInt for the integer set
  // below.
  return schema::Value::MakeSet(StringSliceToList(s), schema::HashString);
}

schema::Value Int32SliceToSet(const std::vector<int32_t>& s) {
  return schema::Value::MakeSet(Int32SliceToIntList(s), schema::HashInt);
}

std::vector<std::vector<std::string>> ListOfSetsToStringSlice(const schema::Value::List& l) {
  std::vector<std::vector<std::string>> out;
  out.reserve(l.size());
  for (const auto& v : l) out.push_back(SetToStringSlice(v));
  return out;
}

std::map<std::string, std::string> UnpackStringMap(const schema::Value& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m.AsMap()) out[k] = v.AsString();
  return out;
}

// ---- alerting ----

schema::OperationFunc WithAlertingMutex(schema::OperationFunc op) {
  // The wrapper owns the moved operation, so it can outlive the scope that built it. The client is
  // looked up on each call, because the provider data arrives only then.
  return [op = std::move(op)](const core::Context& ctx, schema::ResourceData& d, const std::any& meta) {
    auto client = ClientFromProviderData(meta);
    if (!client) {
      schema::Diagnostics diags;
      diags.AddError(fmt::format("the provider data holds {}, not the provider's client", TypeName(meta)));
      return diags;
    }
    // Held until op has returned, so operations wrapped this way run one after another per client.
    // Don't wrap an operation twice: the inner wrapper would lock the same mutex again on the same
    // thread.
    std::lock_guard<core::Mutex> lock(client->AlertingMutex());
    return op(ctx, d, meta);
  };
}

// ---- shared patterns ----

bool MatchesEmailPattern(std::string_view s) {
  static const std::regex re{std::string(kEmailPattern)};
  return std::regex_search(s.begin(), s.end(), re);
}

bool MatchesSHA256HexPattern(std::string_view s) {
  if (s.size() != 64) return false;
  // The length was settled above, so only the digits remain to be checked, in either case. The
  // parameter is unsigned char because isxdigit is undefined for negative values.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string TypeName(const std::any& v) {
  if (!v.has_value()) return "no value";
  return core::TypeName(v.type());
}

}  // namespace common
