// The preview's own files, served under "/sarkle/assets/".
#include "sarkle/preview/assets.h"

#include <string_view>

namespace sarkle::preview {

namespace {

// The markup starts right after the opening parenthesis, so the served file begins with its svg
// tag and not with a blank line.
constexpr std::string_view kSarkleLogo = R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
<rect x="2" y="2" width="28" height="28" rx="6" fill="#2f6fde"/>
<path d="M9 21c2 2 5 3 8 2 3-1 3-4 0-5l-3-1c-3-1-3-4 0-5 3-1 6 0 8 2" fill="none" stroke="#fff" stroke-width="2.5" stroke-linecap="round"/>
</svg>
)";

constexpr std::string_view kLogo = R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
<circle cx="16" cy="16" r="14" fill="#f28b20"/>
<circle cx="16" cy="16" r="6" fill="none" stroke="#fff" stroke-width="3"/>
</svg>
)";

constexpr std::string_view kInfoSVG = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<circle cx="8" cy="8" r="7.5" fill="#3d71d9"/>
<rect x="7" y="3" width="2" height="2" fill="#fff"/>
<rect x="7" y="6" width="2" height="7" fill="#fff"/>
</svg>
)";

// The elements are unsigned because values such as 0x89 do not fit a signed char, and a braced
// list rejects narrowing.
constexpr unsigned char kInfoPNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0xf3, 0xff,
    0x61, 0x00, 0x00, 0x00, 0x3b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0xa0, 0x36, 0xb0,
    0x2d, 0xbc, 0xf9, 0x1f, 0x1f, 0xa6, 0x48, 0x33, 0x5e, 0x43, 0xb0, 0x29, 0x84, 0x01, 0x82, 0x86,
    0xe0, 0xb2, 0x09, 0x9f, 0x01, 0x28, 0x86, 0x10, 0xeb, 0x74, 0x92, 0x0d, 0xa0, 0xd8, 0x05, 0xa3,
    0x06, 0x90, 0x60, 0x00, 0xc5, 0x09, 0x89, 0x2a, 0x49, 0x99, 0x2a, 0x99, 0x89, 0x1c, 0x00, 0x00,
    0x9c, 0x28, 0xcc, 0x64, 0x07, 0xe4, 0x9c, 0xd8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44,
    0xae, 0x42, 0x60, 0x82,
};

// The 50px height of .nav returns in the iframe's calc, so the two must change together: in a
// window 800px high the frame gets 750px. The text must not contain a closing parenthesis directly
// followed by a double quote, which would end the raw string.
constexpr std::string_view kStyle = R"(body {
  margin: 0;
  background-color: #111217;
  color: #d8d9da;
  font-family: sans-serif;
}
a {
  color: #6e9fff;
}
a:hover {
  color: #ff8833;
}
.nav {
  display: flex;
  align-items: center;
  gap: 0.75rem;
  height: 50px;
  box-sizing: border-box;
  padding: 0 1rem;
  background-color: #22252b;
}
.nav img {
  height: 28px;
  vertical-align: middle;
}
.nav .context {
  margin-left: auto;
}
.main {
  max-width: 61rem;
  margin: 0 auto;
  padding: 1rem;
}
iframe {
  display: block;
  border: 0;
  width: 100%;
  height: calc(100vh - 50px);
}
)";

}  // namespace

// Names match exactly, case included. The returned views point at constants with static storage,
// so they stay valid for the whole run and the caller need not copy them.
std::optional<Asset> FindAsset(std::string_view name) {
  if (name == "sarkle-logo.svg") return Asset{kSarkleLogo, "image/svg+xml"};
  if (name == "logo.svg") return Asset{kLogo, "image/svg+xml"};
  if (name == "info.svg") return Asset{kInfoSVG, "image/svg+xml"};
  // The length comes from sizeof because the bytes include zeros, at which a view built from a
  // bare pointer would stop.
  if (name == "info.png")
    return Asset{std::string_view(reinterpret_cast<const char*>(kInfoPNG), sizeof kInfoPNG), "image/png"};
  if (name == "style.css") return Asset{kStyle, "text/css; charset=utf-8"};
  return std::nullopt;
}

}  // namespace sarkle::preview
