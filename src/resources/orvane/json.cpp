#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <cmath>

#include "core/limits.h"
#include "core/text.h"
#include "resources/orvane/internal.h"

namespace orvane {
namespace {

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += fmt::format("\\u{:04x}", c);
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = core::DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

void WriteFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string t(buf, r.ptr);
    // "1e-07" is written "1e-7".
    auto e = t.find('e');
    if (e != std::string::npos && e + 2 < t.size() && t[e + 2] == '0') t.erase(e + 2, 1);
    out += t;
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void Write(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.items()) {  // std::map: keys in byte order
        if (!first) out += ',';
        first = false;
        WriteString(out, k);
        out += ':';
        Write(out, m);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        Write(out, v[i]);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      WriteFloat(out, v.get<double>());
      break;
    default:
      out += "null";
  }
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

std::string NormalJSON(const nlohmann::json& v) {
  std::string out;
  Write(out, v);
  return out;
}

core::Result<nlohmann::json> UnmarshalJSONObject(const std::string& text) {
  if (auto st = core::CheckJSONDepth(text, "JSON object"); !st) return core::Fail(st.error());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return core::Failf("{}", e.what());
  }
  if (!j.is_object() && !j.is_null()) {
    return core::Failf("json: cannot unmarshal {} into a JSON object", j.type_name());
  }
  return j;
}

std::string NormalizeDashboardConfigJSON(const std::string& configJSON, bool sha256) {
  auto parsed = UnmarshalJSONObject(configJSON);
  if (!parsed) return configJSON;
  return NormalizeDashboardModel(std::move(*parsed), sha256);
}

std::string NormalizeDashboardModel(nlohmann::json m, bool sha256) {
  if (m.is_object()) {
    m.erase("id");
    m.erase("version");
    if (auto p = m.find("panels"); p != m.end() && p->is_array()) {
      for (auto& panel : *p) {
        if (!panel.is_object()) continue;
        panel.erase("id");
        if (auto lp = panel.find("libraryPanel"); lp != panel.end() && lp->is_object()) {
          nlohmann::json kept = nlohmann::json::object();
          for (const char* k : {"name", "uid"}) {
            if (lp->contains(k)) kept[k] = (*lp)[k];
          }
          *lp = std::move(kept);
        }
      }
    }
  }
  std::string out = NormalJSON(m);
  return sha256 ? SHA256Hex(out) : out;
}

}  // namespace orvane
