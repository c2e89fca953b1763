/*
 * Turns HCL text into an editable tree and writes the tree back as text. The parser checks
 * expressions without building nodes for them: attributes and blocks hold spans into one token
 * vector, and whatever fits nowhere else, such as blank lines or rejected input, is kept as plain
 * token runs. Nodes share ownership of the Source that holds the text, the tokens and an arena in
 * which parsed nodes are placed. Edits leave that Source's tokens alone; new text is lexed into a
 * small Source of its own and spliced in. The writer then walks the bodies in order, copying
 * unedited tokens as they stand and indenting those marked fresh or edited.
 */
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/limits.h"
#include "hcl/body_item.h"
#include "hcl/hcl.h"
#include "hcl/lex.h"
#include "hcl/value.h"

namespace hcl {

using detail::LexDiag;

// ---- diagnostics ----------------------------------------------------------------------------

std::string Range::text() const {
  // A range within one line gives "main.tf:3,5-12"; one that ends on another line also names that
  // line, as in "main.tf:3,5-4,2".
  if (start.line == end.line) return fmt::format("{}:{},{}-{}", filename, start.line, start.column, end.column);
  return fmt::format("{}:{},{}-{},{}", filename, start.line, start.column, end.line, end.column);
}

std::string Diagnostic::text() const { return fmt::format("{}: {}; {}", subject.text(), summary, detail); }

bool Diagnostics::hasErrors() const {
  return std::any_of(begin(), end(), [](const Diagnostic& d) { return d.severity == Severity::Error; });
}

std::string Diagnostics::text() const {
  if (empty()) return "no diagnostics";
  if (size() == 1) return front().text();
  // Three diagnostics give the text of the first, followed by ", and 2 other diagnostic(s)".
  return fmt::format("{}, and {} other diagnostic(s)", front().text(), size() - 1);
}

std::string Diagnostics::lines() const {
  std::string out;
  for (const auto& d : *this) {
    // Diagnostics of other severities are left out, so the result can be empty although the list
    // is not.
    if (d.severity != Severity::Error) continue;
    if (!out.empty()) out += '\n';
    out += d.text();
  }
  return out;
}

// ---- traversals -------------------------------------------------------------------------------

std::string Traversal::text() const {
  // Root "var" with attrs {"a", "b"} gives "var.a.b". The names are joined as they are, without
  // quoting or escaping, and setTraversal lexes the result again.
  std::string out = root;
  for (const auto& a : attrs) {
    out += '.';
    out += a;
  }
  return out;
}

Traversal traversal(std::string root, std::vector<std::string> attrs) {
  return Traversal{std::move(root), std::move(attrs)};
}

// ---- parser ---------------------------------------------------------------------------------

namespace {
// The text lies in static storage, so copies of this token can be put into a body without a Source
// to keep them alive.
const Token kNewlineToken = [] {
  static const char nl[] = "\n";
  Token t;
  t.ptr = nl;
  t.len = 1;
  t.type = TokenType::Newline;
  return t;
}();
}  // namespace

// Lexes a piece of text that the tree itself produces. Lexer diagnostics are dropped, and so is
// the EOF token, because callers splice these tokens into the middle of other token lists.
std::shared_ptr<const Source> makeSource(std::string text) {
  auto src = std::make_shared<Source>();
  // The text must be in its final place before lexing: tokens point into it, and moving a short
  // string afterwards would copy its characters to another address.
  src->text = std::move(text);
  src->tokens = detail::lex(src->text, nullptr);
  src->tokens.pop_back();  // EOF
  return src;
}

// Recursive descent over `toks` with `pos` as the cursor. The expression methods return false once
// an error has been recorded, and then leave `pos` wherever the problem was met; recovery is up to
// parseItem. The EOF token at the end of `toks` is what stops the loops, so no code may step past
// it.
struct Parser {
  std::shared_ptr<Source> src;
  std::vector<Token> toks;  // moved into src when done; spans into it stay valid
  std::size_t pos = 0;
  std::vector<LexDiag> diags;
  Pos start;

  const Token& cur() const { return toks[pos]; }
  TokenType type() const { return toks[pos].type; }
  // Valid for tokens lexed from src->text, since it subtracts addresses within that one buffer.
  std::size_t offset(const Token& t) const { return static_cast<std::size_t>(t.ptr - src->text.data()); }

  void error(const Token& t, const char* summary, const char* detail) {
    std::size_t b = offset(t);
    // An empty token is still marked one byte wide so that there is something to point at; EOF_
    // may stay zero wide, as no byte follows it.
    std::size_t e = b + std::max<std::uint32_t>(t.len, t.type == TokenType::EOF_ ? 0 : 1);
    diags.push_back({b, e, summary, detail});
  }

  static ParseResult run(std::string source, std::string filename, Pos start);

  // -- nesting depth --

  // One level of nested expressions or blocks while it is being parsed.
  core::DepthGuard outermost;
  // Points at the innermost guard, from which the next Level derives its own. The guards live in
  // Level objects on the call stack, so Levels must end in the reverse order of their creation.
  const core::DepthGuard* nesting = &outermost;
  struct Level {
    Parser& p;
    const core::DepthGuard* up;
    core::DepthGuard guard;
    // The enclosing guard is read into `up` and used to build `guard` before `nesting` is
    // redirected; the destructor puts `up` back on every way out of the scope.
    explicit Level(Parser& parser) : p(parser), up(parser.nesting), guard(*parser.nesting) { p.nesting = &guard; }
    ~Level() { p.nesting = up; }
    Level(const Level&) = delete;
    explicit operator bool() const { return static_cast<bool>(guard); }
  };
  bool tooDeep(const Token& t) {
    // LexDiag stores bare character pointers that are read after parsing has ended, so the
    // composed message has to be static.
    static const std::string detail = core::DepthError("The configuration").message() + ".";
    error(t, "Too deeply nested", detail.c_str());
    return false;
  }

  // -- expressions (validation; the tree keeps tokens) --

  // Newline and comment tokens are skipped inside brackets, parentheses and templates.
  std::vector<std::uint8_t> skipNl{0};
  // `skipNl` is a stack whose top says whether line breaks are insignificant at this point. The
  // bottom entry is 0, for the body level where a newline ends an argument, and it must stay.
  // Whoever pushes an entry pops it on the failure paths too, or the recovery that follows would
  // read lines wrongly.
  void skip() {
    if (!skipNl.back()) return;
    while (toks[pos].type == TokenType::Newline || toks[pos].type == TokenType::Comment) ++pos;
  }
  // Moves `pos` over skipped tokens, so cur() afterwards is the token whose type was returned.
  // Code that has to notice a line break reads toks[pos] directly instead.
  TokenType peek() {
    skip();
    return toks[pos].type;
  }
  bool accept(TokenType t) {
    if (peek() != t) return false;
    ++pos;
    return true;
  }
  // On failure the unexpected token is not consumed; the error is placed on it.
  bool expect(TokenType t, const char* summary, const char* detail) {
    if (accept(t)) return true;
    error(cur(), summary, detail);
    return false;
  }
  // Keywords arrive from the lexer as plain identifiers, so their text is compared. Nothing is
  // consumed apart from skippable newlines and comments.
  bool isKeyword(std::string_view kw) {
    return peek() == TokenType::Ident && cur().bytes() == kw;
  }

