/*
 * Decodes JSON answers into typed values and writes JSON back as text. A body is first checked and
 * parsed, then record decoders can look up members and read them through the overloads, which
 * report a mismatch as an error status and leave the target untouched.
 */
#include "tolvapi/coding.h"

#include "core/decode_error.h"
#include "core/limits.h"

namespace tolvapi::coding {
namespace {

// Folds ASCII letters only; other bytes must match exactly.
bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The result points into the object and lives no longer than it does. Without an exact match the
// first one in key order wins: "id" finds "ID" before "Id".
const JSON* Find(const JSON& object, std::string_view key) {
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i)
    if (SameFold(i.key(), key)) return &*i;
  return nullptr;
}

core::Status WrongType(const JSON& j, std::string_view where, std::string_view target) {
  return core::Fail(core::DecodeTypeError(where, j, target));
}

// Null counts as absent: it succeeds and keeps what the target already held.
core::Status Read(const JSON& j, std::string& out, std::string_view where) {
  if (j.is_null()) return core::Ok();
  if (!j.is_string()) return WrongType(j, where, "a text");
  out = j.get<std::string>();
  return core::Ok();
}

core::Status Read(const JSON& j, bool& out, std::string_view where) {
  if (j.is_null()) return core::Ok();
  if (!j.is_boolean()) return WrongType(j, where, "a boolean");
  out = j.get<bool>();
  return core::Ok();
}

core::Status Read(const JSON& j, std::int64_t& out, std::string_view where) {
  if (j.is_null()) return core::Ok();
  if (j.is_number_integer()) {
    // Values above INT64_MAX are stored unsigned and would turn negative in the conversion, so
    // 9223372036854775808 is refused. A number written with a fraction, such as 1.0, is refused as
    // well.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return WrongType(j, where, "a 64-bit integer");
    out = j.get<std::int64_t>();
    return core::Ok();
  }
  return WrongType(j, where, "a 64-bit integer");
}

// The replace handler matters because the default one throws on invalid UTF-8.
std::string Dump(const JSON& j) { return j.dump(-1, ' ', false, JSON::error_handler_t::replace); }

// Blank bodies are caught first to get their own message, and depth is checked before a tree is
// built. Parsing runs without exceptions, so bad syntax shows up as a discarded value.
core::Result<JSON> ParseBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return core::Failf("unexpected end of JSON input");
  if (auto st = core::CheckJSONDepth(body, "rotavo answer"); !st) return core::Fail(st.error());
  JSON j = JSON::parse(body, nullptr, false);
  if (j.is_discarded()) return core::Failf("invalid JSON in rotavo answer");
  return j;
}

}  // namespace tolvapi::coding
