/*
 * Turns a parsed HCL body into JSON, as an nlohmann value or as text. Both start with build(),
 * which walks the body with BodyConverter, gives each attribute's tokens to a Converter and
 * collects the result in a Doc whose nodes refer to each other by index. Children wait on one
 * shared stack until their array or object is complete; finish() then moves them into the slab.
 * toNlohmann() or DocWriter reads the Doc afterwards. A Doc may point into the body's text and
 * names, so the body must outlive it. Errors are kept in the Doc until build() returns.
 */
#include "hcl/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/limits.h"
#include "hcl/body_item.h"
#include "hcl/hcl.h"
#include "hcl/lex.h"
#include "hcl/value.h"

namespace hcl {

using nlohmann::json;
using detail::bracketChange;

namespace {

bool ignorable(TokenType t) { return t == TokenType::Newline || t == TokenType::Comment; }

// Adds quotes and heredocs to the brackets that bracketChange() counts, so a whole string is one
// nested group. Without that, the text of a template would sit at depth zero and the end of a
// string could not be found by counting.
int depthChange(TokenType t) {
  switch (t) {
    case TokenType::OQuote:
    case TokenType::OHeredoc:
      return 1;
    case TokenType::CQuote:
    case TokenType::CHeredoc:
      return -1;
    default:
      return bracketChange(t);
  }
}

// Re-escapes template sequences of a decoded literal, so the JSON text stays literal.
void escapeTemplate(std::string& out, std::string_view s) {
  // A `$` or `%` right before `{` is doubled: `a${b` becomes `a$${b`, while `$5` and a `$` at the
  // very end stay as they are.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c == '$' || c == '%') && i + 1 < s.size() && s[i + 1] == '{') out += c;
    out += c;
  }
}

// A compact document: nodes in one vector, strings in one buffer or in the source text,
// children in one slab.
struct Doc {
  enum class K : std::uint8_t { Null, Bool, Int, Dbl, Str, Arr, Obj };
  struct Node {
    K k = K::Null;
    bool b = false;
    bool lit = false;    // Str: an undecoded quoted literal of the source at `ptr`
    std::uint32_t len = 0;  // Str: bytes; Arr, Obj: members
    union {
      std::int64_t i = 0;
      double d;
      std::uint64_t off;  // Str: offset in pool; Arr, Obj: offset in slab
      const char* ptr;
    };
  };
  struct Member {
    // The flag takes the top bit of keyLen, which leaves 31 bits for the length, so a key has to
    // be shorter than 2 GiB.
    static constexpr std::uint32_t kRef = 1u << 31;  // key points outside the pool
    std::uint64_t key = 0;   // pool offset, or pointer with kRef
    std::uint32_t keyLen = 0;
    std::uint32_t node = 0;
  };
  static_assert(sizeof(Node) == 16 && sizeof(Member) == 16);

  // Grows while the document is built and may move, so nodes keep offsets into it. A view of it
  // from str() or key() is good until the next append.
  std::string pool;
  std::vector<Node> nodes;
  std::vector<Member> slab;
  // Works as nested frames: a container notes the size at its start as `mark`, pushes its members
  // above that, and finish() cuts back to it. An inner container is finished before the outer one
  // pushes it as a member, so the frames do not mix.
  std::vector<Member> stack;  // children of the arrays and objects being built
  std::string error;
  int depth = 0;  // levels being built, a body, a label past a block's first, a value
  bool tooDeep = false;

  // One more level for its lifetime; false past core::kMaxNestingDepth.
  struct Nest {
    Doc& doc;
    // The level is counted even past the limit, since the destructor takes it back in either case.
    // tooDeep stays set once the limit is passed, so a caller can return a null node as a filler
    // and build() still fails.
    explicit Nest(Doc& d) : doc(d) { ++doc.depth; }
    ~Nest() { --doc.depth; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    explicit operator bool() {
      if (doc.depth <= core::kMaxNestingDepth) return true;
      doc.tooDeep = true;
      return false;
    }
  };