  bool expression() {
    // Brackets, call arguments, templates and conditional branches all recurse through here, so
    // this one guard bounds how deep the call stack grows for them.
    Level level(*this);
    if (!level) return tooDeep(cur());
    return conditional();
  }

  bool conditional() {
    if (!binary(0)) return false;
    if (peek() == TokenType::Question) {
      ++pos;
      if (!expression()) return false;
      if (!expect(TokenType::Colon, "Missing false expression in conditional",
                  "The conditional operator (...?...:...) requires a false expression, delimited by a colon."))
        return false;
      // The false branch is a full expression again, so "a ? b : c ? d : e" nests to the right and
      // takes one Level more for each further conditional.
      return expression();
    }
    return true;
  }

  // A higher number binds tighter. The -1 for any other token is below the lowest minLevel of 0,
  // which ends the loop in binary().
  static int level(TokenType t) {
    switch (t) {
      case TokenType::Or: return 0;
      case TokenType::And: return 1;
      case TokenType::EqualOp: case TokenType::NotEqual: return 2;
      case TokenType::LessThan: case TokenType::LessThanEq:
      case TokenType::GreaterThan: case TokenType::GreaterThanEq: return 3;
      case TokenType::Plus: case TokenType::Minus: return 4;
      case TokenType::Star: case TokenType::Slash: case TokenType::Percent: return 5;
      default: return -1;
    }
  }

  // Precedence climbing over the binary operators.
  bool binary(int minLevel) {
    if (!unary()) return false;
    for (;;) {
      int lvl = level(peek());
      if (lvl < minLevel) return true;
      ++pos;
      // The right side takes only operators that bind tighter. In "a - b * c" the minus has level
      // 4, so binary(5) reads b, accepts the star of level 5 and reads c. In "a - b - c" binary(5)
      // returns after b, and this loop takes the second minus, which groups to the left.
      if (!binary(lvl + 1)) return false;
    }
  }

  bool unary() {
    TokenType t = peek();
    if (t == TokenType::Minus || t == TokenType::Bang) {
      ++pos;
      // A chain such as "!!!!x" recurses here without passing through expression(), so it needs a
      // Level of its own.
      Level level(*this);
      if (!level) return tooDeep(cur());
      return unary();
    }
    return postfix();
  }

  bool postfix() {
    if (!primary()) return false;
    for (;;) {
      TokenType t = peek();
      if (t == TokenType::Dot) {
        ++pos;
        TokenType n = peek();
        // Besides names this admits a numeric index as in "list.0" and the splat "list.*".
        if (n == TokenType::Ident || n == TokenType::NumberLit || n == TokenType::Star) {
          ++pos;
          continue;
        }
        error(cur(), "Invalid attribute name", "An attribute name is required after a dot.");
        return false;
      }
      if (t == TokenType::OBrack) {
        ++pos;
        // Inside the brackets line breaks are free, even when the whole expression stands at body
        // level. The entry is popped before `ok` is examined so that failure leaves the stack
        // balanced.
        skipNl.push_back(true);
        bool ok = accept(TokenType::Star) || expression();
        ok = ok && expect(TokenType::CBrack, "Missing close bracket on index",
                          "The index operator must end with a closing bracket (\"]\").");
        skipNl.pop_back();
        if (!ok) return false;
        continue;
      }
      return true;
    }
  }

  // Called with `pos` on "for" and with a true entry already on top of `skipNl`, so the parts may
  // be spread over several lines. `close` also selects the form: with CBrace a "=>" and a value
  // expression must follow the key, with CBracket they are not looked for.
  bool forExpression(TokenType close) {
    ++pos;  // for
    if (!expect(TokenType::Ident, "Invalid 'for' expression", "For expression requires variable name after 'for'."))
      return false;
    if (accept(TokenType::Comma) &&
        !expect(TokenType::Ident, "Invalid 'for' expression", "For expression requires value variable name after comma."))
      return false;
    if (!isKeyword("in")) {
      error(cur(), "Invalid 'for' expression", "For expression requires the 'in' keyword after its name declarations.");
      return false;
    }
    ++pos;
    if (!expression()) return false;
    if (!expect(TokenType::Colon, "Invalid 'for' expression", "For expression requires a colon after the collection expression."))
      return false;
    if (!expression()) return false;
    if (close == TokenType::CBrace) {
      if (!expect(TokenType::FatArrow, "Invalid 'for' expression", "Key expression is required when building an object."))
        return false;
      if (!expression()) return false;
      // The grouping mark after the value is optional, so the result is ignored.
      accept(TokenType::Ellipsis);
    }
    if (isKeyword("if")) {
      ++pos;
      if (!expression()) return false;
    }
    return expect(close, "Invalid 'for' expression", "Extra characters after the end of the 'for' expression.");
  }

  // Called after the opening quote or heredoc token has been consumed; on success the matching
  // closing token is consumed as well. A false entry covers the literal parts, and each "${" or
  // "%{" sequence pushes a true one on top of it, so an interpolation may span lines while the
  // text around it is taken token by token.
  bool template_(TokenType close) {
    skipNl.push_back(false);
    bool ok = true;
    for (;;) {
      TokenType t = toks[pos].type;
      if (t == close) {
        ++pos;
        break;
      }
      if (t == TokenType::QuotedLit || t == TokenType::StringLit) {
        ++pos;
        continue;
      }
      if (t == TokenType::TemplateInterp || t == TokenType::TemplateControl) {
        bool control = t == TokenType::TemplateControl;
        ++pos;
        skipNl.push_back(true);
        if (control) {
          // An empty keyword stands for anything that is not an identifier and falls through to
          // the error at the end of the chain.
          std::string_view kw = peek() == TokenType::Ident ? cur().bytes() : std::string_view{};
          if (kw == "if") {
            ++pos;
            ok = expression();
          } else if (kw == "for") {
            ++pos;
            ok = expect(TokenType::Ident, "Invalid 'for' directive", "For directive requires variable name after 'for'.");
            if (ok && accept(TokenType::Comma))
              ok = expect(TokenType::Ident, "Invalid 'for' directive", "For directive requires value variable name after comma.");
            if (ok && isKeyword("in")) {
              ++pos;
              ok = expression();
            } else if (ok) {
              error(cur(), "Invalid 'for' directive", "For directive requires 'in' keyword after names.");
              ok = false;
            }
          } else if (kw == "else" || kw == "endif" || kw == "endfor") {
            ++pos;
          } else {
            error(cur(), "Invalid template directive",
                  "A template directive keyword (\"if\", \"for\", etc) is expected at the beginning of a %{ sequence.");
            ok = false;
          }
        } else {
          ok = expression();
        }
        // The closing brace is looked for while the true entry is still on the stack, so it may
        // stand on a line of its own.
        if (ok)
          ok = expect(TokenType::TemplateSeqEnd, "Extra characters after interpolation expression",
                      "Expected a closing brace to end the interpolation expression, but found extra characters.");
        skipNl.pop_back();
        if (!ok) break;
        continue;
      }
      if (t == TokenType::EOF_) {
        ok = false;  // the lexer reported the unterminated string
        break;
      }
      error(toks[pos], "Invalid template", "Unexpected token in template.");
      ok = false;
      break;
    }
    skipNl.pop_back();
    return ok;
  }

