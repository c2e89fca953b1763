/*
 * Splits HCL source text into tokens that point into it, and supplies helpers for reading them:
 * decoding of literals, bracket depth, and positions as line and column. lex() runs a stack of
 * modes, because strings, heredocs and interpolations nest: an opening quote, heredoc line or `${`
 * pushes a mode and its closer pops it. Faulty input gives diagnostics and still yields tokens,
 * ending with EOF_. Literal tokens hold raw source, which decodeQuoted() and decodeHeredoc() turn
 * into values. The text must outlive the tokens.
 */
#include "hcl/lex.h"

#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

namespace hcl::detail {

LineIndex::LineIndex(std::string_view text, Pos start) : text_(text), start_(start) {
  // The first line starts at offset 0, and a line break adds the offset after it: `ab`, a break
  // and `cd` give 0 and 3. Text that ends in a break has one more, empty line.
  lineStarts_.push_back(0);
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p != end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p)));)
    lineStarts_.push_back(static_cast<std::size_t>(++p - text.data()));
  // Columns at fixed offsets, so that at() counts less than one stride of bytes even on a very
  // long line.
  strideColumns_.resize(text.size() / kStride + 1);
  std::size_t line = 0, prev = 0;  // strideColumns_ holds the columns at `prev`
  for (std::size_t k = 1; k < strideColumns_.size(); ++k) {
    std::size_t b = k * kStride;
    while (line + 1 < lineStarts_.size() && lineStarts_[line + 1] <= b) ++line;
    std::size_t from = std::max(prev, lineStarts_[line]);
    // With no line start after the previous stride point, the count carries on from there;
    // otherwise it begins again at 0 where the line starts.
    std::uint32_t base = from == prev ? strideColumns_[k - 1] : 0;
    strideColumns_[k] = base + static_cast<std::uint32_t>(columns(text.substr(from, b - from)));
    prev = b;
  }
}

Pos LineIndex::at(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
  std::size_t line = static_cast<std::size_t>(it - lineStarts_.begin()) - 1;
  std::size_t lineStart = lineStarts_[line];
  std::size_t from = offset - offset % kStride, col = 0;
  if (from > lineStart) col = strideColumns_[from / kStride];
  else from = lineStart;
  Pos p;
  p.line = start_.line + static_cast<int>(line);
  // The start column applies to the first line, so text may begin in the middle of a line; later
  // lines count from 1.
  p.column = static_cast<int>(col + columns(text_.substr(from, offset - from))) + (line == 0 ? start_.column : 1);
  p.byte = start_.byte + offset;
  return p;
}

// Counts code points, not bytes: UTF-8 continuation bytes, 10xxxxxx, are left out, so `é` with its
// two bytes is one column.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void adviseHugePages(const void* p, std::size_t bytes) {
  // Works in units of 2 MiB and leaves areas under 4 MiB alone. The start is rounded up and the
  // end down, so the advice covers whole units inside the area and no memory beside it. It is a
  // hint, so the result of madvise is not looked at.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

// TemplateSeqEnd closes both `${` and `%{`. Quotes and heredocs count as 0 here; a caller that
// needs them as groups adds them itself.
int bracketChange(TokenType t) {
  switch (t) {
    case TokenType::OBrace:
    case TokenType::OBrack:
    case TokenType::OParen:
    case TokenType::TemplateInterp:
    case TokenType::TemplateControl:
      return 1;
    case TokenType::CBrace:
    case TokenType::CBrack:
    case TokenType::CParen:
    case TokenType::TemplateSeqEnd:
      return -1;
    default:
      return 0;
  }
}

