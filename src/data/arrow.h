// Frames as Arrow IPC files (file variant, little-endian, no compression or dictionaries).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "data/frame.h"

namespace data {

using KeyValues = std::vector<std::pair<std::string, std::string>>;  // sorted by key

struct ArrowField {
  std::string name;
  uint8_t type = 0;        // Arrow type id: 2 int, 3 floating point, 4 binary, 5 utf8, 6 bool, 10 timestamp
  int bit_width = 0;       // int: 8..64; floating point: 32 or 64
  bool is_signed = false;  // int
  bool nullable = false;
  KeyValues metadata;
};

struct ArrowColumn {
  int64_t length = 0, null_count = 0;
  std::vector<std::string> buffers;  // validity, then offsets and/or values
};

struct ArrowTable {
  std::vector<ArrowField> fields;
  KeyValues metadata;
  std::vector<ArrowColumn> columns;
  int64_t rows = 0;
};

core::Result<ArrowTable> FrameToArrowTable(const Frame& f);
core::Result<std::string> MarshalArrow(const Frame& f);
// One file per frame; "frame can not be nil" for a missing frame.
core::Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

}  // namespace data
