// The JSON and YAML text of documents.
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "core/text.h"
#include "core/yaml.h"
#include "sarkle/pull.h"

namespace sarkle {

namespace {

// Fails on values that JSON cannot carry faithfully, and on nesting deeper
// than the later recursive walks may go.
core::Status CheckValue(const Value& v, const core::DepthGuard& parent = {}) {
  core::DepthGuard guard(parent);
  if (v.is_structured() && !guard) return core::Fail(core::DepthError("value"));
  switch (v.type()) {
    case Value::value_t::number_float:
      if (!std::isfinite(v.get<double>()))
        return core::Failf("cannot write {} as a JSON number", v.get<double>());
      return {};
    case Value::value_t::object:
      for (const auto& [k, child] : v.items())
        if (auto st = CheckValue(child, guard); !st) return st;
      return {};
    case Value::value_t::array:
      for (const auto& child : v)
        if (auto st = CheckValue(child, guard); !st) return st;
      return {};
    case Value::value_t::binary:
      return core::Fail(core::Error("unsupported value: binary"));
    default:
      return {};
  }
}

// A whole-numbered float within the exactly representable range is written
// as an integer (42.0 as 42).
bool IntegralFloat(double d) { return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15; }

Value Normalised(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (IntegralFloat(d)) return static_cast<std::int64_t>(d);
      return v;
    }
    case Value::value_t::object: {
      Value out = Value::object();
      for (const auto& [k, child] : v.items()) out[k] = Normalised(child);
      return out;
    }
    case Value::value_t::array: {
      Value out = Value::array();
      for (const auto& child : v) out.push_back(Normalised(child));
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

core::Result<std::string> EncodeJSON(const Value& value) {
  if (auto st = CheckValue(value); !st) return core::Fail(st.error().Wrap("json"));
  std::string text;
  try {
    text = Normalised(value).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return core::Failf("json: {}", e.what());
  }
  return core::EscapeJSONHTML(text);
}

// Block style with four-space indentation; a text that could read back as
// another type ("true", "123", "2024-01-01") is double-quoted.
constexpr core::YAMLStyle kResourceFileStyle = {
    .indent = 4,
    .indent_sequences = true,
    .literal_blocks = false,
    .strict_plain = true,
    .escapes = core::YAMLStyle::Escapes::kUnicode,
    .numbers = core::YAMLStyle::Numbers::kIntegersExact,
};

core::Result<std::string> EncodeYAML(const Value& value) {
  auto text = core::WriteYAML(value, kResourceFileStyle);
  if (!text) return core::Fail(text.error().Wrap("yaml"));
  return text;
}

}  // namespace sarkle
