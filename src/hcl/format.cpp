/*
 * Formats HCL text by recomputing the white space in front of tokens while leaving the tokens' own
 * bytes alone. format lexes the source, splits the tokens into lines and each line into cells,
 * then sets spacing within cells, indentation, and the alignment of "=" and of trailing comments,
 * in that order. Each pass overwrites `spaces` values that later passes measure, so the order
 * matters. The output is written from the tokens at the end.
 */
#include <algorithm>
#include <span>
#include <vector>

#include "core/limits.h"
#include "hcl/hcl.h"
#include "hcl/lex.h"

namespace hcl {

namespace {

// `spaces` starts as the source's width and ends as the width to write. `t` points into format's
// token vector, which has to outlive it.
struct FTok {
  const Token* t;
  int spaces;
};

struct Cell {
  std::size_t begin = 0, end = 0;  // indices into the line's tokens
  bool present() const { return end > begin; }
};

struct Line {
  std::span<FTok> toks;  // without the line break
  Cell lead, assign, comment;
  const Token* newline = nullptr;
};

bool isTemplateLit(TokenType t) {
  return t == TokenType::QuotedLit || t == TokenType::StringLit;
}

// Decides whether a blank stands between `subject` and `after`. The first matching rule wins, so
// special cases must stay above the general bracket rules. Neighbours are null at the edge of a
// cell and then count as end of file.
bool spaceAfter(const Token* subject, const Token* before, const Token* after, const Token* afterNext) {
  using T = TokenType;
  T s = subject->type;
  T a = after ? after->type : T::EOF_;
  T b = before ? before->type : T::EOF_;
  if (a == T::Newline || a == T::EOF_) return false;
  if (s == T::Ident && a == T::OParen) return false;
  // provider::ns::fn
  if (s == T::Ident && a == T::Colon && afterNext && afterNext->type == T::Colon) return false;
  if (s == T::Colon && a == T::Colon) return false;
  if (s == T::Colon && b == T::Colon && a == T::Ident) return false;
  if (s == T::Dot || a == T::Dot) return false;
  if (a == T::Comma || a == T::Ellipsis) return false;
  if (s == T::Comma) return true;
  // Next to literal template text a blank would become part of the string's value.
  if (isTemplateLit(s) || s == T::OQuote || s == T::OHeredoc || isTemplateLit(a) || a == T::CQuote ||
      a == T::CHeredoc)
    return false;
  // Must precede the next rule, which would otherwise join "in" and "[" in `for x in [1, 2]`.
  if (s == T::Ident && subject->bytes() == "in" && b == T::Ident) return true;
  if (a == T::OBrack && (s == T::Ident || s == T::NumberLit || detail::bracketChange(s) < 0)) return false;
  if (s == T::Bang) return false;
  // After an operator, an opening bracket or nothing, the minus is a sign and sticks to its
  // operand, as in `a = -1`. After anything else it is a subtraction, as in `a - 1`.
  if (s == T::Minus) {
    switch (b) {
      case T::EOF_:
      case T::OParen: case T::OBrace: case T::OBrack: case T::Equal: case T::Colon:
      case T::Comma: case T::Question:
      case T::Plus: case T::Star: case T::Slash: case T::Percent: case T::Minus:
      case T::EqualOp: case T::NotEqual: case T::GreaterThan: case T::GreaterThanEq:
      case T::LessThan: case T::LessThanEq:
      case T::And: case T::Or: case T::Bang:
        return false;
      default:
        return true;
    }
  }
  // `{}` stays closed up, while braces with content get a blank inside, as in `{ a = 1 }`.
  if (s == T::OBrace || a == T::CBrace) return !(s == T::OBrace && a == T::CBrace);
  if ((s == T::TemplateInterp || s == T::TemplateControl) && a == T::OBrace) return true;
  if (s == T::CBrace && a == T::TemplateSeqEnd) return true;
  if (s == T::TemplateSeqEnd && (a == T::TemplateInterp || a == T::TemplateControl)) return false;
  if (detail::bracketChange(s) > 0) return false;
  if (detail::bracketChange(a) < 0) return false;
  return true;
}

int cellColumns(const Line& l, const Cell& c) {
  int n = 0;
  for (std::size_t i = c.begin; i < c.end; ++i)
    n += l.toks[i].spaces + static_cast<int>(detail::columns(l.toks[i].t->bytes()));
  return n;
}

// Openers minus closers in the token range; tokens after a heredoc opener are not counted.
int netBrackets(const Line& l, std::size_t from, std::size_t to) {
  int net = 0;
  for (std::size_t i = from; i < to; ++i) {
    net += detail::bracketChange(l.toks[i].t->type);
    if (l.toks[i].t->type == TokenType::OHeredoc) break;
  }
  return net;
}

}  // namespace

std::string format(std::string_view source) {
  std::vector<Token> toks = detail::lex(source, nullptr);
  // The lines' tokens, one line after the other; reserved in full, so the lines' spans stay valid.
  std::vector<FTok> ftoks;
  ftoks.reserve(toks.size());
  std::vector<Line> lines(1);
  std::size_t lineBegin = 0;
  auto endLine = [&] { lines.back().toks = std::span<FTok>(ftoks.data() + lineBegin, ftoks.size() - lineBegin); };
  for (const Token& t : toks) {
    if (t.type == TokenType::EOF_) break;
    if (t.type == TokenType::Newline) {
      endLine();
      lines.back().newline = &t;
      lines.emplace_back();
      lineBegin = ftoks.size();
      continue;
    }
    ftoks.push_back({&t, static_cast<int>(t.spaces)});
  }
  endLine();

  // Cells: lead, assignment (from "=" when the rest is a whole expression), trailing comment.
  for (Line& l : lines) {
    std::size_t n = l.toks.size();
    l.lead = {0, n};
    // A comment alone on its line stays in the lead cell, so it is indented like code and not
    // aligned with trailing comments.
    if (n > 1 && l.toks[n - 1].t->type == TokenType::Comment) {
      l.comment = {n - 1, n};
      l.lead.end = n - 1;
    }
    // Only the first "=" after the line's first token is considered. `a = [1, 2]` balances and
    // gets an assign cell; `a = {` leaves a bracket open, so the whole line remains lead and takes
    // no part in aligning.
    for (std::size_t i = 1; i < l.lead.end; ++i) {
      if (l.toks[i].t->type == TokenType::Equal) {
        if (netBrackets(l, i, l.lead.end) == 0) {
          l.assign = {i, l.lead.end};
          l.lead.end = i;
        }
        break;
      }
    }
  }

  // Spaces between tokens, cell by cell.
  for (Line& l : lines) {
    for (const Cell* c : {&l.lead, &l.assign, &l.comment}) {
      for (std::size_t i = c->begin; i + 1 < c->end; ++i) {
        const Token* before = i > c->begin ? l.toks[i - 1].t : nullptr;
        const Token* after = l.toks[i + 1].t;
        const Token* afterNext = i + 2 < c->end ? l.toks[i + 2].t : nullptr;
        if (after->type == TokenType::CHeredoc) continue;  // keeps the closing marker's indentation
        l.toks[i + 1].spaces = spaceAfter(l.toks[i].t, before, after, afterNext) ? 1 : 0;
      }
    }
  }

  // Indentation by bracket nesting.
  std::vector<int> indents;
  for (Line& l : lines) {
    if (l.toks.empty()) continue;
    // Each entry in `indents` is one indentation step and holds the number of brackets its line
    // left open. `foo({` pushes a single 2, so the next line moves in by two columns, not four,
    // and `})` removes that entry again.
    int net = netBrackets(l, 0, l.lead.end) + netBrackets(l, l.assign.begin, l.assign.end);
    if (net > 0) {
      // Indentation grows with the square of the depth; text nested past the limit stays as it is.
      if (indents.size() >= static_cast<std::size_t>(core::kMaxNestingDepth)) return std::string(source);
      l.toks[0].spaces = 2 * static_cast<int>(indents.size());
      indents.push_back(net);
    } else if (net < 0) {
      int closed = -net;
      // Closers may use up several entries or only part of one: with 2 on top, a lone `}` leaves 1
      // and the step remains until `)` follows. Surplus closers are ignored once the stack is
      // empty.
      while (closed > 0 && !indents.empty()) {
        int& top = indents.back();
        if (closed > top) {
          closed -= top;
          indents.pop_back();
        } else if (closed < top) {
          top -= closed;
          closed = 0;
        } else {
          indents.pop_back();
          closed = 0;
        }
      }
      // Set after popping, so a closing line stands level with the line that opened it.
      l.toks[0].spaces = 2 * static_cast<int>(indents.size());
    } else {
      l.toks[0].spaces = 2 * static_cast<int>(indents.size());
    }
  }

  // Align "=" across neighbouring assignment lines, then trailing comments.
  auto align = [&](auto has, auto width, auto set) {
    std::size_t start = SIZE_MAX;
    int maxCols = 0;
    auto close = [&](std::size_t end) {
      for (std::size_t k = start; k < end; ++k) set(lines[k], maxCols - width(lines[k]) + 1);
      start = SIZE_MAX;
      maxCols = 0;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!has(lines[i])) {
        if (start != SIZE_MAX) close(i);
        continue;
      }
      if (start == SIZE_MAX) start = i;
      maxCols = std::max(maxCols, width(lines[i]));
    }
    if (start != SIZE_MAX) close(lines.size());
  };
  align([](const Line& l) { return l.assign.present(); },
        [](const Line& l) { return cellColumns(l, l.lead); },
        [](Line& l, int sp) { l.toks[l.assign.begin].spaces = sp; });
  // Has to come second: the width includes the gap before "=" that the first call has just set.
  align([](const Line& l) { return l.comment.present(); },
        [](const Line& l) { return cellColumns(l, l.lead) + cellColumns(l, l.assign); },
        [](Line& l, int sp) { l.toks[l.comment.begin].spaces = sp; });

  std::string out;
  out.reserve(source.size() + source.size() / 8);
  for (const Line& l : lines) {
    for (const FTok& t : l.toks) {
      out.append(static_cast<std::size_t>(t.spaces), ' ');
      out += t.t->bytes();
    }
    // Only the line break's own bytes are written, not the white space before it, which removes
    // trailing blanks.
    if (l.newline) out += l.newline->bytes();
  }
  return out;
}

}  // namespace hcl