  std::uint32_t add(const Node& n) {
    nodes.push_back(n);
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  std::uint32_t null() { return add(Node{}); }
  std::uint32_t boolean(bool v) {
    Node n;
    n.k = K::Bool;
    n.b = v;
    return add(n);
  }
  std::uint32_t string(std::string_view v) {
    Node n;
    n.k = K::Str;
    n.off = pool.size();
    n.len = static_cast<std::uint32_t>(v.size());
    pool.append(v);
    return add(n);
  }
  // A quoted literal as written in the source (decoded when read).
  std::uint32_t literal(std::string_view raw) {
    Node n;
    n.k = K::Str;
    n.lit = true;
    n.ptr = raw.data();
    n.len = static_cast<std::uint32_t>(raw.size());
    return add(n);
  }
  // Takes the digits without a sign, because the lexer makes `-` a token of its own. Text that is
  // wholly an integer in the int64 range stays exact; other text is read as a double. `42` is an
  // Int at once; `1e3` stops the integer parse at the `e`, is read as 1000.0 and becomes the Int
  // 1000; `1.5` stays a Dbl.
  std::uint32_t number(std::string_view text, bool negative) {
    Node n;
    std::int64_t iv = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), iv);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      n.k = K::Int;
      n.i = negative ? -iv : iv;
      return add(n);
    }
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    if (negative) d = -d;
    // The limit lies just below 2^63, about 9.22e18, so the cast to int64 cannot overflow. A whole
    // double beyond it stays a Dbl.
    if (std::floor(d) == d && std::fabs(d) < 9.2e18) {
      n.k = K::Int;
      n.i = static_cast<std::int64_t>(d);
    } else {
      n.k = K::Dbl;
      n.d = d;
    }
    return add(n);
  }
  // A member whose key is copied into the pool.
  void push(std::string_view key, std::uint32_t node) {
    Member m;
    m.key = pool.size();
    m.keyLen = static_cast<std::uint32_t>(key.size());
    m.node = node;
    pool.append(key);
    stack.push_back(m);
  }
  // A member whose key outlives the document (source tokens, block labels).
  void pushRef(std::string_view key, std::uint32_t node) {
    Member m;
    m.key = reinterpret_cast<std::uintptr_t>(key.data());
    m.keyLen = static_cast<std::uint32_t>(key.size()) | Member::kRef;
    m.node = node;
    stack.push_back(m);
  }
  void pushElement(std::uint32_t node) {
    Member m;
    m.node = node;
    stack.push_back(m);
  }
  std::string_view key(const Member& m) const {
    if (m.keyLen & Member::kRef) return {reinterpret_cast<const char*>(m.key), m.keyLen & ~Member::kRef};
    return {pool.data() + m.key, m.keyLen};
  }
  // The string of a Str node; a quoted literal is decoded into `scratch` when it needs it.
  std::string_view str(const Node& n, std::string& scratch) const;

  // Moves the children pushed since `mark` into the slab; object keys are sorted and the last
  // of equal keys wins.
  std::uint32_t finish(K kind, std::size_t mark) {
    // `mark` is the stack size noted before the first child was pushed. Inner containers have
    // their members in the slab by now, so the ones added here lie side by side, `len` entries
    // from `off`.
    auto b = stack.begin() + static_cast<std::ptrdiff_t>(mark);
    Node n;
    n.k = kind;
    n.off = slab.size();
    if (kind == K::Obj) {
      auto less = [&](const Member& x, const Member& y) { return key(x) < key(y); };
      // Members mostly come sorted, and objects are small: sort in place, stably.
      if (stack.end() - b <= 32) {
        // Insertion sort. It starts at the second member, or at the end when there are none, so
        // the iterator does not pass the end. A member is not moved past an equal key, which keeps
        // the order that the duplicate rule below relies on.
        for (auto it = b + (b != stack.end()); it < stack.end(); ++it) {
          Member m = *it;
          auto j = it;
          for (; j != b && less(m, *(j - 1)); --j) *j = *(j - 1);
          *j = m;
        }
      } else if (!std::is_sorted(b, stack.end(), less)) {
        std::stable_sort(b, stack.end(), less);
      }
      for (auto it = b; it != stack.end(); ++it) {
        // Equal keys are neighbours after the sort, in the order they were pushed, so skipping a
        // member that is followed by its equal keeps the last: b=1, a=2, a=3 sorts to a=2, a=3,
        // b=1 and leaves a=3, b=1.
        if (it + 1 != stack.end() && key(*it) == key(*(it + 1))) continue;
        slab.push_back(*it);
      }
    } else {
      slab.insert(slab.end(), b, stack.end());
    }
    n.len = static_cast<std::uint32_t>(slab.size() - n.off);
    stack.resize(mark);
    return add(n);
  }
};

using K = Doc::K;

