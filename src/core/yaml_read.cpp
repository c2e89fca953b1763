/*
 * Reads YAML text into JSON values by pulling libyaml events one at a time and feeding them to a
 * stack of open collections. A scalar, alias copy or closed collection goes through Builder::Add,
 * which stores it in the innermost open collection or, with none open, makes it the document. The
 * end of a document hands that value over and drops its anchors, while the count of values runs on
 * across the whole text. The first failing status ends the read.
 */
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "core/yaml.h"

namespace core {

namespace {

using JSON = nlohmann::json;

// Values past this many (aliases can multiply a small text) fail the text.
constexpr std::uint64_t kMaxNodes = 1u << 22;

// A plain scalar as the YAML core schema reads it.
JSON PlainScalar(const std::string& s) {
  // Empty must be caught first: front() below needs at least one character.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view digits = s;
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    try {
      size_t used = 0;
      // A number too large for long long throws here and falls through to the double reading, so
      // 9223372036854775808 becomes about 9.22e18.
      long long v = std::stoll(s, &used);
      if (used == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  if (s == ".inf" || s == "+.inf" || s == ".Inf" || s == ".INF" || s == "-.inf" || s == "-.Inf" || s == "-.INF" ||
      s == ".nan" || s == ".NaN" || s == ".NAN")
    return s;  // not representable in JSON: kept as text
  // Keeps from stod some forms it would accept, such as "inf", "nan" and "0x1F"; these stay texts.
  bool numeric = std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
  });
  if (numeric && std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    try {
      size_t used = 0;
      double d = std::stod(s, &used);
      // "1.2.3" stops after 3 of 5 characters and stays a text; so does "1e999", for which stod
      // throws.
      if (used == s.size() && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
  }
  return s;
}

// Keys add nothing: {"a": [1, 2]} gives 1 + (1 + 1 + 1) = 4.
std::uint64_t CountNodes(const JSON& v) {
  std::uint64_t n = 1;
  if (v.is_structured())
    for (const auto& child : v) n += CountNodes(child);
  return n;
}

std::optional<std::string> Anchor(const yaml_char_t* a) {
  if (!a) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(a));
}

// Builds JSON values from the parser's events: one open sequence or mapping
// per level, a mapping alternating between its key and its value.
class Builder {
 public:
  explicit Builder(std::string_view what) : what_(what) {}

  // The event's value goes into the open collection, or ends the document.
  Status Add(JSON v, const std::optional<std::string>& anchor, bool key_text, size_t line) {
    // Must come before v is moved away. A reused anchor name takes the newer value for later
    // aliases.
    if (anchor) anchors_[*anchor] = v;
    if (levels_.empty()) {
      doc_ = std::move(v);
      return {};
    }
    Level& top = levels_.back();
    if (!top.value.is_object()) {
      top.value.push_back(std::move(v));
    } else if (!top.key) {
      // A collection, or an alias to a non-string, cannot be a key. libyaml counts lines from
      // zero, hence the + 1.
      if (!key_text) return Failf("map key at line {} is not a text", line + 1);
      top.key = v.get<std::string>();
    } else {
      // A duplicate key replaces the earlier value.
      top.value[*top.key] = std::move(v);
      top.key.reset();
    }
    return {};
  }

  Status Count(std::uint64_t n) {
    nodes_ += n;
    if (nodes_ > kMaxNodes) return Fail(SizeError(what_, kMaxNodes));
    return {};
  }

  Status Open(JSON empty, std::optional<std::string> anchor) {
    if (auto st = Count(1); !st) return st;
    if (levels_.size() >= static_cast<size_t>(kMaxNestingDepth)) return Fail(DepthError(what_));
    // The anchor waits here until Close, so an alias inside its own collection does not find this
    // value.
    levels_.push_back({std::move(empty), std::move(anchor), std::nullopt});
    return {};
  }

  Status Close(size_t line) {
    // Taken off the stack first, so that Add sees the parent as the innermost collection.
    Level top = std::move(levels_.back());
    levels_.pop_back();
    return Add(std::move(top.value), top.anchor, false, line);
  }

  Status Scalar(const yaml_event_t& e) {
    if (auto st = Count(1); !st) return st;
    std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    // Quoted, block or tagged scalars skip the typing: "12" in quotes stays a text.
    const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !e.data.scalar.tag;
    JSON v = plain ? PlainScalar(text) : JSON(text);
    // A key is its text as written.
    bool key = !levels_.empty() && levels_.back().value.is_object() && !levels_.back().key;
    return Add(key ? JSON(std::move(text)) : std::move(v), Anchor(e.data.scalar.anchor), true, e.start_mark.line);
  }

  Status Alias(const yaml_event_t& e) {
    std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return Failf("line {}: unknown anchor {:?}", e.start_mark.line + 1, name);
    // Charged for the whole copied subtree, and before the copy is made, so nested aliases hit the
    // limit before they fill memory.
    if (auto st = Count(CountNodes(it->second)); !st) return st;
    return Add(it->second, std::nullopt, it->second.is_string(), e.start_mark.line);
  }

  JSON TakeDocument() {
    anchors_.clear();
    return std::move(doc_);
  }

 private:
  struct Level {
    JSON value;
    std::optional<std::string> anchor;
    // Set between a mapping's key and its value; while unset, the next value is a key.
    std::optional<std::string> key;
  };
  std::string_view what_;
  std::vector<Level> levels_;
  std::map<std::string, JSON> anchors_;
  JSON doc_;
  std::uint64_t nodes_ = 0;
};

struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
};

// Frees libyaml's strings at the end of each loop round, which is why Builder copies names and
// texts.
struct Event {
  yaml_event_t e{};
  ~Event() { yaml_event_delete(&e); }
};

}  // namespace

Result<std::vector<nlohmann::json>> ReadYAML(std::string_view text, std::string_view what) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Builder builder(what);
  std::vector<JSON> docs;
  for (;;) {
    Event ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) {
      const auto& p = parser.p;
      return Failf("yaml: line {}: {}", p.problem_mark.line + 1, p.problem ? p.problem : "invalid YAML");
    }
    const auto line = ev.e.start_mark.line;
    Status st;
    switch (ev.e.type) {
      case YAML_STREAM_END_EVENT:
        // Text without documents gives an empty list.
        return docs;
      case YAML_DOCUMENT_END_EVENT:
        docs.push_back(builder.TakeDocument());
        break;
      case YAML_SCALAR_EVENT:
        st = builder.Scalar(ev.e);
        break;
      case YAML_ALIAS_EVENT:
        st = builder.Alias(ev.e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        st = builder.Open(JSON::array(), Anchor(ev.e.data.sequence_start.anchor));
        break;
      case YAML_MAPPING_START_EVENT:
        st = builder.Open(JSON::object(), Anchor(ev.e.data.mapping_start.anchor));
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        st = builder.Close(line);
        break;
      default:
        break;
    }
    if (!st) return Fail(st.error());
  }
}

}  // namespace core
