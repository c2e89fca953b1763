#include "tfexec/tfjson.h"

#include "tfexec/semver.h"

namespace tfexec {
namespace {

using nlohmann::json;

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

StateModule module(const json& j) {
  StateModule m;
  m.Address = str(j, "address");
  if (auto it = j.find("resources"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      StateResource res;
      addressFields(res, r);
      if (auto sv = r.find("schema_version"); sv != r.end() && sv->is_number_unsigned())
        res.SchemaVersion = sv->get<unsigned long long>();
      if (auto av = r.find("values"); av != r.end() && av->is_object()) res.AttributeValues = *av;
      res.SensitiveValues = val(r, "sensitive_values");
      res.DependsOn = strings(r, "depends_on");
      if (auto t = r.find("tainted"); t != r.end() && t->is_boolean()) res.Tainted = t->get<bool>();
      res.DeposedKey = str(r, "deposed_key");
      m.Resources.push_back(std::move(res));
    }
  }
  if (auto it = j.find("child_modules"); it != j.end() && it->is_array())
    for (const auto& c : *it) m.ChildModules.push_back(module(c));
  return m;
}

std::optional<StateValues> values(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return std::nullopt;
  StateValues v;
  if (auto o = it->find("outputs"); o != it->end() && o->is_object()) {
    for (const auto& [name, out] : o->items()) {
      StateOutput so;
      if (auto s = out.find("sensitive"); s != out.end() && s->is_boolean()) so.Sensitive = s->get<bool>();
      so.Value = val(out, "value");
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
  if (v->Core() < SemVer::Must("0.1.0") || v->Core() >= SemVer::Must("2.0.0"))
    return core::Failf("unsupported {} format version: expected \">= 0.1, < 2.0\", got \"{}\"", what, version);
  return core::Ok();
}

core::Status requireObject(const json& doc) {
  if (!doc.is_object()) return core::Failf("cannot decode {} into a Terraform JSON record", doc.type_name());
  return core::Ok();
}

}  // namespace

core::Status State::Validate() const { return checkFormat(FormatVersion, "state"); }

core::Result<State> State::FromJSON(const json& doc) {
  if (auto st = requireObject(doc); !st) return core::Fail(st.error());
  State s;
  s.FormatVersion = str(doc, "format_version");
  s.TerraformVersion = str(doc, "terraform_version");
  s.Values = values(doc, "values");
  return s;
}

core::Status Plan::Validate() const { return checkFormat(FormatVersion, "plan"); }

core::Result<Plan> Plan::FromJSON(const json& doc) {
  if (auto st = requireObject(doc); !st) return core::Fail(st.error());
  Plan p;
  p.FormatVersion = str(doc, "format_version");
  p.TerraformVersion = str(doc, "terraform_version");
  p.PlannedValues = values(doc, "planned_values");
  if (auto ps = doc.find("prior_state"); ps != doc.end() && ps->is_object()) {
    auto prior = State::FromJSON(*ps);
    if (prior) p.PriorState = std::move(*prior);
  }
  if (auto rc = doc.find("resource_changes"); rc != doc.end() && rc->is_array()) {
    for (const auto& r : *rc) {
      ResourceChange c;
      addressFields(c, r);
      c.ModuleAddress = str(r, "module_address");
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
