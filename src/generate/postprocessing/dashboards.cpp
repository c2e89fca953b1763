/*
 * Rewrites JSON held in quoted Terraform attributes, either as jsonencode calls or, for
 * dashboards, as separate files that the attribute reads back. Both steps begin with
 * quotedJSONText, which passes over anything that is not a quoted string. Dashboards must
 * therefore be moved out before JSON fields are wrapped, because a jsonencode call is no longer
 * recognised as a model. Dashboard text takes a fast single pass when its keys are already sorted,
 * and otherwise goes through a parsed tree that writes the same form.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "generate/postprocessing/encode.h"
#include "generate/postprocessing/files.h"
#include "generate/postprocessing/postprocessing.h"
#include "hcl/hcl.h"
#include "hcl/value.h"
#include "core/decode_error.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"

namespace postprocessing {
namespace fs = std::filesystem;

namespace {

// A JSON string equal to this text stands for an unknown value, and configValue turns it into one.
constexpr std::string_view kUnknownSentinel = "74D93920-ED26-11E3-AC10-0800200C9A66";

// A file that cannot be read counts as different, so the caller reports a conflict instead of
// accepting it.
bool sameContent(const fs::path& path, std::string_view content) {
  auto bytes = detail::readFile(path);
  return bytes && *bytes == content;
}

// Writes a new dashboard file (0600). A file already there is kept: equal content is fine,
// other content fails, so that no dashboard replaces another.
core::Status writeDashboardFile(const fs::path& path, std::string_view content) {
  int err = 0;
  // O_EXCL makes the existence check and the creation one operation, so a file that appears in
  // between is never overwritten. EEXIST is the one error that leads to a comparison of content.
  auto st = detail::writeFile(path, content, O_CREAT | O_EXCL, 0600, &err);
  if (st || err != EEXIST) return st;
  if (sameContent(path, content)) return core::Ok();
  return core::Failf("dashboard file {} already exists with other content", path.string());
}

// A block name usable as a file name inside the dashboards directory.
bool safeFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Object keys stand bare only when they are plain identifiers (letters, digits and "_", not
// starting with a digit); keys with hyphens or other characters are quoted.
bool bareKey(std::string_view k) {
  // "refId" and "_x1" stand bare, while "1a", "data-source" and the empty key are quoted.
  if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The value's HCL text before formatting: objects one member per line, tuples on one line.
void renderRaw(std::string& out, const hcl::Value& v) {
  // The object {"a": [1, true]} gives "{", then "a = [1, true]", then "}", each on its own line
  // and without indentation. Indentation is left to hcl::format in the caller.
  switch (v.kind()) {
    case hcl::Value::Kind::Tuple: {
      out += '[';
      bool first = true;
      for (const auto& e : v.elements()) {
        if (!first) out += ", ";
        first = false;
        renderRaw(out, e);
      }
      out += ']';
      return;
    }
    case hcl::Value::Kind::Object: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (const auto& [k, m] : v.members()) {
        out += bareKey(k) ? k : hcl::quoteString(k);
        out += " = ";
        renderRaw(out, m);
        out += '\n';
      }
      out += '}';
      return;
    }
    default:
      out += hcl::renderValue(v);  // scalars
  }
}

}  // namespace

namespace {

// The JSON text of a quoted attribute, its HCL escapes and template escapes undone and its
// depth checked; nothing for any other expression.
core::Result<std::optional<std::string>> quotedJSONText(const hcl::Attribute& attr) {
  std::string text = attr.exprText();
  std::string_view t = text;
  // A single leading space is skipped, so the checks below look at the first character of the
  // expression itself.
  if (t.starts_with(' ')) t.remove_prefix(1);
  if (t.starts_with("jsonencode(")) return std::nullopt;
  // References, numbers and function calls end here with an empty result, which callers take as
  // "leave this attribute alone" and not as an error.
  if (t.empty() || t.front() != '"') return std::nullopt;
  auto decoded = detail::unquote(t);
  if (!decoded) return core::Fail(decoded.error());
  // Undo the HCL writer's escapes of template sequences.
  std::string json = std::move(*decoded);
  // In a quoted HCL string "$${" stands for a literal "${". A model containing "${var}" is thus
  // stored as "$${var}" and gets its own text back here.
  if (json.find("$${") != std::string::npos) json = detail::replaceAll(json, "$${", "${");
  if (json.find("%%{") != std::string::npos) json = detail::replaceAll(json, "%%{", "%{");
  // The check comes before parsing because later stages, such as ModelTree::write, call themselves
  // once per nesting level.
  if (auto st = core::CheckJSONDepth(json, std::string(attr.name())); !st) return core::Fail(st.error());
  return std::optional<std::string>(std::move(json));
}

template <typename Integer>
void appendInteger(std::string& out, Integer v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
  // each, so the conversion cannot run out of room.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A parsed JSON value in one array: what EncodeJSON(value, "\t") writes of the document,
// built without a tree of maps. Integers keep their 64-bit value, other numbers are doubles;
// an object's members are sorted by key when it closes, the last of equal keys kept.
class ModelTree {
 public:
  // The order is significant: attributeToJSON uses these values as indexes into its kKinds table,
  // so a change here needs the same change there.
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kInteger, kUnsigned, kString, kArray, kObject };

  // The public handlers carry the names and signatures that nlohmann's SAX parser calls. Returning
  // false would stop the parse, so each one that accepts a value returns true.
  bool null() { return add(Kind::kNull); }
  bool boolean(bool v) { return add(Kind::kBool, v ? 1 : 0); }
  bool number_integer(nlohmann::json::number_integer_t v) {
    add(Kind::kInteger);
    // The conversion to unsigned is reversible: -1 is stored with all 64 bits set, and write()
    // casts it back to -1.
    nodes_.back().integer = static_cast<std::uint64_t>(v);
    return true;
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) {
    add(Kind::kUnsigned);
    nodes_.back().integer = v;
    return true;
  }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) { return add(Kind::kNumber, v); }
  bool string(std::string& v) {
    add(Kind::kString);
    nodes_.back().text = std::move(v);
    return true;
  }
  // JSON text has no binary values. The handler exists because the parser's interface demands it.
  bool binary(nlohmann::json::binary_t&) { return add(Kind::kNull); }
  bool start_object(std::size_t) { return open(Kind::kObject); }
  bool start_array(std::size_t) { return open(Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // The key arrives before its value, so it waits here until add() moves it into the member's
    // node.
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The message is kept because sax_parse itself reports just success or failure.
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  bool empty() const { return nodes_.empty(); }
  // Needs at least one node, which a successful parse guarantees, as a JSON text has exactly one
  // root value.
  Kind rootKind() const { return nodes_.front().kind; }

  void write(std::string& out) const { write(out, 0, 0); }

 private:
  // Nodes refer to their children by index, because the vector holding them moves its elements
  // when it grows and pointers would not survive that.
  struct Node {
    Kind kind = Kind::kNull;
    // Also holds a boolean, as 1 or 0.
    double number = 0;
    std::uint64_t integer = 0;  // kInteger: the two's complement bits of its value
    std::string key;   // as a member of an object
    std::string text;  // a string's value
    std::vector<std::uint32_t> children;
  };

  bool add(Kind kind, double number = 0) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node& n = nodes_.emplace_back();
    n.kind = kind;
    n.number = number;
    // The innermost open container is the parent of the new node. With none open, the node is the
    // root, at index 0.
    if (!open_.empty()) {
      Node& parent = nodes_[open_.back()];
      if (parent.kind == Kind::kObject) n.key = std::move(key_);
      parent.children.push_back(index);
    }
    return true;
  }

  bool open(Kind kind) {
    // The node is added before its index is pushed, so that it is attached to the enclosing
    // container and not to itself.
    add(kind);
    open_.push_back(static_cast<std::uint32_t>(nodes_.size() - 1));
    return true;
  }

  bool close() {
    Node& n = nodes_[open_.back()];
    open_.pop_back();
    if (n.kind != Kind::kObject || n.children.size() < 2) return true;
    auto& c = n.children;
    // For {"b":1,"a":2,"a":3} the children are nodes 1, 2 and 3. Sorting by key gives 2, 3, 1, and
    // the stable sort keeps the two "a" members in reading order. The loop below drops node 2,
    // because its neighbour has the same key, and leaves 3, 1, that is a=3 and b=1. Dropped nodes
    // stay in the array but are no longer referenced.
    std::stable_sort(c.begin(), c.end(), [&](std::uint32_t a, std::uint32_t b) { return nodes_[a].key < nodes_[b].key; });
    // Of equal keys the last one read stands.
    std::vector<std::uint32_t> kept;
    kept.reserve(c.size());
    for (std::size_t i = 0; i < c.size(); ++i)
      if (i + 1 == c.size() || nodes_[c[i]].key != nodes_[c[i + 1]].key) kept.push_back(c[i]);
    c = std::move(kept);
    return true;
  }

  static void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth), '\t');
  }

  // Writes a node at the given depth, with its children one tab deeper. {"a":[1]} becomes "{", a
  // line with one tab and "a": [, a line with two tabs and 1, a line with one tab and "]", and a
  // final "}".
  void write(std::string& out, std::uint32_t index, int depth) const {
    const Node& n = nodes_[index];
    switch (n.kind) {
      case Kind::kNull: out += "null"; return;
      case Kind::kBool: out += n.number != 0 ? "true" : "false"; return;
      case Kind::kNumber: out += core::JSONNumber(n.number); return;
      case Kind::kInteger: appendInteger(out, static_cast<std::int64_t>(n.integer)); return;
      case Kind::kUnsigned: appendInteger(out, n.integer); return;
      case Kind::kString: core::AppendJSONString(out, n.text, detail::kJSONStrings); return;
      case Kind::kArray:
      case Kind::kObject: break;
    }
    const bool object = n.kind == Kind::kObject;
    // An empty container stays on one line, and the fast writer does the same, so that both paths
    // give equal text.
    if (n.children.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (std::uint32_t child : n.children) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      if (object) {
        core::AppendJSONString(out, nodes_[child].key, detail::kJSONStrings);
        out += ": ";
      }
      write(out, child, depth + 1);
    }
    newline(out, depth);
    out += object ? '}' : ']';
  }

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> open_;
  std::string key_;
  std::string error_;
};

// Re-encodes a JSON object text as ModelTree::write does, in one pass, when every object's
// keys already stand in byte order without repeats (as JSON encoders that sort keys write
// them). Anything else, malformed text included, returns false and is left to ModelTree,
// which gives the same result or the parser's error.
class SortedJSONWriter {
 public:
  // `out` is written while reading. After a false result it can hold the beginning of a document,
  // which the caller has to discard.
  SortedJSONWriter(std::string_view in, std::string& out) : in_(in), out_(out) {}

  bool run() {
    skipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '{') return false;
    if (!value(0)) return false;
    skipSpace();
    // Text after the closing brace makes the fast path give up, so that the parser can judge it.
    return pos_ == in_.size();
  }

 private:
  void skipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // What follows the word is not checked here. In "truex" the "x" is refused by the caller,
    // which expects a comma, a closing bracket or the end.
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    out_ += word;
    return true;
  }

  static void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth), '\t');
  }

  bool value(int depth) {
    // Bounds the recursion between value() and container(). Deeper input is handed to the other
    // path.
    if (depth >= core::kMaxNestingDepth) return false;
    skipSpace();
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '{': return container(depth, true);
      case '[': return container(depth, false);
      case '"': {
        std::string_view s;
        // `s` may be a view into scratch_, so it has to be used before another string is decoded
        // into the same buffer.
        if (!string(s, scratch_)) return false;
        core::AppendJSONString(out_, s, detail::kJSONStrings);
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool container(int depth, bool object) {
    ++pos_;
    skipSpace();
    const char close = object ? '}' : ']';
    if (pos_ < in_.size() && in_[pos_] == close) {
      ++pos_;
      out_ += object ? "{}" : "[]";
      return true;
    }
    out_ += object ? '{' : '[';
    // One slot per object depth is enough, since at any moment a single object is open at each
    // depth. An array leaves its own level's slot unused.
    if (object && keys_.size() <= static_cast<std::size_t>(depth)) keys_.resize(static_cast<std::size_t>(depth) + 1);
    for (bool first = true;; first = false) {
      if (!first) out_ += ',';
      newline(out_, depth + 1);
      if (object) {
        skipSpace();
        std::string_view key;
        if (pos_ >= in_.size() || in_[pos_] != '"' || !string(key, keyScratch_)) return false;
        // Looked up again for each member, because a nested object may enlarge keys_ and move its
        // strings.
        std::string& previous = keys_[static_cast<std::size_t>(depth)];
        // The comparison is strict, so a repeated key fails as well: {"a":1,"a":2} goes to
        // ModelTree, which keeps the 2. Keys are compared decoded, byte by byte, in the order
        // ModelTree::close sorts them.
        if (!first && !(previous < key)) return false;
        // Copied, because `key` may point into keyScratch_, which the next escaped key overwrites.
        previous.assign(key);
        core::AppendJSONString(out_, key, detail::kJSONStrings);
        out_ += ": ";
        skipSpace();
        if (pos_ >= in_.size() || in_[pos_] != ':') return false;
        ++pos_;
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_++];
      if (c == close) break;
      // A trailing comma needs no test of its own: in "[1,]" the next round finds "]" where a
      // value has to start, and number() refuses it. In an object the missing opening quote of the
      // next key has the same effect.
      if (c != ',') return false;
    }
    newline(out_, depth);
    out_ += close;
    return true;
  }

  bool hex4(unsigned& v) {
    if (pos_ + 4 > in_.size()) return false;
    // Each digit shifts the earlier ones by four bits: "00e9" gives 0, 0, 14 and then 14 * 16 + 9
    // = 233. The position moves on only after all four digits are read.
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = core::HexDigit(in_[pos_ + static_cast<std::size_t>(k)]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    return true;
  }

  // The string at pos_ (its opening quote): a view of the input when it has no escapes,
  // else decoded into `scratch`.
  bool string(std::string_view& s, std::string& scratch) {
    const std::size_t start = ++pos_;
    bool escaped = false;
    for (;;) {
      if (pos_ >= in_.size()) return false;
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') break;
      // JSON does not allow raw control characters within a string.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::uint32_t cp;
        const std::size_t n = core::DecodeUTF8(in_, pos_, cp);
        // Malformed UTF-8 ends the fast path instead of being copied to the output.
        if (n == 0) return false;
        if (escaped) scratch.append(in_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      if (c != '\\') {
        if (escaped) scratch += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (!escaped) {
        escaped = true;
        // At the first escape the text read so far is copied, which also replaces what an earlier
        // string left in the buffer. From here on each character is appended, and for ab\n the
        // buffer starts as "ab".
        scratch.assign(in_.data() + start, pos_ - start);
      }
      if (++pos_ >= in_.size()) return false;
      switch (in_[pos_++]) {
        case '"': scratch += '"'; break;
        case '\\': scratch += '\\'; break;
        case '/': scratch += '/'; break;
        case 'b': scratch += '\b'; break;
        case 'f': scratch += '\f'; break;
        case 'n': scratch += '\n'; break;
        case 'r': scratch += '\r'; break;
        case 't': scratch += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, and the branch below reads
          // it there. Met on its own, it ends the fast path.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (in_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          core::AppendUTF8(scratch, cp);
          break;
        }
        default: return false;
      }
    }
    // Without escapes nothing is copied, and the view points straight into the input.
    s = escaped ? std::string_view(scratch) : in_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }

  // A number in JSON's grammar, as a double.
  bool number() {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    if (!digit()) return false;
    // After a leading zero no further digit is taken. In "012" the number ends at the 0, and the
    // caller then refuses the "1".
    if (in_[pos_] == '0') ++pos_;
    else
      while (digit()) ++pos_;
    bool integer = true;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    const char* first = in_.data() + start;
    const char* last = in_.data() + pos_;
    // Integers of 64 bits keep their value; the others read as decimals.
    std::int64_t i = 0;
    std::uint64_t u = 0;
    // 9223372036854775808 is one too large for a signed value and is picked up by the unsigned
    // attempt below. -9223372036854775809 fits neither type and is written as a double.
    if (integer && std::from_chars(first, last, i).ec == std::errc()) {
      appendInteger(out_, i);
      return true;
    }
    if (integer && *first != '-' && std::from_chars(first, last, u).ec == std::errc()) {
      appendInteger(out_, u);
      return true;
    }
    double d = 0;
    // A number outside the range of a double, such as 1e999, is refused here and so reaches the
    // parser.
    if (auto r = std::from_chars(first, last, d); r.ec != std::errc() || r.ptr != last) return false;
    out_ += core::JSONNumber(d);
    return true;
  }

  std::string_view in_;
  std::string& out_;
  std::size_t pos_ = 0;
  std::string scratch_, keyScratch_;
  std::vector<std::string> keys_;  // the last key written, by object depth
};

}  // namespace

core::Result<std::optional<nlohmann::json>> attributeToMap(const hcl::Attribute& attr) {
  auto json = quotedJSONText(attr);
  if (!json) return core::Fail(json.error());
  if (!*json) return std::nullopt;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(**json);
  } catch (const nlohmann::json::exception& e) {
    return core::Failf("{}: invalid JSON: {}", attr.name(), e.what());
  }
  // JSON null counts as "no value", the same as an expression that is not a quoted string. Any
  // other value that is not an object is an error.
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return core::Fail(core::DecodeTypeError(attr.name(), value, "an object"));
  return std::optional<nlohmann::json>(std::move(value));
}

core::Result<std::optional<std::string>> attributeToJSON(const hcl::Attribute& attr) {
  auto json = quotedJSONText(attr);
  if (!json) return core::Fail(json.error());
  if (!*json) return std::nullopt;
  std::string out;
  // Reserves half as much again as the input, to leave room for the added line breaks and tabs.
  out.reserve((*json)->size() + (*json)->size() / 2);
  if (SortedJSONWriter(**json, out).run()) return std::optional<std::string>(std::move(out));
  // The failed attempt may have written part of the document, which must not end up in front of
  // the tree's output.
  out.clear();
  ModelTree tree;
  if (!nlohmann::json::sax_parse(**json, &tree)) return core::Failf("{}: invalid JSON: {}", attr.name(), tree.error());
  using core::JSONKind;
  // Indexed by ModelTree::Kind, with three entries for numbers because the tree distinguishes
  // doubles, signed and unsigned integers.
  static constexpr JSONKind kKinds[] = {JSONKind::kNull,   JSONKind::kBoolean, JSONKind::kNumber, JSONKind::kNumber,
                                        JSONKind::kNumber, JSONKind::kText,    JSONKind::kArray,  JSONKind::kObject};
  if (tree.rootKind() == ModelTree::Kind::kNull) return std::nullopt;
  if (tree.rootKind() != ModelTree::Kind::kObject)
    return core::Fail(core::DecodeTypeError(attr.name(), kKinds[static_cast<int>(tree.rootKind())], "an object"));
  tree.write(out);
  return std::optional<std::string>(std::move(out));
}

namespace {

hcl::Value configValue(const nlohmann::json& value, const core::DepthGuard& parent) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return hcl::Value::Bool(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return hcl::Value::Int(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return hcl::Value::Uint(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return hcl::Value::Number(value.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (s == kUnknownSentinel) return hcl::Value::Unknown();
      return hcl::Value::String(s);
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      break;
    default:
      return hcl::Value::Null();
  }
  // Each level derives its guard from the parent's. When the guard refuses, the value becomes
  // unknown, and WrapJSONFieldsStep then leaves the whole attribute as a string.
  core::DepthGuard guard(parent);
  if (!guard) return hcl::Value::Unknown();
  if (value.is_array()) {
    hcl::Value::Elements elements;
    elements.reserve(value.size());
    for (const auto& e : value) elements.push_back(configValue(e, guard));
    return hcl::Value::Tuple(std::move(elements));
  }
  hcl::Value::Members members;
  for (const auto& [k, e] : value.items()) members.emplace(k, configValue(e, guard));
  return hcl::Value::Object(std::move(members));
}

}  // namespace

hcl::Value hcl2ValueFromConfigValue(const nlohmann::json& value) { return configValue(value, core::DepthGuard()); }

core::Status WrapJSONFieldsInFunction(const fs::path& resourcesFile) {
  return postprocessFile(resourcesFile, WrapJSONFieldsStep());
}

Step WrapJSONFieldsStep() {
  return [](hcl::File& file) -> core::Status {
    for (hcl::Block* block : file.body().blocks()) {
      for (hcl::Attribute* attr : block->body().attributes()) {
        auto object = attributeToMap(*attr);
        // Every attribute of a top-level block is tried, so failure is normal here: a title such
        // as "Hello" is not JSON and stays as it is. Errors are therefore skipped, not returned.
        if (!object || !*object) continue;
        hcl::Value value = hcl2ValueFromConfigValue(**object);
        // The unknown value has no HCL text; such an attribute keeps its string.
        if (value.containsUnknown()) continue;
        std::string raw;
        renderRaw(raw, value);
        // Text on one line, such as {} for an empty object, needs no formatting. With members the
        // text spans several lines, and hcl::format lays it out.
        attr->setRaw("jsonencode(" + (raw.find('\n') == std::string::npos ? raw : hcl::format(raw)) + ")");
      }
    }
    return core::Ok();
  };
}

core::Status AbstractDashboards(const fs::path& resourcesFile) {
  return postprocessFile(resourcesFile, AbstractDashboardsStep(resourcesFile));
}

Step AbstractDashboardsStep(const fs::path& resourcesFile) {
  // The directory is computed and captured by value, because the step may run after the
  // `resourcesFile` reference has ended.
  return [dashboardsDir = resourcesFile.parent_path() / "files"](hcl::File& file) -> core::Status {
    // Each model is written as soon as it is read; the resources file is written after the
    // step. A failure removes what the step created, so that it leaves no file behind.
    std::set<fs::path> written;
    std::vector<fs::path> created;
    bool createdDir = false;
    auto undo = [&](core::Status st) {
      for (const auto& p : created) ::unlink(p.c_str());
      // Applies only to a directory this step created. rmdir fails on a directory that is not
      // empty, so files put there by others survive.
      if (createdDir) ::rmdir(dashboardsDir.c_str());
      return st;
    };
    for (hcl::Block* block : file.body().blocks()) {
      const auto& labels = block->labels();
      // A resource block carries its type and its name as labels, and both are needed: the type
      // selects dashboards and the name becomes the file name.
      if (labels.empty() || labels.front() != "orvane_dashboard" || labels.size() < 2) continue;
      hcl::Attribute* attr = block->body().attribute("config_json");
      if (!attr) continue;
      auto json = attributeToJSON(*attr);
      if (!json) return undo(core::Fail(json.error()));
      if (!*json) continue;
      const std::string& name = labels[1];
      if (!safeFileName(name)) return undo(core::Failf("invalid dashboard file name {:?}", name));
      // In the form the HCL writer gives the file call's text, so that both name one file.
      std::string fileName = hcl::normalizeNFC(name) + ".json";
      // The escapes are already undone: a model holding "$${" keeps it.
      const std::string& content = **json;
      const fs::path path = dashboardsDir / fileName;
      // The directory is made when the first dashboard turns up, so a configuration without
      // dashboards gets none. A failure here needs no undo, because nothing has been created yet.
      if (written.empty()) {
        std::error_code ec;
        if (!fs::is_directory(dashboardsDir, ec)) {
          if (::mkdir(dashboardsDir.c_str(), 0755) == 0) createdDir = true;
          else if (errno != EEXIST) return core::Fail(detail::sysError("mkdir", dashboardsDir, errno));
        }
      }
      if (!written.insert(path).second) {
        // Two block names can give the same path once normalised. That is accepted when both
        // models are equal, and the file written first then serves both.
        if (!sameContent(path, content)) return undo(core::Failf("two dashboards share the file {}", path.string()));
      } else {
        std::error_code ec;
        // Checked before writing, because writeDashboardFile also succeeds on an existing file
        // with equal content. Such a file was not created here, and undo must not delete it.
        const bool existed = fs::exists(path, ec);
        if (auto w = writeDashboardFile(path, content); !w) return undo(w);
        if (!existed) created.push_back(path);
      }
      // "${path.module}/files/<name>.json" with the name escaped as template text.
      std::string rest = hcl::quoteString("/files/" + fileName);
      // For the name "home" the quoted text is "/files/home.json" with its quotes. Dropping the
      // opening quote and putting the prefix in front gives
      // file("${path.module}/files/home.json"). The prefix is written raw so that Terraform
      // evaluates it, while the name stays literal.
      attr->setRaw("file(\"${path.module}" + rest.substr(1) + ")");
    }
    return core::Ok();
  };
}

}  // namespace postprocessing
