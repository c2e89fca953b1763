/*
 * Encodes and decodes the protobuf wire format and prints values as text. Writers fill a buffer
 * from the back: each takes the index where the bytes already written begin and returns the new,
 * lower start, so a length can be put in front of a finished payload. Readers instead move a
 * cursor forward through a view and report failure by status. The text helpers append to the
 * caller's string.
 */
#include "smpb/wire.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace synthetic_monitoring::detail {

// Covers lengths that turn negative as int64 and lengths that would carry the cursor past the
// int64 maximum.
const core::Sentinel ErrNegativeLength{"proto: negative length found during unmarshaling"};
const core::Sentinel ErrIntegerOverflow{"proto: integer overflow"};
const core::Sentinel ErrUnexpectedEndOfGroup{"proto: unexpected end of group"};
const core::Sentinel ErrUnexpectedEOF{"unexpected EOF"};

namespace {

core::Status Fail(const core::Sentinel& s) { return core::Fail(core::Error(s)); }

// Writes forwards, lowest seven bits first, with the top bit set on all bytes but the last: 300
// becomes AC 02. Zero still takes one byte. The caller provides the room, at most ten bytes.
std::size_t PutVarintAt(char* p, std::uint64_t v) {
  std::size_t n = 0;
  for (; v >= 0x80; v >>= 7) p[n++] = static_cast<char>((v & 0x7F) | 0x80);
  p[n++] = static_cast<char>(v);
  return n;
}

}  // namespace

// SizeVarint must agree exactly with what PutVarintAt writes; a smaller answer would overwrite the
// bytes already placed at i. The caller guarantees enough space below i, since the index is
// unsigned.
std::size_t PutVarintBefore(std::span<char> buf, std::size_t i, std::uint64_t v) {
  i -= SizeVarint(v);
  PutVarintAt(buf.data() + i, v);
  return i;
}

// Three bytes at i = 10 land in 7 to 9, their length goes to 6, and 6 is returned. Empty input
// still writes a zero length. The field tag is left to the caller.
std::size_t PutBytesBefore(std::span<char> buf, std::size_t i, std::string_view bytes) {
  i -= bytes.size();
  if (!bytes.empty()) std::char_traits<char>::copy(buf.data() + i, bytes.data(), bytes.size());
  return PutVarintBefore(buf, i, bytes.size());
}

namespace {

// Little-endian bytes of a float's bits.
template <typename U, typename F>
std::size_t PutFixedBefore(std::span<char> buf, std::size_t i, F v) {
  auto bits = std::bit_cast<U>(v);
  i -= sizeof(U);
  // Shifting by byte index gives the same output whatever the host's byte order.
  for (std::size_t k = 0; k < sizeof(U); ++k) buf[i + k] = static_cast<char>(bits >> (8 * k));
  return i;
}

template <typename U, typename F>
core::Status ReadFixed(std::string_view data, std::size_t& i, F& v) {
  // Checked before anything is read, so on failure both the cursor and v keep their values.
  if (i + sizeof(U) > data.size()) return Fail(ErrUnexpectedEOF);
  U bits = 0;
  // Going through uint8_t stops a negative char from sign-extending into the higher bytes.
  for (std::size_t k = 0; k < sizeof(U); ++k) bits |= static_cast<U>(static_cast<std::uint8_t>(data[i + k])) << (8 * k);
  v = std::bit_cast<F>(bits);
  i += sizeof(U);
  return core::Ok();
}

}  // namespace

std::size_t PutFixed64Before(std::span<char> buf, std::size_t i, double v) {
  return PutFixedBefore<std::uint64_t>(buf, i, v);
}
std::size_t PutFixed32Before(std::span<char> buf, std::size_t i, float v) {
  return PutFixedBefore<std::uint32_t>(buf, i, v);
}

template <typename I>
std::size_t PutPackedBefore(std::span<char> buf, std::size_t i, const std::vector<I>& list) {
  // Ten bytes is the longest varint of a 64-bit value, so the scratch space fits any list.
  std::string scratch(list.size() * 10, '\0');
  std::size_t n = 0;
  // Widening through int64 sign-extends, so an int32 of -1 takes ten bytes; ReadPacked narrows it
  // back to -1.
  for (I e : list) n += PutVarintAt(scratch.data() + n, static_cast<std::uint64_t>(static_cast<std::int64_t>(e)));
  return PutBytesBefore(buf, i, std::string_view(scratch).substr(0, n));
}
// The template body lives in this file, so another element type needs its own instantiation here
// to link.
template std::size_t PutPackedBefore(std::span<char>, std::size_t, const std::vector<std::int64_t>&);
template std::size_t PutPackedBefore(std::span<char>, std::size_t, const std::vector<std::int32_t>&);

