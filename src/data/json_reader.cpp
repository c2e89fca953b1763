/*
 * Walks JSON text by a byte cursor, one value at a time, and turns number tokens and numeric
 * strings into integers and doubles. A caller peeks with Next, then calls the matching reader;
 * containers are loops in which BeginObject or BeginArray opens and NextKey or More handles
 * separators and the closing bracket. The readers share the cursor, the nesting depth and one held
 * error, and once that error is set they return false without moving. A false from a loop step
 * means either the end or a failure, so callers must check ok() afterwards. The Parse functions
 * hold no state and work on text already cut out.
 */
#include "data/json_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/limits.h"
#include "core/text.h"

namespace data {

// Keeps a view, not a copy, so the caller's text must outlive the reader and any token or raw view
// taken from it.
JSONReader::JSONReader(std::string_view text) : text_(text) {
  if (text.size() > core::MaxAnswerBytes()) error_ = core::SizeError("JSON input", core::MaxAnswerBytes());
}

void JSONReader::Fail(std::string_view op, std::string_view message) {
  if (error_) return;
  // The excerpt starts up to 10 bytes before the cursor and runs for at most 50: at position 25 it
  // covers bytes 15 to 64. The subtraction is guarded because pos_ is unsigned and would wrap near
  // the start.
  size_t from = pos_ > 10 ? pos_ - 10 : 0;
  std::string_view ctx = text_.substr(from, 50);
  error_ = core::Error(fmt::format("{}: {}, error found in #{} byte of ...|{}|...", op, message, pos_, ctx));
}

void JSONReader::FailWith(core::Error err) {
  if (!error_) error_ = std::move(err);
}

void JSONReader::Space() {
  while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
    ++pos_;
}

// Judges by the first byte alone, so kNull or kBool does not yet mean the word is spelled right;
// ReadNull and ReadBool check that. End of text gives kInvalid.
JSONReader::Kind JSONReader::Next() {
  Space();
  if (pos_ >= text_.size()) return Kind::kInvalid;
  switch (text_[pos_]) {
    case '"': return Kind::kString;
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case 'n': return Kind::kNull;
    case 't': case 'f': return Kind::kBool;
    case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return Kind::kNumber;
    default: return Kind::kInvalid;
  }
}

// Counts open containers across nested calls. NextKey and More take the count down again at the
// closing bracket, so a loop abandoned early would leave the depth too high.
bool JSONReader::Enter() {
  if (++depth_ > core::kMaxNestingDepth) {
    FailWith(core::DepthError("JSON input"));
    return false;
  }
  return true;
}

bool JSONReader::ReadNull() {
  if (!ok()) return false;
  Space();
  // substr throws if the start lies past the end, so this relies on pos_ never exceeding the text
  // size. Near the end it yields a shorter piece, which simply fails to match.
  if (text_.substr(pos_, 4) != "null") {
    Fail("ReadNull", "expect null");
    return false;
  }
  pos_ += 4;
  return true;
}

bool JSONReader::BeginObject() {
  if (!ok()) return false;
  Kind k = Next();
  // Null is consumed here and reported as false with no error held. The depth is not raised, so
  // the caller must not go on to NextKey.
  if (k == Kind::kNull) {
    ReadNull();
    return false;
  }
  if (k != Kind::kObject) {
    Fail("ReadObject", "expect { or n");
    return false;
  }
  ++pos_;
  return Enter();
}

// Leaves the cursor just after the colon, so the caller must read or skip exactly one value before
// the next call. The caller starts first as true for each object, and it is cleared here.
bool JSONReader::NextKey(bool& first, std::string& key) {
  if (!ok()) return false;
  Space();
  // The closing brace is tested before the comma, which lets an empty object end at once. After a
  // comma a key is required, so {"a":1,} fails.
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (pos_ >= text_.size() || text_[pos_] != ',') {
      Fail("ReadObject", "expect , or }");
      return false;
    }
    ++pos_;
    Space();
  }
  first = false;
  if (Next() != Kind::kString) {
    Fail("ReadObject", "expect \" after {");
    return false;
  }
  if (!ReadString(key)) return false;
  Space();
  if (pos_ >= text_.size() || text_[pos_] != ':') {
    Fail("ReadObject", "expect :");
    return false;
  }
  ++pos_;
  return true;
}

bool JSONReader::BeginArray() {
  if (!ok()) return false;
  Kind k = Next();
  if (k == Kind::kNull) {
    ReadNull();
    return false;
  }
  if (k != Kind::kArray) {
    Fail("ReadArray", "expect [ or n");
    return false;
  }
  ++pos_;
  return Enter();
}

