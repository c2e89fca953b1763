#pragma once

// Internal: the text behind tokens, and one entry of a body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hcl/hcl.h"

namespace hcl {

struct Source {
  std::string text;
  std::vector<Token> tokens;  // point into text
  // Storage of the attributes and blocks parsed from the text. Their owners destroy them; the
  // storage goes with the source, which each of them keeps alive.
  std::unique_ptr<std::byte[]> arena;
  std::size_t arenaSize = 0;
  // Sources of what was assigned to nodes in the arena, which keep pointing here.
  mutable std::vector<std::shared_ptr<const Source>> kept;
  bool holds(const void* p) const {
    auto at = reinterpret_cast<std::uintptr_t>(p), b = reinterpret_cast<std::uintptr_t>(arena.get());
    return b != 0 && at >= b && at < b + arenaSize;
  }
};

// Destroys a tree node: frees it, or only ends its life when it lies in its source's arena.
struct NodeDelete {
  void operator()(Attribute* a) const;
  void operator()(Block* b) const;
};

// Lexes `text` into a new source (without the final EOF token).
std::shared_ptr<const Source> makeSource(std::string text);

struct BodyItem {
  enum class Kind : std::uint8_t { Attribute, Block, Other };
  Kind kind = Kind::Other;
  std::unique_ptr<Attribute, NodeDelete> attr;
  std::unique_ptr<Block, NodeDelete> block;
  // Other: comments and line breaks between attributes and blocks.
  std::span<const Token> ref;
  std::unique_ptr<std::vector<Token>> own;  // after an edit
  std::span<const Token> tokens() const { return own ? std::span<const Token>(*own) : ref; }
};

// Size of the parsed text the body's first entry comes from (0 when unknown): a hint for
// buffers sized like the file.
std::size_t sourceSize(const Body& body);

// The entries of a body, in order.
const std::vector<BodyItem>& bodyItems(const Body& body);

}  // namespace hcl
