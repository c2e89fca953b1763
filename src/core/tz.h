// Time zones from the IANA zone files compiled into the program, so that a
// host without a zone database still knows them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core::tz {

class Zone {
 public:
  const std::string& Name() const { return name_; }
  // Seconds east of UTC at this instant (Unix seconds).
  int OffsetAt(int64_t unix_seconds) const;

  // Reads TZif bytes (version 1 or later; the 64-bit block when there is one).
  static Result<std::shared_ptr<const Zone>> Parse(std::string name, std::string_view tzif);

 private:
  std::string name_;
  std::vector<int64_t> transitions_;
  std::vector<uint8_t> type_of_;  // per transition
  std::vector<int32_t> offsets_;  // per local-time type
  int first_type_ = 0;
};

// "" and "UTC" are UTC; any other name is a zone file ("unknown time zone X"
// when there is none).
Result<std::shared_ptr<const Zone>> Load(std::string_view name);

// The TZif bytes of a compiled-in zone, or an empty view.
std::string_view EmbeddedZone(std::string_view name);

}  // namespace core::tz
