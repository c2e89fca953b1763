/*
 * Turns field configs, frame metadata, value mappings, labels, floats and RFC 3339 times into JSON
 * text, and reads configs, metadata, mappings and times back. Writers append to a caller's string
 * and build objects by hand, with a "first" flag per object to place commas. Readers walk a parsed
 * nlohmann tree, look most members up through MemberFold, and mostly treat an absent or null
 * member as "leave the default". Field config members are handled by a shared pair of helpers,
 * since query stats in the frame metadata carry the same members plus a value. A writer that fails
 * can leave partial text behind, so its output must then be dropped.
 */
#include "data/encode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"

namespace data {
namespace {

// Style behind AppendPlainString; it differs from kValue in HTML characters, line separators and
// invalid input. Designated initializers must stay in the order in which core::JSONStringStyle
// declares its members.
const core::JSONStringStyle kPlain{.escape_html = false,
                                   .escape_line_separators = false,
                                   .short_backspace_formfeed = false,
                                   .invalid = core::JSONStringStyle::Invalid::kKeep};
// Style for strings in configs, metadata and labels. AppendAnyJSON uses it too, so free-form JSON
// nested in a config is escaped like the strings around it.
const core::JSONStringStyle kValue{.escape_html = true,
                                   .escape_line_separators = true,
                                   .short_backspace_formfeed = false,
                                   .invalid = core::JSONStringStyle::Invalid::kEscapedReplacement};

core::Error Unsupported(double d) { return core::Error(fmt::format("cannot write {} as a JSON number", d)); }

// Starts a member: a comma unless it is the first of its object, then the quoted key and a colon.
// The key is copied without escaping, so pass literals that need none; keys that come from data go
// through AppendValueString instead. The caller must write exactly one value next.
void Key(std::string& out, bool& first, std::string_view k) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += k;
  out += "\":";
}

// Leaves the member out when the string is empty, and then does not touch first, so the next
// member still gets no stray comma. Members that must appear even when empty call Key and
// AppendValueString directly.
void Str(std::string& out, bool& first, std::string_view k, const std::string& v) {
  if (v.empty()) return;
  Key(out, first, k);
  AppendValueString(out, v);
}

void StrList(std::string& out, const std::vector<std::string>& l) {
  out += '[';
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ',';
    AppendValueString(out, l[i]);
  }
  out += ']';
}

// Writes null for NaN and the infinities, which JSON numbers cannot express. ReadConfFloat takes
// null as unset, so such a value comes back as no value at all.
void ConfFloat(std::string& out, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v))
    out += "null";
  else
    out += FormatFloat(*v, false, FloatForm::kShort);
}

std::optional<nlohmann::json> Member(const nlohmann::json& j, std::string_view key) { return MemberFold(j, key); }

core::Error TypeError(std::string_view key, std::string_view want) {
  return core::Error(fmt::format("cannot read {} as {}", key, want));
}

// An absent or null member succeeds and leaves out as it was, so the caller's default survives;
// any other non-string type is an error.
core::Status ReadStr(const nlohmann::json& j, std::string_view key, std::string& out) {
  auto m = Member(j, key);
  if (!m || m->is_null()) return core::Ok();
  if (!m->is_string()) return core::Fail(TypeError(key, "a string"));
  out = m->get<std::string>();
  return core::Ok();
}

// Appends to out rather than replacing it, and may have added some items before a later one fails.
core::Status ReadStrList(const nlohmann::json& j, std::string_view key, std::vector<std::string>& out) {
  auto m = Member(j, key);
  if (!m || m->is_null()) return core::Ok();
  if (!m->is_array()) return core::Fail(TypeError(key, "a list of strings"));
  for (auto& e : *m) {
    if (!e.is_string()) return core::Fail(TypeError(key, "a list of strings"));
    out.push_back(e.get<std::string>());
  }
  return core::Ok();
}

// The error quotes the offending JSON instead of naming the key, unlike the errors from TypeError.
core::Status ReadConfFloat(const nlohmann::json& j, std::string_view key, std::optional<double>& out) {
  auto m = Member(j, key);
  if (!m || m->is_null()) return core::Ok();
  if (!m->is_number()) return core::Fail(core::Error(fmt::format("not a number: {}", core::Quote(m->dump()))));
  out = m->get<double>();
  return core::Ok();
}

}  // namespace

// Prefers an exact key and falls back to the first one in iteration order that core::EqualFold
// accepts. nlohmann objects iterate in sorted key order, so with "TYPE" and "Type" present, a
// lookup of "type" gives "TYPE". Anything but an object yields nullopt. The result is a copy: keep
// it in a named variable while looping over its elements, or the references dangle.
std::optional<nlohmann::json> MemberFold(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  if (auto it = j.find(std::string(key)); it != j.end()) return *it;
  for (auto& [k, v] : j.items())
    if (core::EqualFold(k, key)) return v;
  return std::nullopt;
}