// Appends a quoted literal as the JSON form keeps it: backslash escapes decoded, template
// sequences ("$${", "%%{") left escaped.
void appendQuotedLiteral(std::string& out, std::string_view lit) {
  std::size_t i = 0;
  while (i < lit.size()) {
    // Text between backslashes is copied untouched, which is what leaves `$${` and `%%{` escaped;
    // decodeQuoted() on the whole literal would undo them.
    std::size_t bs = lit.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(lit.data() + i, lit.size() - i);
      return;
    }
    out.append(lit.data() + i, bs - i);
    if (bs + 1 < lit.size()) {
      char simple = 0;
      switch (lit[bs + 1]) {
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
      }
      if (simple) {
        out += simple;
        i = bs + 2;
        continue;
      }
    }
    std::size_t next = bs + 2;
    if (bs + 1 < lit.size() && (lit[bs + 1] == 'u' || lit[bs + 1] == 'U')) next = bs + (lit[bs + 1] == 'u' ? 6 : 10);
    next = std::min(next, lit.size());
    std::string decoded = detail::decodeQuoted(lit.substr(bs, next - bs));
    escapeTemplate(out, decoded);
    // a decoded "$" or "%" before a literal "{" starts a template sequence: keep it escaped
    if (!decoded.empty() && (decoded.back() == '$' || decoded.back() == '%') && next < lit.size() && lit[next] == '{')
      out += decoded.back();
    i = next;
  }
}

// The view points into the pool, the source or `scratch`. An append to the pool or another use of
// `scratch` can end it, so callers use or copy it at once.
std::string_view Doc::str(const Node& n, std::string& scratch) const {
  if (!n.lit) return {pool.data() + n.off, n.len};
  std::string_view raw(n.ptr, n.len);
  if (raw.find('\\') == std::string_view::npos) return raw;
  scratch.clear();
  appendQuotedLiteral(scratch, raw);
  return scratch;
}

struct Converter {
  Doc& doc;
  std::span<const Token> ts;
  // Past this many tokens, brackets are matched once through `closers` instead of by scanning,
  // which would take each nesting level's tokens once more.
  static constexpr std::size_t kScan = 64;
  static constexpr std::uint32_t kUnclosed = UINT32_MAX;
  mutable std::vector<std::uint32_t> closers;  // of each opening token, built when first needed

  // Index of the token that closes the one opened at `i` (kUnclosed when none does): the first
  // after it where the nesting is back at the level before it.
  std::size_t closer(std::size_t i) const {
    if (closers.empty()) {
      closers.assign(ts.size(), kUnclosed);
      // Openers still waiting for a closer. A closing token takes the latest of them without
      // comparing the kinds, just as the depth counts in scanTo() and match() do; a closer with
      // nothing open is passed over.
      std::vector<std::uint32_t> open;
      for (std::size_t k = 0; k < ts.size(); ++k) {
        int d = depthChange(ts[k].type);
        if (d > 0) {
          open.push_back(static_cast<std::uint32_t>(k));
        } else if (d < 0 && !open.empty()) {
          closers[open.back()] = static_cast<std::uint32_t>(k);
          open.pop_back();
        }
      }
    }
    return closers[i];
  }

  // The first index from i on (at most e) of a token at nesting depth zero that `stop` accepts.
  template <class Stop>
  std::size_t scanTo(std::size_t i, std::size_t e, Stop stop) const {
    // Searching `[a, b], c` for a comma gives the one after `]`, since the one inside the brackets
    // is seen at depth one.
    int depth = 0;
    while (i < e && !(depth == 0 && stop(ts[i].type))) {
      int d = depthChange(ts[i].type);
      if (depth == 0 && d > 0 && ts.size() > kScan) {
        // The whole bracketed group, or the rest when it is not closed before e.
        std::size_t c = closer(i);
        i = c < e ? c + 1 : e;
        continue;
      }
      depth += d;
      ++i;
    }
    return i;
  }

  std::string_view source(std::size_t b, std::size_t e) const {
    // Needs b < e. The text runs from the first token's start to the last one's end, so spaces,
    // comments and line breaks between them come along as written.
    const char* from = ts[b].ptr;
    const char* to = ts[e - 1].ptr + ts[e - 1].len;
    return {from, static_cast<std::size_t>(to - from)};
  }

  void trim(std::size_t& b, std::size_t& e) const {
    while (b < e && ignorable(ts[b].type)) ++b;
    while (e > b && ignorable(ts[e - 1].type)) --e;
  }

  // Index of the token closing the one opened at b, or e.
  std::size_t match(std::size_t b, std::size_t e) const {
    if (ts.size() > kScan && depthChange(ts[b].type) > 0) {
      std::size_t c = closer(b);
      return c < e ? c : e;
    }
    // The count includes ts[b], so it is back at zero on the closer; if ts[b] opens nothing, the
    // answer is b itself.
    int depth = 0;
    for (std::size_t i = b; i < e; ++i) {
      depth += depthChange(ts[i].type);
      if (depth == 0) return i;
    }
    return e;
  }

  bool isFor(std::size_t b, std::size_t e) const {
    std::size_t i = b + 1;
    while (i < e && ignorable(ts[i].type)) ++i;
    // A name has to follow `for`, which tells `{ for k, v in m : ... }` from an object with a key
    // of that name, `{ for = 1 }`.
    return i + 1 < e && ts[i].type == TokenType::Ident && ts[i].bytes() == "for" &&
           ts[i + 1].type == TokenType::Ident;
  }