namespace {

enum class Mode : std::uint8_t { Normal, Interp, Quoted, Heredoc };

struct ModeState {
  Mode mode = Mode::Normal;
  // Braces still open inside an interpolation; a `}` ends the interpolation when this is 0.
  int braces = 0;
  std::string_view marker;
  bool lineStart = false;
  std::size_t open = 0;                 // offset of the opening token
  std::size_t badNewline = SIZE_MAX;    // first line break inside a quoted string
};

struct Tables {
  bool identStart[256] = {};
  bool identChar[256] = {};
  bool quotedStop[256] = {};   // bytes that end a run of plain quoted text
  bool heredocStop[256] = {};  // bytes that end a run of plain heredoc text
  Tables() {
    for (int c = 0; c < 256; ++c) {
      // Bytes from 0x80 up count as letters, so UTF-8 names pass whole without being decoded. `-`
      // is allowed after the first byte, which makes `a-b` one identifier and not a subtraction.
      bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
      identStart[c] = start;
      identChar[c] = start || (c >= '0' && c <= '9') || c == '-';
    }
    for (unsigned char c : {'"', '\\', '$', '%', '\n'}) quotedStop[c] = true;
    for (unsigned char c : {'$', '%', '\n'}) heredocStop[c] = true;
  }
};
const Tables kT;

constexpr std::size_t kMaxSpaces = (1u << 26) - 1;  // what Token::spaces holds
static_assert(static_cast<int>(TokenType::Invalid) < 64, "Token::type has six bits");

inline bool identStart(unsigned char c) { return kT.identStart[c]; }
inline bool identChar(unsigned char c) { return kT.identChar[c]; }
inline bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

__attribute__((flatten)) std::vector<Token> lex(std::string_view text, std::vector<LexDiag>* diags) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::vector<Token> out;
  out.reserve(n / 4 + 16);
  adviseHugePages(out.data(), out.capacity() * sizeof(Token));
  std::vector<ModeState> modes;
  modes.emplace_back();
  std::size_t i = 0;

  auto emit = [&](TokenType t, std::size_t b, std::size_t e, std::size_t sp) __attribute__((always_inline)) {
    Token tok;
    tok.ptr = s + b;
    tok.len = static_cast<std::uint32_t>(e - b);
    tok.spaces = static_cast<std::uint32_t>(sp);
    tok.type = t;
    out.push_back(tok);
  };
  auto diag = [&](std::size_t b, std::size_t e, const char* summary, const char* detail) {
    if (diags) diags->push_back({b, e, summary, detail});
  };
  // Emits "${" / "%{" (with an optional "~") at i and enters an interpolation.
  auto openSequence = [&]() {
    TokenType t = s[i] == '$' ? TokenType::TemplateInterp : TokenType::TemplateControl;
    std::size_t e = i + 2;
    if (e < n && s[e] == '~') ++e;
    emit(t, i, e, 0);
    ModeState m;
    m.mode = Mode::Interp;
    m.open = i;
    i = e;
    // This may move the elements of `modes`, so `md` in the main loop must not be used after a
    // call; the callers go straight to the next round.
    modes.push_back(m);
  };