// Takes the shortest digits that round-trip from std::to_chars and lays them out again by its own
// rules. The value must be finite: "inf" and "nan" have no exponent part to parse, which is why
// callers here test with std::isfinite first.
std::string FormatFloat(double v, bool single, FloatForm form) {
  char buf[64];
  // The cast to float matters for the digits: 0.1f widened to double would need many digits to
  // round-trip as a double, while as a float it gives 1e-01.
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  // Splits the text into bare digits and a decimal exponent, where the first digit stands for
  // 10^exp. For 1234.5 the text is 1.2345e+03, giving digits "12345" and exp 3.
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool use_exp;
  if (form == FloatForm::kJSON) {
    double a = std::fabs(v);
    // A single value is compared as a float because the float nearest 1e-6 is slightly below the
    // double 1e-6. Compared as a double it would switch to exponent form, though its shortest
    // digits read exactly 1e-06.
    if (single)
      use_exp = a != 0 && (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f);
    else
      use_exp = a != 0 && (a < 1e-6 || a >= 1e21);
  } else {
    // The short form turns to an exponent much sooner than the JSON form: 999999 stays plain,
    // while 1500000 becomes 1.5e+06 and 0.00001 becomes 1e-05. Zero has the digits "0" and stays
    // plain.
    use_exp = digits != "0" && (exp < -4 || exp >= 6);
  }
  if (use_exp) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    // The sign is already written, so the magnitude goes here, padded to at least two digits: 1e21
    // gives 1e+21 and 1e-7 gives 1e-07.
    out += fmt::format("{:02d}", std::abs(exp));
  } else if (exp >= 0) {
    // Too few digits to reach the units place means a whole number that needs zeros: 1500 has
    // digits "15" and exp 3, so 3 + 1 - 2 = 2 zeros follow. Otherwise the point goes after exp + 1
    // digits, as in 1234.5.
    if (digits.size() <= static_cast<size_t>(exp) + 1) {
      out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
  } else {
    // The first significant digit sits -exp places after the point, so -exp - 1 zeros precede it:
    // 0.00012 has digits "12" and exp -4, giving "0." + "000" + "12".
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

// Shifts the instant by its zone offset and prints the local clock time followed by that offset.
// The year limit therefore applies to the local year, which can differ from the UTC year around
// New Year.
core::Result<std::string> FormatRFC3339(const Time& t) {
  auto [offset, abbrev] = ZoneAt(t);
  CivilTime c = ToCivil(t.sec + offset);
  if (c.year < 0 || c.year > 9999)
    return core::Fail(core::Error(fmt::format("cannot write the date-time: year {} is outside 0 to 9999", c.year)));
  std::string out = DateTimeText(c, t.nsec, 'T');
  if (offset == 0) return out + "Z";
  // Hours and minutes are taken from the magnitude so that division and remainder stay positive:
  // -12600 gives 12600, then 3 and 30, printed as -03:30.
  int a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

// Reads fixed positions for date and time, then an optional fraction, then a mandatory zone that
// must end the text. Lower-case t and z are accepted; a leap second (:60) is not.
core::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return core::Fail(core::Error(fmt::format("parsing time {}: not an RFC 3339 time", core::Quote(s)))); };
  // Reads exactly n digits at a position and refuses to run past the end, so it may be called
  // before the length is known.
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The order of these tests matters: the length check must come before the direct accesses such
  // as s[4]. Twenty is the shortest valid length, as in 2024-01-02T03:04:05Z.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  // February is listed with 29 days, and the separate leap test below rejects the 29th in other
  // years: 2000 has one, 1900 does not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month range is tested first because it guards the index into kDays.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 || se > 59)
    return bad();
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are counted but dropped, so the fraction is truncated to
      // nanoseconds, not rounded. Counting them also keeps the scaling loop below from running.
      if (digits++ < 9) nsec = nsec * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return bad();
    // Scales a short fraction up to nanoseconds: ".5" gives 5 after one digit, then eight
    // multiplications make 500000000.
    for (; digits < 9; ++digits) nsec *= 10;
  }
  Time t;
  int offset = 0;
  // The branch is empty on purpose: Z needs no offset and leaves t.zone at its default. The
  // numeric form below always sets a zone, even for +00:00.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    // The text gives an offset but no zone name, so the zone is a fixed offset with an empty name.
    t.zone = std::make_shared<const Zone>(Zone{"", offset});
  } else {
    return bad();
  }
  // The fields are local clock time, so the offset is subtracted to get UTC: 10:00+02:00 becomes
  // 08:00. FormatRFC3339 adds it back.
  t.sec = FromCivil(CivilTime{y, mo, d, h, mi, se}) - offset;
  t.nsec = static_cast<int32_t>(nsec);
  return t;
}

void AppendPlainString(std::string& out, std::string_view s) { core::AppendJSONString(out, s, kPlain); }
void AppendValueString(std::string& out, std::string_view s) { core::AppendJSONString(out, s, kValue); }

