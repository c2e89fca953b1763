/*
 * Turns JSON values into typed fields and typed values back into JSON text. Outside text enters
 * through ParseJSON; each reader then takes one parsed value, changes its output only on success
 * and names the record and key in its error. The writers append to the caller's string. ReadBytes
 * and WriteBytes share the Base64 pair, and no state is kept between calls.
 */
#include "smpb/coding.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"

namespace synthetic_monitoring::detail {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view TypeName(const JSON& j) {
  if (j.is_number()) return "number";
  // The library calls it "boolean"; the messages say "bool".
  if (j.is_boolean()) return "bool";
  return j.type_name();
}

// Float text: the shortest digits, plain from 1e-6 up to below 1e21, exponent form otherwise.
template <typename F>
core::Status WriteFloating(std::string& out, F v) {
  if (std::isnan(v)) return core::Failf("unsupported value: NaN");
  if (std::isinf(v)) return core::Failf("unsupported value: {}", v > 0 ? "+Inf" : "-Inf");
  char buf[64];
  F a = std::fabs(v);
  // Zero is below 1e-6 too, but it is kept in plain form.
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);  // "1e-07" -> "1e-7"
    out += s;
    return core::Ok();
  }
  // The width of F picks the digits: 0.1f gives "0.1", while widening it to double first would
  // give 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
  return core::Ok();
}

template <typename I>
core::Status ReadInteger(const JSON& j, I& out, std::string_view where, std::string_view type) {
  auto bad = [&] {
    return core::Failf("cannot unmarshal number {} into {} of type {}", j.dump(), where, type);
  };
  // Non-negative literals arrive as unsigned and must be taken first: is_number_integer holds for
  // them too, and a value above the int64 range would wrap when read as signed. For int32,
  // 3000000000 exceeds 2147483647 and fails.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return bad();
    out = static_cast<I>(u);
    return core::Ok();
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return bad();
    out = static_cast<I>(v);
    return core::Ok();
  }
  // A number written with a fraction or an exponent, such as 1.0 or 1e3, is refused even when its
  // value is whole.
  if (j.is_number()) return bad();
  return TypeError(j, where);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

core::Result<JSON> ParseJSON(std::string_view text, std::string_view what) {
  if (text.size() > core::MaxAnswerBytes()) return core::Fail(core::SizeError(what, core::MaxAnswerBytes()));
  // Depth is tested before parsing, so text nested too deeply never becomes a tree.
  if (auto st = core::CheckJSONDepth(text, what); !st) return core::Fail(st.error());
  // With exceptions off, a syntax error comes back as a discarded value.
  JSON j = JSON::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return core::Failf("invalid JSON in {}", what);
  return j;
}

void WriteInt(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

core::Status WriteDouble(std::string& out, double v) { return WriteFloating(out, v); }
core::Status WriteFloat(std::string& out, float v) { return WriteFloating(out, v); }

void WriteBytes(std::string& out, std::string_view bytes) {
  // The Base64 alphabet holds nothing that JSON would need escaped.
  out += '"';
  out += Base64Encode(bytes);
  out += '"';
}

int MatchKey(std::string_view key, std::span<const std::string_view> keys) {
  // The exact pass covers the full list first: with the keys "Name" and "name", the text "name"
  // gives 1 and "NAME" gives 0.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (core::EqualFold(keys[i], key)) return static_cast<int>(i);
  return -1;
}

core::Status TypeError(const JSON& j, std::string_view where) {
  return core::Failf("cannot unmarshal {} into {}", TypeName(j), where);
}

core::Status Read(const JSON& j, std::int64_t& out, std::string_view where) {
  return ReadInteger(j, out, where, "int64");
}
core::Status Read(const JSON& j, std::int32_t& out, std::string_view where) {
  return ReadInteger(j, out, where, "int32");
}

core::Status Read(const JSON& j, bool& out, std::string_view where) {
  if (!j.is_boolean()) return TypeError(j, where);
  out = j.get<bool>();
  return core::Ok();
}

core::Status Read(const JSON& j, double& out, std::string_view where) {
  if (!j.is_number()) return TypeError(j, where);
  out = j.get<double>();
  return core::Ok();
}

core::Status Read(const JSON& j, float& out, std::string_view where) {
  if (!j.is_number()) return TypeError(j, where);
  double d = j.get<double>();
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::fabs(d) > kMax) {
    // Past the largest float by half a unit or more it rounds to infinity: out of range.
    if (std::fabs(d) >= 0x1.ffffffp127)
      return core::Failf("cannot unmarshal number {} into {} of type float32", j.dump(), where);
    // A cast from beyond the float range is undefined, so values that round down to the largest
    // float are set by hand.
    out = static_cast<float>(d < 0 ? -kMax : kMax);
    return core::Ok();
  }
  out = static_cast<float>(d);
  return core::Ok();
}

core::Status Read(const JSON& j, std::string& out, std::string_view where) {
  if (!j.is_string()) return TypeError(j, where);
  out = j.get_ref<const std::string&>();
  return core::Ok();
}

core::Status ReadBytes(const JSON& j, std::optional<std::string>& out, std::string_view where) {
  if (!j.is_string()) return TypeError(j, where);
  auto bytes = Base64Decode(j.get_ref<const std::string&>());
  if (!bytes) return core::Failf("illegal base64 data in {}", where);
  out = std::move(*bytes);
  return core::Ok();
}

std::optional<int> LookupName(const JSON& j, std::span<const std::string_view> names) {
  // Null and empty text mean the zero value, whatever names holds.
  if (j.is_null()) return 0;
  if (!j.is_string()) return std::nullopt;
  const std::string& s = j.get_ref<const std::string&>();
  if (s.empty()) return 0;
  // Exact first, so names that differ just in letter case stay distinct.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return static_cast<int>(i);
  return ParseName(s, names);
}

std::optional<int> ParseName(std::string_view s, std::span<const std::string_view> names) {
  std::string lower = AsciiLower(s);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (AsciiLower(names[i]) == lower) return static_cast<int>(i);
  return std::nullopt;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for short input.
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8) | std::uint8_t(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kBase64[(n >> k) & 63];
  }
  if (std::size_t rest = data.size() - i) {
    // With one byte left, "M" (0x4D), 0x4D0000 gives the indexes 19 and 16, hence "TQ==". Two
    // bytes left fill a third character and leave one "=".
    std::uint32_t n = std::uint8_t(data[i]) << 16;
    if (rest == 2) n |= std::uint8_t(data[i + 1]) << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Padded standard Base64; line breaks are ignored.
std::optional<std::string> Base64Decode(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') in += c;
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // The search stops after 64 characters, so the terminating zero of the table is no match.
      const char* p = c == '=' ? nullptr : std::char_traits<char>::find(kBase64, 64, c);
      if (c == '=') {
        // Padding only at the end, in the last two places.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        ++pad;
      } else if (!p || pad) {
        // Either a character outside the alphabet or data after padding, as in "TQ=A".
        return std::nullopt;
      }
      n = (n << 6) | (p ? static_cast<std::uint32_t>(p - kBase64) : 0);
    }
    // Padding adds zero bits: "TQ==" gives 0x4D0000, and a pad of 2 keeps just the first byte,
    // "M".
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace synthetic_monitoring::detail