  std::uint32_t wrap(std::size_t b, std::size_t e) {
    std::string_view src = source(b, e);
    Doc::Node n;
    n.k = K::Str;
    n.off = doc.pool.size();
    n.len = static_cast<std::uint32_t>(src.size() + 3);
    doc.pool += "${";
    doc.pool += src;
    doc.pool += '}';
    return doc.add(n);
  }

  // Gives a range of tokens its JSON form. A literal or constructor is converted when it makes up
  // the whole range; otherwise the range ends in wrap(). So `5` is a number, but `5 + 1` becomes
  // the string `${5 + 1}`. An empty range gives null.
  std::uint32_t expr(std::size_t b, std::size_t e) {
    trim(b, e);
    if (b >= e) return doc.null();
    const Token& t = ts[b];
    std::size_t n = e - b;
    switch (t.type) {
      case TokenType::NumberLit:
        if (n == 1) return doc.number(t.bytes(), false);
        break;
      case TokenType::Ident:
        if (n == 1) {
          if (t.bytes() == "true") return doc.boolean(true);
          if (t.bytes() == "false") return doc.boolean(false);
          if (t.bytes() == "null") return doc.null();
        }
        break;
      case TokenType::Minus:
        if (n == 2 && ts[b + 1].type == TokenType::NumberLit) return doc.number(ts[b + 1].bytes(), true);
        break;
      case TokenType::Bang:
        if (n == 2 && ts[b + 1].type == TokenType::Ident) {
          if (ts[b + 1].bytes() == "true") return doc.boolean(false);
          if (ts[b + 1].bytes() == "false") return doc.boolean(true);
        }
        break;
      case TokenType::OQuote:
      case TokenType::OHeredoc:
        // The closer has to be the last token. In `"a" == "b"` the first string ends early, so the
        // whole comparison is wrapped; `[1, 2][0]` falls out of the tuple case below in the same
        // way.
        if (match(b, e) == e - 1) return templ(b, e);
        break;
      case TokenType::OBrack:
        if (match(b, e) == e - 1 && !isFor(b, e)) return tuple(b + 1, e - 1);
        break;
      case TokenType::OBrace:
        if (match(b, e) == e - 1 && !isFor(b, e)) return object(b + 1, e - 1);
        break;
      default:
        break;
    }
    return wrap(b, e);
  }

  std::uint32_t tuple(std::size_t b, std::size_t e) {
    Doc::Nest nest(doc);
    // This null is a filler: tooDeep is set by now, so build() fails and the document is not
    // handed out.
    if (!nest) return doc.null();
    std::size_t mark = doc.stack.size();
    std::size_t i = b;
    while (i < e) {
      std::size_t start = i;
      i = scanTo(i, e, [](TokenType t) { return t == TokenType::Comma; });
      std::size_t s = start, f = i;
      trim(s, f);
      // An empty piece adds no element, so `[1, 2,]` has two.
      if (s < f) doc.pushElement(expr(s, f));
      if (i < e) ++i;  // comma
    }
    return doc.finish(K::Arr, mark);
  }

  std::uint32_t object(std::size_t b, std::size_t e) {
    Doc::Nest nest(doc);
    if (!nest) return doc.null();
    std::size_t mark = doc.stack.size();
    std::size_t i = b;
    while (i < e) {
      while (i < e && (ignorable(ts[i].type) || ts[i].type == TokenType::Comma)) ++i;
      if (i >= e) break;
      std::size_t keyB = i;
      i = scanTo(i, e, [](TokenType t) { return t == TokenType::Equal || t == TokenType::Colon; });
      std::size_t keyE = i;
      if (i < e) ++i;
      std::size_t valB = i;
      // A newline ends a member as a comma does, but one inside the brackets of a value lies
      // deeper and is passed over. A key with nothing after it has an empty value range, which
      // gives null.
      i = scanTo(i, e, [](TokenType t) { return t == TokenType::Comma || t == TokenType::Newline; });
      std::size_t valE = i;
      trim(keyB, keyE);
      std::uint32_t value = expr(valB, valE);
      // A bare name is the key text itself, not a reference or keyword: `true = 1` has the key
      // `true`. Other keys are converted like values and then turned into text: `"a"` gives `a`,
      // `1` gives `1`, and `(var.k)` gives `${(var.k)}`.
      if (keyE - keyB == 1 && ts[keyB].type == TokenType::Ident) {
        doc.pushRef(ts[keyB].bytes(), value);
      } else {
        std::uint32_t k = expr(keyB, keyE);
        // The reference is taken after expr(), which may grow `nodes` and move them. The key's
        // node serves for its text and is not linked as a member.
        const Doc::Node& kn = doc.nodes[k];
        std::string key;
        switch (kn.k) {
          case K::Str: {
            std::string scratch;
            key = std::string(doc.str(kn, scratch));
            break;
          }
          case K::Int: key = std::to_string(kn.i); break;
          case K::Dbl: key = formatNumber(kn.d); break;
          case K::Bool: key = kn.b ? "true" : "false"; break;
          default: key = "null";
        }
        doc.push(key, value);
      }
    }
    return doc.finish(K::Obj, mark);
  }

