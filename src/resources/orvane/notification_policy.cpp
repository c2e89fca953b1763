/*
 * Maps an organisation's notification policy tree between a Terraform resource and the
 * provisioning API. The pack functions turn the server's routes into resource data, and the unpack
 * functions turn configuration into routes. A create or update unpacks the tree, sends it as a
 * whole, sets the resource ID and then runs the normal read. The read takes the organisation from
 * that ID, so the ID has to be in place first. The schema and the pack code share one nesting
 * limit, because a Terraform schema has to spell out each level of nested blocks.
 */
#include <fmt/format.h>

#include "client/provisioning/provisioning_client.h"
#include "resources/orvane/alerting.h"
#include "schema/validation.h"

namespace orvane {
namespace {

namespace prov = client::provisioning;
using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// Levels of `policy` blocks below the root.
constexpr unsigned kPolicyDepth = 4;

// The timing texts are shared by the root schema and the nested policies. The map is built on the
// first call and kept. `at` throws std::out_of_range for a key that is not listed, so a new
// OptionalText attribute needs its text here first.
std::string Describe(const std::string& what) {
  static const std::map<std::string, std::string> texts = {
      {"group_wait",
       "Time to wait to buffer alerts of the same group before sending a notification. Default is 30 seconds."},
      {"group_interval", "Minimum time interval between two notifications for the same group. Default is 5 minutes."},
      {"repeat_interval",
       "Minimum time interval for re-sending a notification if an alert is still firing. Default is 4 hours."},
  };
  return texts.at(what);
}

// The key only selects the description. The caller names the attribute separately, so the two
// strings must be kept equal by hand.
std::shared_ptr<schema::Schema> OptionalText(const std::string& key) {
  return Attr({.Type = schema::TypeString, .Optional = true, .Description = Describe(key)});
}

// Schema of one `matcher` block. Its required texts correspond to the three positions of an object
// matcher, the form in which unpackSpecificPolicy sends them.
std::shared_ptr<schema::Resource> matcherSchema() {
  auto m = std::make_shared<schema::Resource>();
  // The allowed operators are the ones packMatchers itself writes for `matchers`, `match` and
  // `match_re`. An operator added there has to be added to this list as well.
  m->Schema = {
      {"label", Attr({.Type = schema::TypeString,
                      .Required = true,
                      .Description = "The name of the label to match against."})},
      {"match", Attr({.Type = schema::TypeString,
                      .Required = true,
                      .Description = "The operator to apply when matching values of the given label. Allowed "
                                     "operators are `=` for equality, `!=` for negated equality, `=~` for regex "
                                     "equality, and `!~` for negated regex equality.",
                      .ValidateFunc = schema::validation::StringInSlice({"=", "!=", "=~", "!~"})})},
      {"value", Attr({.Type = schema::TypeString,
                      .Required = true,
                      .Description = "The label value to match against."})},
  };
  return m;
}

// Builds a `policy` block that spans `depth` levels, itself included, by calling itself with one
// level less. Depth 4 yields a block with three further levels inside it.
core::Result<std::shared_ptr<schema::Resource>> policySchema(unsigned depth) {
  // Without this check depth 0 would yield a one-level schema whose `group_by` is neither optional
  // nor required.
  if (depth == 0) return core::Failf("there is no valid Terraform schema for a policy tree with depth 0");
  auto p = std::make_shared<schema::Resource>();
  p->Schema = {
      {"contact_point", Attr({.Type = schema::TypeString,
                              .Optional = true,
                              .Description = "The contact point to route notifications that match this rule to."})},
      {"group_by", Attr({.Type = schema::TypeList,
                         .Optional = depth > 1,
                         .Required = depth == 1,
                         .Description = "A list of alert labels to group alerts into notifications by. Use the "
                                        "special label `...` to group alerts by all labels, effectively disabling "
                                        "grouping. Required for root policy only. If empty, the parent grouping is "
                                        "used.",
                         .Elem = Attr({.Type = schema::TypeString})})},
      {"matcher", Attr({.Type = schema::TypeSet,
                        .Optional = true,
                        .Description = "Describes which labels this rule should match. When multiple matchers are "
                                       "supplied, an alert must match ALL matchers to be accepted by this policy. "
                                       "When no matchers are supplied, the rule will match all alert instances.",
                        .Elem = matcherSchema()})},
      {"mute_timings", Attr({.Type = schema::TypeList,
                             .Optional = true,
                             .Description = "A list of mute timing names to apply to alerts that match this policy.",
                             .Elem = Attr({.Type = schema::TypeString})})},
      {"continue", Attr({.Type = schema::TypeBool,
                         .Optional = true,
                         .Description = "Whether to continue matching subsequent rules if an alert matches the "
                                        "current rule. Otherwise, the rule will be 'consumed' by the first policy to "
                                        "match it."})},
      {"group_wait", OptionalText("group_wait")},
      {"group_interval", OptionalText("group_interval")},
      {"repeat_interval", OptionalText("repeat_interval")},
  };
  // Depth 1 gets no `policy` attribute, which ends the recursion: 4 calls 3, then 2, then 1, and
  // the failing depth 0 is not reached. packSpecificPolicy refuses children at the same level.
  if (depth > 1) {
    auto nested = policySchema(depth - 1);
    if (!nested) return nested;
    p->Schema["policy"] = Attr({.Type = schema::TypeList,
                                .Optional = true,
                                .Description = "Routing rules for specific label sets.",
                                .Elem = *nested});
  }
  return p;
}

// The matchers of a route in every form the server answers: object matchers,
// then `matchers` records, `match` (equality) and `match_re` (regex).
core::Result<Value> packMatchers(const models::Route& route, const std::string& where) {
  Value::List out;
  auto add = [&](const std::string& label, const std::string& op, const std::string& value) {
    out.push_back(Value::Map{{"label", label}, {"match", op}, {"value", value}});
  };
  for (const auto& m : route.ObjectMatchers) {
    // An object matcher arrives as a bare list of texts, so its size has to be known before
    // positions 0 to 2 are read. The error carries `where`, which lets the user find the route in
    // a large tree.
    if (m.size() != 3)
      return core::Failf("the notification policy route {} has a matcher of {} values, expected label, operator "
                         "and value",
                         where, m.size());
    add(m[0], m[1], m[2]);
  }
  for (const auto& m : route.Matchers) {
    // Null records are skipped. In the others an absent name or value becomes empty text, and an
    // absent regex flag counts as false.
    if (!m) continue;
    const bool regex = m->IsRegex.value_or(false);
    add(m->Name.value_or(""), m->IsEqual ? (regex ? "=~" : "=") : (regex ? "!~" : "!="), m->Value.value_or(""));
  }
  // These two maps have no negated form. Whatever form a matcher came in, it ends up as the same
  // kind of block, and the next write sends it back as an object matcher.
  for (const auto& [label, value] : route.Match) add(label, "=", value);
  for (const auto& [label, value] : route.MatchRe) add(label, "=~", value);
  return Value(std::move(out));
}

// A nested route as a `policy` block of the given depth (4 for level 1);
// `where` names the route ("1.2" is the second route below the first).
core::Result<Value> packSpecificPolicy(const models::Route& route, unsigned depth, const std::string& where,
                                       int64_t orgID) {
  // `contact_point` and `continue` are set in each block. The other fields are left out when the
  // server's value is empty, so that they stay unset in the state.
  Value::Map b;
  b["contact_point"] = route.Receiver;
  b["continue"] = route.Continue;
  if (route.GroupBy && !route.GroupBy->empty()) b["group_by"] = TextList(*route.GroupBy);
  auto matchers = packMatchers(route, where);
  // One malformed matcher fails the read of the whole tree. Dropping it would show a route that
  // matches more alerts than it really does.
  if (!matchers) return matchers;
  if (!matchers->AsList().empty()) b["matcher"] = std::move(*matchers);
  if (route.MuteTimeIntervals && !route.MuteTimeIntervals->empty())
    b["mute_timings"] = TextList(*route.MuteTimeIntervals);
  if (!route.GroupWait.empty()) b["group_wait"] = route.GroupWait;
  if (!route.GroupInterval.empty()) b["group_interval"] = route.GroupInterval;
  if (!route.RepeatInterval.empty()) b["repeat_interval"] = route.RepeatInterval;
  Value::List children;
  int n = 0;
  // `value_or` copies only the list of shared pointers, not the routes, and the range-for keeps
  // that temporary alive for the loop.
  for (const auto& child : route.Routes.value_or(std::vector<std::shared_ptr<models::Route>>{})) {
    // Counting before the null check keeps `n` equal to the position in the server's list. If the
    // second child of route 1 is null, the third is still reported as "1.3".
    ++n;
    if (!child) continue;  // a null entry of the answer
    if (depth == 1)
      return core::Failf("the notification policy tree of organisation {} has routes below level {} (under route "
                         "{}), which this resource cannot hold",
                         orgID, kPolicyDepth, where);
    auto packed = packSpecificPolicy(*child, depth - 1, fmt::format("{}.{}", where, n), orgID);
    if (!packed) return packed;
    children.push_back(std::move(*packed));
  }
  if (!children.empty()) b["policy"] = Value(std::move(children));
  return Value(std::move(b));
}

// Nested routes are packed before the first `Set`, so a tree that cannot be represented leaves the
// resource data untouched.
core::Status packNotifPolicy(const models::Route& tree, ResourceData& d, int64_t orgID) {
  Value::List policies;
  int n = 0;
  for (const auto& route : tree.Routes.value_or(std::vector<std::shared_ptr<models::Route>>{})) {
    ++n;
    if (!route) continue;
    // Top-level routes start with the full depth and a plain number as their name, counted from 1.
    auto packed = packSpecificPolicy(*route, kPolicyDepth, std::to_string(n), orgID);
    if (!packed) return core::Fail(packed.error());
    policies.push_back(std::move(*packed));
  }
  (void)d.Set("disable_provenance", tree.Provenance.empty());
  (void)d.Set("contact_point", tree.Receiver);
  (void)d.Set("group_by", TextList(tree.GroupBy.value_or(std::vector<std::string>{})));
  (void)d.Set("group_wait", tree.GroupWait);
  (void)d.Set("group_interval", tree.GroupInterval);
  (void)d.Set("repeat_interval", tree.RepeatInterval);
  if (!policies.empty()) (void)d.Set("policy", Value(std::move(policies)));
  return {};
}

// Inverse of packSpecificPolicy. It needs no depth argument, because the schema already limits how
// far blocks can nest.
std::shared_ptr<models::Route> unpackSpecificPolicy(const Value& block) {
  auto r = std::make_shared<models::Route>();
  r->GroupBy = Texts(block["group_by"]);
  r->Receiver = block["contact_point"].AsString();
  r->Continue = block["continue"].AsBool();
  // The order label, operator, value is fixed: packMatchers reads these positions back by index.
  for (const auto& m : block["matcher"].AsList())
    r->ObjectMatchers.push_back({m["label"].AsString(), m["match"].AsString(), m["value"].AsString()});
  // An unset attribute leaves the optional without a value, which is different from an empty list.
  if (!block["mute_timings"].IsNull()) r->MuteTimeIntervals = Texts(block["mute_timings"]);
  r->GroupWait = block["group_wait"].AsString();
  r->GroupInterval = block["group_interval"].AsString();
  r->RepeatInterval = block["repeat_interval"].AsString();
  // `Routes` is optional too, so it is created only when there are children to put in it.
  if (!block["policy"].AsList().empty()) {
    r->Routes.emplace();
    for (const auto& child : block["policy"].AsList()) r->Routes->push_back(unpackSpecificPolicy(child));
  }
  return r;
}

// The root has its own function because its schema has no matchers, mute timings or `continue`.
// Provenance is not part of the result; putNotificationPolicy applies it to the request.
std::shared_ptr<models::Route> unpackNotifPolicy(const ResourceData& d) {
  auto r = std::make_shared<models::Route>();
  r->Receiver = d.GetString("contact_point");
  r->GroupBy = Texts(d.Get("group_by"));
  r->GroupWait = d.GetString("group_wait");
  r->GroupInterval = d.GetString("group_interval");
  r->RepeatInterval = d.GetString("repeat_interval");
  const auto policies = d.GetList("policy");
  if (!policies.empty()) {
    r->Routes.emplace();
    for (const auto& p : policies) r->Routes->push_back(unpackSpecificPolicy(p));
  }
  return r;
}

Diagnostics readNotificationPolicy(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Provisioning->GetPolicyTreeWithParams(prov::NewGetPolicyTreeParams().WithContext(ctx));
  if (!resp) return Diag(resp.error());
  // An answer without a payload is treated as an empty route, which avoids dereferencing a null
  // pointer.
  if (auto st = packNotifPolicy((*resp)->Payload ? *(*resp)->Payload : models::Route{}, d, oc.orgID); !st)
    return Diag(st.error());
  // The importer passes the user's ID through unchanged, so setting it again puts it in the form
  // MakeOrgResourceID builds.
  d.SetId(MakeOrgResourceID(oc.orgID, "policy"));
  (void)d.Set("org_id", std::to_string(oc.orgID));
  return {};
}

// Serves both create and update, since either one sends the complete tree. The organisation comes
// from the configuration, because a resource being created has no ID yet.
Diagnostics putNotificationPolicy(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto tree = unpackNotifPolicy(d);
  // The tree is built once outside the callback, while the parameters are built inside it, so that
  // each attempt starts with fresh ones.
  auto st = RetryAlertingCall(ctx, oc.orgID, {500, 404}, [&]() -> core::Status {
    auto params = prov::NewPutPolicyTreeParams();
    params.SetContext(ctx);
    params.SetBody(tree);
    SetProvenance(params, d);
    auto resp = oc.api->Provisioning->PutPolicyTree(params);
    if (!resp) return core::Fail(resp.error());
    return {};
  });
  if (!st) return Diag(st.error());
  // This must precede the read, which finds the organisation through `d.Id()`.
  d.SetId(MakeOrgResourceID(oc.orgID, "policy"));
  return readNotificationPolicy(ctx, d, meta);
}

// Destroying the resource asks the server to reset the tree; no replacement tree is sent.
Diagnostics deleteNotificationPolicy(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Provisioning->ResetPolicyTreeWithParams(prov::NewResetPolicyTreeParams().WithContext(ctx));
  if (!resp) return Diag(resp.error());
  return {};
}

}  // namespace

std::shared_ptr<common::Resource> resourceNotificationPolicy() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "\nSets the global notification policy for Orvane.\n\n"
      "!> This resource manages the entire notification policy tree, and will overwrite any existing policies.\n\n"
      "* [Official documentation](https://docs.orvane.example/alerting/notification-policies/)\n"
      "* [HTTP API](https://docs.orvane.example/developers/http_api/alerting_provisioning/)\n\n"
      "This resource requires Orvane 9.1.0 or later.\n";
  // The result of policySchema is dereferenced without a check, which holds only while
  // kPolicyDepth is at least 1.
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"disable_provenance", DisableProvenanceAttribute("notification policy", false)},
      {"contact_point", Attr({.Type = schema::TypeString,
                              .Required = true,
                              .Description = "The default contact point to route all unmatched notifications to."})},
      {"group_by", Attr({.Type = schema::TypeList,
                         .Required = true,
                         .Description = "A list of alert labels to group alerts into notifications by. Use the "
                                        "special label `...` to group alerts by all labels, effectively disabling "
                                        "grouping.",
                         .Elem = Attr({.Type = schema::TypeString,
                                       .ValidateFunc = schema::validation::StringIsNotEmpty()})})},
      {"group_wait", OptionalText("group_wait")},
      {"group_interval", OptionalText("group_interval")},
      {"repeat_interval", OptionalText("repeat_interval")},
      {"policy", Attr({.Type = schema::TypeList,
                       .Optional = true,
                       .Description = "Routing rules for specific label sets.",
                       .Elem = *policySchema(kPolicyDepth)})},
  };
  // Operations that change the tree are wrapped in the alerting mutex and the read is registered
  // bare. putNotificationPolicy calls the bare read as well, so it does not go through the wrapper
  // a second time.
  r->CreateContext = common::WithAlertingMutex(putNotificationPolicy);
  r->UpdateContext = common::WithAlertingMutex(putNotificationPolicy);
  r->DeleteContext = common::WithAlertingMutex(deleteNotificationPolicy);
  r->ReadContext = readNotificationPolicy;
  r->Importer = schema::ImportStatePassthroughContext();
  return AlertingResource(
      "orvane_notification_policy", OrgNameFormat("anyString"), r,
      [](const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t org) -> core::Result<std::vector<std::string>> {
        // An organisation has one tree, so the list holds a single ID. The payload is not looked
        // at; the request only decides between that ID and an error.
        auto resp = api.Provisioning->GetPolicyTreeWithParams(prov::NewGetPolicyTreeParams().WithContext(ctx));
        if (!resp) return std::unexpected(resp.error());
        return std::vector<std::string>{MakeOrgResourceID(org, "policy")};
      });
}

}  // namespace orvane