std::string LabelsValueJSON(const Labels& l) {
  std::string out = "{";
  for (auto& [k, v] : l) {
    // A size above 1 means that something follows the opening brace, so this doubles as the "not
    // first" test. Empty labels give {}.
    if (out.size() > 1) out += ',';
    AppendValueString(out, k);
    out += ':';
    AppendValueString(out, v);
  }
  return out + "}";
}

// Writes any JSON tree with the same string escaping as AppendValueString. On failure the caller
// should pass the status up and not use out.
core::Status AppendAnyJSON(std::string& out, const nlohmann::json& v) {
  core::JSONStyle style;
  style.strings = kValue;
  return core::AppendJSON(out, v, style);
}

namespace {

core::Status AppendJSONMap(std::string& out, const JSONMap& m) {
  out += '{';
  bool first = true;
  for (auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    AppendValueString(out, k);
    out += ':';
    if (auto st = AppendAnyJSON(out, v); !st) return st;
  }
  out += '}';
  return core::Ok();
}

// An empty text or color and a zero index are left out, so a default result is written as {}.
void AppendMappingResult(std::string& out, const ValueMappingResult& r) {
  bool first = true;
  out += '{';
  Str(out, first, "text", r.Text);
  Str(out, first, "color", r.Color);
  if (r.Index != 0) {
    Key(out, first, "index");
    out += std::to_string(r.Index);
  }
  out += '}';
}

// Formats before appending, so a year outside the supported range fails without adding anything to
// out.
core::Status AppendTimeJSON(std::string& out, const Time& t) {
  auto text = FormatRFC3339(t);
  if (!text) return core::Fail(text.error());
  AppendValueString(out, *text);
  return core::Ok();
}

// Writes nested objects, each with its own comma flag: first for the link, f for the internal
// part, g for a transformation. Passing the wrong flag to Key or Str would give missing or doubled
// commas.
core::Status AppendDataLink(std::string& out, const DataLink& l) {
  bool first = true;
  out += '{';
  Str(out, first, "title", l.Title);
  if (l.TargetBlank) {
    Key(out, first, "targetBlank");
    out += "true";
  }
  Str(out, first, "url", l.URL);
  if (l.Internal) {
    const InternalDataLink& in = *l.Internal;
    Key(out, first, "internal");
    bool f = true;
    out += '{';
    if (!in.Query.is_null()) {
      Key(out, f, "query");
      if (auto st = AppendAnyJSON(out, in.Query); !st) return st;
    }
    Str(out, f, "datasourceUid", in.DatasourceUID);
    Str(out, f, "datasourceName", in.DatasourceName);
    if (in.ExplorePanelsState) {
      Key(out, f, "panelsState");
      if (auto st = AppendAnyJSON(out, *in.ExplorePanelsState); !st) return st;
    }
    // Tests whether the list is set, not whether it has items: a set but empty list is written as
    // [], and ReadDataLink restores it as set.
    if (in.Transformations) {
      Key(out, f, "transformations");
      out += '[';
      for (size_t i = 0; i < in.Transformations->size(); ++i) {
        const LinkTransformationConfig& t = (*in.Transformations)[i];
        if (i) out += ',';
        bool g = true;
        out += '{';
        Str(out, g, "type", t.Type);
        Str(out, g, "field", t.Field);
        Str(out, g, "expression", t.Expression);
        Str(out, g, "mapValue", t.MapValue);
        out += '}';
      }
      out += ']';
    }
    if (in.Range) {
      Key(out, f, "timeRange");
      out += "{\"from\":";
      if (auto st = AppendTimeJSON(out, in.Range->From); !st) return st;
      out += ",\"to\":";
      if (auto st = AppendTimeJSON(out, in.Range->To); !st) return st;
      out += '}';
    }
    out += '}';
  }
  out += '}';
  return core::Ok();
}

}  // namespace

// Asks whichever mapper the variant holds for its own type tag.
std::string_view getType(const ValueMapping& m) {
  return std::visit([](const auto& v) { return v.getType(); }, m);
}

// Writes each mapping as {"type":...,"options":...}, where the shape of options depends on the
// mapper. A value mapper with one match gives options like {"1":{"text":"ok"}}.
core::Status AppendValueMappingsJSON(std::string& out, const ValueMappings& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += "{\"type\":";
    AppendValueString(out, getType(list[i]));
    out += ",\"options\":";
    if (auto* v = std::get_if<ValueMapper>(&list[i])) {
      out += '{';
      bool first = true;
      for (auto& [match, r] : v->Values) {
        if (!first) out += ',';
        first = false;
        AppendValueString(out, match);
        out += ':';
        AppendMappingResult(out, r);
      }
      out += '}';
    } else if (auto* r = std::get_if<RangeValueMapper>(&list[i])) {
      bool first = true;
      out += '{';
      // An unset bound is omitted, while a set but non-finite one is written as null; both are
      // read back as unset.
      if (r->From) {
        Key(out, first, "from");
        ConfFloat(out, r->From);
      }
      if (r->To) {
        Key(out, first, "to");
        ConfFloat(out, r->To);
      }
      Key(out, first, "result");
      AppendMappingResult(out, r->Result);
      out += '}';
    } else {
      // Whatever is neither a value nor a range mapper is taken to be a special one. std::get
      // throws on any other alternative, so a mapper type added to the variant needs its own
      // branch here and in ValueMappingsFromJSON.
      auto& sp = std::get<SpecialValueMapper>(list[i]);
      out += "{\"match\":";
      AppendValueString(out, sp.Match);
      out += ",\"result\":";
      AppendMappingResult(out, sp.Result);
      out += '}';
    }
    out += '}';
  }
  out += ']';
  return core::Ok();
}