  // Text of an interpolation's expression as it appears in a template.
  void part(std::string& out, std::size_t b, std::size_t e) {
    trim(b, e);
    // Constants go straight into the text: `${5}` adds `5` and `${"a"}` adds `a`. A string made by
    // wrap() already carries its `${` and `}` and is added as it is; null, tuples and objects go
    // in as source between a new pair.
    std::uint32_t v = expr(b, e);
    const Doc::Node& n = doc.nodes[v];
    switch (n.k) {
      case K::Str: {
        std::string scratch;
        out += doc.str(n, scratch);
        break;
      }
      case K::Int: out += std::to_string(n.i); break;
      case K::Dbl: out += formatNumber(n.d); break;
      case K::Bool: out += n.b ? "true" : "false"; break;
      default:
        out += "${";
        out += source(b, e);
        out += '}';
    }
  }

  // Expects the opening token at b and its closer at e - 1, as expr() has checked. Splits the
  // tokens between them into parts, applies heredoc indentation and strip markers to the literals,
  // then joins the parts into one string.
  std::uint32_t templ(std::size_t b, std::size_t e) {
    bool heredoc = ts[b].type == TokenType::OHeredoc;
    // The opening token starts with `<<-` in the indented form, so its third byte tells the two
    // forms apart.
    bool flush = heredoc && ts[b].len > 2 && ts[b].ptr[2] == '-';
    std::size_t pb = b + 1, pe = e - 1;

    // The common case: a quoted string of literal text only, kept as it stands in the source.
    if (!heredoc && (pe == pb || (pe == pb + 1 && ts[pb].type == TokenType::QuotedLit)))
      return doc.literal(pe > pb ? ts[pb].bytes() : std::string_view{});

    struct Part {
      enum Kind { Lit, Interp, Control } kind = Lit;
      std::size_t b = 0, e = 0;  // literal token, or the expression inside the sequence
      bool stripBefore = false, stripAfter = false;
      std::string text;  // literal text, decoded
      bool lineStart = false;
    };
    std::vector<Part> parts;
    bool lineStart = heredoc;
    for (std::size_t i = pb; i < pe;) {
      const Token& t = ts[i];
      if (t.type == TokenType::QuotedLit || t.type == TokenType::StringLit) {
        Part p;
        p.kind = Part::Lit;
        p.b = i;
        p.e = i + 1;
        p.text = heredoc ? detail::decodeHeredoc(t.bytes()) : detail::decodeQuoted(t.bytes());
        p.lineStart = lineStart;
        // The lexer ends heredoc text after a line break, so a part holds at most one line, and
        // the next part starts a line just when this one ended with a break.
        lineStart = heredoc && !t.bytes().empty() && t.bytes().back() == '\n';
        parts.push_back(std::move(p));
        ++i;
        continue;
      }
      if (t.type == TokenType::TemplateInterp || t.type == TokenType::TemplateControl) {
        std::size_t close = match(i, pe);
        Part p;
        p.kind = t.type == TokenType::TemplateInterp ? Part::Interp : Part::Control;
        p.b = i + 1;
        p.e = close;
        // The token lengths show the strip markers: `${~` has three bytes against two for `${`,
        // and `~}` has two against one for `}`.
        p.stripBefore = t.len == 3;
        p.stripAfter = close < pe && ts[close].len == 2;
        p.lineStart = lineStart;
        lineStart = false;
        parts.push_back(std::move(p));
        i = close + 1;
        continue;
      }
      ++i;
    }

    // "${x}" alone is the expression itself.
    if (parts.size() == 1 && parts[0].kind == Part::Interp) return expr(parts[0].b, parts[0].e);

    if (flush) {
      // The smallest indentation is removed from the lines: with 4 and 2 blanks, both lose 2,
      // leaving 2 and 0. A tab counts as one blank. A line that starts with a sequence sets the
      // minimum to 0.
      std::size_t minIndent = std::numeric_limits<std::size_t>::max();
      for (const Part& p : parts) {
        if (!p.lineStart) continue;
        if (p.kind != Part::Lit) {
          minIndent = 0;
          continue;
        }
        std::size_t ws = p.text.find_first_not_of(" \t");
        // Empty lines do not count; otherwise one of them would bring the minimum to 0 and the
        // other lines would keep their indentation.
        if (ws == std::string::npos || p.text[ws] == '\n' || p.text[ws] == '\r') continue;
        minIndent = std::min(minIndent, ws);
      }
      if (minIndent == std::numeric_limits<std::size_t>::max()) minIndent = 0;
      for (Part& p : parts) {
        if (p.kind != Part::Lit || !p.lineStart) continue;
        std::size_t ws = p.text.find_first_not_of(" \t");
        if (ws == std::string::npos) ws = p.text.size();
        p.text.erase(0, std::min(ws, minIndent));
      }
    }
    // Strip markers trim the white space of the neighbouring literals.
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (parts[k].kind == Part::Lit) continue;
      if (parts[k].stripBefore && k > 0 && parts[k - 1].kind == Part::Lit) {
        auto& s = parts[k - 1].text;
        // When the text is white space throughout, find_last_not_of gives npos, and npos + 1 wraps
        // to 0, so the whole text goes. On the other side, min() turns npos into the full size
        // with the same result.
        s.erase(s.find_last_not_of(" \t\r\n") + 1);
      }
      if (parts[k].stripAfter && k + 1 < parts.size() && parts[k + 1].kind == Part::Lit) {
        auto& s = parts[k + 1].text;
        s.erase(0, std::min(s.size(), s.find_first_not_of(" \t\r\n")));
      }
    }

