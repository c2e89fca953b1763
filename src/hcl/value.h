#pragma once

// A small value model for rendering data as HCL expressions: null, unknown, bool, number,
// string, tuple and object. Objects keep their keys in Unicode normalisation form C, sorted
// (lexical byte order).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hcl {

class Value {
 public:
  enum class Kind { Null, Unknown, Bool, Number, String, Tuple, Object };
  using Elements = std::vector<Value>;
  using Members = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Unknown();
  static Value Bool(bool b);
  static Value Number(double d);
  // A number that keeps every digit of a 64-bit integer (a double holds 53 bits).
  static Value Int(std::int64_t i);
  static Value Uint(std::uint64_t u);
  static Value String(std::string s);
  static Value Tuple(Elements elements);
  // Keys that are equal in normalisation form C become one member: the one whose key
  // already stood in that form, else the first in byte order.
  static Value Object(Members members);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isUnknown() const { return kind_ == Kind::Unknown; }
  // True when this value or anything inside it is unknown (such a value cannot be rendered).
  bool containsUnknown() const;

  bool asBool() const { return bool_; }
  // The number as a double (an integer past 2^53 rounded to the nearest one).
  double asNumber() const;
  // True for a number made by Int or Uint; numberText() then has its exact digits.
  bool isInteger() const { return form_ != Form::Double; }
  // The number's HCL text: an integer's digits, else formatNumber(asNumber()).
  std::string numberText() const;
  const std::string& asString() const { return string_; }
  const Elements& elements() const;
  const Members& members() const;

 private:
  enum class Form : std::uint8_t { Double, Int, Uint };

  Kind kind_ = Kind::Null;
  Form form_ = Form::Double;
  bool bool_ = false;
  double number_ = 0;
  std::uint64_t integer_ = 0;  // Form::Int: the two's complement bits of the value
  std::string string_;
  std::shared_ptr<const Elements> elements_;
  std::shared_ptr<const Members> members_;
};

struct RenderOptions {
  // Strings holding a line break are written as "<<EOT" heredocs (as Terraform writes
  // generated configuration) instead of quoted strings with "\n" escapes.
  bool heredocs = false;
};

// The HCL expression text of a value, formatted at nesting level zero: objects as "{", one
// line per member ("key = value", equals signs aligned, keys bare when they are identifiers
// without "-", quoted otherwise), "}" ("{}" when empty); tuples on one line as "[a, b]"; strings quoted
// with escapes, "${" and "%{" doubled to "$${" and "%%{"; numbers in plain decimal notation
// (integers made by Int or Uint with all their digits);
// true, false, null. An unknown value renders as the text "unknown" (callers check
// containsUnknown() first). Every string is written in Unicode normalisation form C, as
// Terraform reads string literals.
std::string renderValue(const Value& v, const RenderOptions& options = {});

// A quoted HCL string literal for `s` in normalisation form C (with the template escapes
// above).
std::string quoteString(std::string_view s);

// `s` in Unicode normalisation form C. Bytes that are not valid UTF-8 stay as they are; the
// valid runs between them are normalised.
std::string normalizeNFC(std::string_view s);
// False when the Unicode library could not be loaded: strings are then written as they stand.
bool nfcAvailable();

// A number in plain decimal notation, without exponent ("1000000", "0.0001", "-2.5").
std::string formatNumber(double d);

// True when `s` is a valid HCL identifier (letters, digits, "_" and "-", not starting with a
// digit or "-").
bool isIdentifier(std::string_view s);

}  // namespace hcl
