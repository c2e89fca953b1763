/*
 * Turns literal attribute values in generated HCL blocks into traversals to the planned resource
 * that holds the same value. Rules written as "type.attr=targetType.targetAttr" say which
 * attributes may refer to what. The step finds each block in the plan by its two labels, makes a
 * text key from the planned value and asks a lazily filled index for targets with an equal key.
 * The values compared come from the plan, not from the HCL expressions. The step borrows from the
 * plan and from the rule texts, so both must outlive it.
 */
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "generate/postprocessing/encode.h"
#include "generate/postprocessing/postprocessing.h"
#include "hcl/hcl.h"
#include "tfexec/tfjson.h"

namespace postprocessing {
namespace {

// The three views point into the rule text given to parseRule, so that text must live as long as
// the rule.
struct Rule {
  std::string_view source;
  std::string_view targetType;
  std::string_view targetAttr;

  // The size test comes first so that source[type.size()] stays in range.
  bool appliesTo(std::string_view type, std::string_view attr) const {
    if (source.size() == type.size() + 1 + attr.size() && source.starts_with(type) &&
        source[type.size()] == '.' && source.ends_with(attr))
      return true;
    // Wildcard form: for "*.org_id" and the attribute "org_id" the sizes are 8 and 6, so the dot
    // is expected at index 8 - 6 - 1 = 1.
    return source.starts_with("*.") && source.size() > attr.size() + 1 &&
           source.ends_with(attr) && source[source.size() - attr.size() - 1] == '.';
  }
};

// Splits at the first "=" and at the first dot after it: "*.org_id=orvane_organization.id" gives
// "*.org_id", "orvane_organization" and "id". Text without either separator yields nothing, and
// allRules then skips it silently.
std::optional<Rule> parseRule(std::string_view text) {
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view target = text.substr(eq + 1);
  std::size_t dot = target.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return Rule{text.substr(0, eq), target.substr(0, dot), target.substr(dot + 1)};
}

// Equal keys exactly for values of the same kind that are equal: texts by their characters,
// numbers by value (integers exactly, so 2^53 and 2^53 + 1 differ, and 1.0 meets 1), booleans
// by value, null (or missing) with null.
std::string valueKey(const nlohmann::json* v) {
  // The leading letter keeps the kinds apart: the string "1" becomes "s1" and the number 1 becomes
  // "n1", so they never meet.
  if (!v || v->is_null()) return "z";
  if (v->is_boolean()) return v->get<bool>() ? "b1" : "b0";
  if (v->is_number()) {
    nlohmann::json n = *v;
    detail::integralAsInteger(n);
    return "n" + (n.is_number_float() ? detail::jsonNumber(n.get<double>()) : n.dump());
  }
  if (v->is_string()) return "s" + v->get<std::string>();
  nlohmann::json copy = *v;
  detail::integralAsInteger(copy);
  auto text = EncodeJSON(copy, "");
  return text ? "j" + *text : "e" + text.error().message();
}

// Returns a pointer into values, or null when the name is absent or values is no object; valueKey
// and orgKey read null as a missing value.
const nlohmann::json* member(const nlohmann::json& values, std::string_view name) {
  if (!values.is_object()) return nullptr;
  auto it = values.find(name);
  return it == values.end() ? nullptr : &*it;
}

// The organisation a planned resource carries; absent or empty is the default one.
std::string orgKey(const nlohmann::json* v) {
  if (!v || v->is_null()) return "1";
  if (v->is_string()) return v->get_ref<const std::string&>().empty() ? "1" : v->get<std::string>();
  // A number and its decimal text give the same key here, unlike in valueKey: 5 and "5" both
  // become "5".
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  return valueKey(v);
}

// A target in another organisation is never referred to; targets without an
// organisation (organisations themselves, cloud objects) match any block.
bool sameOrganisation(const tfexec::StateResource& source, const tfexec::StateResource& target) {
  if (!target.AttributeValues.is_object() || !target.AttributeValues.contains("org_id")) return true;
  // A cloud object's org_id is its portal organisation, no server organisation.
  if (target.Type.starts_with("orvane_cloud_")) return true;
  // The target has an org_id at this point, but a null or empty one still counts as "1", as does a
  // source without any.
  return orgKey(member(source.AttributeValues, "org_id")) == orgKey(member(target.AttributeValues, "org_id"));
}

// Planned resources by the value of one attribute, for each (type, attribute) asked for.
class TargetIndex {
 public:
  // Keeps a reference, and the index stores positions, so the vector must outlive this object and
  // stay unchanged.
  explicit TargetIndex(const std::vector<tfexec::StateResource>& resources) : resources_(resources) {}