  for (;;) {
    ModeState& md = modes.back();
    if (md.mode == Mode::Quoted) {
      std::size_t b = i;
      bool newline = false;
      while (i < n) {
        while (i < n && !kT.quotedStop[static_cast<unsigned char>(s[i])]) ++i;
        if (i >= n) break;
        char c = s[i];
        if (c == '"') break;
        if (c == '\\') {
          // The escaped byte is passed over so that `\"` does not end the string. A line break
          // after a backslash is left for the check below.
          i += (i + 1 < n && s[i + 1] != '\n') ? 2 : 1;
          continue;
        }
        if (c == '$' || c == '%') {
          if (i + 1 < n && s[i + 1] == '{') break;
          if (i + 2 < n && s[i + 1] == c && s[i + 2] == '{') {
            i += 3;
            continue;
          }
        }
        if (c == '\n') {
          ++i;
          // The literal ends after the break and the mode stays, so a string split once gives one
          // diagnostic and its text in two literals.
          newline = true;
          break;
        }
        ++i;
      }
      if (i > b) emit(TokenType::QuotedLit, b, i, 0);
      if (newline) {
        std::size_t nl = i - 1;
        if (nl > b && s[nl - 1] == '\r') --nl;
        // Kept for the end of the text: a string still open there is reported at its first break,
        // or at its opening quote if it had none.
        if (md.badNewline == SIZE_MAX) md.badNewline = nl;
        diag(nl, i, "Invalid multi-line string",
             "Quoted strings may not be split over multiple lines. To produce a multi-line "
             "string, either use the \\n escape to represent a newline character or use the "
             "\"heredoc\" multi-line template syntax.");
        continue;
      }
      if (i >= n) {
        if (md.badNewline != SIZE_MAX)
          diag(md.badNewline, md.badNewline + 1, "Unterminated template string",
               "No closing marker was found for the string.");
        else
          diag(md.open, md.open + 1, "Unterminated template string",
               "No closing marker was found for the string.");
        emit(TokenType::EOF_, n, n, 0);
        break;
      }
      if (s[i] == '"') {
        emit(TokenType::CQuote, i, i + 1, 0);
        ++i;
        modes.pop_back();
        continue;
      }
      openSequence();
      continue;
    }

    if (md.mode == Mode::Heredoc) {
      // The marker closes the heredoc when it stands alone on its line, with or without blanks
      // before it; `EOT2` does not close `EOT`. The line break after it is not consumed and
      // becomes a Newline token.
      if (md.lineStart) {
        std::size_t j = i;
        while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
        if (n - j >= md.marker.size() &&
            std::memcmp(s + j, md.marker.data(), md.marker.size()) == 0) {
          std::size_t k = j + md.marker.size();
          if (k == n || s[k] == '\n' || (s[k] == '\r' && k + 1 < n && s[k + 1] == '\n')) {
            emit(TokenType::CHeredoc, j, k, j - i);
            i = k;
            modes.pop_back();
            continue;
          }
        }
      }
      if (i >= n) {
        diag(md.open, md.open + 2, "Unterminated template string",
             "No closing marker was found for the string.");
        emit(TokenType::EOF_, n, n, 0);
        break;
      }
      std::size_t b = i;
      bool seq = false;
      // Set again when the scan ends at a line break, so text after an interpolation on the same
      // line is not tried as a closing marker.
      md.lineStart = false;
      while (i < n) {
        while (i < n && !kT.heredocStop[static_cast<unsigned char>(s[i])]) ++i;
        if (i >= n) break;
        char c = s[i];
        if (c == '\n') {
          ++i;
          md.lineStart = true;
          break;
        }
        if (c == '$' || c == '%') {
          if (i + 1 < n && s[i + 1] == '{') {
            seq = true;
            break;
          }
          if (i + 2 < n && s[i + 1] == c && s[i + 2] == '{') {
            i += 3;
            continue;
          }
        }
        ++i;
      }
      // Text is emitted line by line with its break, which lets a reader strip indentation token
      // by token. When a sequence comes first there is no text to emit.
      if (i > b) emit(TokenType::StringLit, b, i, 0);
      if (seq) openSequence();
      continue;
    }

    // Normal and interpolation modes.
    std::size_t ws = i;
    // A `\r` without `\n` counts as a blank. The `\r` case below therefore sees just the start of
    // a `\r\n` pair and can take two bytes.
    while (i < n && (s[i] == ' ' || s[i] == '\t' || (s[i] == '\r' && !(i + 1 < n && s[i + 1] == '\n'))))
      ++i;
    std::size_t sp = i - ws;
    if (sp > kMaxSpaces) {
      // Longer runs than a token can carry stay in the text as invalid tokens.
      diag(ws, i, "Invalid character", "This character is not used within the language.");
      while (sp > kMaxSpaces) {
        // A chunk is bounded by the 32-bit length of a token. In the end kMaxSpaces blanks remain,
        // which the next token carries.
        std::size_t chunk = std::min<std::size_t>(sp - kMaxSpaces, 0xFFFFFFFFu);
        emit(TokenType::Invalid, ws, ws + chunk, 0);
        ws += chunk;
        sp -= chunk;
      }
    }
    if (i >= n) {
      if (md.mode == Mode::Interp)
        diag(md.open, md.open + 2, "Unterminated template string",
             "No closing marker was found for the string.");
      emit(TokenType::EOF_, n, n, sp);
      break;
    }
    const char c = s[i];
    const char next = i + 1 < n ? s[i + 1] : '\0';
    auto one = [&](TokenType t) __attribute__((always_inline)) {
      emit(t, i, i + 1, sp);
      ++i;
    };
    auto two = [&](TokenType t) __attribute__((always_inline)) {
      emit(t, i, i + 2, sp);
      i += 2;
    };
    switch (c) {
      case '\n':
        one(TokenType::Newline);
        break;
      case '\r':
        two(TokenType::Newline);
        break;
      case '#': {
        std::size_t b = i;
        while (i < n && s[i] != '\n') ++i;
        std::size_t e = i;
        // The `\r` is given back so that `\r\n` becomes one Newline token; the comment ends before
        // the line break.
        if (e > b && s[e - 1] == '\r') --e;
        i = e;
        emit(TokenType::Comment, b, e, sp);
        break;
      }
      case '/':
        if (next == '/') {
          std::size_t b = i;
          while (i < n && s[i] != '\n') ++i;
          std::size_t e = i;
          if (e > b && s[e - 1] == '\r') --e;
          i = e;
          emit(TokenType::Comment, b, e, sp);
        } else if (next == '*') {
          std::size_t b = i;
          const char* end = static_cast<const char*>(
              memmem(s + i + 2, n - i - 2, "*/", 2));
          if (!end) {
            diag(b, b + 2, "Unterminated comment", "There is no closing \"*/\" for this comment.");
            i = n;
          } else {
            i = static_cast<std::size_t>(end - s) + 2;
          }
          emit(TokenType::Comment, b, i, sp);
        } else {
          one(TokenType::Slash);
        }
        break;
      case '{':
        if (md.mode == Mode::Interp) ++md.braces;
        one(TokenType::OBrace);
        break;
      case '}':
        if (md.mode == Mode::Interp) {
          // In `${ {a = 1}.a }` the first `}` takes `braces` from 1 to 0 and is a CBrace; the
          // second finds 0 and ends the interpolation.
          if (md.braces == 0) {
            one(TokenType::TemplateSeqEnd);
            modes.pop_back();
            break;
          }
          --md.braces;
        }
        one(TokenType::CBrace);
        break;
      case '~':
        // `~}` is one token of two bytes, and its length is how a reader can tell the strip
        // marker.
        if (next == '}' && md.mode == Mode::Interp && md.braces == 0) {
          two(TokenType::TemplateSeqEnd);
          modes.pop_back();
        } else {
          diag(i, i + 1, "Invalid character", "This character is not used within the language.");
          one(TokenType::Invalid);
        }
        break;
      case '[': one(TokenType::OBrack); break;
      case ']': one(TokenType::CBrack); break;
      case '(': one(TokenType::OParen); break;
      case ')': one(TokenType::CParen); break;
      case '"': {
        std::size_t open = i;
        one(TokenType::OQuote);
        ModeState m;
        m.mode = Mode::Quoted;
        m.open = open;
        modes.push_back(m);
        break;
      }
      case '<': {
        if (next == '<') {
          std::size_t j = i + 2;
          bool flush = false;
          if (j < n && s[j] == '-') {
            flush = true;
            ++j;
          }
          std::size_t mb = j;
          if (j < n && identStart(static_cast<unsigned char>(s[j]))) {
            while (j < n && identChar(static_cast<unsigned char>(s[j]))) ++j;
            std::size_t me = j;
            if (j < n && s[j] == '\r' && j + 1 < n && s[j + 1] == '\n') ++j;
            if (j < n && s[j] == '\n') {
              ++j;
              std::size_t open = i;
              emit(TokenType::OHeredoc, i, j, sp);
              i = j;
              ModeState m;
              m.mode = Mode::Heredoc;
              m.marker = std::string_view(s + mb, me - mb);
              m.lineStart = true;
              m.open = open;
              (void)flush;
              modes.push_back(m);
              break;
            }
          }
          diag(i, i + 2, "Invalid character", "This character is not used within the language.");
          two(TokenType::Invalid);
        } else if (next == '=') {
          two(TokenType::LessThanEq);
        } else {
          one(TokenType::LessThan);
        }
        break;
      }
      case '>':
        if (next == '=') two(TokenType::GreaterThanEq);
        else one(TokenType::GreaterThan);
        break;
      case '=':
        if (next == '=') two(TokenType::EqualOp);
        else if (next == '>') two(TokenType::FatArrow);
        else one(TokenType::Equal);
        break;
      case '!':
        if (next == '=') two(TokenType::NotEqual);
        else one(TokenType::Bang);
        break;
      case '&':
        if (next == '&') two(TokenType::And);
        else {
          diag(i, i + 1, "Invalid character", "This character is not used within the language.");
          one(TokenType::Invalid);
        }
        break;
      case '|':
        if (next == '|') two(TokenType::Or);
        else {
          diag(i, i + 1, "Invalid character", "This character is not used within the language.");
          one(TokenType::Invalid);
        }
        break;
      case '.':
        if (next == '.' && i + 2 < n && s[i + 2] == '.') {
          emit(TokenType::Ellipsis, i, i + 3, sp);
          i += 3;
        } else {
          one(TokenType::Dot);
        }
        break;
      case ',': one(TokenType::Comma); break;
      case '?': one(TokenType::Question); break;
      case ':': one(TokenType::Colon); break;
      case '*': one(TokenType::Star); break;
      case '+': one(TokenType::Plus); break;
      case '-': one(TokenType::Minus); break;
      case '%': one(TokenType::Percent); break;
      default: {
        unsigned char uc = static_cast<unsigned char>(c);
        if (digit(uc)) {
          std::size_t b = i;
          while (i < n && digit(static_cast<unsigned char>(s[i]))) ++i;
          // A dot belongs to the number when a digit follows, and an exponent needs a digit too:
          // `1.5e3` is one number, while `1e` is the number 1 and the name `e`. A leading sign is
          // a token of its own.
          if (i + 1 < n && s[i] == '.' && digit(static_cast<unsigned char>(s[i + 1]))) {
            ++i;
            while (i < n && digit(static_cast<unsigned char>(s[i]))) ++i;
          }
          if (i < n && (s[i] == 'e' || s[i] == 'E')) {
            std::size_t j = i + 1;
            if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
            if (j < n && digit(static_cast<unsigned char>(s[j]))) {
              i = j;
              while (i < n && digit(static_cast<unsigned char>(s[i]))) ++i;
            }
          }
          emit(TokenType::NumberLit, b, i, sp);
        } else if (identStart(uc)) {
          std::size_t b = i;
          while (i < n && identChar(static_cast<unsigned char>(s[i]))) ++i;
          emit(TokenType::Ident, b, i, sp);
        } else {
          diag(i, i + 1, "Invalid character", "This character is not used within the language.");
          one(TokenType::Invalid);
        }
      }
    }
  }
  return out;
}

