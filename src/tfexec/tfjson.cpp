/*
 * Decodes Terraform's JSON for states and plans while building as little of the document as
 * possible. Parse and Read feed nlohmann's SAX parser into SelectiveSax, which keeps the wanted
 * top-level members; decodeState or decodePlanValues then moves the pieces into the records. For
 * streams, SkippingReader sits in front of the parser and asks the same SelectiveSax whether to
 * jump over the next value, so the two must advance in lockstep. FromJSON starts from a finished
 * document instead. The format version is checked separately, by Validate.
 */
#include "tfexec/tfjson.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <type_traits>
#include <istream>
#include <cstdint>
#include <span>

#include "core/limits.h"
#include "tfexec/semver.h"

namespace tfexec {
namespace {

using nlohmann::json;

// An absent key, a value of another type and a `j` that is no object all give "", since find
// returns end() on non-objects. Malformed entries thus decode to blank fields and not to an
// exception.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives null for an absent key, so a caller cannot tell it from an explicit null.
json val(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() ? *it : json();
}

std::vector<std::string> strings(const json& j, const char* key) {
  std::vector<std::string> out;
  if (auto it = j.find(key); it != j.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The address fields that resources and resource changes share.
template <typename Record>
void addressFields(Record& out, const json& r) {
  out.Address = str(r, "address");
  out.Mode = str(r, "mode");
  out.Type = str(r, "type");
  out.Name = str(r, "name");
  out.Index = val(r, "index");
  out.ProviderName = str(r, "provider_name");
}

// Consumes `j`: attribute values are moved out, not copied, so the node must not be read again.
// Child modules are decoded by recursion; for documents built by SelectiveSax its nesting limit
// bounds the depth.
StateModule module(json& j) {
  StateModule m;
  m.Address = str(j, "address");
  if (auto it = j.find("resources"); it != j.end() && it->is_array()) {
    for (auto& r : *it) {
      StateResource res;
      addressFields(res, r);
      // A negative, fractional or non-numeric version leaves the field at its default.
      if (auto sv = r.find("schema_version"); sv != r.end() && sv->is_number_unsigned())
        res.SchemaVersion = sv->get<unsigned long long>();
      if (auto av = r.find("values"); av != r.end() && av->is_object()) res.AttributeValues = std::move(*av);
      if (auto sv = r.find("sensitive_values"); sv != r.end()) res.SensitiveValues = std::move(*sv);
      res.DependsOn = strings(r, "depends_on");
      if (auto t = r.find("tainted"); t != r.end() && t->is_boolean()) res.Tainted = t->get<bool>();
      res.DeposedKey = str(r, "deposed_key");
      m.Resources.push_back(std::move(res));
    }
  }
  if (auto it = j.find("child_modules"); it != j.end() && it->is_array())
    for (auto& c : *it) m.ChildModules.push_back(module(c));
  return m;
}

// Gives nothing when the member is absent or no object, so callers can tell "no values" from empty
// values. Like module, it moves the contents out of `j`.
std::optional<StateValues> values(json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return std::nullopt;
  StateValues v;
  if (auto o = it->find("outputs"); o != it->end() && o->is_object()) {
    for (auto& [name, out] : o->items()) {
      StateOutput so;
      if (auto s = out.find("sensitive"); s != out.end() && s->is_boolean()) so.Sensitive = s->get<bool>();
      if (auto v = out.find("value"); v != out.end()) so.Value = std::move(*v);
      so.Type = val(out, "type");
      v.Outputs[name] = std::move(so);
    }
  }
  if (auto r = it->find("root_module"); r != it->end() && r->is_object()) v.RootModule = module(*r);
  return v;
}

core::Status checkFormat(const std::string& version, const char* what) {
  if (version.empty()) return core::Failf("unexpected {} input, format version is missing", what);
  auto v = SemVer::Parse(version);
  if (!v) return core::Failf("unexpected {} input, format version is malformed: {}", what, version);
  // Accepts [0.1.0, 2.0.0): "1.2" is read as 1.2.0 and passes. Core makes 2.0.0-rc1 count as 2.0.0
  // and fail; by plain precedence it would rank below the limit and pass.
  if (v->Core() < SemVer::Must("0.1.0") || v->Core() >= SemVer::Must("2.0.0"))
    return core::Failf("unsupported {} format version: expected \">= 0.1, < 2.0\", got \"{}\"", what, version);
  return core::Ok();
}

// Needed because the lookups treat a non-object as one without members: an array would otherwise
// decode to an empty record without an error.
core::Status requireObject(const json& doc) {
  if (!doc.is_object()) return core::Failf("cannot decode {} into a Terraform JSON record", doc.type_name());
  return core::Ok();
}

// Builds the DOM of the top-level members named in `keep` and skips every other value
// without building it; with `attributes`, a resource's values keep only the attributes it
// names (and its sensitive values are skipped). Nesting deeper than core::kMaxNestingDepth
// stops the parse.
class SelectiveSax {
 public:
  // The list is copied but its characters are not, and `attributes` is kept as a pointer; both
  // must outlive the parse.
  SelectiveSax(std::span<const std::string_view> keep, const AttributeSet* attributes)
      : keep_(keep.begin(), keep.end()), attributes_(attributes) {}

  // The parser's callbacks. Returning true goes on, false stops the parse.
  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t v, const std::string&) { return scalar(v); }
  bool string(std::string& v) { return scalar(std::move(v)); }
  bool binary(json::binary_t& v) { return scalar(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    // Inside a skipped container keys mean nothing, and key_ must keep the name last set outside
    // it.
    if (skip_ > 0) return true;
    // One open container means that this is a member of the document itself.
    if (stack_.size() == 1 && std::find(keep_.begin(), keep_.end(), k) == keep_.end()) {
      skipNext_ = true;
      return true;
    }
    // Filters below the top level: with {"id"} given, a resource's "values" keeps "id", while
    // "tags" and the resource's "sensitive_values" are passed over. The flag set here covers one
    // value and is cleared by the scalar or container that follows.
    if (attributes_ && ((roles_.back() == Role::kAttributes && !attributes_->contains(k)) ||
                        (roles_.back() == Role::kResource && k == "sensitive_values"))) {
      skipNext_ = true;
      return true;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Keeps an error already recorded, such as the depth error of open.
    if (!error_) error_ = core::Error(e.what());
    return false;
  }

  json& root() { return root_; }
  const std::optional<core::Error>& error() const { return error_; }
  // The next value is not read (a reader may pass it over and give null in its place).
  bool skippingNext() const { return skipNext_; }

 private:
  // Where a container stands on the way from the document to a resource's values.
  enum class Role : std::uint8_t { kOther, kRoot, kValues, kModule, kModules, kResources, kResource, kAttributes };

  // Must be called before the new container is pushed: roles_.back() and stack_.back() are then
  // its parent and key_ its name there. In planned_values.root_module.resources[0].values the
  // roles run kRoot, kValues, kModule, kResources, kResource, kAttributes. Child modules return to
  // kModule, so their resources are filtered alike.
  Role roleOf(bool array) const {
    if (roles_.empty()) return Role::kRoot;
    // In an array key_ is a leftover from an earlier member, so it is compared just when the
    // parent is an object.
    const bool member = stack_.back()->is_object();
    switch (roles_.back()) {
      case Role::kRoot:
        return member && (key_ == "planned_values" || key_ == "values") ? Role::kValues : Role::kOther;
      case Role::kValues:
        return member && key_ == "root_module" ? Role::kModule : Role::kOther;
      case Role::kModule:
        if (member && array && key_ == "child_modules") return Role::kModules;
        if (member && array && key_ == "resources") return Role::kResources;
        return Role::kOther;
      case Role::kModules: return array ? Role::kOther : Role::kModule;
      case Role::kResources: return array ? Role::kOther : Role::kResource;
      case Role::kResource: return member && !array && key_ == "values" ? Role::kAttributes : Role::kOther;
      default: return Role::kOther;
    }
  }

  template <typename V>
  bool scalar(V&& v) {
    if (skip_ > 0) return true;
    if (skipNext_) {
      skipNext_ = false;
      return true;
    }
    put(json(std::forward<V>(v)));
    return true;
  }

  bool open(json value) {
    // Counted before the skip test, so skipped containers that reach the handler are limited too.
    if (++depth_ > core::kMaxNestingDepth) {
      error_ = core::DepthError("terraform JSON output");
      return false;
    }
    // The members of a top-level array are not read: no record is an array.
    if (skip_ > 0 || skipNext_ || (stack_.size() == 1 && stack_.back()->is_array())) {
      // The flag turns into a count: skip_ is 1 for the skipped container itself and grows with
      // those inside it, until close brings it back to 0.
      skipNext_ = false;
      ++skip_;
      return true;
    }
    // Taken before put, which moves `value` away.
    const Role role = roleOf(value.is_array());
    // The stored pointers stay valid because additions go to the innermost open container, and its
    // earlier children are already closed and off the stack. An array that reallocates therefore
    // moves no element still pointed to.
    stack_.push_back(put(std::move(value)));
    roles_.push_back(role);
    return true;
  }

  // Mirrors open: a container counted in skip_ was not pushed, so nothing is popped for it.
  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
    } else {
      stack_.pop_back();
      roles_.pop_back();
    }
    return true;
  }

  // Stores a value as the root, the next array element or the member key_, and returns where it
  // now lives so that open can push it. A repeated key replaces the earlier value.
  json* put(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }

  std::vector<std::string_view> keep_;
  const AttributeSet* attributes_;
  json root_;
  // Grows and shrinks together with roles_: entry i of one describes entry i of the other.
  std::vector<json*> stack_;
  std::vector<Role> roles_;
  std::string key_;
  // Open containers, skipped ones included; skip_ counts the skipped ones alone.
  int depth_ = 0;
  int skip_ = 0;
  bool skipNext_ = false;
  std::optional<core::Error> error_;
};

// Reads a stream for the parser in large pieces. A value the handler does not read is
// passed over at scanning speed and the parser is given "null" in its place; the members
// of such a value are bracket-counted, not checked.
class SkippingReader {
 public:
  // Keeps references to both arguments. `sax` must be the handler that receives the parser's
  // events, or the skipping falls out of step.
  SkippingReader(std::streambuf& in, const SelectiveSax& sax) : in_(in), sax_(sax) {}

  // An input iterator over the reader, as the parser's iterator adapter takes it.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    // A default iterator is the end. Copies share one reader, so advancing one moves them all.
    Iterator() = default;
    explicit Iterator(SkippingReader* r) : r_(r) {}
    char operator*() const { return r_->current(); }
    Iterator& operator++() {
      r_->advance();
      return *this;
    }
    // Compares just whether the two are at the end, which is what a loop against end() needs.
    bool operator==(const Iterator& o) const { return atEnd() == o.atEnd(); }
    bool operator!=(const Iterator& o) const { return !(*this == o); }

   private:
    bool atEnd() const { return !r_ || r_->atEnd(); }
    SkippingReader* r_ = nullptr;
  };

  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(); }