  bool primary() {
    TokenType t = peek();
    switch (t) {
      case TokenType::NumberLit:
        ++pos;
        return true;
      case TokenType::Ident: {
        ++pos;
        // Two colons in a row are required, so the single colon of "c ? a : b" is left to
        // conditional(). Looking ahead stays within the vector: a token at `pos + 1` or `pos + 2`
        // is read only after the one before it proved to be a colon, and the last token is EOF_.
        if (toks[pos].type == TokenType::Colon && toks[pos + 1].type == TokenType::Colon) {
          // namespaced function: provider::name::fn(...)
          while (toks[pos].type == TokenType::Colon && toks[pos + 1].type == TokenType::Colon &&
                 toks[pos + 2].type == TokenType::Ident)
            pos += 3;
        }
        // Read without peek(), so the parenthesis must follow the name with no line break between
        // them, even where newlines are otherwise skipped.
        if (toks[pos].type == TokenType::OParen) {
          ++pos;
          skipNl.push_back(true);
          bool ok = true;
          if (peek() != TokenType::CParen) {
            for (;;) {
              if (!expression()) {
                ok = false;
                break;
              }
              // An expansion "..." ends the argument list: a comma may still follow it, but no
              // further argument.
              if (accept(TokenType::Ellipsis)) {
                accept(TokenType::Comma);
                break;
              }
              if (!accept(TokenType::Comma)) break;
              // Allows a trailing comma, as in "f(a, b,)".
              if (peek() == TokenType::CParen) break;
            }
          }
          ok = ok && expect(TokenType::CParen, "Missing close parenthesis",
                            "The function call must end with a closing parenthesis (\")\").");
          skipNl.pop_back();
          return ok;
        }
        return true;
      }
      case TokenType::OQuote:
        ++pos;
        return template_(TokenType::CQuote);
      case TokenType::OHeredoc:
        ++pos;
        return template_(TokenType::CHeredoc);
      case TokenType::OParen: {
        ++pos;
        skipNl.push_back(true);
        bool ok = expression() && expect(TokenType::CParen, "Unbalanced parentheses",
                                         "Expected a closing parenthesis to terminate the expression.");
        skipNl.pop_back();
        return ok;
      }
      case TokenType::OBrack: {
        ++pos;
        skipNl.push_back(true);
        bool ok = true;
        // `for` starts a for expression only if an identifier comes right after it; otherwise, as
        // in "[for, x]", it is read as an ordinary name.
        if (isKeyword("for") && toks[pos + 1].type == TokenType::Ident) {
          ok = forExpression(TokenType::CBrack);
        } else {
          // The closing bracket is tested before each element, which admits both "[]" and a
          // trailing comma. Leaving the loop for want of a comma leads to the check below, whose
          // message therefore speaks of a separator.
          while (ok && peek() != TokenType::CBrack) {
            ok = expression();
            if (!ok) break;
            if (!accept(TokenType::Comma)) break;
          }
          ok = ok && expect(TokenType::CBrack, "Missing item separator",
                            "Expected a comma to mark the beginning of the next item.");
        }
        skipNl.pop_back();
        return ok;
      }
      case TokenType::OBrace:
        ++pos;
        return object();
      default:
        if (t == TokenType::EOF_)
          error(cur(), "Missing expression", "Expected the start of an expression, but found the end of the file.");
        else
          error(cur(), "Invalid expression", "Expected the start of an expression, but found an invalid expression token.");
        return false;
    }
  }

  // Called after "{" has been consumed. Newlines are skipped at first so that a `for` on a later
  // line is still found.
  bool object() {
    skipNl.push_back(true);
    if (isKeyword("for") && toks[pos + 1].type == TokenType::Ident) {
      bool ok = forExpression(TokenType::CBrace);
      skipNl.pop_back();
      return ok;
    }
    // From here on a newline separates items, so it must be seen and not skipped.
    skipNl.back() = false;
    bool ok = true;
    for (;;) {
      while (toks[pos].type == TokenType::Newline || toks[pos].type == TokenType::Comment) ++pos;
      if (toks[pos].type == TokenType::CBrace) {
        ++pos;
        break;
      }
      // The key is parsed as a general expression, so a quoted template or a parenthesised
      // expression is accepted as well as a name.
      skipNl.push_back(false);
      ok = expression();
      skipNl.pop_back();
      if (!ok) break;
      if (toks[pos].type != TokenType::Equal && toks[pos].type != TokenType::Colon) {
        error(cur(), "Missing key/value separator",
              "Expected an equals sign (\"=\") to mark the beginning of the attribute value.");
        ok = false;
        break;
      }
      ++pos;
      skipNl.push_back(false);
      ok = expression();
      skipNl.pop_back();
      if (!ok) break;
      TokenType n = toks[pos].type;
      while (n == TokenType::Comment) n = toks[++pos].type;
      if (n == TokenType::Comma || n == TokenType::Newline) {
        ++pos;
        continue;
      }
      // The brace is left for the top of the loop, which consumes it; this is how "{ a = 1 }" ends
      // without a separator.
      if (n == TokenType::CBrace) continue;
      error(cur(), "Missing attribute separator",
            "Expected a newline or comma to mark the beginning of the next attribute.");
      ok = false;
      break;
    }
    skipNl.pop_back();
    return ok;
  }

  // Skips to the end of the line at bracket depth zero (error recovery).
  void skipLine() {
    int depth = 0;
    while (toks[pos].type != TokenType::EOF_) {
      const Token& t = toks[pos];
      // The depth can drop below zero when skipping starts inside brackets, hence the comparison
      // with <= and not ==.
      if (t.type == TokenType::Newline && depth <= 0) {
        ++pos;
        return;
      }
      // Stops in front of the brace so that the enclosing block can still be closed by it. The
      // call may therefore not move at all, and a caller that loops has to make sure of its own
      // progress.
      if (depth <= 0 && t.type == TokenType::CBrace) return;
      depth += detail::bracketChange(t.type);
      ++pos;
    }
  }

  // Skips from "{" past its matching "}" (or to the end of the file), and the line break after it.
  void skipBlock() {
    // `pos` must be on "{", or the loop would stop after one token. For "{ a = { } }" the depth
    // runs 1, 2, 1, 0. It counts instead of recursing, so it can pass over blocks of any depth.
    int depth = 0;
    while (toks[pos].type != TokenType::EOF_) {
      depth += detail::bracketChange(toks[pos++].type);
      if (depth <= 0) break;
    }
    if (toks[pos].type == TokenType::Newline) ++pos;
  }

  // Half open: [b, e) as indices into `toks`. Nothing may be added to or removed from `toks` once
  // parsing has begun, since nodes keep these spans; moving the whole vector later keeps its
  // buffer.
  std::span<const Token> range(std::size_t b, std::size_t e) const {
    return std::span<const Token>(toks.data() + b, e - b);
  }