    // Built apart from the pool, because part() may append strings of its own to the pool on the
    // way.
    std::string out;
    for (const Part& p : parts) {
      switch (p.kind) {
        case Part::Lit:
          escapeTemplate(out, p.text);
          break;
        case Part::Interp:
          part(out, p.b, p.e);
          break;
        case Part::Control: {
          std::size_t b2 = p.b, e2 = p.e;
          trim(b2, e2);
          if (b2 >= e2) break;
          std::string_view kw = ts[b2].bytes();
          // Control sequences are rebuilt from keyword and expression: `%{ for k,v in m ~}` is
          // written as `%{for k, v in m}`. The strip markers have already acted on the
          // neighbouring text and are left out.
          if (kw == "if") {
            std::size_t cb = b2 + 1, ce = e2;
            trim(cb, ce);
            out += "%{if ";
            if (cb < ce) out += source(cb, ce);
            out += '}';
          } else if (kw == "for") {
            std::size_t i = b2 + 1;
            std::string names;
            while (i < e2 && !(ts[i].type == TokenType::Ident && ts[i].bytes() == "in")) {
              if (ts[i].type == TokenType::Ident) {
                if (!names.empty()) names += ", ";
                names += ts[i].bytes();
              }
              ++i;
            }
            std::size_t cb = i + 1, ce = e2;
            trim(cb, ce);
            out += "%{for " + names + " in ";
            if (cb < ce) out += source(cb, ce);
            out += '}';
          } else {
            out += "%{";
            out += kw;
            out += '}';
          }
          break;
        }
      }
    }
    return doc.string(out);
  }
};

// Turns blocks into nested objects by sorting them on their path, the type followed by the labels,
// and grouping equal path parts level by level. `resource "a" "b"` has the path resource, a, b and
// depth 3.
struct BodyConverter {
  Doc& doc;

  struct Entry {
    const Block* block;
    std::string_view type;
    const std::vector<std::string>* labels;
    std::string_view at(std::size_t k) const { return k == 0 ? type : std::string_view((*labels)[k - 1]); }
    std::size_t depth() const { return labels->size() + 1; }
  };

  // Handles es[b, e), a non-empty run of sorted entries that share their first k path parts. Where
  // the paths end, the result is the list of their bodies; before that, it is an object with one
  // member for each different part k, filled by a call for k + 1.
  std::uint32_t level(std::vector<Entry>& es, std::size_t b, std::size_t e, std::size_t k) {
    std::size_t mark = doc.stack.size();
    if (es[b].depth() == k) {
      // Shorter paths sort first, so checking both ends is enough: if the first entry ends here
      // and the last does not, the run would have to be a list and an object at once. `x "a" {}`
      // beside `x "a" "b" {}` meets this at k = 2 and reports 1 and more labels. The first such
      // error is kept.
      if (es[e - 1].depth() != k && doc.error.empty())
        doc.error = fmt::format("blocks of type {} mix {} and more labels", es[b].block->type(), k - 1);
      for (std::size_t i = b; i < e; ++i)
        if (es[i].depth() == k) doc.pushElement(body(es[i].block->body()));
      return doc.finish(K::Arr, mark);
    }
    // Every label past a block's first is one level more.
    std::optional<Doc::Nest> nest;
    if (k >= 2 && !nest.emplace(doc)) return doc.null();
    for (std::size_t i = b; i < e;) {
      std::size_t j = i;
      while (j < e && es[j].at(k) == es[i].at(k)) ++j;
      doc.pushRef(es[i].at(k), level(es, i, j, k + 1));
      i = j;
    }
    return doc.finish(K::Obj, mark);
  }

