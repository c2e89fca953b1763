// Binary wire helpers of the generated records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace synthetic_monitoring::detail {

extern const core::Sentinel ErrNegativeLength;        // "proto: negative length found during unmarshaling"
extern const core::Sentinel ErrIntegerOverflow;       // "proto: integer overflow"
extern const core::Sentinel ErrUnexpectedEndOfGroup;  // "proto: unexpected end of group"
extern const core::Sentinel ErrUnexpectedEOF;         // "unexpected EOF"

// A list held as a vector, or as an optional one that tells never filled from empty.
template <typename T>
const std::vector<T>& ListOf(const std::vector<T>& v) {
  return v;
}
template <typename T>
const std::vector<T>& ListOf(const std::optional<std::vector<T>>& v) {
  static const std::vector<T> empty;
  return v ? *v : empty;
}
// The list to append to, filled from then on.
template <typename T>
std::vector<T>& Grow(std::vector<T>& v) {
  return v;
}
template <typename T>
std::vector<T>& Grow(std::optional<std::vector<T>>& v) {
  if (!v) v.emplace();
  return *v;
}

inline std::size_t SizeVarint(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
inline std::size_t SizeLength(std::size_t n) { return SizeVarint(n) + n; }

// Writers: each puts its bytes so that they end at i and answers where they start.
std::size_t PutVarintBefore(std::span<char> buf, std::size_t i, std::uint64_t v);
std::size_t PutBytesBefore(std::span<char> buf, std::size_t i, std::string_view bytes);
std::size_t PutFixed64Before(std::span<char> buf, std::size_t i, double v);
std::size_t PutFixed32Before(std::span<char> buf, std::size_t i, float v);
// The varints of a packed list, front to back, in a scratch of 10 bytes per element;
// copied so that they end at i.
template <typename I>
std::size_t PutPackedBefore(std::span<char> buf, std::size_t i, const std::vector<I>& list);

// A varint at data[i...]; moves i past it.
core::Status ReadVarint(std::string_view data, std::size_t& i, std::uint64_t& v);
// A length varint followed by that many bytes within data; answers the bytes and moves i past them.
core::Status ReadLength(std::string_view data, std::size_t& i, std::string_view& out);
core::Status ReadFixed64(std::string_view data, std::size_t& i, double& v);
core::Status ReadFixed32(std::string_view data, std::size_t& i, float& v);
// Appends the varints of a packed run (out of range of the run: "unexpected EOF").
template <typename I>
core::Status ReadPacked(std::string_view run, std::vector<I>& list);

// The length of the field whose key starts data, key included.
core::Result<std::int64_t> SkipField(std::string_view data);
// Skips the unknown field at data[i...], checking that it ends within data.
core::Status Skip(std::string_view data, std::size_t& i);

core::Status WrongWireType(int wireType, std::string_view member);

// Text form pieces.
void TextKey(std::string& out, std::string_view name);
void TextString(std::string& out, std::string_view s);
void TextDouble(std::string& out, double v);
void TextFloat(std::string& out, float v);
void TextInt(std::string& out, std::int64_t v);

}  // namespace synthetic_monitoring::detail
