#pragma once

// Internal: the text behind tokens, and one entry of a body.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hcl/hcl.h"

namespace hcl {

struct Source {
  std::string text;
  std::vector<Token> tokens;  // point into text
};

// Lexes `text` into a new source (without the final EOF token).
std::shared_ptr<const Source> makeSource(std::string text);

struct BodyItem {
  enum class Kind : std::uint8_t { Attribute, Block, Other };
  Kind kind = Kind::Other;
  std::unique_ptr<Attribute> attr;
  std::unique_ptr<Block> block;
  // Other: comments and line breaks between attributes and blocks.
  std::span<const Token> ref;
  std::vector<Token> own;
  std::span<const Token> tokens() const { return own.empty() ? ref : std::span<const Token>(own); }
};

// Size of the parsed text the body's first entry comes from (0 when unknown): a hint for
// buffers sized like the file.
std::size_t sourceSize(const Body& body);

// The entries of a body, in order.
const std::vector<BodyItem>& bodyItems(const Body& body);

}  // namespace hcl