  // -- bodies --

  // A node in the source's arena (on the heap once the arena is full). Its owner must set its
  // src_ to `src` before anything else.
  std::size_t arenaUsed = 0;
  template <class T>
  T* make() {
    // Rounds up to the alignment of T, a power of two: with 13 bytes used and an alignment of 8,
    // (13 + 7) & ~7 gives 16.
    std::size_t at = (arenaUsed + alignof(T) - 1) & ~(alignof(T) - 1);
    if (at + sizeof(T) > src->arenaSize) return new T();
    arenaUsed = at + sizeof(T);
    return new (src->arena.get() + at) T();
  }

  // Entries of the bodies being parsed; each body takes its own from `mark` on when it is done,
  // so its vector is allocated once at its final size.
  std::vector<BodyItem> items;

  // `items` serves as a stack for nested bodies. If the outer body has 3 entries and an inner one
  // adds 2, the inner mark is 3: entries 3 and 4 move into the inner body, the stack shrinks back
  // to 3, and the outer body then pushes the finished block as its entry 3.
  void finishBody(Body& body, std::size_t mark) {
    body.items_.reserve(body.items_.size() + (items.size() - mark));
    for (std::size_t i = mark; i < items.size(); ++i) body.items_.push_back(std::move(items[i]));
    items.resize(mark);
  }

  void addOther(std::size_t mark, std::size_t b, std::size_t e) {
    if (b >= e) return;
    // Entries below `mark` belong to an enclosing body and must not be extended. Within this body,
    // a run that starts where the last one ended is merged: [0, 2) followed by [2, 3) becomes [0,
    // 3).
    if (items.size() > mark) {
      BodyItem& last = items.back();
      if (last.kind == BodyItem::Kind::Other && !last.own &&
          last.ref.data() + last.ref.size() == toks.data() + b) {
        last.ref = std::span<const Token>(last.ref.data(), last.ref.size() + (e - b));
        return;
      }
    }
    BodyItem it;
    it.kind = BodyItem::Kind::Other;
    it.ref = range(b, e);
    items.push_back(std::move(it));
  }

  // `top` is true for the file itself, where a closing brace is an error and not the end of the
  // body.
  void parseBody(Body& body, bool top) {
    std::size_t mark = items.size();
    parseBodyItems(mark, top);
    finishBody(body, mark);
  }

  void parseBodyItems(std::size_t mark, bool top) {
    std::size_t lead = pos;  // start of comment lines that may belong to the next item
    for (;;) {
      const Token& t = toks[pos];
      switch (t.type) {
        case TokenType::EOF_:
          addOther(mark, lead, pos);
          return;
        case TokenType::CBrace:
          // The brace is not consumed in a nested body; parseItem takes it as the start of the
          // block's tail.
          addOther(mark, lead, pos);
          if (!top) return;
          error(t, "Argument or block definition required", "An argument or block definition is required here.");
          {
            // The stray brace and the rest of its line stay in the tree as plain tokens, so
            // writing the tree back does not lose them.
            std::size_t from = pos++;
            skipLine();
            addOther(mark, from, pos);
          }
          lead = pos;
          break;
        case TokenType::Newline:
          ++pos;
          // Reached for blank lines. Comments collected so far are stored together with the blank
          // line, which separates them from the item that follows.
          addOther(mark, lead, pos);
          lead = pos;
          break;
        case TokenType::Comment:
          // `lead` is left where it is, so a comment directly above an item, or before it on the
          // same line, becomes part of that item and is removed or moved together with it.
          ++pos;
          if (toks[pos].type == TokenType::Newline) ++pos;
          break;
        case TokenType::Ident:
          parseItem(mark, lead, top);
          lead = pos;
          break;
        default: {
          addOther(mark, lead, pos);
          if (t.type == TokenType::OQuote)
            error(t, "Invalid argument name", "Argument names must not be quoted.");
          else
            error(t, "Argument or block definition required", "An argument or block definition is required here.");
          std::size_t from = pos;
          skipLine();
          // Ensures progress: without a step the loop would meet the same token again.
          if (pos == from && toks[pos].type != TokenType::EOF_) ++pos;
          addOther(mark, from, pos);
          lead = pos;
        }
      }
    }
  }