 private:
  static constexpr std::string_view kNull = "null";

  // Reads more when the buffer is used up; false means the end of the input. It overwrites the
  // buffer, so pointers into buf_ do not survive the call.
  bool fill() {
    if (pos_ < len_) return true;
    pos_ = 0;
    len_ = static_cast<std::size_t>(in_.sgetn(buf_.data(), static_cast<std::streamsize>(buf_.size())));
    return len_ > 0;
  }

  bool atEnd() {
    // A pending "null" is given out before the buffer is looked at again.
    if (emit_ < kNull.size()) return false;
    prepare();
    return pos_ >= len_;
  }
  char current() {
    if (emit_ < kNull.size()) return kNull[emit_];
    prepare();
    return buf_[pos_];
  }
  void advance() {
    if (emit_ < kNull.size()) ++emit_;
    else ++pos_;
  }

  // Before a byte is given: when the handler passes over the value that starts here, the
  // value is skipped and "null" given in its place.
  void prepare() {
    // key sets the skip flag before the parser asks for the colon, so the colon and blanks must
    // pass through untouched. The first other byte starts the value. Once "null" has been given
    // out, the handler's null() clears the flag, and reading goes on with the byte after the
    // skipped value.
    if (!fill() || !sax_.skippingNext()) return;
    const char c = buf_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') return;
    if (skipValue()) emit_ = 0;
    // The skip may end exactly at the end of the buffer; without a refill atEnd would take that
    // for the end of the input.
    fill();
  }