namespace {

// Writes the members without the surrounding braces and shares the caller's comma flag, so that
// AppendFrameMetaJSON can add a stat's value to the same object.
core::Status AppendFieldConfigMembers(std::string& out, bool& first, const FieldConfig& c) {
  Str(out, first, "displayName", c.DisplayName);
  Str(out, first, "displayNameFromDS", c.DisplayNameFromDS);
  Str(out, first, "path", c.Path);
  Str(out, first, "description", c.Description);
  // Tests presence first and the value second, so an explicit false is written and stays distinct
  // from unset.
  if (c.Filterable) {
    Key(out, first, "filterable");
    out += *c.Filterable ? "true" : "false";
  }
  if (c.Writeable) {
    Key(out, first, "writeable");
    out += *c.Writeable ? "true" : "false";
  }
  Str(out, first, "unit", c.Unit);
  if (c.Decimals) {
    Key(out, first, "decimals");
    out += std::to_string(*c.Decimals);
  }
  if (c.Min) {
    Key(out, first, "min");
    ConfFloat(out, c.Min);
  }
  if (c.Max) {
    Key(out, first, "max");
    ConfFloat(out, c.Max);
  }
  if (c.Interval != 0) {
    // Unlike min and max, a non-finite interval is an error rather than null. NaN compares unequal
    // to 0, so it does reach this check.
    if (!std::isfinite(c.Interval)) return core::Fail(Unsupported(c.Interval));
    Key(out, first, "interval");
    out += FormatFloat(c.Interval, false, FloatForm::kJSON);
  }
  if (!c.Mappings.empty()) {
    Key(out, first, "mappings");
    if (auto st = AppendValueMappingsJSON(out, c.Mappings); !st) return st;
  }
  if (c.Thresholds) {
    Key(out, first, "thresholds");
    out += "{\"mode\":";
    AppendValueString(out, c.Thresholds->Mode);
    out += ",\"steps\":";
    // Unset steps are written as null and an empty list as []; ReadFieldConfigMembers keeps the
    // two apart.
    if (!c.Thresholds->Steps) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < c.Thresholds->Steps->size(); ++i) {
        const Threshold& t = (*c.Thresholds->Steps)[i];
        if (i) out += ',';
        bool f = true;
        out += '{';
        if (t.Value && *t.Value != 0) {
          Key(out, f, "value");
          ConfFloat(out, t.Value);
        }
        Str(out, f, "color", t.Color);
        Str(out, f, "state", t.State);
        out += '}';
      }
      out += ']';
    }
    out += '}';
  }
  if (!c.Color.empty()) {
    Key(out, first, "color");
    if (auto st = AppendJSONMap(out, c.Color); !st) return st;
  }
  if (!c.Links.empty()) {
    Key(out, first, "links");
    out += '[';
    for (size_t i = 0; i < c.Links.size(); ++i) {
      if (i) out += ',';
      if (auto st = AppendDataLink(out, c.Links[i]); !st) return st;
    }
    out += ']';
  }
  Str(out, first, "noValue", c.NoValue);
  // The enum settings are nested as "type":{"enum":{...}}. Text is always written first, as null
  // when unset, so the optional lists after it can start with a comma unconditionally.
  if (c.Enum) {
    Key(out, first, "type");
    out += "{\"enum\":{\"text\":";
    if (c.Enum->Text)
      StrList(out, *c.Enum->Text);
    else
      out += "null";
    auto list = [&](const char* k, const std::vector<std::string>& l) {
      if (l.empty()) return;
      out += ",\"";
      out += k;
      out += "\":";
      StrList(out, l);
    };
    list("color", c.Enum->Color);
    list("icon", c.Enum->Icon);
    list("description", c.Enum->Description);
    out += "}}";
  }
  if (!c.Custom.empty()) {
    Key(out, first, "custom");
    if (auto st = AppendJSONMap(out, c.Custom); !st) return st;
  }
  return core::Ok();
}

}  // namespace

core::Status AppendFieldConfigJSON(std::string& out, const FieldConfig& c) {
  bool first = true;
  out += '{';
  if (auto st = AppendFieldConfigMembers(out, first, c); !st) return st;
  out += '}';
  return core::Ok();
}

