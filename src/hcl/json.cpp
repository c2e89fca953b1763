#include "hcl/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "hcl/hcl.h"
#include "hcl/lex.h"
#include "hcl/value.h"

namespace hcl {

using nlohmann::json;
using detail::bracketChange;

namespace {

bool ignorable(TokenType t) { return t == TokenType::Newline || t == TokenType::Comment; }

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
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c == '$' || c == '%') && i + 1 < s.size() && s[i + 1] == '{') out += c;
    out += c;
  }
}

json number(std::string_view text, bool negative) {
  std::int64_t iv = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), iv);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return negative ? -iv : iv;
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  if (negative) d = -d;
  if (std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  return d;
}

struct Converter {
  std::span<const Token> ts;

  std::string_view source(std::size_t b, std::size_t e) const {
    const char* from = ts[b].ptr;
    const char* to = ts[e - 1].ptr + ts[e - 1].len;
    return {from, static_cast<std::size_t>(to - from)};
  }

  void trim(std::size_t& b, std::size_t& e) const {
    while (b < e && ignorable(ts[b].type)) ++b;
    while (e > b && ignorable(ts[e - 1].type)) --e;
  }

  // Index of the token closing the one opened at b.
  std::size_t match(std::size_t b, std::size_t e) const {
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
    return i + 1 < e && ts[i].type == TokenType::Ident && ts[i].bytes() == "for" &&
           ts[i + 1].type == TokenType::Ident;
  }

  json wrap(std::size_t b, std::size_t e) const {
    std::string s = "${";
    s += source(b, e);
    s += '}';
    return s;
  }

  json expr(std::size_t b, std::size_t e) const {
    trim(b, e);
    if (b >= e) return nullptr;
    const Token& t = ts[b];
    std::size_t n = e - b;
    switch (t.type) {
      case TokenType::NumberLit:
        if (n == 1) return number(t.bytes(), false);
        break;
      case TokenType::Ident:
        if (n == 1) {
          if (t.bytes() == "true") return true;
          if (t.bytes() == "false") return false;
          if (t.bytes() == "null") return nullptr;
        }
        break;
      case TokenType::Minus:
        if (n == 2 && ts[b + 1].type == TokenType::NumberLit) return number(ts[b + 1].bytes(), true);
        break;
      case TokenType::Bang:
        if (n == 2 && ts[b + 1].type == TokenType::Ident) {
          if (ts[b + 1].bytes() == "true") return false;
          if (ts[b + 1].bytes() == "false") return true;
        }
        break;
      case TokenType::OQuote:
      case TokenType::OHeredoc:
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

  json tuple(std::size_t b, std::size_t e) const {
    json arr = json::array();
    std::size_t i = b;
    while (i < e) {
      std::size_t start = i;
      int depth = 0;
      while (i < e && !(depth == 0 && ts[i].type == TokenType::Comma)) {
        depth += depthChange(ts[i].type);
        ++i;
      }
      std::size_t s = start, f = i;
      trim(s, f);
      if (s < f) arr.push_back(expr(s, f));
      if (i < e) ++i;  // comma
    }
    return arr;
  }

  json object(std::size_t b, std::size_t e) const {
    json obj = json::object();
    std::size_t i = b;
    while (i < e) {
      while (i < e && (ignorable(ts[i].type) || ts[i].type == TokenType::Comma)) ++i;
      if (i >= e) break;
      std::size_t keyB = i;
      int depth = 0;
      while (i < e && !(depth == 0 && (ts[i].type == TokenType::Equal || ts[i].type == TokenType::Colon))) {
        depth += depthChange(ts[i].type);
        ++i;
      }
      std::size_t keyE = i;
      if (i < e) ++i;
      std::size_t valB = i;
      depth = 0;
      while (i < e && !(depth == 0 && (ts[i].type == TokenType::Comma || ts[i].type == TokenType::Newline))) {
        depth += depthChange(ts[i].type);
        ++i;
      }
      std::size_t valE = i;
      std::string key;
      trim(keyB, keyE);
      if (keyE - keyB == 1 && ts[keyB].type == TokenType::Ident) {
        key = std::string(ts[keyB].bytes());
      } else {
        json k = expr(keyB, keyE);
        key = k.is_string() ? k.get<std::string>() : k.dump();
      }
      obj[key] = expr(valB, valE);
    }
    return obj;
  }

  // Text of an interpolation's expression as it appears in a template.
  void part(std::string& out, std::size_t b, std::size_t e) const {
    trim(b, e);
    json v = expr(b, e);
    if (v.is_string()) {
      out += v.get<std::string>();
    } else if (v.is_number_integer()) {
      out += std::to_string(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      out += formatNumber(v.get<double>());
    } else if (v.is_boolean()) {
      out += v.get<bool>() ? "true" : "false";
    } else {
      std::string w = "${";
      w += source(b, e);
      w += '}';
      out += w;
    }
  }

  json templ(std::size_t b, std::size_t e) const {
    bool heredoc = ts[b].type == TokenType::OHeredoc;
    bool flush = heredoc && ts[b].len > 2 && ts[b].ptr[2] == '-';
    std::size_t pb = b + 1, pe = e - 1;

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
      std::size_t minIndent = std::numeric_limits<std::size_t>::max();
      for (const Part& p : parts) {
        if (!p.lineStart) continue;
        if (p.kind != Part::Lit) {
          minIndent = 0;
          continue;
        }
        std::size_t ws = p.text.find_first_not_of(" \t");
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
        s.erase(s.find_last_not_of(" \t\r\n") + 1);
      }
      if (parts[k].stripAfter && k + 1 < parts.size() && parts[k + 1].kind == Part::Lit) {
        auto& s = parts[k + 1].text;
        s.erase(0, std::min(s.size(), s.find_first_not_of(" \t\r\n")));
      }
    }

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
    return out;
  }
};

core::Status convertBody(const Body& body, json& out) {
  out = json::object();
  for (const Block* b : body.blocks()) {
    json* slot = &out[std::string(b->type())];
    for (const auto& label : b->labels()) {
      if (!slot->is_null() && !slot->is_object())
        return core::Failf("block {} {}: conflicts with another block or argument", b->type(), label);
      slot = &(*slot)[label];
    }
    if (slot->is_null()) *slot = json::array();
    if (!slot->is_array())
      return core::Failf("block {}: conflicts with another block of the same type", b->type());
    json inner;
    if (auto st = convertBody(b->body(), inner); !st) return st;
    slot->push_back(std::move(inner));
  }
  for (const Attribute* a : body.attributes()) {
    Converter c{a->exprTokens()};
    out[std::string(a->name())] = c.expr(0, c.ts.size());
  }
  return core::Ok();
}

}  // namespace

core::Result<json> toJSON(const Body& body) {
  json out;
  if (auto st = convertBody(body, out); !st) return core::Fail(st.error());
  return out;
}

std::string dumpJSON(const json& value) {
  std::string raw = value.dump(2, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xe2':
        // U+2028 and U+2029 are escaped as well
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace hcl
