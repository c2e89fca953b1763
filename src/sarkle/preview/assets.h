// The preview's embedded files: two logos, the information icon and the style sheet.
#pragma once

#include <optional>
#include <string_view>

namespace sarkle::preview {

struct Asset {
  std::string_view data;
  std::string_view content_type;
};

// "sarkle-logo.svg", "logo.svg", "info.svg", "info.png" or "style.css".
std::optional<Asset> FindAsset(std::string_view name);

}  // namespace sarkle::preview