// Most members are left out when empty or null, but typeVersion is always written, as a
// [major,minor] pair.
core::Status AppendFrameMetaJSON(std::string& out, const FrameMeta& m) {
  bool first = true;
  out += '{';
  Str(out, first, "type", m.Type);
  Key(out, first, "typeVersion");
  out += fmt::format("[{},{}]", m.TypeVersion.Major, m.TypeVersion.Minor);
  Str(out, first, "path", m.Path);
  Str(out, first, "pathSeparator", m.PathSeparator);
  if (!m.Custom.is_null()) {
    Key(out, first, "custom");
    if (auto st = AppendAnyJSON(out, m.Custom); !st) return st;
  }
  if (!m.Stats.empty()) {
    Key(out, first, "stats");
    out += '[';
    for (size_t i = 0; i < m.Stats.size(); ++i) {
      const QueryStat& q = m.Stats[i];
      if (i) out += ',';
      bool f = true;
      out += '{';
      // The flag f carries over from the config members, so value gets a comma only if one of them
      // was written; a bare stat gives {"value":3}.
      if (auto st = AppendFieldConfigMembers(out, f, q); !st) return st;
      if (!std::isfinite(q.Value)) return core::Fail(Unsupported(q.Value));
      Key(out, f, "value");
      out += FormatFloat(q.Value, false, FloatForm::kJSON);
      out += '}';
    }
    out += ']';
  }
  if (!m.Notices.empty()) {
    Key(out, first, "notices");
    out += '[';
    for (size_t i = 0; i < m.Notices.size(); ++i) {
      const Notice& n = m.Notices[i];
      if (i) out += ',';
      bool f = true;
      out += '{';
      // Severity 0 is omitted; it is the number that FrameMetaFromJSON assigns to "info". The text
      // below is written even when empty.
      if (n.Severity != 0) {
        Key(out, f, "severity");
        AppendValueString(out, NoticeSeverityString(n.Severity));
      }
      Key(out, f, "text");
      AppendValueString(out, n.Text);
      Str(out, f, "link", n.Link);
      if (n.Inspect != 0) {
        Key(out, f, "inspect");
        out += std::to_string(n.Inspect);
      }
      out += '}';
    }
    out += ']';
  }
  Str(out, first, "channel", m.Channel);
  Str(out, first, "preferredVisualisationType", m.PreferredVisualization);
  Str(out, first, "preferredVisualisationPluginId", m.PreferredVisualizationPluginID);
  Str(out, first, "executedQueryString", m.ExecutedQueryString);
  Str(out, first, "dataTopic", m.DataTopic);
  if (!m.UniqueRowIDFields.empty()) {
    Key(out, first, "uniqueRowIdFields");
    out += '[';
    for (size_t i = 0; i < m.UniqueRowIDFields.size(); ++i) out += (i ? "," : "") + std::to_string(m.UniqueRowIDFields[i]);
    out += ']';
  }
  out += '}';
  return core::Ok();
}

