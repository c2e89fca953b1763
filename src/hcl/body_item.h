#pragma once

// Internal: one entry of a body.

#include <memory>
#include <vector>

#include "hcl/hcl.h"

namespace hcl {

struct BodyItem {
  enum class Kind : std::uint8_t { Attribute, Block, Other };
  Kind kind = Kind::Other;
  std::unique_ptr<Attribute> attr;
  std::unique_ptr<Block> block;
  std::vector<Token> tokens;  // Other: comments and line breaks between attributes and blocks
};

}  // namespace hcl