// True means one element must now be consumed. A comma followed by ] still gives true; the element
// reader then meets ] and fails, which is how [1,] is rejected.
bool JSONReader::More(bool& first) {
  if (!ok()) return false;
  Space();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (pos_ >= text_.size() || text_[pos_] != ',') {
      Fail("ReadArray", "expect , or ]");
      return false;
    }
    ++pos_;
  }
  first = false;
  return true;
}

// Decodes escapes into out, which is cleared first and may hold a partial string on failure. Bytes
// from 0x80 up are copied without checking that they form valid UTF-8.
bool JSONReader::ReadString(std::string& out) {
  if (!ok()) return false;
  if (Next() != Kind::kString) {
    Fail("ReadString", "expects \" or n");
    return false;
  }
  ++pos_;
  out.clear();
  while (pos_ < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '"') return true;
    if (c < 0x20) {
      Fail("ReadString", "invalid control character in string");
      return false;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    // A backslash as the last byte leaves the loop and ends in the "incomplete string" error.
    if (pos_ >= text_.size()) break;
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits and moves the cursor only when all four are good.
        auto hex4 = [&](uint32_t& cp) {
          if (pos_ + 4 > text_.size()) return false;
          cp = 0;
          for (int k = 0; k < 4; ++k) {
            int d = core::HexDigit(text_[pos_ + k]);
            if (d < 0) return false;
            cp = cp * 16 + static_cast<uint32_t>(d);
          }
          pos_ += 4;
          return true;
        };
        uint32_t cp;
        if (!hex4(cp)) {
          Fail("ReadString", "invalid escape char after \\u");
          return false;
        }
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          if (text_.substr(pos_, 2) == "\\u" && (pos_ += 2, hex4(lo)) && lo >= 0xDC00 && lo < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          else
            cp = 0xFFFD;
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate that no high one introduced is replaced as well.
          cp = 0xFFFD;
        }
        core::AppendUTF8(out, cp);
        break;
      }
      default: Fail("ReadString", "invalid escape char after \\"); return false;
    }
  }
  Fail("ReadString", "incomplete string");
  return false;
}

// Checks the JSON number grammar and returns the token's text unconverted, so the caller picks the
// target type and no precision is lost here.
bool JSONReader::ReadNumber(std::string_view& token) {
  if (!ok()) return false;
  if (Next() != Kind::kNumber) {
    Fail("ReadNumber", "expect a number");
    return false;
  }
  size_t start = pos_;
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (text_[pos_] == '-') ++pos_;
  if (!digit()) {
    Fail("ReadNumber", "invalid number");
    return false;
  }
  // A leading zero ends the integer part. For 012 the token is 0 and the cursor stays on 1, where
  // the enclosing loop fails because it expects a comma or a bracket.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit()) {
      Fail("ReadNumber", "invalid number");
      return false;
    }
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) {
      Fail("ReadNumber", "invalid number");
      return false;
    }
    while (digit()) ++pos_;
  }
  token = text_.substr(start, pos_ - start);
  return true;
}

bool JSONReader::ReadBool(bool& out) {
  if (!ok()) return false;
  Space();
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    out = true;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    out = false;
    return true;
  }
  Fail("ReadBool", "expect t or f");
  return false;
}

// Checks the syntax of what it skips by running the ordinary readers. It recurses for nested
// values, and the depth limit in Enter bounds that recursion.
bool JSONReader::Skip(std::string_view* raw) {
  if (!ok()) return false;
  Space();
  // Taken after the whitespace, so raw begins at the value's first byte.
  size_t start = pos_;
  bool good = true;
  switch (Next()) {
    case Kind::kString: {
      std::string s;
      good = ReadString(s);
      break;
    }
    case Kind::kNumber: {
      std::string_view t;
      good = ReadNumber(t);
      break;
    }
    case Kind::kNull: good = ReadNull(); break;
    case Kind::kBool: {
      bool b;
      good = ReadBool(b);
      break;
    }
    case Kind::kArray: {
      if (!BeginArray()) return false;
      bool first = true;
      while (More(first))
        if (!Skip()) return false;
      // More also returns false on an error, so the result must come from ok().
      good = ok();
      break;
    }
    case Kind::kObject: {
      if (!BeginObject()) return false;
      bool first = true;
      std::string key;
      while (NextKey(first, key))
        if (!Skip()) return false;
      good = ok();
      break;
    }
    case Kind::kInvalid: Fail("Skip", "do not know how to skip"); return false;
  }
  if (good && raw) *raw = text_.substr(start, pos_ - start);
  return good;
}