namespace {

// Merges into out: existing keys are overwritten and others stay.
core::Status ReadJSONMap(const nlohmann::json& j, std::string_view key, JSONMap& out) {
  auto m = Member(j, key);
  if (!m || m->is_null()) return core::Ok();
  if (!m->is_object()) return core::Fail(TypeError(key, "an object"));
  for (auto& [k, v] : m->items()) out[k] = v;
  return core::Ok();
}

// Null leaves the result at its defaults, so an entry like {"1":null} is accepted.
core::Status ReadMappingResult(const nlohmann::json& j, ValueMappingResult& r) {
  if (j.is_null()) return core::Ok();
  if (!j.is_object()) return core::Fail(TypeError("result", "an object"));
  if (auto st = ReadStr(j, "text", r.Text); !st) return st;
  if (auto st = ReadStr(j, "color", r.Color); !st) return st;
  if (auto m = Member(j, "index"); m && !m->is_null()) {
    // nlohmann counts unsigned values as integers too, so those above INT64_MAX must be refused
    // here or the conversion would wrap. A float such as 1.0 is refused as well.
    if (!m->is_number_integer() || (m->is_number_unsigned() && m->get<uint64_t>() > INT64_MAX))
      return core::Fail(TypeError("index", "an integer"));
    r.Index = m->get<int64_t>();
  }
  return core::Ok();
}

core::Status ReadOptions(const nlohmann::json& o, ValueMapper& v) {
  if (o.is_null()) return core::Ok();
  if (!o.is_object()) return core::Fail(TypeError("options", "an object"));
  for (auto& [match, r] : o.items())
    if (auto st = ReadMappingResult(r, v.Values[match]); !st) return st;
  return core::Ok();
}

core::Status ReadOptions(const nlohmann::json& o, RangeValueMapper& v) {
  if (o.is_null()) return core::Ok();
  if (!o.is_object()) return core::Fail(TypeError("options", "an object"));
  if (auto st = ReadConfFloat(o, "from", v.From); !st) return st;
  if (auto st = ReadConfFloat(o, "to", v.To); !st) return st;
  // A missing result is not an error and keeps the default one.
  if (auto r = Member(o, "result")) return ReadMappingResult(*r, v.Result);
  return core::Ok();
}

core::Status ReadOptions(const nlohmann::json& o, SpecialValueMapper& v) {
  if (o.is_null()) return core::Ok();
  if (!o.is_object()) return core::Fail(TypeError("options", "an object"));
  if (auto st = ReadStr(o, "match", v.Match); !st) return st;
  if (auto r = Member(o, "result")) return ReadMappingResult(*r, v.Result);
  return core::Ok();
}

// Picks the ReadOptions overload by mapper type and adds the mapper once it has been read in full.
// The key "options" must match exactly, without case folding. Missing options are an error, yet
// null options give a default mapper.
template <typename Mapper>
core::Status ReadMapper(const nlohmann::json& e, ValueMappings& list) {
  auto o = e.find("options");
  if (o == e.end()) return core::Fail(core::Error("unexpected end of JSON input"));
  Mapper m;
  if (auto st = ReadOptions(*o, m); !st) return st;
  list.emplace_back(std::move(m));
  return core::Ok();
}

// An absent or null time succeeds and leaves t as it was.
core::Status ReadTime(const nlohmann::json& j, std::string_view key, Time& t) {
  auto m = Member(j, key);
  if (!m || m->is_null()) return core::Ok();
  if (!m->is_string()) return core::Fail(TypeError(key, "a time"));
  auto r = ParseRFC3339(m->get<std::string>());
  if (!r) return core::Fail(r.error());
  t = *r;
  return core::Ok();
}

// A null entry is a valid, default link. The title, target and URL are stored as they are read, so
// l may be partly filled when this fails.
core::Status ReadDataLink(const nlohmann::json& j, DataLink& l) {
  if (j.is_null()) return core::Ok();
  if (!j.is_object()) return core::Fail(TypeError("links", "a list of objects"));
  if (auto st = ReadStr(j, "title", l.Title); !st) return st;
  if (auto m = Member(j, "targetBlank"); m && !m->is_null()) {
    if (!m->is_boolean()) return core::Fail(TypeError("targetBlank", "a boolean"));
    l.TargetBlank = m->get<bool>();
  }
  if (auto st = ReadStr(j, "url", l.URL); !st) return st;
  auto in = Member(j, "internal");
  if (!in || in->is_null()) return core::Ok();
  if (!in->is_object()) return core::Fail(TypeError("internal", "an object"));
  // The internal part is built aside and attached at the very end, so a failure inside it never
  // leaves l with a half-read one.
  auto link = std::make_shared<InternalDataLink>();
  if (auto q = Member(*in, "query")) link->Query = *q;
  if (auto st = ReadStr(*in, "datasourceUid", link->DatasourceUID); !st) return st;
  if (auto st = ReadStr(*in, "datasourceName", link->DatasourceName); !st) return st;
  if (auto p = Member(*in, "panelsState"); p && !p->is_null()) link->ExplorePanelsState = *p;
  if (auto ts = Member(*in, "transformations"); ts && !ts->is_null()) {
    if (!ts->is_array()) return core::Fail(TypeError("transformations", "a list"));
    // Marks the list as set before reading items, so [] stays distinct from an absent or null
    // list.
    link->Transformations.emplace();
    for (auto& e : *ts) {
      LinkTransformationConfig t;
      if (!e.is_null()) {
        if (!e.is_object()) return core::Fail(TypeError("transformations", "a list of objects"));
        // The first element spells out std::pair to fix the type of the list; the remaining braced
        // entries convert to it.
        for (auto [k, dst] : {std::pair{"type", &t.Type}, {"field", &t.Field}, {"expression", &t.Expression},
                              {"mapValue", &t.MapValue}})
          if (auto st = ReadStr(e, k, *dst); !st) return st;
      }
      link->Transformations->push_back(std::move(t));
    }
  }
  if (auto r = Member(*in, "timeRange"); r && !r->is_null()) {
    if (!r->is_object()) return core::Fail(TypeError("timeRange", "an object"));
    TimeRange range;
    if (auto st = ReadTime(*r, "from", range.From); !st) return st;
    if (auto st = ReadTime(*r, "to", range.To); !st) return st;
    link->Range = range;
  }
  l.Internal = std::move(link);
  return core::Ok();
}

// Counterpart of AppendFieldConfigMembers, used for plain configs and for stats. Unknown members
// are ignored, which lets a stat's own value sit in the same object. The config is filled as it is
// read, so discard it on failure.
core::Status ReadFieldConfigMembers(const nlohmann::json& j, FieldConfig& c) {
  for (auto [k, dst] : {std::pair{"displayName", &c.DisplayName}, {"displayNameFromDS", &c.DisplayNameFromDS},
                        {"path", &c.Path}, {"description", &c.Description}, {"unit", &c.Unit},
                        {"noValue", &c.NoValue}})
    if (auto st = ReadStr(j, k, *dst); !st) return core::Fail(st.error());
  for (auto [k, dst] : {std::pair{"filterable", &c.Filterable}, {"writeable", &c.Writeable}}) {
    auto m = Member(j, k);
    if (!m || m->is_null()) continue;
    if (!m->is_boolean()) return core::Fail(TypeError(k, "a boolean"));
    *dst = m->get<bool>();
  }
  if (auto m = Member(j, "decimals"); m && !m->is_null()) {
    // Accepts whole numbers from 0 to 65535, which keeps the cast below from losing bits: -1, 2.5
    // and 65536 are all errors.
    if (!m->is_number_unsigned() || m->get<uint64_t>() > 65535) return core::Fail(TypeError("decimals", "uint16"));
    c.Decimals = static_cast<uint16_t>(m->get<uint64_t>());
  }
  if (auto st = ReadConfFloat(j, "min", c.Min); !st) return core::Fail(st.error());
  if (auto st = ReadConfFloat(j, "max", c.Max); !st) return core::Fail(st.error());
  if (auto m = Member(j, "interval"); m && !m->is_null()) {
    if (!m->is_number()) return core::Fail(TypeError("interval", "a number"));
    c.Interval = m->get<double>();
  }
  // Null is passed on as well; ValueMappingsFromJSON turns it into an empty list.
  if (auto m = Member(j, "mappings"))
    if (auto st = ValueMappingsFromJSON(*m, c.Mappings); !st) return st;
  if (auto m = Member(j, "thresholds"); m && !m->is_null()) {
    auto t = std::make_shared<ThresholdsConfig>();
    if (auto st = ReadStr(*m, "mode", t->Mode); !st) return core::Fail(st.error());
    if (auto steps = Member(*m, "steps"); steps && !steps->is_null()) {
      if (!steps->is_array()) return core::Fail(TypeError("steps", "a list"));
      // Sets the list even if it turns out empty, matching the null and [] that the writer
      // produces.
      t->Steps.emplace();
      for (auto& s : *steps) {
        Threshold th;
        if (auto st = ReadConfFloat(s, "value", th.Value); !st) return core::Fail(st.error());
        if (auto st = ReadStr(s, "color", th.Color); !st) return core::Fail(st.error());
        if (auto st = ReadStr(s, "state", th.State); !st) return core::Fail(st.error());
        t->Steps->push_back(std::move(th));
      }
    }
    c.Thresholds = std::move(t);
  }
  if (auto st = ReadJSONMap(j, "color", c.Color); !st) return st;
  if (auto m = Member(j, "links"); m && !m->is_null()) {
    if (!m->is_array()) return core::Fail(TypeError("links", "a list"));
    for (auto& e : *m) {
      DataLink l;
      if (auto st = ReadDataLink(e, l); !st) return st;
      c.Links.push_back(std::move(l));
    }
  }
  if (auto st = ReadJSONMap(j, "custom", c.Custom); !st) return st;
  // A "type" that is not an object is skipped without an error, unlike wrong types in most other
  // members.
  if (auto m = Member(j, "type"); m && m->is_object()) {
    if (auto e = Member(*m, "enum"); e && !e->is_null()) {
      auto en = std::make_shared<EnumFieldConfig>();
      // Text is set only for a non-null member, so null and [] survive a round trip as different
      // values.
      if (auto t = Member(*e, "text"); t && !t->is_null()) {
        en->Text.emplace();
        if (auto st = ReadStrList(*e, "text", *en->Text); !st) return core::Fail(st.error());
      }
      if (auto st = ReadStrList(*e, "color", en->Color); !st) return core::Fail(st.error());
      if (auto st = ReadStrList(*e, "icon", en->Icon); !st) return core::Fail(st.error());
      if (auto st = ReadStrList(*e, "description", en->Description); !st) return core::Fail(st.error());
      c.Enum = std::move(en);
    }
  }
  return core::Ok();
}

}  // namespace