  std::uint32_t body(const Body& body) {
    Doc::Nest nest(doc);
    if (!nest) return doc.null();
    std::size_t mark = doc.stack.size();
    const std::vector<BodyItem>& items = bodyItems(body);
    std::vector<Entry> es;
    for (const BodyItem& it : items)
      if (it.kind == BodyItem::Kind::Block) es.push_back({it.block.get(), it.block->type(), &it.block->labels()});
    if (!es.empty()) {
      // Orders by the first path part that differs, then the shorter path first, which level()
      // relies on. The sort is stable, so blocks with the same path keep their source order in the
      // list.
      auto less = [](const Entry& x, const Entry& y) {
        std::size_t n = std::min(x.depth(), y.depth());
        for (std::size_t k = 0; k < n; ++k) {
          int c = x.at(k).compare(y.at(k));
          if (c != 0) return c < 0;
        }
        return x.depth() < y.depth();
      };
      // Generated files are mostly in order already.
      if (!std::is_sorted(es.begin(), es.end(), less)) std::stable_sort(es.begin(), es.end(), less);
      for (std::size_t i = 0; i < es.size();) {
        std::size_t j = i;
        while (j < es.size() && es[j].at(0) == es[i].at(0)) ++j;
        doc.pushRef(es[i].at(0), level(es, i, j, 1));
        i = j;
      }
    }
    // Attributes are pushed after the blocks, so when both use one name, finish() keeps the
    // attribute.
    for (const BodyItem& it : items) {
      if (it.kind != BodyItem::Kind::Attribute) continue;
      // A Converter belongs to one token list, because its `closers` are indexes into that list.
      Converter c{doc, it.attr->exprTokens(), {}};
      doc.pushRef(it.attr->name(), c.expr(0, c.ts.size()));
    }
    return doc.finish(K::Obj, mark);
  }
};

// ---- writing ----------------------------------------------------------------------------------

// Writes an undecoded quoted literal as a JSON string. The escapes \" \\ \n \r \t are written
// the same in both, so they are copied and the text between them is escaped as it stands;
// a literal with any other escape is decoded first.
void writeLiteral(std::string& out, std::string_view raw, std::string& scratch) {
  // Marks the start of the string, so that a literal which turns out to need decoding can be taken
  // back and written anew.
  const std::size_t mark = out.size();
  const std::size_t n = raw.size();
  out += '"';
  std::size_t run = 0;  // start of bytes copied as they are
  for (std::size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (core::kJSONPlain[c]) {
      ++i;
      continue;
    }
    if (c == '\\') {
      char e = i + 1 < n ? raw[i + 1] : '\0';
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      out.resize(mark);
      scratch.clear();
      appendQuotedLiteral(scratch, raw);
      core::AppendJSONString(out, scratch);
      return;
    }
    // Bytes that need escaping or checking, up to the next escape.
    out.append(raw.data() + run, i - run);
    // The stretch up to the next backslash goes to the escaper in one piece, so a character of
    // several bytes is seen whole.
    std::size_t bs = raw.find('\\', i);
    if (bs == std::string_view::npos) bs = n;
    core::AppendJSONStringBody(out, raw.substr(i, bs - i));
    i = run = bs;
  }
  out.append(raw.data() + run, n - run);
  out += '"';
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void writeInt(std::string& out, std::int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent), ' ');
}

// Writes a finished Doc recursively. It neither sorts nor drops duplicates, since finish() has
// done both. The depth limit kept by build() also bounds the recursion here.
struct DocWriter {
  const Doc& doc;
  const JSONTextOptions& options;
  std::string& out;
  std::string scratch;  // decoded literals

  bool unwrapKey(std::string_view k) const {
    return std::find(options.unwrapKeys.begin(), options.unwrapKeys.end(), k) != options.unwrapKeys.end();
  }