core::Status ReadVarint(std::string_view data, std::size_t& i, std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Shifts run from 0 to 63, which allows ten bytes; if the tenth still has its top bit set,
    // this fails before looking for an eleventh.
    if (shift >= 64) return Fail(ErrIntegerOverflow);
    if (i >= data.size()) return Fail(ErrUnexpectedEOF);
    auto b = static_cast<std::uint8_t>(data[i++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return core::Ok();
  }
}

// The result is a view into data, not a copy, so it must not outlive that buffer. On failure out
// is untouched, though the cursor may already be past the length.
core::Status ReadLength(std::string_view data, std::size_t& i, std::string_view& out) {
  std::uint64_t u = 0;
  if (auto st = ReadVarint(data, i, u); !st) return st;
  auto n = static_cast<std::int64_t>(u);
  // Ruling out huge lengths first keeps the addition in the next check from wrapping.
  if (n < 0 || n > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(i))
    return Fail(ErrNegativeLength);
  if (i + static_cast<std::size_t>(n) > data.size()) return Fail(ErrUnexpectedEOF);
  out = data.substr(i, static_cast<std::size_t>(n));
  i += static_cast<std::size_t>(n);
  return core::Ok();
}

core::Status ReadFixed64(std::string_view data, std::size_t& i, double& v) {
  return ReadFixed<std::uint64_t>(data, i, v);
}
core::Status ReadFixed32(std::string_view data, std::size_t& i, float& v) {
  return ReadFixed<std::uint32_t>(data, i, v);
}

template <typename I>
core::Status ReadPacked(std::string_view run, std::vector<I>& list) {
  // Each varint ends in exactly one byte below 0x80, so counting those gives the element count: AC
  // 02 05 holds two. A list that already has elements is appended to, which lets several runs
  // accumulate.
  if (list.empty()) {
    std::size_t count = 0;
    for (char c : run)
      if (static_cast<std::uint8_t>(c) < 0x80) ++count;
    list.reserve(count);
  }
  for (std::size_t i = 0; i < run.size();) {
    std::uint64_t v = 0;
    if (auto st = ReadVarint(run, i, v); !st) return st;
    list.push_back(static_cast<I>(v));
  }
  return core::Ok();
}
template core::Status ReadPacked(std::string_view, std::vector<std::int64_t>&);
template core::Status ReadPacked(std::string_view, std::vector<std::int32_t>&);

// Measures one whole field, tag included: 08 96 01 gives 3. Fixed-size and length-delimited
// payloads are stepped over without comparing against the end, so the result can exceed
// data.size() and the caller must check it, as Skip does.
core::Result<std::int64_t> SkipField(std::string_view data) {
  const auto l = static_cast<std::int64_t>(data.size());
  std::int64_t i = 0;
  int depth = 0;
  while (i < l) {
    std::size_t at = static_cast<std::size_t>(i);
    std::uint64_t wire = 0;
    if (auto st = ReadVarint(data, at, wire); !st) return core::Fail(st.error());
    i = static_cast<std::int64_t>(at);
    int wireType = static_cast<int>(wire & 7);
    switch (wireType) {
      case 0: {
        std::uint64_t v = 0;
        if (auto st = ReadVarint(data, at, v); !st) return core::Fail(st.error());
        i = static_cast<std::int64_t>(at);
        break;
      }
      case 1: i += 8; break;
      case 2: {
        std::uint64_t u = 0;
        if (auto st = ReadVarint(data, at, u); !st) return core::Fail(st.error());
        auto n = static_cast<std::int64_t>(u);
        i = static_cast<std::int64_t>(at);
        if (n < 0 || n > std::numeric_limits<std::int64_t>::max() - i) return core::Fail(core::Error(ErrNegativeLength));
        i += n;
        break;
      }
      // A group start has no length, so the loop keeps consuming nested fields until the depth
      // returns to zero.
      case 3: ++depth; break;
      case 4:
        if (depth == 0) return core::Fail(core::Error(ErrUnexpectedEndOfGroup));
        --depth;
        break;
      case 5: i += 4; break;
      default: return core::Failf("proto: illegal wireType {}", wireType);
    }
    if (depth == 0) return i;
  }
  return core::Fail(core::Error(ErrUnexpectedEOF));
}

// The cursor must stand on the field's tag, not after it, and moves only on success.
core::Status Skip(std::string_view data, std::size_t& i) {
  auto n = SkipField(data.substr(i));
  if (!n) return core::Fail(n.error());
  if (*n < 0) return Fail(ErrNegativeLength);
  if (static_cast<std::uint64_t>(*n) > data.size() - i) return Fail(ErrUnexpectedEOF);
  i += static_cast<std::size_t>(*n);
  return core::Ok();
}

core::Status WrongWireType(int wireType, std::string_view member) {
  return core::Failf("proto: wrong wireType = {} for field {}", wireType, member);
}

void TextKey(std::string& out, std::string_view name) {
  // No space goes in at the start or right after an opening brace, which gives text such as a:1
  // b:{c:2} when the caller adds the braces.
  if (!out.empty() && out.back() != '{') out += ' ';
  out += name;
  out += ':';
}

void TextString(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<std::uint8_t>(ch);
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Three octal digits are always written, so a digit that follows cannot be read as part of
        // the escape. Non-ASCII text is escaped byte by byte: a UTF-8 é becomes \303\251.
        if (c < 0x20 || c >= 0x7F) out += fmt::format("\\{:03o}", c);
        else out += ch;
    }
  }
  out += '"';
}

namespace {
template <typename F>
void TextFloating(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    char buf[64];
    // Yields the shortest digits that read back to the same value in type F, so a float 0.1 prints
    // as 0.1 and not with the extra digits of its double value. The buffer is not null-terminated,
    // hence the append up to r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}
}  // namespace

void TextDouble(std::string& out, double v) { TextFloating(out, v); }
void TextFloat(std::string& out, float v) { TextFloating(out, v); }

void TextInt(std::string& out, std::int64_t v) { out += std::to_string(v); }

}  // namespace synthetic_monitoring::detail