// Undoes the escapes of a quoted literal, including `$${` to `${`. Unknown or malformed escapes
// stay as written and set `ok` to false; `ok` may be null.
std::string decodeQuoted(std::string_view lit, bool* ok) {
  if (lit.find_first_of("\\$%") == std::string_view::npos) {
    if (ok) *ok = true;
    return std::string(lit);
  }
  std::string out;
  out.reserve(lit.size());
  if (ok) *ok = true;
  for (std::size_t i = 0; i < lit.size(); ++i) {
    char c = lit[i];
    if ((c == '$' || c == '%') && i + 2 < lit.size() && lit[i + 1] == c && lit[i + 2] == '{') {
      out += c;
      out += '{';
      i += 2;
      continue;
    }
    if (c != '\\' || i + 1 >= lit.size()) {
      out += c;
      continue;
    }
    char e = lit[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        std::size_t len = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        bool good = i + len < lit.size();
        for (std::size_t k = 1; good && k <= len; ++k) {
          int h = core::HexDigit(lit[i + k]);
          if (h < 0) good = false;
          else cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        if (!good) {
          if (ok) *ok = false;
          out += '\\';
          out += e;
          break;
        }
        core::AppendUTF8(out, cp);
        i += len;
        break;
      }
      default:
        if (ok) *ok = false;
        out += '\\';
        out += e;
    }
  }
  return out;
}

// Backslashes mean nothing special in a heredoc, so `\n` stays two characters; just the doubled
// template openers are undone.
std::string decodeHeredoc(std::string_view lit) {
  std::string out;
  out.reserve(lit.size());
  for (std::size_t i = 0; i < lit.size(); ++i) {
    char c = lit[i];
    if ((c == '$' || c == '%') && i + 2 < lit.size() && lit[i + 1] == c && lit[i + 2] == '{') {
      out += c;
      out += '{';
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace hcl::detail
