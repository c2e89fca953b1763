#pragma once

// HCL native syntax: a lossless, editable syntax tree.
//
// Parsing keeps every byte of the source as tokens (with the white space before each token),
// so writing back an unchanged file gives the same bytes. A body holds attributes, blocks and
// the lines between them (comments, blank lines) in source order. Edits replace the tokens of
// the nodes they touch; everything else is written as it stood.
//
//   auto file = hcl::parseFile(text, "resources.tf");        // core::Result<hcl::File>
//   for (hcl::Block* b : file->body().blocks("resource")) {
//     if (auto* a = b->body().attribute("folder"); a && a->exprText() == " null")
//       b->body().removeAttribute("folder");
//     b->body().setAttributeTraversal("folder", {"orvane_folder", {"_abc", "uid"}});
//   }
//   std::string out = file->bytes();                         // unchanged parts byte for byte

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hcl {

class Value;
struct RenderOptions;

// ---- positions and diagnostics ----------------------------------------------------------

struct Pos {
  int line = 1;    // from 1
  int column = 1;  // from 1, counted in characters (UTF-8 code points)
  std::size_t byte = 0;
};

struct Range {
  std::string filename;
  Pos start;
  Pos end;
  // "file:1,3-7" on one line, "file:1,3-2,5" across lines.
  std::string text() const;
};

enum class Severity { Error, Warning };

struct Diagnostic {
  Severity severity = Severity::Error;
  std::string summary;
  std::string detail;
  Range subject;
  // "<range>: <summary>; <detail>"
  std::string text() const;
};

struct Diagnostics : std::vector<Diagnostic> {
  bool hasErrors() const;
  // The first diagnostic's text, followed by ", and N other diagnostic(s)" when there are more.
  std::string text() const;
  // Every error diagnostic's text, one per line.
  std::string lines() const;
  core::Error toError() const { return core::Error(text()); }
};

// ---- tokens -------------------------------------------------------------------------------

enum class TokenType : std::uint8_t {
  OBrace, CBrace, OBrack, CBrack, OParen, CParen,
  OQuote, CQuote, OHeredoc, CHeredoc,
  Star, Slash, Plus, Minus, Percent,
  Equal, EqualOp, NotEqual, LessThan, LessThanEq, GreaterThan, GreaterThanEq,
  And, Or, Bang, Dot, Comma, Ellipsis, FatArrow, Question, Colon,
  TemplateInterp,   // "${" (or "${~")
  TemplateControl,  // "%{" (or "%{~")
  TemplateSeqEnd,   // "}" closing an interpolation or directive (or "~}")
  QuotedLit,        // literal text inside a quoted template (escapes as written)
  StringLit,        // literal text inside a heredoc template
  NumberLit, Ident, Comment, Newline, EOF_, Invalid,
};

// One token: its bytes and the white space that stood before it. Both views point into
// storage owned by the tree that holds the token.
struct Token {
  const char* ptr = nullptr;
  std::uint32_t len = 0;
  std::uint32_t spaces : 26 = 0;  // length of the white space right before ptr
  TokenType type : 6 = TokenType::Invalid;

  std::string_view bytes() const { return {ptr, len}; }
  std::string_view spacesBefore() const { return {ptr - spaces, spaces}; }
};

// ---- tree -----------------------------------------------------------------------------------

// root.attr1.attr2 ...
struct Traversal {
  std::string root;
  std::vector<std::string> attrs;
  std::string text() const;
};

// `traversal("orvane_folder", {"_abc", "uid"})` is orvane_folder._abc.uid.
Traversal traversal(std::string root, std::vector<std::string> attrs);

class Body;
class Block;
struct Source;  // a text and its tokens

class Attribute {
 public:
  Attribute() = default;
  Attribute(const Attribute&) = default;
  Attribute& operator=(const Attribute&);

  std::string_view name() const;

  // The expression's tokens as they stand, from the first token after "=" up to the end of
  // the line (a trailing comment and the newline are not part of it).
  std::span<const Token> exprTokens() const;
  // Those tokens written out, beginning with the white space between "=" and the value: for
  // `a = null` it is " null".
  std::string exprText() const;

  // Replace the expression. The name, the comments before the attribute and a comment at the
  // end of its line stay.
  void setString(std::string_view s);                      // a quoted string literal
  void setTraversal(const Traversal& t);                   // a.b.c
  void setValue(const Value& v, const RenderOptions& o);   // rendered as renderValue does
  void setValue(const Value& v);
  // `text` is lexed as the expression's tokens (e.g. "jsonencode({\n  a = 1\n})"); lines after
  // the first are re-indented for the attribute's nesting level.
  void setRaw(std::string_view text);
  void setRawTokens(std::span<const Token> tokens);

 private:
  friend class Body;
  friend class Block;
  friend struct Parser;
  friend struct Access;
  void replaceExpr(std::string text);
  // All tokens: lead comments, name, "=", expression, trailing comment, line break.
  std::span<const Token> tokens() const { return own_.empty() ? ref_ : std::span<const Token>(own_); }

  std::shared_ptr<const Source> src_;   // text and tokens the parsed tokens point into
  std::shared_ptr<const Source> edit_;  // text of an expression set by an edit
  std::span<const Token> ref_;          // tokens as parsed (or made), until an edit
  std::vector<Token> own_;              // tokens after an edit
  std::uint32_t nameIdx_ = 0, exprBegin_ = 0, exprEnd_ = 0;
  bool fresh_ = false;   // made by an edit: lines are indented for its nesting level
  bool edited_ = false;  // expression set by an edit: so are its continuation lines
};

struct BodyItem;

class Body {
 public:
  Body();
  ~Body();
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;

  // Attributes and blocks standing directly in this body, in source order.
  std::vector<Attribute*> attributes() const;
  std::vector<Block*> blocks() const;
  std::vector<Block*> blocks(std::string_view type) const;
  // The first attribute of that name, or null.
  Attribute* attribute(std::string_view name) const;
  // The first block of that type whose labels equal `labels`, or null.
  Block* block(std::string_view type, std::span<const std::string> labels) const;
  // No attributes and no blocks (comments and blank lines do not count).
  bool empty() const;

  // Set the expression of the named attribute, appending a new attribute at the end of the
  // body when there is none.
  Attribute& setAttributeString(std::string_view name, std::string_view s);
  Attribute& setAttributeTraversal(std::string_view name, const Traversal& t);
  Attribute& setAttributeValue(std::string_view name, const Value& v);
  Attribute& setAttributeRaw(std::string_view name, std::string_view exprText);

  // Remove the first attribute of that name (with its comments and line); false when absent.
  bool removeAttribute(std::string_view name);
  // Remove this block (with its comments and lines); false when it is not in this body.
  bool removeBlock(const Block* block);

  // Append a block (moved in) at the end of the body; returns it in its new place.
  Block& appendBlock(Block block);
  Block& appendNewBlock(std::string type, std::vector<std::string> labels);
  // Append an empty line.
  void appendNewline();

 private:
  friend class Block;
  friend class File;
  friend struct Parser;
  friend struct Access;
  Attribute& newAttribute(std::string_view name, std::string_view exprText);
  void ensureNewline();

  std::vector<BodyItem> items_;
};

class Block {
 public:
  // A new block `type "label" ... { }` with an empty body.
  Block(std::string type, std::vector<std::string> labels = {});
  ~Block();
  Block(Block&&) noexcept;
  Block& operator=(Block&&) noexcept;

  std::string_view type() const;
  // Label values (quotes removed, escapes decoded).
  const std::vector<std::string>& labels() const { return labels_; }
  Body& body() { return body_; }
  const Body& body() const { return body_; }
  // A deep copy.
  Block clone() const;

 private:
  friend class Body;
  friend struct Parser;
  friend struct Access;
  Block() = default;

  std::shared_ptr<const Source> src_;  // text and tokens the head and tail point into
  std::span<const Token> head_;        // lead comments, type, labels, "{", line break
  std::span<const Token> tail_;        // "}", line break
  std::uint32_t typeIdx_ = 0;
  std::vector<std::string> labels_;
  Body body_;
  bool fresh_ = false;
};

class File {
 public:
  File();  // an empty file
  ~File();
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;

  Body& body() { return body_; }
  const Body& body() const { return body_; }
  // The file's bytes: unchanged text as it stood, edited parts as the edits made them.
  std::string bytes() const;
  // The text the file was parsed from; empty for a new file.
  std::string_view sourceText() const;
  // The file in canonical formatting (as `format(bytes())`).
  std::string formatted() const;
  const std::string& filename() const { return filename_; }

 private:
  friend struct Parser;
  std::shared_ptr<const Source> source_;
  Token eof_{};  // white space after the last item
  Body body_;
  std::string filename_;
};

struct ParseResult {
  File file;
  Diagnostics diagnostics;
};

// Parse for editing. `start` gives the position of the first byte (line 1, column 1 by
// default). The file is usable as far as it parsed even when there are errors.
ParseResult parse(std::string source, std::string filename = {}, Pos start = {});
// Parse; error-severity diagnostics fail with their combined text (Diagnostics::text).
core::Result<File> parseFile(std::string source, std::string filename = {});

// Canonical formatting as `terraform fmt` writes it: two-space indentation by nesting level,
// one space around "=" and binary operators, equals signs of neighbouring attribute lines
// aligned, no trailing spaces; blank lines and comments stay. It works on tokens, so text
// that does not parse is formatted as far as its tokens allow. Text whose lines nest deeper
// than core::kMaxNestingDepth is returned as it stands.
std::string format(std::string_view source);

}  // namespace hcl
