/*
 * Writes build details as JSON and reads them back from such text. A replaceable process-wide
 * getter parses the text embedded by the build on each call, so a failure is reported again every
 * time.
 */
#include "runtime/buildinfo.h"

#include <nlohmann/json.hpp>

#include "runtime/buildinfo_text.h"

namespace backend {

std::string InfoToJSON(const Info& info) {
  // ordered_json keeps the keys in the order they are set below; plain json would sort them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  number("time", info.Time);
  text("pluginID", info.PluginID);
  text("version", info.Version);
  text("repo", info.Repo);
  text("branch", info.Branch);
  text("hash", info.Hash);
  number("build", info.Build);
  number("pr", info.PR);
  return j.dump();
}

core::Result<Info> ParseBuildInfo(const std::string& text) {
  if (text.empty()) return core::Failf("build info was now set when this was compiled");
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::Failf("invalid character in build info");
  Info info;
  // A missing or null key leaves the field at its default. A value of the wrong type, such as a
  // string for "build", makes get throw, and the catch turns that into a failed result.
  try {
    auto str = [&](const char* key, std::string& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto num = [&](const char* key, int64_t& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<int64_t>();
    };
    num("time", info.Time);
    str("pluginID", info.PluginID);
    str("version", info.Version);
    str("repo", info.Repo);
    str("branch", info.Branch);
    str("hash", info.Hash);
    num("build", info.Build);
    num("pr", info.PR);
  } catch (const nlohmann::json::exception& e) {
    return core::Failf("decode build info: {}", e.what());
  }
  return info;
}

InfoGetterFunc& BuildInfoGetter() {
  static InfoGetterFunc getter = [] { return ParseBuildInfo(STOCKWRIGHT_BUILD_INFO_TEXT); };
  return getter;
}

}  // namespace backend