// Null gives a default config, whereas FrameMetaFromJSON rejects it.
core::Result<FieldConfig> FieldConfigFromJSON(const nlohmann::json& j) {
  FieldConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) return core::Fail(core::Error("field config is not an object"));
  if (auto st = ReadFieldConfigMembers(j, c); !st) return core::Fail(st.error());
  return c;
}

// Null empties out and succeeds; another non-array empties it and fails. A bad entry fails without
// changing out, because entries collect in a local list that is moved over at the end.
core::Status ValueMappingsFromJSON(const nlohmann::json& j, ValueMappings& out) {
  if (j.is_null()) {
    out.clear();
    return core::Ok();
  }
  if (!j.is_array()) {
    out.clear();
    return core::Fail(core::Error(fmt::format("mappings: expected array, got {}", j.type_name())));
  }
  ValueMappings list;
  for (auto& e : j) {
    std::string type;
    if (e.is_object())
      if (auto t = e.find("type"); t != e.end()) {
        // Serializes the type and trims the quotes: the string range is dumped as "range" with
        // quotes and cut back to range. A non-string works too, so a type of 5 is reported as
        // unknown mapping type 5. A non-object entry keeps an empty type and ends in the same
        // error.
        type = t->dump();
        size_t b = type.find_first_not_of('"'), en = type.find_last_not_of('"');
        type = b == std::string::npos ? "" : type.substr(b, en - b + 1);
      }
    core::Status st = core::Ok();
    if (type == "range") st = ReadMapper<RangeValueMapper>(e, list);
    else if (type == "value") st = ReadMapper<ValueMapper>(e, list);
    else if (type == "special") st = ReadMapper<SpecialValueMapper>(e, list);
    else return core::Fail(core::Error("unknown mapping type: " + type));
    if (!st) return st;
  }
  out = std::move(list);
  return core::Ok();
}

