/*
 * Writes and reads identifiers whose fields are joined by colons, following one ordered list of
 * field descriptions. Make checks each value against its field and joins them; Split cuts a text
 * at its colons and converts the parts back, retrying without the optional fields if the full list
 * doesn't fit. Colons aren't escaped, so a text value must not contain one: "a:b" would read back
 * as two parts.
 */
#include "common/resource_id.h"

#include <fmt/format.h>

#include <charconv>

#include "schema/quote.h"

namespace common {

std::string_view ToString(ResourceIDFieldType t) { return t == ResourceIDFieldType::Int ? "int" : "string"; }

ResourceIDField StringIDField(std::string name) { return {std::move(name), ResourceIDFieldType::String, false}; }
ResourceIDField IntIDField(std::string name) { return {std::move(name), ResourceIDFieldType::Int, false}; }
ResourceIDField OptionalStringIDField(std::string name) {
  return {std::move(name), ResourceIDFieldType::String, true};
}
ResourceIDField OptionalIntIDField(std::string name) { return {std::move(name), ResourceIDFieldType::Int, true}; }

// The two variants are different types even though they share alternatives, so the held one is
// copied over by hand.
IDValue::IDValue(const IDPart& p) {
  if (const auto* i = std::get_if<int64_t>(&p)) {
    v_ = *i;
  } else {
    v_ = std::get<std::string>(p);
  }
}

std::shared_ptr<const ResourceID> NewResourceID(std::initializer_list<ResourceIDField> fields) {
  return std::make_shared<const ResourceID>(std::vector<ResourceIDField>(fields));
}

// Keeps the declared order, which Split relies on when it matches parts to fields by position.
std::vector<ResourceIDField> ResourceID::RequiredFields() const {
  std::vector<ResourceIDField> out;
  for (const auto& f : expectedFields)
    if (!f.Optional) out.push_back(f);
  return out;
}

core::Result<std::string> ResourceID::Make(const std::vector<IDValue>& values) const {
  // Optional fields count too: they may be absent when an identifier is read, but Make needs a
  // value for each field.
  if (values.size() != expectedFields.size())
    return core::Failf("expected {} fields, got {}", expectedFields.size(), values.size());
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& field = expectedFields[i];
    const auto& v = values[i].value();
    // A pointer counts as the value it points to.
    const int64_t* num = std::get_if<int64_t>(&v);
    const std::string* text = std::get_if<std::string>(&v);
    // Following the pointer can leave num or text null. A null pointer then matches neither field
    // type and fails below, with "*int64" or "*string" named as the type received.
    if (const auto* p = std::get_if<const int64_t*>(&v)) num = *p;
    if (const auto* p = std::get_if<const std::string*>(&v)) text = *p;
    const char* type_name = num ? "int64" : "string";
    if (!num && !text) type_name = std::holds_alternative<const int64_t*>(v) ? "*int64" : "*string";
    if (i) out += ':';
    // No conversion takes place between types: the text "12" is refused for an int field. An int
    // field with 12 and a string field with "x" give "12:x".
    if (field.Type == ResourceIDFieldType::Int) {
      if (!num) return core::Failf("expected int64 for field {}, got {}", schema::Quote(field.Name), type_name);
      out += std::to_string(*num);
    } else {
      if (!text) return core::Failf("expected string for field {}, got {}", schema::Quote(field.Name), type_name);
      out += *text;
    }
  }
  return out;
}

namespace {

// A decimal signed 64-bit integer: optional sign, digits only, in range.
bool ParseInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Without this check "+-5" would pass: once the plus is removed, from_chars would accept the
  // remaining "-5".
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // The plus is left out because from_chars doesn't accept one. The minus goes back in before
  // conversion so that -9223372036854775808 fits, though its magnitude alone would overflow.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

core::Result<std::vector<IDPart>> SplitWith(std::string_view id, const std::vector<ResourceIDField>& fields) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = id.find(':', start);
    if (colon == std::string_view::npos) {
      // The text after the last colon is always a part, even an empty one: "a:" gives "a" and "",
      // and an empty id gives one empty part.
      parts.push_back(id.substr(start));
      break;
    }
    parts.push_back(id.substr(start, colon - start));
    start = colon + 1;
  }
  if (parts.size() != fields.size()) {
    std::string format;
    for (size_t i = 0; i < fields.size(); ++i) format += (i ? ":" : "") + fields[i].Name;
    return core::Failf("id {} does not match expected format. Should be in the format: {}", schema::Quote(id), format);
  }
  std::vector<IDPart> out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (fields[i].Type == ResourceIDFieldType::Int) {
      int64_t n = 0;
      if (!ParseInt64(parts[i], n))
        return core::Failf("expected int for field {}, got {}", schema::Quote(fields[i].Name), schema::Quote(parts[i]));
      out.emplace_back(n);
    } else {
      out.emplace_back(std::string(parts[i]));
    }
  }
  return out;
}

}  // namespace

// With an optional int field followed by a string field, "1:abc" gives both values, while "abc"
// fails the first count and is read as the required field alone. Callers tell the two cases apart
// by the number of parts.
core::Result<std::vector<IDPart>> ResourceID::Split(std::string_view id) const {
  auto all = SplitWith(id, expectedFields);
  if (all) return all;
  auto required = RequiredFields();
  // With no optional fields a second attempt would only repeat the first, so its error is returned
  // directly.
  if (required.size() == expectedFields.size()) return all;
  return SplitWith(id, required);
}

core::Result<IDPart> ResourceID::Single(std::string_view id) const {
  auto parts = Split(id);
  if (!parts) return core::Fail(parts.error());
  if (parts->empty()) return core::Failf("id {} has no fields", schema::Quote(id));
  return parts->front();
}

}  // namespace common
