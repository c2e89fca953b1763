/*
 * Turns TZif bytes into an immutable Zone and looks up its offset from UTC at an instant. Load
 * fetches the embedded bytes by name and hands them to Zone::Parse, which copies transition times,
 * their type numbers and the type offsets. OffsetAt relies on transitions in ascending order, as
 * the file lists them.
 */
#include "core/tz.h"

#include <algorithm>

namespace core::tz {
namespace {

struct Header {
  uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

uint32_t Be32(std::string_view s, size_t at) {
  // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the higher bits.
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

int64_t Be64(std::string_view s, size_t at) {
  return int64_t((uint64_t(Be32(s, at)) << 32) | Be32(s, at + 4));
}

Result<Header> ReadHeader(std::string_view s, size_t at) {
  if (s.size() < at + 44 || s.substr(at, 4) != "TZif") return Failf("not a TZif file");
  Header h{Be32(s, at + 20), Be32(s, at + 24), Be32(s, at + 28), Be32(s, at + 32), Be32(s, at + 36), Be32(s, at + 40)};
  if (h.typecnt == 0) return Failf("TZif file without local time types");
  return h;
}

size_t BlockSize(const Header& h, size_t timeSize) {
  // Two transitions, two types and 8 name bytes, with the other counts 0 and 4-byte times, take 8
  // + 2 + 12 + 8 = 30 bytes.
  return h.timecnt * timeSize + h.timecnt + h.typecnt * 6 + h.charcnt + h.leapcnt * (timeSize + 4) + h.isstdcnt +
         h.isutcnt;
}

}  // namespace

Result<std::shared_ptr<const Zone>> Zone::Parse(std::string name, std::string_view s) {
  auto h = ReadHeader(s, 0);
  if (!h) return Fail(h.error());
  size_t at = 44;
  size_t timeSize = 4;
  if (s[4] >= '2') {  // skip the 32-bit block for the 64-bit one
    at += BlockSize(*h, 4);
    // The second block has a header with counts of its own, which replace the first ones.
    h = ReadHeader(s, at);
    if (!h) return Fail(h.error());
    at += 44;
    timeSize = 8;
  }
  if (s.size() < at + BlockSize(*h, timeSize)) return Failf("truncated TZif file");
  auto z = std::make_shared<Zone>();
  z->name_ = std::move(name);
  // 32-bit times pass through int32_t so that instants before 1970 stay negative.
  for (uint32_t i = 0; i < h->timecnt; ++i)
    z->transitions_.push_back(timeSize == 8 ? Be64(s, at + i * 8) : int32_t(Be32(s, at + i * 4)));
  at += h->timecnt * timeSize;
  for (uint32_t i = 0; i < h->timecnt; ++i) {
    uint8_t t = uint8_t(s[at + i]);
    // OffsetAt indexes offsets_ with this number unchecked.
    if (t >= h->typecnt) return Failf("TZif transition to an unknown type");
    z->type_of_.push_back(t);
  }
  at += h->timecnt;
  for (uint32_t i = 0; i < h->typecnt; ++i) z->offsets_.push_back(int32_t(Be32(s, at + i * 6)));
  return std::shared_ptr<const Zone>(std::move(z));
}

int Zone::OffsetAt(int64_t t) const {
  // Finds the first transition after t; the one before it rules. With transitions 100 and 200, t =
  // 200 already uses the second.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  if (it == transitions_.begin()) return offsets_[first_type_];
  return offsets_[type_of_[size_t(it - transitions_.begin()) - 1]];
}

Result<std::shared_ptr<const Zone>> Load(std::string_view name) {
  if (name.empty() || name == "UTC") name = "UTC";
  auto data = EmbeddedZone(name);
  if (data.empty()) return Failf("unknown time zone {}", name);
  return Zone::Parse(std::string(name), data);
}

}  // namespace core::tz
