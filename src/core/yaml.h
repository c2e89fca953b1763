// The one YAML writer: block style, mappings in the value's key order, texts
// quoted wherever a reader could take them for anything but the same text;
// and the reader of outside YAML into JSON values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace core {

struct YAMLStyle {
  // Spaces a mapping under a key stands in from the key.
  int indent = 2;
  // A sequence under a key stands in by `indent` too; otherwise its dashes
  // stand at the key's own column.
  bool indent_sequences = false;
  // Multi-line texts as literal blocks ("|", "|-", "|+") where a block can
  // carry them; otherwise double-quoted.
  bool literal_blocks = true;
  // Texts stay plain only if they also begin with a letter, "_" or "/" and
  // hold none of {}[],"'\ .
  bool strict_plain = false;
  enum class Escapes : std::uint8_t {
    kNamed,    // NUL and other control bytes as \xHH; U+0085, U+2028, U+2029 as \N, \L, \P
    kUnicode,  // NUL as \0, ASCII control bytes as \xHH, every other escaped code point as \uHHHH
  };
  Escapes escapes = Escapes::kNamed;
  enum class Numbers : std::uint8_t {
    kDoubleShortest,  // every number as a double, as YAMLNumber writes it
    kIntegersExact,   // integers exactly; whole floats below 9e15 without a fraction; others shortest
  };
  Numbers numbers = Numbers::kDoubleShortest;
};

// One document ending in a newline: a non-empty mapping or sequence as a block,
// anything else as one scalar line. Fails on invalid UTF-8, binary values and
// nesting deeper than kMaxNestingDepth (DepthError).
Result<std::string> WriteYAML(const nlohmann::json& value, const YAMLStyle& style);
Result<std::string> WriteYAML(const nlohmann::ordered_json& value, const YAMLStyle& style);

// Shortest form of d, with an exponent from 1e6 up and below 1e-4 ("1e+06",
// "1.234567e+06", "0.0001", "1e-05"); ".nan", ".inf", "-.inf" when not finite.
std::string YAMLNumber(double d);

// Every document of a YAML text as a JSON value: plain scalars as the YAML
// core schema reads them (null, booleans, integers, finite numbers), other
// scalars as texts. Fails on a syntax error ("yaml: line N: ..."), a key that
// is not a text, and a text nesting deeper than kMaxNestingDepth or expanding
// (through aliases) to more values than a reader holds; `what` names the text
// in the last two errors.
Result<std::vector<nlohmann::json>> ReadYAML(std::string_view text, std::string_view what);

}  // namespace core
