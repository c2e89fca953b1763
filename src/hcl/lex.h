#pragma once

// Internal: the HCL lexer and position helpers shared by the parser, formatter and converter.

#include <cstdint>
#include <string_view>
#include <vector>

#include "hcl/hcl.h"

namespace hcl::detail {

// Maps byte offsets of one text to line and column positions. A position costs a search of the
// line starts and a count of at most kStride bytes, however long its line.
class LineIndex {
 public:
  LineIndex(std::string_view text, Pos start);
  Pos at(std::size_t offset) const;

 private:
  static constexpr std::size_t kStride = 64;
  std::string_view text_;
  Pos start_;
  std::vector<std::size_t> lineStarts_;
  // Code points between the start of its line and each multiple of kStride.
  std::vector<std::uint32_t> strideColumns_;
};

struct LexDiag {
  std::size_t begin, end;  // byte offsets
  const char* summary;
  const char* detail;
};

// Splits `text` into tokens; the last one is EOF_. White space (blanks, tabs, carriage returns
// not followed by a newline) before a token is recorded in its `spaces`.
std::vector<Token> lex(std::string_view text, std::vector<LexDiag>* diags);

// Bracket change of a token for nesting: +1 for openers, -1 for closers (templates included).
int bracketChange(TokenType t);

// Decode the escapes of a quoted template literal ("\n", "\"", "\\", "\uXXXX", "$${", "%%{").
std::string decodeQuoted(std::string_view lit, bool* ok = nullptr);
// Decode a heredoc literal ("$${" and "%%{" only).
std::string decodeHeredoc(std::string_view lit);

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with huge pages, so
// that filling a large, freshly reserved buffer takes few page faults. A hint only.
void adviseHugePages(const void* p, std::size_t bytes);

// Number of UTF-8 code points.
std::size_t columns(std::string_view s);

}  // namespace hcl::detail