  // Attribute or block whose name is at pos; its lead comments start at `lead`.
  void parseItem(std::size_t mark, std::size_t lead, bool top, bool singleLine = false) {
    const std::size_t nameAt = pos;
    const Token& next = toks[pos + 1];
    // The token after the name decides: "=" makes an argument, anything else is tried as a block
    // header. An identifier is never the last token, so `pos + 1` exists.
    if (next.type == TokenType::Equal) {
      std::unique_ptr<Attribute, NodeDelete> a(make<Attribute>());
      // This has to come first. NodeDelete finds out through src_ whether the node lies in the
      // arena, and without it would `delete` arena memory.
      a->src_ = src;
      // Indices count from `lead`, where the attribute's own span begins. With a comment and a
      // newline token in front of "a = 1", the name is 2, the expression begins at 4 and ends at
      // 5.
      a->nameIdx_ = static_cast<std::uint32_t>(nameAt - lead);
      pos += 2;
      a->exprBegin_ = static_cast<std::uint32_t>(pos - lead);
      std::size_t from = pos;
      if (!expression()) {
        // Back to the start of the expression, so that skipLine counts its brackets from depth
        // zero. The skipped tokens become the expression, without the final newline, and the
        // attribute stays in the tree under its name.
        pos = from;
        skipLine();
        std::size_t end = pos;
        if (end > from && toks[end - 1].type == TokenType::Newline) --end;
        a->exprEnd_ = static_cast<std::uint32_t>(end - lead);
      } else {
        a->exprEnd_ = static_cast<std::uint32_t>(pos - lead);
        // The trailing comment belongs to the attribute but lies after exprEnd_, so it outlives a
        // change of the value.
        if (toks[pos].type == TokenType::Comment) ++pos;
        TokenType t = toks[pos].type;
        if (t == TokenType::Newline) {
          ++pos;
        } else if (t == TokenType::EOF_ || (t == TokenType::CBrace && singleLine)) {
          // end of the file or of a single-line block
        } else if (t == TokenType::CBrace && !top) {
          // The brace is not skipped here, because the enclosing block needs it to close.
          error(toks[pos], "Missing newline after argument", "An argument definition must end with a newline.");
        } else {
          error(toks[pos], "Missing newline after argument", "An argument definition must end with a newline.");
          skipLine();
        }
      }
      // Runs from the lead comments through the line end, so that neighbouring items leave no
      // tokens out between them.
      a->ref_ = range(lead, pos);
      BodyItem it;
      it.kind = BodyItem::Kind::Attribute;
      it.attr = std::move(a);
      items.push_back(std::move(it));
      return;
    }

    std::unique_ptr<Block, NodeDelete> b(make<Block>());
    // Needed before any of the early returns below, which destroy the node through NodeDelete.
    b->src_ = src;
    b->typeIdx_ = static_cast<std::uint32_t>(nameAt - lead);
    ++pos;
    bool ok = true;
    for (;;) {
      TokenType t = toks[pos].type;
      if ((t == TokenType::Ident || t == TokenType::OQuote) && b->labels_.empty()) b->labels_.reserve(2);
      if (t == TokenType::Ident) {
        b->labels_.emplace_back(toks[pos++].bytes());
        continue;
      }
      if (t == TokenType::OQuote) {
        std::size_t q = pos++;
        std::string label;
        // Labels are stored decoded, while the head tokens keep the spelling of the source.
        // Several literal tokens in a row are joined into one label.
        if (toks[pos].type == TokenType::QuotedLit) label = detail::decodeQuoted(toks[pos++].bytes());
        while (toks[pos].type == TokenType::QuotedLit) label += detail::decodeQuoted(toks[pos++].bytes());
        if (toks[pos].type != TokenType::CQuote) {
          if (toks[pos].type == TokenType::TemplateInterp || toks[pos].type == TokenType::TemplateControl)
            error(toks[pos], "Invalid block label", "Template sequences are not allowed in block labels.");
          else if (toks[pos].type != TokenType::EOF_)
            error(toks[q], "Invalid block label", "A block label must be a quoted string.");
          ok = false;
          break;
        }
        ++pos;
        b->labels_.push_back(std::move(label));
        continue;
      }
      break;
    }
    // The header must reach "{" on the same line, since newlines are not skipped here. A lone name
    // on a line gets the message about the equals sign, because a forgotten value is then the
    // likely cause.
    if (ok && toks[pos].type != TokenType::OBrace) {
      if (b->labels_.empty() && (toks[pos].type == TokenType::Newline || toks[pos].type == TokenType::EOF_))
        error(toks[pos], "Argument or block definition required",
              "An argument or block definition is required here. To set an argument, use the equals sign \"=\" to introduce the argument value.");
      else
        error(toks[pos], "Invalid block definition",
              "Either a quoted string block label or an opening brace (\"{\") is expected here.");
      ok = false;
    }
    if (!ok) {
      skipLine();
      // The lead comments and the rejected line go into the body as plain tokens; the block node
      // itself is dropped.
      addOther(mark, lead, pos);
      return;
    }
    // Lives until the end of the method and so covers the nested body, whose blocks come back
    // here.
    Level level(*this);
    if (!level) {
      // Kept as it stands, without its body.
      tooDeep(toks[pos]);
      skipBlock();
      addOther(mark, lead, pos);
      return;
    }
    // Kept so that a missing closing brace is reported at the opening one and not at the end of
    // the file.
    const Token& open = toks[pos++];
    bool closed = false;
    std::size_t tailAt = pos;
    if (toks[pos].type == TokenType::Newline) {
      ++pos;
      // The head includes the line break after "{". The writer relies on this to tell a multi-line
      // block from a single-line one.
      b->head_ = range(lead, pos);
      parseBody(b->body_, false);
      tailAt = pos;
      if (toks[pos].type != TokenType::CBrace) {
        error(open, "Unclosed configuration block",
              "There is no closing brace for this block before the end of the file. This may be caused by incorrect brace nesting elsewhere in this file.");
      } else {
        ++pos;
        closed = true;
      }
    } else {
      b->head_ = range(lead, pos);
      // The single-line form has at most one argument and does not go through parseBody, so it
      // sets its own mark and finishes the body itself.
      std::size_t inner = items.size();
      if (toks[pos].type == TokenType::Ident && toks[pos + 1].type == TokenType::Equal) {
        parseItem(inner, pos, false, true);
      } else if (toks[pos].type != TokenType::CBrace) {
        error(toks[pos], "Invalid single-argument block definition",
              "A single-line block definition must end with a closing brace immediately after its single argument definition.");
        // Whatever stands in place of the argument is kept in the body, up to but not including
        // the brace or line end.
        std::size_t from = pos;
        while (toks[pos].type != TokenType::CBrace && toks[pos].type != TokenType::Newline &&
               toks[pos].type != TokenType::EOF_)
          ++pos;
        addOther(inner, from, pos);
      }
      finishBody(b->body_, inner);
      tailAt = pos;
      if (toks[pos].type == TokenType::CBrace) {
        ++pos;
        closed = true;
      } else {
        error(toks[pos], "Invalid single-argument block definition",
              "A single-line block definition must end with a closing brace immediately after its single argument definition.");
      }
    }
    if (closed) {
      // A comment behind the closing brace belongs to the tail. Next there must be a newline, the
      // end of the file or, in a nested body, the brace of the enclosing block.
      if (toks[pos].type == TokenType::Comment) ++pos;
      if (toks[pos].type == TokenType::Newline) {
        ++pos;
      } else if (toks[pos].type != TokenType::EOF_ && !(toks[pos].type == TokenType::CBrace && !top)) {
        error(toks[pos], "Missing newline after block definition", "A block definition must end with a newline.");
        // The rest of the line becomes part of the tail, so it is still written out.
        skipLine();
      }
    }
    // Empty if the block was not closed, as `pos` has not moved since tailAt was set.
    b->tail_ = range(tailAt, pos);
    BodyItem it;
    it.kind = BodyItem::Kind::Block;
    it.block = std::move(b);
    items.push_back(std::move(it));
  }
};

ParseResult parse(std::string source, std::string filename, Pos start) {
  return Parser::run(std::move(source), std::move(filename), start);
}

ParseResult Parser::run(std::string source, std::string filename, Pos start) {
  ParseResult r;
  Parser p;
  p.src = std::make_shared<Source>();
  p.src->text = std::move(source);
  p.start = start;
  p.toks = detail::lex(p.src->text, &p.diags);
  // A first guess to save reallocations, not a limit: 3200 tokens reserve 116 entries.
  p.items.reserve(p.toks.size() / 32 + 16);
  {
    // Every attribute has its "=", every block its "{".
    std::size_t equals = 0, braces = 0;
    for (const Token& t : p.toks) {
      equals += t.type == TokenType::Equal;
      braces += t.type == TokenType::OBrace;
    }
    // An estimate from above for the nodes, since "=" and "{" inside object values are counted
    // too; the 64 bytes leave room for alignment. If it should ever fall short, make() uses the
    // heap.
    std::size_t size = equals * sizeof(Attribute) + braces * sizeof(Block) + 64;
    // The bytes stay uninitialised; make() constructs the nodes in them one after another.
    p.src->arena = std::make_unique_for_overwrite<std::byte[]>(size);
    p.src->arenaSize = size;
    detail::adviseHugePages(p.src->arena.get(), size);
  }
  p.parseBody(r.file.body_, true);
  // A top-level body returns at EOF_ only, so `pos` is on that token now.
  r.file.eof_ = p.toks[p.pos];  // EOF, with the white space before it
  if (!p.diags.empty()) {
    // The index is built only when there is something to report. It looks into the source text, so
    // positions are resolved while `p.src` still holds it.
    detail::LineIndex idx(p.src->text, start);
    r.diagnostics.reserve(p.diags.size());
    for (const auto& d : p.diags) {
      Diagnostic out;
      out.severity = Severity::Error;
      out.summary = d.summary;
      out.detail = d.detail;
      out.subject.filename = filename;
      out.subject.start = idx.at(d.begin);
      out.subject.end = idx.at(d.end);
      r.diagnostics.push_back(std::move(out));
    }
  }
  p.src->tokens = std::move(p.toks);
  r.file.source_ = std::move(p.src);
  r.file.filename_ = std::move(filename);
  return r;
}

core::Result<File> parseFile(std::string source, std::string filename) {
  ParseResult r = parse(std::move(source), std::move(filename));
  // A single error discards the tree. Callers that want the partial tree along with the
  // diagnostics use parse().
  if (r.diagnostics.hasErrors()) return core::Fail(r.diagnostics.toError());
  return std::move(r.file);
}

// ---- tree: attributes ----------------------------------------------------------------------

std::string_view Attribute::name() const { return tokens()[nameIdx_].bytes(); }

std::span<const Token> Attribute::exprTokens() const {
  return tokens().subspan(exprBegin_, exprEnd_ - exprBegin_);
}

std::string Attribute::exprText() const {
  std::string out;
  for (const Token& t : exprTokens()) {
    // The blanks before the first token are included, so "a = 1 + 2" yields " 1 + 2".
    out += t.spacesBefore();
    out += t.bytes();
  }
  return out;
}

// Rebuilds the token list as old start, new expression, old rest. For "a = 1" with its newline and
// the new text "x + y", 2 + 3 + 1 tokens result and exprEnd_ becomes 5. exprBegin_ and nameIdx_
// stay valid because nothing before the expression changes.
void Attribute::replaceExpr(std::string text) {
  // The added blank separates the value from the "=", so callers pass text without leading blanks.
  auto storage = makeSource(" " + text);
  std::span<const Token> old = tokens();
  std::vector<Token> next;
  next.reserve(old.size() - (exprEnd_ - exprBegin_) + storage->tokens.size());
  next.insert(next.end(), old.begin(), old.begin() + exprBegin_);
  next.insert(next.end(), storage->tokens.begin(), storage->tokens.end());
  std::uint32_t end = static_cast<std::uint32_t>(next.size());
  next.insert(next.end(), old.begin() + exprEnd_, old.end());
  // Assigned only after the old tokens have been copied, since `old` can be a view of own_ if the
  // expression was replaced before.
  own_ = std::move(next);
  exprEnd_ = end;
  // Keeps the text of the new tokens alive. An earlier edit can be released here, as the tokens
  // outside the expression do not refer to it.
  edit_ = std::move(storage);
  // Tells the writer to indent the further lines of a multi-line value to the attribute's depth.
  edited_ = true;
}

void Attribute::setString(std::string_view s) { replaceExpr(quoteString(s)); }
void Attribute::setTraversal(const Traversal& t) { replaceExpr(t.text()); }
void Attribute::setValue(const Value& v, const RenderOptions& o) { replaceExpr(renderValue(v, o)); }
void Attribute::setValue(const Value& v) { replaceExpr(renderValue(v)); }
void Attribute::setRaw(std::string_view text) {
  // Leading blanks are cut because replaceExpr puts one in; text of nothing but blanks becomes an
  // empty expression.
  std::size_t b = text.find_first_not_of(" \t");
  replaceExpr(std::string(b == std::string_view::npos ? std::string_view{} : text.substr(b)));
}
void Attribute::setRawTokens(std::span<const Token> tokens) {
  std::string text;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The blanks of the first token are dropped for the same reason, those between tokens are
    // kept.
    if (i) text += tokens[i].spacesBefore();
    text += tokens[i].bytes();
  }
  replaceExpr(std::move(text));
}