  // Skips the value at the current byte; false at the end of the input.
  bool skipValue() {
    // These survive a refill, so a string or an escape may be split between two buffers. In
    // {"a":"}"} the inner brace lies in a string and is not counted, and the value ends at the
    // last brace.
    int depth = 0;
    bool inString = false, escaped = false;
    for (;;) {
      if (!fill()) return false;
      const char* p = buf_.data() + pos_;
      const char* e = buf_.data() + len_;
      if (inString) {
        for (; p < e; ++p) {
          if (escaped) escaped = false;
          else if (*p == '\\') escaped = true;
          else if (*p == '"') break;
        }
        pos_ = static_cast<std::size_t>(p - buf_.data());
        // The string goes on in the next buffer.
        if (p == e) continue;
        ++pos_;
        inString = false;
        // At depth 0 the string was the value itself; deeper down it was a key or a member.
        if (depth == 0) return true;
        continue;
      }
      const char c = *p;
      if (c == '"') {
        inString = true;
        ++pos_;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        // The closing bracket, like the comma or blank below, is left unread, since the parser
        // needs it to end the container.
        if (depth == 0) return true;  // a scalar ended by its container
        ++pos_;
        if (--depth == 0) return true;
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        return true;  // the end of a scalar
      } else {
        ++pos_;
      }
    }
  }

