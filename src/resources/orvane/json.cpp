/*
 * Turns dashboard JSON into one normal text, so that models differing only in layout, key order or
 * their id and version fields compare equal. Text is parsed to an object or null, stripped of
 * those fields, written by NormalJSON and, on request, hashed. The entry point that takes text
 * falls back to its input on failure, while the one that takes a parsed model returns the error.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <cmath>

#include "core/decode_error.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"
#include "resources/orvane/internal.h"

namespace orvane {
namespace {

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros: byte 10 gives "0a", and a 32-byte digest gives 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

core::Result<std::string> NormalJSON(const nlohmann::json& v) {
  core::JSONStyle style;
  style.strings.invalid = core::JSONStringStyle::Invalid::kEscapedReplacement;
  style.numbers = core::JSONStyle::Numbers::kIntegersExact;
  return core::WriteJSON(v, style);
}

core::Result<nlohmann::json> UnmarshalJSONObject(const std::string& text) {
  // Checked on the raw text, so nesting that is too deep is refused before a tree is built.
  if (auto st = core::CheckJSONDepth(text, "JSON object"); !st) return core::Fail(st.error());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return core::Failf("{}", e.what());
  }
  if (!j.is_object() && !j.is_null()) return core::Fail(core::DecodeTypeError("JSON object", j, "an object"));
  return j;
}

std::string NormalizeDashboardConfigJSON(const std::string& configJSON, bool sha256) {
  auto parsed = UnmarshalJSONObject(configJSON);
  // Text that does not parse comes back as it is, unhashed even when sha256 is set.
  if (!parsed) return configJSON;
  auto normal = NormalizeDashboardModel(std::move(*parsed), sha256);
  return normal ? std::move(*normal) : configJSON;
}

core::Result<std::string> NormalizeDashboardModel(nlohmann::json m, bool sha256) {
  if (m.is_object()) {
    m.erase("id");
    m.erase("version");
    if (auto p = m.find("panels"); p != m.end() && p->is_array()) {
      for (auto& panel : *p) {
        if (!panel.is_object()) continue;
        panel.erase("id");
        if (auto lp = panel.find("libraryPanel"); lp != panel.end() && lp->is_object()) {
          // The reference keeps name and uid, each only if present: {"uid":"a","version":3}
          // becomes {"uid":"a"}.
          nlohmann::json kept = nlohmann::json::object();
          for (const char* k : {"name", "uid"}) {
            if (lp->contains(k)) kept[k] = (*lp)[k];
          }
          *lp = std::move(kept);
        }
      }
    }
  }
  auto out = NormalJSON(m);
  if (!out) return core::Fail(out.error());
  return sha256 ? SHA256Hex(*out) : *out;
}

}  // namespace orvane
