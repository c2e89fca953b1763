#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "core/limits.h"
#include "core/yaml.h"

namespace core {

namespace {

using JSON = nlohmann::json;

// Converted values past this many (aliases can multiply a small text) fail it.
constexpr std::uint64_t kMaxNodes = 1u << 22;

struct Converter {
  std::string_view what;
  std::uint64_t nodes = 0;

  // A plain scalar as the YAML core schema reads it.
  static JSON PlainScalar(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    std::string_view digits = s;
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      try {
        size_t used = 0;
        long long v = std::stoll(s, &used);
        if (used == s.size()) return v;
      } catch (const std::exception&) {
      }
    }
    if (s == ".inf" || s == "+.inf" || s == ".Inf" || s == ".INF" || s == "-.inf" || s == "-.Inf" || s == "-.INF" ||
        s == ".nan" || s == ".NaN" || s == ".NAN")
      return s;  // not representable in JSON: kept as text
    bool numeric = std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
    });
    if (numeric && std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      try {
        size_t used = 0;
        double d = std::stod(s, &used);
        if (used == s.size() && std::isfinite(d)) return d;
      } catch (const std::exception&) {
      }
    }
    return s;
  }

  Result<JSON> Convert(const YAML::Node& node, const DepthGuard& parent = {}) {
    if (++nodes > kMaxNodes) return Fail(SizeError(what, kMaxNodes));
    DepthGuard guard(parent);
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return JSON(nullptr);
      case YAML::NodeType::Scalar:
        if (node.Tag() == "?") return PlainScalar(node.Scalar());
        return JSON(node.Scalar());
      case YAML::NodeType::Sequence: {
        if (!guard) return Fail(DepthError(what));
        JSON out = JSON::array();
        for (const auto& child : node) {
          auto v = Convert(child, guard);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        if (!guard) return Fail(DepthError(what));
        JSON out = JSON::object();
        for (const auto& kv : node) {
          if (!kv.first.IsScalar()) return Failf("map key at line {} is not a text", kv.first.Mark().line + 1);
          auto v = Convert(kv.second, guard);
          if (!v) return v;
          out[kv.first.Scalar()] = std::move(*v);
        }
        return out;
      }
    }
    return JSON(nullptr);
  }
};

}  // namespace

Result<std::vector<nlohmann::json>> ReadYAML(std::string_view text, std::string_view what) {
  std::vector<JSON> docs;
  try {
    Converter converter{what};
    for (const YAML::Node& node : YAML::LoadAll(std::string(text))) {
      auto v = converter.Convert(node);
      if (!v) return Fail(v.error());
      docs.push_back(std::move(*v));
    }
  } catch (const YAML::DeepRecursion&) {
    return Fail(DepthError(what));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return docs;
}

}  // namespace core