  std::streambuf& in_;
  const SelectiveSax& sax_;
  // 64 KiB inside the object, which readSelected places on the stack.
  std::array<char, 1 << 16> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::size_t emit_ = kNull.size();  // the next byte of "null" to give, when below its size
};

// The first JSON document of the input, reduced to the top-level members in `keep`.
template <typename Input>
core::Result<json> readSelected(Input&& in, std::span<const std::string_view> keep,
                                const AttributeSet* attributes) {
  SelectiveSax sax(keep, attributes);
  bool ok = false;
  try {
    if constexpr (std::is_base_of_v<std::istream, std::remove_cvref_t<Input>>) {
      // Reads from the stream's buffer directly, past the istream's own formatting and state
      // flags. Values skipped here are not checked as JSON, while in the text branch the parser
      // still checks them.
      SkippingReader reader(*in.rdbuf(), sax);
      // Non-strict parsing stops after the first document and ignores what follows it.
      ok = json::sax_parse(reader.begin(), reader.end(), &sax, json::input_format_t::json, /*strict=*/false);
    } else {
      ok = json::sax_parse(std::forward<Input>(in), &sax, json::input_format_t::json, /*strict=*/false);
    }
  } catch (const json::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
  // The handler's error tells why the parse stopped; the general text covers a stop without one.
  if (!ok) return core::Fail(sax.error().value_or(core::Error("cannot read terraform JSON output")));
  return std::move(sax.root());
}

// Must name each member that the matching decode function looks up: one missing here is dropped
// during the parse and decodes as absent.
constexpr std::string_view kStateKeys[] = {"format_version", "terraform_version", "values"};
constexpr std::string_view kPlanKeys[] = {"format_version", "terraform_version", "planned_values"};

State decodeState(json& doc) {
  State s;
  s.FormatVersion = str(doc, "format_version");
  s.TerraformVersion = str(doc, "terraform_version");
  s.Values = values(doc, "values");
  return s;
}

// Fills just the versions and the planned values; the other fields of a Plan are set by FromJSON
// alone.
Plan decodePlanValues(json& doc) {
  Plan p;
  p.FormatVersion = str(doc, "format_version");
  p.TerraformVersion = str(doc, "terraform_version");
  p.PlannedValues = values(doc, "planned_values");
  return p;
}

template <typename Record, typename Input>
core::Result<Record> readRecord(Input&& in, std::span<const std::string_view> keep,
                                Record (*decode)(json&), const AttributeSet* attributes = nullptr) {
  auto doc = readSelected(std::forward<Input>(in), keep, attributes);
  if (!doc) return core::Fail(doc.error());
  if (auto st = requireObject(*doc); !st) return core::Fail(st.error());
  return decode(*doc);
}

}  // namespace

// Kept apart from parsing, so a record with an unsupported format version can still be read;
// callers that care must call this afterwards.
core::Status State::Validate() const { return checkFormat(FormatVersion, "state"); }

core::Result<State> State::Parse(std::string_view text) { return readRecord<State>(text, kStateKeys, decodeState); }
core::Result<State> State::Read(std::istream& in) { return readRecord<State>(in, kStateKeys, decodeState); }

core::Result<Plan> Plan::Parse(std::string_view text) { return readRecord<Plan>(text, kPlanKeys, decodePlanValues); }
core::Result<Plan> Plan::Read(std::istream& in, const AttributeSet* attributes) {
  return readRecord<Plan>(in, kPlanKeys, decodePlanValues, attributes);
}

core::Result<State> State::FromJSON(const json& doc) {
  if (auto st = requireObject(doc); !st) return core::Fail(st.error());
  // Decoding moves values out of its argument, and the caller's document must stay whole.
  json copy = doc;
  return decodeState(copy);
}

core::Status Plan::Validate() const { return checkFormat(FormatVersion, "plan"); }

core::Result<Plan> Plan::FromJSON(const json& doc) {
  if (auto st = requireObject(doc); !st) return core::Fail(st.error());
  // Copies just the three members that decoding consumes, sparing a copy of the possibly large
  // rest.
  json planned = json::object();
  for (const char* key : {"format_version", "terraform_version", "planned_values"})
    if (auto it = doc.find(key); it != doc.end()) planned[key] = *it;
  Plan p = decodePlanValues(planned);
  // Optional: an absent or non-object prior state leaves the field unset and is no error.
  if (auto ps = doc.find("prior_state"); ps != doc.end() && ps->is_object()) {
    auto prior = State::FromJSON(*ps);
    if (prior) p.PriorState = std::move(*prior);
  }
  if (auto rc = doc.find("resource_changes"); rc != doc.end() && rc->is_array()) {
    for (const auto& r : *rc) {
      ResourceChange c;
      addressFields(c, r);
      c.ModuleAddress = str(r, "module_address");
      // A change without a "change" object is still listed, with its address fields but without
      // actions, so the list matches the document entry by entry.
      if (auto ch = r.find("change"); ch != r.end() && ch->is_object()) {
        c.Actions = strings(*ch, "actions");
        c.Before = val(*ch, "before");
        c.After = val(*ch, "after");
        c.AfterUnknown = val(*ch, "after_unknown");
        c.Importing = val(*ch, "importing");
        c.GeneratedConfig = val(*ch, "generated_config");
      }
      p.ResourceChanges.push_back(std::move(c));
    }
  }
  p.Variables = val(doc, "variables");
  p.Config = val(doc, "configuration");
  return p;
}

}  // namespace tfexec