// ---- tree: bodies ----------------------------------------------------------------------------

Body::Body() = default;
Body::~Body() = default;
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;

// The pointers are borrowed, in body order. Nodes are held by pointer, so appending items does not
// move them, but removing an item destroys its node.
std::vector<Attribute*> Body::attributes() const {
  std::vector<Attribute*> out;
  for (const auto& it : items_)
    if (it.kind == BodyItem::Kind::Attribute) out.push_back(it.attr.get());
  return out;
}

std::vector<Block*> Body::blocks() const {
  std::vector<Block*> out;
  for (const auto& it : items_)
    if (it.kind == BodyItem::Kind::Block) out.push_back(it.block.get());
  return out;
}

std::vector<Block*> Body::blocks(std::string_view type) const {
  std::vector<Block*> out;
  for (const auto& it : items_)
    if (it.kind == BodyItem::Kind::Block && it.block->type() == type) out.push_back(it.block.get());
  return out;
}

// With duplicate names the first one is found; null if there is none.
Attribute* Body::attribute(std::string_view name) const {
  for (const auto& it : items_)
    if (it.kind == BodyItem::Kind::Attribute && it.attr->name() == name) return it.attr.get();
  return nullptr;
}

Block* Body::block(std::string_view type, std::span<const std::string> labels) const {
  for (const auto& it : items_) {
    if (it.kind != BodyItem::Kind::Block || it.block->type() != type) continue;
    const auto& l = it.block->labels();
    // Number and order of the labels must both agree: {"a"} does not find a block labelled {"a",
    // "b"}.
    if (std::equal(l.begin(), l.end(), labels.begin(), labels.end())) return it.block.get();
  }
  return nullptr;
}

// Comments and blank lines do not count, so an empty body may still have text to write.
bool Body::empty() const {
  return std::none_of(items_.begin(), items_.end(),
                      [](const BodyItem& it) { return it.kind != BodyItem::Kind::Other; });
}

// Called before an item is appended, so that it does not end up on the line of the last one, as
// after a final "a = 1" without a line break.
void Body::ensureNewline() {
  if (items_.empty()) return;
  const BodyItem& last = items_.back();
  std::span<const Token> t;
  if (last.kind == BodyItem::Kind::Other) t = last.tokens();
  if (last.kind == BodyItem::Kind::Attribute) t = last.attr->tokens();
  if (last.kind == BodyItem::Kind::Block) t = last.block->tail_;
  if (!t.empty() && t.back().type == TokenType::Newline) return;
  appendNewline();
}

Attribute& Body::newAttribute(std::string_view name, std::string_view exprText) {
  ensureNewline();
  auto a = std::make_unique<Attribute>();
  // A complete line is lexed, which fixes the indices below: the name is token 0, "=" is token 1
  // and the last token is the newline. This holds as long as `name` lexes as a single token. For
  // "x = 1 + 2" there are 6 tokens and exprEnd_ is 5.
  a->src_ = makeSource(fmt::format("{} = {}\n", name, exprText));
  a->ref_ = a->src_->tokens;
  a->nameIdx_ = 0;
  a->exprBegin_ = 2;
  a->exprEnd_ = static_cast<std::uint32_t>(a->ref_.size() - 1);
  // Marks the whole line as new, so the writer adds the indentation of the body it ends up in.
  a->fresh_ = true;
  a->edited_ = true;
  BodyItem it;
  it.kind = BodyItem::Kind::Attribute;
  // The node is on the heap, outside the arena of its source, so NodeDelete will free it with
  // `delete`.
  it.attr.reset(a.release());
  items_.push_back(std::move(it));
  return *items_.back().attr;
}