  // Indices of the planned resources of `type` whose `attr` has the value `key`, in order.
  const std::vector<std::size_t>* find(std::string_view type, std::string_view attr,
                                       const std::string& key) {
    // An empty optional means this pair has not been scanned yet; a filled one without the key
    // means no resource has the value. Each pair is therefore scanned at most once.
    auto& byValue = index_[std::string(type) + "." + std::string(attr)];
    if (!byValue) {
      byValue.emplace();
      for (std::size_t i = 0; i < resources_.size(); ++i) {
        if (resources_[i].Type != type) continue;
        (*byValue)[valueKey(member(resources_[i].AttributeValues, attr))].push_back(i);
      }
    }
    auto it = byValue->find(key);
    // The pointer stays valid across later calls, since a filled inner map is not changed again
    // and rehashing the outer one does not move its elements.
    return it == byValue->end() ? nullptr : &it->second;
  }

 private:
  const std::vector<tfexec::StateResource>& resources_;
  std::unordered_map<std::string, std::optional<std::unordered_map<std::string, std::vector<std::size_t>>>>
      index_;
};

// Built-in rules come before the extra ones, and the step stops at the first rule that yields a
// target, so they take precedence.
std::vector<Rule> allRules(std::span<const std::string> extraRules) {
  std::vector<Rule> rules;
  for (std::string_view text : BuiltinReferenceRules())
    if (auto r = parseRule(text)) rules.push_back(*r);
  for (const std::string& text : extraRules)
    if (auto r = parseRule(text)) rules.push_back(*r);
  return rules;
}

}  // namespace

std::set<std::string, std::less<>> ReferencedAttributes(std::span<const std::string> extraRules) {
  // Always kept because sameOrganisation reads it whatever the rules say.
  std::set<std::string, std::less<>> names{"org_id"};
  for (const Rule& rule : allRules(extraRules)) {
    if (auto dot = rule.source.find('.'); dot != std::string_view::npos)
      names.emplace(rule.source.substr(dot + 1));
    names.emplace(rule.targetAttr);
  }
  return names;
}

core::Status ReplaceReferences(const std::filesystem::path& resourcesFile, const tfexec::Plan& plan,
                               std::span<const std::string> extraRules, Organisations organisations) {
  return postprocessFile(resourcesFile, ReplaceReferencesStep(plan, extraRules, organisations));
}

Step ReplaceReferencesStep(const tfexec::Plan& plan, std::span<const std::string> extraRules,
                           Organisations organisations) {
  // Static because the returned step holds a reference to the resources after this function has
  // returned.
  static const std::vector<tfexec::StateResource> kNone;
  const auto& resources = plan.PlannedValues ? plan.PlannedValues->RootModule.Resources : kNone;

  std::vector<Rule> rules = allRules(extraRules);

  // The first planned resource of each (type, name).
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> byAddress;
  // emplace leaves an existing entry alone, which is what makes the first of several equal
  // addresses win.
  for (std::size_t i = 0; i < resources.size(); ++i)
    byAddress.emplace(std::pair<std::string_view, std::string_view>(resources[i].Type, resources[i].Name), i);

  const bool oneOrganisation = organisations == Organisations::kOne;
  // Mutable because TargetIndex::find fills its cache while the step runs.
  return [&resources, rules = std::move(rules), byAddress = std::move(byAddress), oneOrganisation,
          targets = TargetIndex(resources)](hcl::File& file) mutable -> core::Status {
    for (hcl::Block* block : file.body().blocks()) {
      const auto& labels = block->labels();
      if (labels.size() < 2) continue;
      const std::string& type = labels[0];
      const std::string& name = labels[1];
      auto found = byAddress.find({type, name});
      // One block unknown to the plan fails the whole step, though blocks before it may already
      // have been changed in the parsed file.
      if (found == byAddress.end())
        return core::Failf("resource {}.{} not found in planned state", type, name);
      const tfexec::StateResource& self = resources[found->second];

      for (hcl::Attribute* attr : block->body().attributes()) {
        std::string attrName(attr->name());
        std::optional<std::string> key;  // computed when a rule applies
        for (const Rule& rule : rules) {
          if (!rule.appliesTo(type, attrName)) continue;
          if (!key) key = valueKey(member(self.AttributeValues, attrName));
          const auto* candidates = targets.find(rule.targetType, rule.targetAttr, *key);
          if (!candidates) continue;
          const tfexec::StateResource* target = nullptr;
          // Candidates are in plan order, so the earliest usable one becomes the target when
          // several share the value.
          for (std::size_t i : *candidates) {
            // A block never refers to itself.
            if (resources[i].Type == type && resources[i].Name == name) continue;
            if (!oneOrganisation && !sameOrganisation(self, resources[i])) continue;
            target = &resources[i];
            break;
          }
          // Without a usable candidate the next rule still gets its chance; the literal stays if
          // none succeeds.
          if (!target) continue;
          attr->setTraversal(hcl::traversal(target->Type, {target->Name, std::string(rule.targetAttr)}));
          break;
        }
      }
    }
    return core::Ok();
  };
}

}  // namespace postprocessing
