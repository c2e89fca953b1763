#include "data/encode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace data {
namespace {

const core::JSONStringStyle kPlain{.escape_html = false,
                                   .escape_line_separators = false,
                                   .short_backspace_formfeed = false,
                                   .invalid = core::JSONStringStyle::Invalid::kKeep};
const core::JSONStringStyle kValue{.escape_html = true,
                                   .escape_line_separators = true,
                                   .short_backspace_formfeed = false,
                                   .invalid = core::JSONStringStyle::Invalid::kEscapedReplacement};

core::Error Unsupported(double d) { return core::Error(fmt::format("json: unsupported value: {}", d)); }

void Key(std::string& out, bool& first, std::string_view k) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += k;
  out += "\":";
}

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

core::Status ReadStr(const nlohmann::json& j, std::string_view key, std::string& out) {
  auto m = Member(j, key);
  if (!m || m->is_null()) return core::Ok();
  if (!m->is_string()) return core::Fail(TypeError(key, "a string"));
  out = m->get<std::string>();
  return core::Ok();
}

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

core::Status ReadConfFloat(const nlohmann::json& j, std::string_view key, std::optional<double>& out) {
  auto m = Member(j, key);
  if (!m || m->is_null()) return core::Ok();
  if (!m->is_number()) return core::Fail(core::Error(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", core::Quote(m->dump()))));
  out = m->get<double>();
  return core::Ok();
}

}  // namespace

std::optional<nlohmann::json> MemberFold(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  if (auto it = j.find(std::string(key)); it != j.end()) return *it;
  for (auto& [k, v] : j.items())
    if (core::EqualFold(k, key)) return v;
  return std::nullopt;
}

std::string FormatFloat(double v, bool single, FloatForm form) {
  char buf[64];
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool use_exp;
  if (form == FloatForm::kJSON) {
    double a = std::fabs(v);
    if (single)
      use_exp = a != 0 && (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f);
    else
      use_exp = a != 0 && (a < 1e-6 || a >= 1e21);
  } else {
    use_exp = digits != "0" && (exp < -4 || exp >= 6);
  }
  if (use_exp) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += fmt::format("{:02d}", std::abs(exp));
  } else if (exp >= 0) {
    if (digits.size() <= static_cast<size_t>(exp) + 1) {
      out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
  } else {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

void AppendPlainString(std::string& out, std::string_view s) { core::AppendJSONString(out, s, kPlain); }
void AppendValueString(std::string& out, std::string_view s) { core::AppendJSONString(out, s, kValue); }

std::string LabelsValueJSON(const Labels& l) {
  std::string out = "{";
  for (auto& [k, v] : l) {
    if (out.size() > 1) out += ',';
    AppendValueString(out, k);
    out += ':';
    AppendValueString(out, v);
  }
  return out + "}";
}

core::Status AppendAnyJSON(std::string& out, const nlohmann::json& v) {
  core::JSONStyle style;
  style.strings = kValue;
  return core::AppendJSON(out, v, style);
}

core::Status AppendFieldConfigJSON(std::string& out, const FieldConfig& c) {
  bool first = true;
  out += '{';
  Str(out, first, "displayName", c.DisplayName);
  Str(out, first, "displayNameFromDS", c.DisplayNameFromDS);
  Str(out, first, "path", c.Path);
  Str(out, first, "description", c.Description);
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
    if (!std::isfinite(c.Interval)) return core::Fail(Unsupported(c.Interval));
    Key(out, first, "interval");
    out += FormatFloat(c.Interval, false, FloatForm::kJSON);
  }
  if (c.Mappings.is_array() && !c.Mappings.empty()) {
    Key(out, first, "mappings");
    if (auto st = AppendAnyJSON(out, c.Mappings); !st) return st;
  }
  if (c.Thresholds) {
    Key(out, first, "thresholds");
    out += "{\"mode\":";
    AppendValueString(out, c.Thresholds->Mode);
    out += ",\"steps\":";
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
  if (c.Color.is_object() && !c.Color.empty()) {
    Key(out, first, "color");
    if (auto st = AppendAnyJSON(out, c.Color); !st) return st;
  }
  if (c.Links.is_array() && !c.Links.empty()) {
    Key(out, first, "links");
    if (auto st = AppendAnyJSON(out, c.Links); !st) return st;
  }
  Str(out, first, "noValue", c.NoValue);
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
  if (c.Custom.is_object() && !c.Custom.empty()) {
    Key(out, first, "custom");
    if (auto st = AppendAnyJSON(out, c.Custom); !st) return st;
  }
  out += '}';
  return core::Ok();
}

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
  if (m.Stats.is_array() && !m.Stats.empty()) {
    Key(out, first, "stats");
    if (auto st = AppendAnyJSON(out, m.Stats); !st) return st;
  }
  if (!m.Notices.empty()) {
    Key(out, first, "notices");
    out += '[';
    for (size_t i = 0; i < m.Notices.size(); ++i) {
      const Notice& n = m.Notices[i];
      if (i) out += ',';
      bool f = true;
      out += '{';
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

core::Result<FieldConfig> FieldConfigFromJSON(const nlohmann::json& j) {
  FieldConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) return core::Fail(core::Error("field config is not an object"));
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
    if (!m->is_number_unsigned() || m->get<uint64_t>() > 65535) return core::Fail(TypeError("decimals", "uint16"));
    c.Decimals = static_cast<uint16_t>(m->get<uint64_t>());
  }
  if (auto st = ReadConfFloat(j, "min", c.Min); !st) return core::Fail(st.error());
  if (auto st = ReadConfFloat(j, "max", c.Max); !st) return core::Fail(st.error());
  if (auto m = Member(j, "interval"); m && !m->is_null()) {
    if (!m->is_number()) return core::Fail(TypeError("interval", "a number"));
    c.Interval = m->get<double>();
  }
  if (auto m = Member(j, "mappings"); m && !m->is_null()) {
    if (!m->is_array()) return core::Fail(TypeError("mappings", "a list"));
    for (auto& e : *m) {
      std::string type = e.is_object() && e.contains("type") && e["type"].is_string() ? e["type"].get<std::string>() : "";
      if (type != "value" && type != "range" && type != "special")
        return core::Fail(core::Error("unknown mapping type: " + type));
    }
    c.Mappings = *m;
  }
  if (auto m = Member(j, "thresholds"); m && !m->is_null()) {
    auto t = std::make_shared<ThresholdsConfig>();
    if (auto st = ReadStr(*m, "mode", t->Mode); !st) return core::Fail(st.error());
    if (auto steps = Member(*m, "steps"); steps && !steps->is_null()) {
      if (!steps->is_array()) return core::Fail(TypeError("steps", "a list"));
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
  if (auto m = Member(j, "color"); m && !m->is_null()) c.Color = *m;
  if (auto m = Member(j, "links"); m && !m->is_null()) c.Links = *m;
  if (auto m = Member(j, "custom"); m && !m->is_null()) c.Custom = *m;
  if (auto m = Member(j, "type"); m && m->is_object()) {
    if (auto e = Member(*m, "enum"); e && !e->is_null()) {
      auto en = std::make_shared<EnumFieldConfig>();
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
  return c;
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
    if (!v->is_array() || v->size() != 2 || !(*v)[0].is_number_unsigned() || !(*v)[1].is_number_unsigned())
      return core::Fail(TypeError("typeVersion", "two numbers"));
    m.TypeVersion = {(*v)[0].get<uint64_t>(), (*v)[1].get<uint64_t>()};
  }
  if (auto v = Member(j, "custom"); v && !v->is_null()) m.Custom = *v;
  if (auto v = Member(j, "stats"); v && !v->is_null()) m.Stats = *v;
  if (auto v = Member(j, "notices"); v && !v->is_null()) {
    if (!v->is_array()) return core::Fail(TypeError("notices", "a list"));
    for (auto& e : *v) {
      Notice n;
      if (auto s = Member(e, "severity"); s && !s->is_null()) {
        std::string text = s->is_string() ? s->get<std::string>() : s->dump();
        if (text == "info") n.Severity = 0;
        else if (text == "warning") n.Severity = 1;
        else if (text == "error") n.Severity = 2;
        else return core::Fail(core::Error("unrecognized notice severity " + text));
      }
      if (auto st = ReadStr(e, "text", n.Text); !st) return core::Fail(st.error());
      if (auto st = ReadStr(e, "link", n.Link); !st) return core::Fail(st.error());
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