Attribute& Body::setAttributeString(std::string_view name, std::string_view s) {
  // An existing attribute is changed in place and keeps its position and comments; a missing one
  // is appended at the end of the body. The three setters that follow work alike.
  if (Attribute* a = attribute(name)) {
    a->setString(s);
    return *a;
  }
  return newAttribute(name, quoteString(s));
}

Attribute& Body::setAttributeTraversal(std::string_view name, const Traversal& t) {
  if (Attribute* a = attribute(name)) {
    a->setTraversal(t);
    return *a;
  }
  return newAttribute(name, t.text());
}

Attribute& Body::setAttributeValue(std::string_view name, const Value& v) {
  if (Attribute* a = attribute(name)) {
    a->setValue(v);
    return *a;
  }
  return newAttribute(name, renderValue(v));
}

Attribute& Body::setAttributeRaw(std::string_view name, std::string_view exprText) {
  if (Attribute* a = attribute(name)) {
    a->setRaw(exprText);
    return *a;
  }
  std::size_t b = exprText.find_first_not_of(" \t");
  return newAttribute(name, b == std::string_view::npos ? std::string_view{} : exprText.substr(b));
}

bool Body::removeAttribute(std::string_view name) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->kind == BodyItem::Kind::Attribute && it->attr->name() == name) {
      // The comments attached to the attribute go with it, as they are part of its tokens. Later
      // duplicates of the name remain.
      items_.erase(it);
      return true;
    }
  }
  return false;
}

bool Body::removeBlock(const Block* block) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    // Compares identity, not content. After a successful call `block` points to a destroyed node.
    if (it->kind == BodyItem::Kind::Block && it->block.get() == block) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

Block& Body::appendBlock(Block block) {
  ensureNewline();
  BodyItem it;
  it.kind = BodyItem::Kind::Block;
  // The block moves into a heap node of its own, so the returned reference stays good while
  // further items are added.
  it.block.reset(new Block(std::move(block)));
  items_.push_back(std::move(it));
  return *items_.back().block;
}

Block& Body::appendNewBlock(std::string type, std::vector<std::string> labels) {
  return appendBlock(Block(std::move(type), std::move(labels)));
}

void Body::appendNewline() {
  if (!items_.empty() && items_.back().kind == BodyItem::Kind::Other) {
    BodyItem& last = items_.back();
    // The parsed run is a view into the token vector shared by the whole source, which must not
    // change, so the first addition copies it into a vector owned by this item.
    if (!last.own) last.own = std::make_unique<std::vector<Token>>(last.ref.begin(), last.ref.end());
    last.own->push_back(kNewlineToken);
    return;
  }
  BodyItem it;
  it.kind = BodyItem::Kind::Other;
  it.own = std::make_unique<std::vector<Token>>(1, kNewlineToken);
  items_.push_back(std::move(it));
}

// The one place that reaches into the private parts of the tree. Its static helpers copy nodes and
// settle which source an arena node keeps; an instance is a writer that gathers its text in `out`.
struct Access {
  std::string out;

  static const std::vector<BodyItem>& items(const Body& body) { return body.items_; }
  template <class Node>
  static bool inArena(const Node& n) { return n.src_ && n.src_->holds(&n); }
  // A copy of tokens with their own text, which refers to no other source.
  static std::shared_ptr<Source> copyTokens(std::span<const Token> ts) {
    auto copy = std::make_shared<Source>();
    for (const Token& t : ts) {
      copy->text += t.spacesBefore();
      copy->text += t.bytes();
    }
    copy->tokens.reserve(ts.size());
    // Pointers are set in a second pass, once the text is complete, because appending to it could
    // move its buffer. For a token with 1 blank and 3 bytes, `at` advances by 1, is stored as its
    // start, then advances by 3.
    const char* at = copy->text.data();
    for (Token t : ts) {
      at += t.spaces;
      t.ptr = at;
      at += t.len;
      copy->tokens.push_back(t);
    }
    return copy;
  }
  // After an assignment to a node that lies in `home`'s arena: the node keeps `home` as its
  // source, and the tokens it was given are copied into a text that `home` keeps. (Keeping the
  // other source itself could make two sources keep each other.)
  static void keepHome(Attribute& a, std::shared_ptr<const Source> home) {
    // A null `home` means that the node is not in an arena and may keep any source.
    if (!home || a.src_ == home) return;
    auto copy = copyTokens(a.tokens());
    // The copy holds the same tokens in the same order, so the name and expression indices still
    // fit. own_ and edit_ are then no longer needed.
    a.ref_ = copy->tokens;
    a.own_.clear();
    a.edit_.reset();
    home->kept.push_back(std::move(copy));
    a.src_ = std::move(home);
  }
  static void keepHome(Block& b, std::shared_ptr<const Source> home) {
    if (!home || b.src_ == home) return;
    // Head and tail go into one copy and are divided again at the old head length. The body needs
    // no such treatment, as its nodes refer to their sources themselves.
    std::vector<Token> ts(b.head_.begin(), b.head_.end());
    ts.insert(ts.end(), b.tail_.begin(), b.tail_.end());
    auto copy = copyTokens(ts);
    std::span<const Token> all = copy->tokens;
    b.head_ = all.first(b.head_.size());
    b.tail_ = all.subspan(b.head_.size());
    home->kept.push_back(std::move(copy));
    b.src_ = std::move(home);
  }
  // The length of the text behind the first attribute or block that has a source, not of the body
  // itself; 0 if there is none.
  static std::size_t sourceSize(const Body& body) {
    for (const auto& it : body.items_) {
      if (it.block && it.block->src_) return it.block->src_->text.size();
      if (it.attr && it.attr->src_) return it.attr->src_->text.size();
    }
    return 0;
  }

  static void cloneBody(const Body& from, Body& to) {
    to.items_.clear();
    for (const auto& it : from.items_) {
      BodyItem c;
      c.kind = it.kind;
      // Clones are placed on the heap even if the node they come from lies in an arena. Token runs
      // in `ref` are copied as views, those in `own` as tokens.
      if (it.attr) c.attr.reset(new Attribute(*it.attr));
      if (it.block) c.block.reset(new Block(it.block->clone()));
      c.ref = it.ref;
      if (it.own) c.own = std::make_unique<std::vector<Token>>(*it.own);
      to.items_.push_back(std::move(c));
    }
  }

