// A pull reader of JSON text that keeps the first error with its byte position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace data {

class JSONReader {
 public:
  enum class Kind { kInvalid, kString, kNumber, kNull, kBool, kArray, kObject };

  // Fails at once (SizeError) past core::MaxAnswerBytes().
  explicit JSONReader(std::string_view text);

  Kind Next();  // kind of the next value, not consumed
  bool ok() const { return !error_; }
  const std::optional<core::Error>& error() const { return error_; }
  // Records "<op>: <message>, error found in #<pos> byte of ...|<context>|..." unless an error is held.
  void Fail(std::string_view op, std::string_view message);
  // Records err as it stands unless an error is held.
  void FailWith(core::Error err);

  // '{' or null; then NextKey until it answers false. Null has no members.
  bool BeginObject();
  bool NextKey(bool& first, std::string& key);
  // '[' or null (false, nothing to read); then More until it answers false.
  bool BeginArray();
  bool More(bool& first);

  bool ReadString(std::string& out);
  bool ReadNumber(std::string_view& token);
  bool ReadBool(bool& out);
  bool ReadNull();
  // Skips one value; raw gets its text.
  bool Skip(std::string_view* raw = nullptr);
  size_t pos() const { return pos_; }

 private:
  void Space();
  bool Enter();
  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::optional<core::Error> error_;
};

// Integer of a number token: "-12", or with fraction/exponent truncated toward zero.
// Fails with "value out of range" or "invalid number".
core::Result<int64_t> ParseSignedToken(std::string_view token);
core::Result<uint64_t> ParseUnsignedToken(std::string_view token);
// Integer text with base prefixes (0x, 0o, 0b, leading 0) and underscores.
std::optional<int64_t> ParsePrefixedSigned(std::string_view s, bool& range);
std::optional<uint64_t> ParsePrefixedUnsigned(std::string_view s, bool& range);
// Decimal or hexadecimal float text, or NaN/Inf/Infinity with a sign, any case.
core::Result<double> ParseFloatString(std::string_view s);

}  // namespace data
