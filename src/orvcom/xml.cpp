/*
 * Converts JSON values to XML text and back. For writing, put and fill call each other down the
 * value: put picks and names the elements, fill writes what goes inside one. For reading,
 * readShaped looks up each field of a shape among an element's children and readValue converts the
 * text it finds, calling readShaped again for nested records. Both directions carry a depth count
 * that ends too deep a nesting with an error, and failures come back as results.
 */
#include "orvcom/xml.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"
#include "core/xml.h"

namespace orvcom {
namespace {

using JSON = nlohmann::json;

// Bytes from 0x80 up are accepted undecoded, so names with UTF-8 letters pass. The parameter is
// unsigned because std::isalpha is undefined for negative values.
bool nameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool nameChar(unsigned char c) { return nameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

bool validName(std::string_view n) {
  if (n.empty() || !nameStart(static_cast<unsigned char>(n[0]))) return false;
  for (unsigned char c : n)
    if (!nameChar(c)) return false;
  return true;
}

// Characters XML 1.0 cannot hold (control bytes but tab, line feed and
// carriage return, and bytes that are not UTF-8) become U+FFFD.
std::string xmlText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const size_t n = core::DecodeUTF8(s, i, cp);
    // A length of 0 means nothing could be decoded at this byte; stepping over that one byte keeps
    // the loop moving.
    if (n == 0 || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) {
      core::AppendUTF8(out, 0xFFFD);
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string scalarText(const JSON& v) {
  if (v.is_string()) return xmlText(v.get_ref<const std::string&>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Unsigned goes first because is_number_integer is also true for unsigned values:
  // 18446744073709551615 read as int64 would print as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return core::JSONNumber(v.get<double>());
}

core::Status put(pugi::xml_node parent, std::string_view name, const JSON& v, int depth);

// Writes the content of one element. Only put calls it, after taking out nulls and lists, so v is
// an object or a scalar here.
core::Status fill(pugi::xml_node node, const JSON& v, int depth) {
  if (depth > core::kMaxNestingDepth) return core::Fail(core::DepthError("XML body"));
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto st = put(node, it.key(), it.value(), depth + 1); !st) return st;
    return core::Ok();
  }
  if (v.is_number_float() && !std::isfinite(v.get<double>()))
    return core::Failf("xml: unsupported value: {}", v.get<double>());
  // c_str() loses nothing at an embedded NUL, since xmlText has already replaced it.
  node.append_child(pugi::node_pcdata).set_value(scalarText(v).c_str());
  return core::Ok();
}

core::Status put(pugi::xml_node parent, std::string_view name, const JSON& v, int depth) {
  // The order of these checks matters: a null under an invalid name is dropped silently, while an
  // empty list under that name still fails.
  if (v.is_null()) return core::Ok();
  if (!validName(name)) return core::Failf("xml: invalid element name {:?}", std::string(name));
  if (v.is_array()) {
    for (const JSON& e : v) {
      if (e.is_array()) return core::Failf("xml: a list inside the list {:?} has no element form", std::string(name));
      // Items become siblings under the same name, so depth stays as it is. A null item is
      // dropped, and an empty list leaves no element.
      if (auto st = put(parent, name, e, depth); !st) return st;
    }
    return core::Ok();
  }
  return fill(parent.append_child(std::string(name).c_str()), v, depth);
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

core::Result<JSON> readShaped(pugi::xml_node n, const XMLShape& shape, int depth);

core::Result<JSON> readValue(pugi::xml_node n, const XMLShape::Field& f, int depth) {
  // Text fields keep their surrounding white space; numbers and booleans are parsed from the
  // trimmed view, which points into raw.
  const std::string raw = core::XMLElementText(n);
  const std::string_view text = core::Trim(raw);
  switch (f.kind) {
    case XMLShape::Kind::kText:
      return JSON(raw);
    case XMLShape::Kind::kInteger: {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be consumed: "12" passes, while "12a", an empty element and a value
      // beyond 64 bits fail.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return core::Failf("cannot decode {:?} into an integer", std::string(text));
      return JSON(v);
    }
    case XMLShape::Kind::kNumber: {
      double v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars also accepts "inf" and "nan", which JSON cannot hold, hence the finite check.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        return core::Failf("cannot decode {:?} into a number", std::string(text));
      return JSON(v);
    }
    case XMLShape::Kind::kBoolean:
      if (text == "true" || text == "1") return JSON(true);
      if (text == "false" || text == "0") return JSON(false);
      return core::Failf("cannot decode {:?} into a boolean", std::string(text));
    case XMLShape::Kind::kRecord:
      return readShaped(n, f.record(), depth + 1);
    case XMLShape::Kind::kAny:
      return core::XMLElementValue(n, depth + 1);
  }
  return JSON();
}

core::Result<JSON> readShaped(pugi::xml_node n, const XMLShape& shape, int depth) {
  if (depth > core::kMaxNestingDepth) return core::Fail(core::DepthError("XML answer"));
  JSON o = JSON::object();
  // The loop follows the shape, not the document, so the order of different elements in the answer
  // does not matter.
  for (const auto& f : shape.fields) {
    const std::string key(f.key);
    JSON list = JSON::array();
    for (pugi::xml_node c = n.child(key.c_str()); c; c = c.next_sibling(key.c_str())) {
      auto v = readValue(c, f, depth);
      // Each level wraps the error with its own key, so a nested failure tells where it happened.
      if (!v) return core::Fail(v.error().Wrap(fmt::format("reading {}", key)));
      list.push_back(std::move(*v));
      // A single value takes its first element; any value takes them all as a list.
      if (!f.list && f.kind != XMLShape::Kind::kAny) break;
    }
    if (list.empty()) continue;
    // A list field stays a list even with one element. A kAny field with one element gives the
    // bare value and with two or more a list.
    o[key] = f.list || list.size() > 1 ? std::move(list) : std::move(list.front());
  }
  return o;
}

}  // namespace

// A top-level list writes one root element per item, side by side; null or an empty list gives an
// empty string.
core::Result<std::string> EncodeXML(std::string_view root, const JSON& value) {
  pugi::xml_document doc;
  if (value.is_array()) {
    for (const JSON& e : value)
      if (auto st = put(doc, root, e, 0); !st) return core::Fail(st.error());
  } else if (auto st = put(doc, root, value, 0); !st) {
    return core::Fail(st.error());
  }
  StringWriter w;
  // Raw format adds no indentation, so no white space appears that was not in the values.
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // A reader turns a raw carriage return into a line feed: send it as a
  // reference. Only text can hold one.
  std::string out;
  out.reserve(w.out.size());
  for (char c : w.out) {
    if (c == '\r') out += "&#13;";
    else out += c;
  }
  return out;
}

core::Result<JSON> DecodeXML(std::string_view text, const XMLShape* shape) {
  if (!shape) return core::ReadXML(text);
  pugi::xml_document doc;
  if (auto st = core::ParseXML(text, doc); !st) return core::Fail(st.error());
  // The document element's own name is not checked against anything.
  return readShaped(doc.document_element(), *shape, 0);
}

}  // namespace orvcom