  void indent(int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

  // Writes tokens; with `fresh`, the first token of each line gets the nesting indentation
  // added to the spaces it carries. Tokens that follow each other in their text are written
  // as one piece.
  void tokens(std::span<const Token> ts, int depth, bool fresh, bool atLineStart) {
    const char* run = nullptr;  // bytes not written yet: [run, runEnd)
    const char* runEnd = nullptr;
    auto flush = [&] {
      if (run) out.append(run, static_cast<std::size_t>(runEnd - run));
      run = runEnd = nullptr;
    };
    for (const Token& t : ts) {
      // Newline tokens get no indentation, so blank lines stay free of trailing blanks. Pending
      // bytes must go out first to end up before it.
      if (fresh && atLineStart && t.type != TokenType::Newline) {
        flush();
        indent(depth);
      }
      // Relies on the blanks lying directly in front of the token in its text. For "a = 1" each
      // token then begins where the last one ended, and all 5 bytes are appended at once.
      const char* b = t.ptr - t.spaces;
      if (b != runEnd) {
        flush();
        run = b;
      }
      runEnd = t.ptr + t.len;
      atLineStart = t.type == TokenType::Newline;
    }
    flush();
  }

  void attribute(const Attribute& a, int depth) {
    std::span<const Token> all = a.tokens();
    if (a.fresh_) {
      tokens(all, depth, true, true);
      return;
    }
    tokens(all.subspan(0, a.exprBegin_), depth, false, false);
    // The first line follows the "=" and is not at a line start; in an edited value only the lines
    // after it are indented.
    tokens(all.subspan(a.exprBegin_, a.exprEnd_ - a.exprBegin_), depth, a.edited_, false);
    tokens(all.subspan(a.exprEnd_), depth, false, false);
  }

  void block(const Block& b, int depth) {
    tokens(b.head_, depth, b.fresh_, true);
    bool open = !b.head_.empty() && b.head_.back().type == TokenType::Newline;
    // A single-line block that has been given a new attribute or block must be opened up. For "a
    // {}" with a new "b = 1" at depth 0 the output is "a {", a line break, "  b = 1" on its line,
    // and then the brace on its own.
    if (!open && !b.body_.empty() && !b.body_.items_.empty() &&
        std::any_of(b.body_.items_.begin(), b.body_.items_.end(),
                    [](const BodyItem& it) { return it.attr ? it.attr->fresh_ : it.block && it.block->fresh_; })) {
      out += '\n';
      open = true;
    }
    body(b.body_, depth + 1);
    // True only for a block opened up just above. Its brace is written without the blanks it had
    // on the single line, but with the indentation of the block.
    if (open && !b.fresh_ && !b.tail_.empty() && b.head_.back().type != TokenType::Newline) {
      indent(depth);
      out += b.tail_.front().bytes();
      tokens(std::span<const Token>(b.tail_).subspan(1), depth, false, false);
      return;
    }
    tokens(b.tail_, depth, b.fresh_, true);
  }

  void body(const Body& body, int depth) {
    for (const auto& it : body.items_) {
      switch (it.kind) {
        case BodyItem::Kind::Attribute: attribute(*it.attr, depth); break;
        case BodyItem::Kind::Block: block(*it.block, depth); break;
        case BodyItem::Kind::Other: tokens(it.tokens(), depth, false, false); break;
      }
    }
  }
};

Attribute& Attribute::operator=(const Attribute& o) {
  if (this == &o) return *this;
  // Must be found out before src_ is overwritten, since the test for the arena reads it.
  std::shared_ptr<const Source> home = Access::inArena(*this) ? src_ : nullptr;
  src_ = o.src_;
  edit_ = o.edit_;
  ref_ = o.ref_;
  own_ = o.own_;
  nameIdx_ = o.nameIdx_;
  exprBegin_ = o.exprBegin_;
  exprEnd_ = o.exprEnd_;
  fresh_ = o.fresh_;
  edited_ = o.edited_;
  Access::keepHome(*this, std::move(home));
  return *this;
}

void NodeDelete::operator()(Attribute* a) const {
  // The memory belongs to the arena and goes away with its Source, so only the destructor is run.
  if (Access::inArena(*a)) a->~Attribute();
  else delete a;
}

void NodeDelete::operator()(Block* b) const {
  if (Access::inArena(*b)) b->~Block();
  else delete b;
}

// ---- tree: blocks ----------------------------------------------------------------------------

Block::Block(std::string type, std::vector<std::string> labels) : labels_(std::move(labels)) {
  for (auto& l : labels_) l = normalizeNFC(l);  // as quoteString writes them
  std::string text = type;
  for (const auto& l : labels_) {
    text += ' ';
    text += quoteString(l);
  }
  text += " {\n}\n";
  src_ = makeSource(std::move(text));
  std::span<const Token> t = src_->tokens;  // ... "{" "\n" "}" "\n"
  // For type "foo" without labels the tokens are foo, "{", newline, "}", newline: the head takes
  // 3, the tail 2. As the head ends in a newline, the writer treats the block as multi-line.
  head_ = t.first(t.size() - 2);
  tail_ = t.last(2);
  typeIdx_ = 0;
  fresh_ = true;
}

Block::~Block() = default;
// A node in an arena always keeps its own source (the arena's) as src_: moving from it copies
// the pointer, and what is assigned to it has its source kept by the arena's.
Block::Block(Block&& o) noexcept
    : src_(o.src_), head_(o.head_), tail_(o.tail_), typeIdx_(o.typeIdx_), labels_(std::move(o.labels_)),
      body_(std::move(o.body_)), fresh_(o.fresh_) {}

Block& Block::operator=(Block&& o) noexcept {
  if (this == &o) return *this;
  // As for attributes, the arena's source is remembered before the members are overwritten.
  std::shared_ptr<const Source> home = Access::inArena(*this) ? src_ : nullptr;
  src_ = o.src_;
  head_ = o.head_;
  tail_ = o.tail_;
  typeIdx_ = o.typeIdx_;
  labels_ = std::move(o.labels_);
  body_ = std::move(o.body_);
  fresh_ = o.fresh_;
  Access::keepHome(*this, std::move(home));
  return *this;
}

std::string_view Block::type() const { return head_[typeIdx_].bytes(); }

// The copy shares the source and its tokens but has body nodes of its own. Edits to one do not
// show in the other, because they replace a node's token list and leave the shared tokens as they
// are.
Block Block::clone() const {
  Block b;
  b.src_ = src_;
  b.head_ = head_;
  b.tail_ = tail_;
  b.typeIdx_ = typeIdx_;
  b.labels_ = labels_;
  b.fresh_ = fresh_;
  Access::cloneBody(body_, b.body_);
  return b;
}


const std::vector<BodyItem>& bodyItems(const Body& body) { return Access::items(body); }

std::size_t sourceSize(const Body& body) { return Access::sourceSize(body); }

// ---- files ---------------------------------------------------------------------------------

File::File() = default;
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

std::string File::bytes() const {
  Access w;
  // The 64 extra bytes leave room for small edits; larger ones just make the string grow.
  if (source_) w.out.reserve(source_->text.size() + 64);
  w.body(body_, 0);
  // Writes the white space between the last item and the end of the file, which belongs to no
  // item. A File without an EOF token has none.
  if (eof_.ptr) w.out += eof_.spacesBefore();
  // `out` is a member of a local object, so without the explicit move it would be copied.
  return std::move(w.out);
}

// Works on the written text; the tree keeps its own layout.
std::string File::formatted() const { return format(bytes()); }

// The text as it was parsed, without later edits; the view lasts as long as the source does.
std::string_view File::sourceText() const { return source_ ? std::string_view(source_->text) : std::string_view(); }

}  // namespace hcl