namespace {
bool IntegerSyntax(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }
}  // namespace

// Plain digits go through from_chars and keep all 64 bits. Tokens with a fraction or exponent pass
// through double, so -1.5e3 gives -1500 and 1.9 gives 1, but large values may be rounded.
core::Result<int64_t> ParseSignedToken(std::string_view t) {
  if (IntegerSyntax(t)) {
    int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc::result_out_of_range) return core::Fail(core::Error("value out of range"));
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return core::Fail(core::Error("invalid number"));
    return v;
  }
  double d = std::trunc(std::strtod(std::string(t).c_str(), nullptr));
  // The upper bound is exclusive because 2^63 is a double but not an int64_t, and casting it would
  // be undefined. An infinity from a huge exponent fails this test too.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return core::Fail(core::Error("value out of range"));
  return static_cast<int64_t>(d);
}

core::Result<uint64_t> ParseUnsignedToken(std::string_view t) {
  if (IntegerSyntax(t)) {
    // from_chars does not accept a minus sign for unsigned types, so negatives are caught here to
    // be reported as out of range rather than invalid.
    if (!t.empty() && t[0] == '-') {
      if (t == "-0") return uint64_t{0};
      return core::Fail(core::Error("value out of range"));
    }
    uint64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc::result_out_of_range) return core::Fail(core::Error("value out of range"));
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return core::Fail(core::Error("invalid number"));
    return v;
  }
  double d = std::trunc(std::strtod(std::string(t).c_str(), nullptr));
  // -0.5 truncates to negative zero, which compares equal to 0 and is accepted as 0.
  if (!(d >= 0 && d < 18446744073709551616.0)) return core::Fail(core::Error("value out of range"));
  return static_cast<uint64_t>(d);
}

// An empty result with range false means bad syntax; with range true the value does not fit.
std::optional<uint64_t> ParsePrefixedUnsigned(std::string_view s, bool& range) {
  range = false;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers the letter, so 0X works like 0x. With no letter, the leading zero
    // itself means octal: 010 gives 8. A lone 0 is too short for this branch and stays decimal.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Underscores may stand only between digits. The prefix is already gone, so 0x_ff is refused, as
  // is 0x with nothing after it.
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  uint64_t v = 0;
  bool prev_us = false;
  for (char c : s) {
    if (c == '_') {
      if (prev_us) return std::nullopt;
      prev_us = true;
      continue;
    }
    prev_us = false;
    int d = core::HexDigit(c);
    if (d < 0 || d >= base) return std::nullopt;
    // Tests before multiplying, since unsigned overflow would wrap silently. In base 10 with v at
    // 1844674407370955161, a next digit of 5 just fits and 6 sets range.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<int64_t> ParsePrefixedSigned(std::string_view s, bool& range) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParsePrefixedUnsigned(s, range);
  if (!u) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed, and
    // negating it in unsigned arithmetic gives INT64_MIN without signed overflow.
    if (*u > 9223372036854775808ULL) {
      range = true;
      return std::nullopt;
    }
    return static_cast<int64_t>(0 - *u);
  }
  if (*u > static_cast<uint64_t>(INT64_MAX)) {
    range = true;
    return std::nullopt;
  }
  return static_cast<int64_t>(*u);
}

core::Result<double> ParseFloatString(std::string_view s) {
  std::string str(s);
  auto bad = [&](std::string_view why) { return core::Fail(core::Error(fmt::format("{}: {}", why, core::Quote(str)))); };
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (core::EqualFold(body, "inf") || core::EqualFold(body, "infinity"))
    return neg ? -HUGE_VAL : HUGE_VAL;
  if (core::EqualFold(body, "nan")) return std::nan("");
  // strtod would skip leading blanks and accept forms such as nan(...), so the first character
  // after the sign must be a digit or a point.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return bad("not a number");
  // strtod leaves errno alone on success, so an old ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(str.c_str(), &end);
  // The whole text must be consumed, so 12abc is refused.
  if (end != str.c_str() + str.size()) return bad("not a number");
  // ERANGE may also signal underflow. Only overflow to infinity is an error, so 1e-400 passes with
  // a result at or near zero.
  if (errno == ERANGE && std::isinf(d)) return bad("number out of range");
  return d;
}

}  // namespace data