// Nesting depth is checked on the raw text before a tree is built. If that check fails, out is
// left alone, while invalid JSON empties it.
core::Status UnmarshalValueMappingsJSON(std::string_view text, ValueMappings& out) {
  if (auto st = core::CheckJSONDepth(text, "mappings"); !st) return st;
  // The last argument turns parse exceptions off; a syntax error gives a discarded value instead,
  // tested next.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    out.clear();
    return core::Fail(core::Error("mappings: invalid JSON"));
  }
  return ValueMappingsFromJSON(j, out);
}

core::Result<FrameMeta> FrameMetaFromJSON(const nlohmann::json& j) {
  FrameMeta m;
  if (!j.is_object()) return core::Fail(core::Error("frame meta is not an object"));
  for (auto [k, dst] : {std::pair{"type", &m.Type}, {"path", &m.Path}, {"pathSeparator", &m.PathSeparator},
                        {"channel", &m.Channel}, {"preferredVisualisationType", &m.PreferredVisualization},
                        {"preferredVisualisationPluginId", &m.PreferredVisualizationPluginID},
                        {"executedQueryString", &m.ExecutedQueryString}, {"dataTopic", &m.DataTopic}})
    if (auto st = ReadStr(j, k, *dst); !st) return core::Fail(st.error());
  if (auto v = Member(j, "typeVersion"); v && !v->is_null()) {
    // Requires exactly two non-negative integers, so the unsigned reads below cannot wrap a
    // negative number.
    if (!v->is_array() || v->size() != 2 || !(*v)[0].is_number_unsigned() || !(*v)[1].is_number_unsigned())
      return core::Fail(TypeError("typeVersion", "two numbers"));
    m.TypeVersion = {(*v)[0].get<uint64_t>(), (*v)[1].get<uint64_t>()};
  }
  if (auto v = Member(j, "custom"); v && !v->is_null()) m.Custom = *v;
  if (auto v = Member(j, "stats"); v && !v->is_null()) {
    if (!v->is_array()) return core::Fail(TypeError("stats", "a list"));
    for (auto& e : *v) {
      QueryStat q;
      // A null entry still adds a default stat, so the list keeps its length and order.
      if (!e.is_null()) {
        if (!e.is_object()) return core::Fail(TypeError("stats", "a list of objects"));
        if (auto st = ReadFieldConfigMembers(e, q); !st) return core::Fail(st.error());
        if (auto val = Member(e, "value"); val && !val->is_null()) {
          if (!val->is_number()) return core::Fail(TypeError("value", "a number"));
          q.Value = val->get<double>();
        }
      }
      m.Stats.push_back(std::move(q));
    }
  }
  if (auto v = Member(j, "notices"); v && !v->is_null()) {
    if (!v->is_array()) return core::Fail(TypeError("notices", "a list"));
    for (auto& e : *v) {
      Notice n;
      if (auto s = Member(e, "severity"); s && !s->is_null()) {
        // Severity is matched by name. A non-string is serialized for the error message, so a
        // numeric 2 fails as "unrecognized notice severity 2" although 2 is how an error is
        // stored.
        std::string text = s->is_string() ? s->get<std::string>() : s->dump();
        if (text == "info") n.Severity = 0;
        else if (text == "warning") n.Severity = 1;
        else if (text == "error") n.Severity = 2;
        else return core::Fail(core::Error("unrecognized notice severity " + text));
      }
      if (auto st = ReadStr(e, "text", n.Text); !st) return core::Fail(st.error());
      if (auto st = ReadStr(e, "link", n.Link); !st) return core::Fail(st.error());
      // Best effort: an inspect value that is not an integer is skipped rather than rejected.
      if (auto s = Member(e, "inspect"); s && s->is_number_integer()) n.Inspect = s->get<int>();
      m.Notices.push_back(std::move(n));
    }
  }
  if (auto v = Member(j, "uniqueRowIdFields"); v && !v->is_null()) {
    if (!v->is_array()) return core::Fail(TypeError("uniqueRowIdFields", "a list"));
    for (auto& e : *v) {
      if (!e.is_number_integer()) return core::Fail(TypeError("uniqueRowIdFields", "a list of integers"));
      m.UniqueRowIDFields.push_back(e.get<int64_t>());
    }
  }
  return m;
}

}  // namespace data