  // `fixable`: objects where the unwrap keys apply (the root, objects in them and objects
  // directly inside their lists).
  void node(std::uint32_t idx, int indent, bool fixable) {
    const Doc::Node& n = doc.nodes[idx];
    switch (n.k) {
      case K::Null: out += "null"; return;
      case K::Bool: out += n.b ? "true" : "false"; return;
      case K::Int: writeInt(out, n.i); return;
      case K::Dbl: writeDouble(out, n.d); return;
      case K::Str:
        if (n.lit) writeLiteral(out, {n.ptr, n.len}, scratch);
        else core::AppendJSONString(out, doc.str(n, scratch));
        return;
      case K::Arr: {
        if (n.len == 0) {
          out += "[]";
          return;
        }
        out += '[';
        for (std::uint32_t i = 0; i < n.len; ++i) {
          if (i) out += ',';
          newline(out, indent + 2);
          std::uint32_t child = doc.slab[n.off + i].node;
          node(child, indent + 2, fixable && doc.nodes[child].k == K::Obj);
        }
        newline(out, indent);
        out += ']';
        return;
      }
      case K::Obj: {
        if (n.len == 0) {
          out += "{}";
          return;
        }
        out += '{';
        for (std::uint32_t i = 0; i < n.len; ++i) {
          const Doc::Member& m = doc.slab[n.off + i];
          if (i) out += ',';
          newline(out, indent + 2);
          core::AppendJSONString(out, doc.key(m));
          out += ": ";
          const Doc::Node& v = doc.nodes[m.node];
          if (fixable && v.k == K::Str && unwrapKey(doc.key(m))) {
            // With `provider` as an unwrap key, `${aws.west}` is written as `aws.west`. The two
            // ends are tested separately, so text without them stays as it is.
            std::string_view s = doc.str(v, scratch);
            if (s.starts_with("${")) s.remove_prefix(2);
            if (s.ends_with("}")) s.remove_suffix(1);
            core::AppendJSONString(out, s);
          } else {
            node(m.node, indent + 2, fixable && (v.k == K::Obj || v.k == K::Arr));
          }
        }
        newline(out, indent);
        out += '}';
        return;
      }
    }
  }
};

json toNlohmann(const Doc& doc, std::uint32_t idx) {
  const Doc::Node& n = doc.nodes[idx];
  switch (n.k) {
    case K::Null: return nullptr;
    case K::Bool: return n.b;
    case K::Int: return n.i;
    case K::Dbl: return n.d;
    case K::Str: {
      std::string scratch;
      std::string_view s = doc.str(n, scratch);
      // `scratch` is filled when the literal had to be decoded, and can then be moved instead of
      // copied. Otherwise `s` points into the pool or the source and needs a copy.
      return scratch.empty() ? std::string(s) : std::move(scratch);
    }
    case K::Arr: {
      json a = json::array();
      for (std::uint32_t i = 0; i < n.len; ++i) a.push_back(toNlohmann(doc, doc.slab[n.off + i].node));
      return a;
    }
    case K::Obj: {
      json o = json::object();
      for (std::uint32_t i = 0; i < n.len; ++i) {
        const Doc::Member& m = doc.slab[n.off + i];
        o[std::string(doc.key(m))] = toNlohmann(doc, m.node);
      }
      return o;
    }
  }
  return nullptr;
}

core::Result<std::uint32_t> build(Doc& doc, const Body& body, std::size_t sizeHint) {
  // The sizes are estimates from the source length that save regrowth; a larger document still
  // grows. The advice comes before the first node is written, so it can take effect when the pages
  // are first touched.
  doc.pool.reserve(sizeHint / 4);
  doc.nodes.reserve(sizeHint / 24);
  doc.slab.reserve(sizeHint / 24);
  detail::adviseHugePages(doc.nodes.data(), doc.nodes.capacity() * sizeof(Doc::Node));
  detail::adviseHugePages(doc.slab.data(), doc.slab.capacity() * sizeof(Doc::Member));
  BodyConverter bc{doc};
  std::uint32_t root = bc.body(body);
  // Checked after the whole walk, and before the label error; with tooDeep set, the document holds
  // filler nulls.
  if (doc.tooDeep) return core::Fail(core::DepthError("JSON value"));
  if (!doc.error.empty()) return core::Fail(core::Error(doc.error));
  return root;
}

}  // namespace

core::Result<json> toJSON(const Body& body) {
  Doc doc;
  auto root = build(doc, body, sourceSize(body));
  if (!root) return core::Fail(root.error());
  return toNlohmann(doc, *root);
}

core::Result<std::string> toJSONText(const Body& body, const JSONTextOptions& options) {
  Doc doc;
  std::size_t size = sourceSize(body);
  auto root = build(doc, body, size);
  if (!root) return core::Fail(root.error());
  // Pages of the reserve that the text does not reach are never touched.
  std::string out;
  // One and a half times the source plus 8 bytes a node is an estimate; the node count is known
  // because the Doc is built first.
  out.reserve(size + size / 2 + doc.nodes.size() * 8);
  detail::adviseHugePages(out.data(), out.capacity());
  DocWriter w{doc, options, out, {}};
  w.node(*root, 0, true);
  out += '\n';
  return out;
}

core::Result<std::string> dumpJSON(const json& value) {
  std::string out;
  core::JSONStyle style;
  style.indent = "  ";
  if (auto st = core::AppendJSON(out, value, style); !st) return core::Fail(st.error());
  out += '\n';
  return out;
}

}  // namespace hcl
