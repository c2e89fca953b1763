#include <nlohmann/json.hpp>

#include "generate/postprocessing/postprocessing.h"

namespace postprocessing {

std::string toCamelCase(std::string_view s) {
  std::string out(s);
  std::size_t pos = 0;
  while ((pos = out.find('_', pos)) != std::string::npos && pos + 1 < out.size()) {
    char c = out[pos + 1];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.replace(pos, 2, 1, c);
  }
  return out;
}

nlohmann::json forProviderMap(const nlohmann::json& body, const nlohmann::json& values) {
  static const nlohmann::json kNull;
  nlohmann::json out = nlohmann::json::object();
  if (!body.is_object()) return out;
  for (const auto& [key, value] : body.items()) {
    const nlohmann::json* planned = &kNull;
    if (values.is_object())
      if (auto it = values.find(key); it != values.end()) planned = &*it;
    if (value.is_object()) {
      out[toCamelCase(key)] = forProviderMap(value, *planned);
    } else if (value.is_string() && value.get_ref<const std::string&>().find("${") != std::string::npos) {
      out[toCamelCase(key)] = *planned;
    } else {
      out[toCamelCase(key)] = value;
    }
  }
  return out;
}

}  // namespace postprocessing
