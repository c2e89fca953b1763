/*
 * Maps three kinds of alerting documents onto the server's provisioning calls. Reads wrap the
 * server's JSON in a Document under the resource name; writes decode the spec into a typed record,
 * encode that record again and send it, so the server gets only fields the record knows. Rule
 * groups need several requests per write, because their rules are sent one by one before the group
 * itself. The policy tree has a fixed name, and contact points are looked up in the full list.
 */
#include "sarkle/orvane/alerting.h"

#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "models/provisioning.h"
#include "sarkle/layout.h"
#include "sarkle/orvane/client_alerting.h"

namespace sarkle::orvane {

namespace {

// Serves as the document name, the single listed identifier and the value Validate insists on, so
// the three must stay equal.
constexpr const char* kPolicyName = "global";

// Gives "" for a non-object, a missing key or a value that is not a string, so odd server data
// does not throw here.
std::string Text(const Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The document's spec decoded into its provisioning record; keys the record
// does not know are dropped.
template <typename Record>
core::Result<Record> SpecRecord(const Resource& resource) {
  Record record;
  // Decoding can fail on a malformed spec; the write methods do it before asking for the API, so
  // such a document causes no request.
  if (auto st = record.DecodeJSON(DecodableValue(resource.Spec())); !st) return core::Fail(st.error());
  return record;
}

template <typename Record>
Value ValueOf(const Record& record) {
  return EncodedValue(record.EncodeJSON());
}

// Cuts at the first dot only, so "abc.CPU.high" gives folder "abc" and title "CPU.high". Without a
// dot the whole text is the folder and the title is empty.
std::pair<std::string, std::string> SplitGroupID(const std::string& id) {
  auto dot = id.find('.');
  if (dot == std::string::npos) return {id, ""};
  return {id.substr(0, dot), id.substr(dot + 1)};
}


// Calls f on every present rule of the group in order; its first failure ends the walk.
core::Status EachRule(models::AlertRuleGroup& group,
                      const std::function<core::Status(models::ProvisionedAlertRule&)>& f) {
  // A group without a rule list counts as success, and null entries are passed over. The callback
  // gets the group's own rule, so its edits remain in the group.
  if (!group.Rules) return {};
  for (const auto& rule : *group.Rules)
    if (rule)
      if (auto st = f(*rule); !st) return st;
  return {};
}

}  // namespace

// ---- rule groups ----

std::string AlertRuleGroupHandler::ResourceFilePath(const Resource& resource, std::string_view ext) const {
  return fmt::format("alert-rules/alertRuleGroup-{}.{}", PathSegment(resource.Name()), ext);
}

core::Result<std::string> AlertRuleGroupHandler::GetSpecUID(const Resource& resource) const {
  auto [name, ok] = resource.GetSpecString("name");
  if (!ok) return core::Failf("UID not specified");
  return name;
}

core::Status AlertRuleGroupHandler::Validate(const Resource& resource) const {
  auto group = SpecRecord<models::AlertRuleGroup>(resource);
  if (!group) return core::Fail(group.error());
  // Must be formed just as ListRemote forms its identifiers, since GetByUID splits the name to
  // find the group: folder "abc" and title "CPU" require the name "abc.CPU".
  std::string formed = group->FolderUID + "." + group->Title;
  if (formed != resource.Name())
    return core::Failf("title/folder combination '{}' and name '{}', don't match", formed, resource.Name());
  return {};
}

core::Result<Resource> AlertRuleGroupHandler::GetByUID(const core::Context& ctx, const std::string& uid) {
  auto [folder, title] = SplitGroupID(uid);
  auto api = API();
  if (!api) return core::Fail(api.error());
  auto group = (*api)->GetAlertRuleGroup(ctx, title, folder);
  if (!group) {
    // Only a 404 becomes ErrNotFound, which lets a caller tell a missing group from a failed
    // request; other errors pass through unchanged.
    if (group.error().status() == 404) return core::Fail(core::Error(ErrNotFound));
    return core::Fail(group.error());
  }
  return Document(uid, std::move(*group));
}

core::Result<Resource> AlertRuleGroupHandler::GetRemote(const core::Context& ctx, const Resource& resource) {
  return GetByUID(ctx, resource.Name());
}

core::Result<std::vector<std::string>> AlertRuleGroupHandler::ListRemote(const core::Context& ctx) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  auto rules = (*api)->GetAlertRules(ctx);
  if (!rules) return core::Fail(rules.error());
  std::vector<std::string> ids;
  // Several rules share one group, so the set filters repeats while the vector keeps the order of
  // first appearance: rules in f1.A, f1.B and f1.A list as f1.A, f1.B.
  std::set<std::string> seen;
  for (const Value& rule : *rules) {
    std::string id = Text(rule, "folderUID") + "." + Text(rule, "ruleGroup");
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

core::Status AlertRuleGroupHandler::Add(const core::Context& ctx, const Resource& resource) {
  auto group = SpecRecord<models::AlertRuleGroup>(resource);
  if (!group) return core::Fail(group.error());
  auto api = API();
  if (!api) return core::Fail(api.error());
  // Rules are posted in document order and the first failure stops the walk, so the group is
  // written only after each post has succeeded.
  auto created = EachRule(*group, [&](models::ProvisionedAlertRule& rule) { return (*api)->PostAlertRule(ctx, ValueOf(rule)); });
  if (!created) return core::Fail(created.error().Wrap(fmt::format("creating rule for group {}", resource.Name())));
  return (*api)->PutAlertRuleGroup(ctx, group->FolderUID, group->Title, ValueOf(*group));
}

core::Status AlertRuleGroupHandler::Update(const core::Context& ctx, const Resource& existing,
                                           const Resource& resource) {
  auto old_group = SpecRecord<models::AlertRuleGroup>(existing);
  if (!old_group) return core::Fail(old_group.error());
  // Titles link old rules to new ones, because a document's rules may lack the UIDs the server
  // gave them. A rule without a title is filed under "".
  std::map<std::string, std::string> uids;  // title -> uid; the later rule wins
  (void)EachRule(*old_group, [&](models::ProvisionedAlertRule& rule) -> core::Status {
    uids[rule.Title.value_or("")] = rule.UID;
    return {};
  });
  auto group = SpecRecord<models::AlertRuleGroup>(resource);
  if (!group) return core::Fail(group.error());
  auto api = API();
  if (!api) return core::Fail(api.error());
  auto written = EachRule(*group, [&](models::ProvisionedAlertRule& rule) -> core::Status {
    // A matching title overrides whatever UID the document gives; without a match, the document's
    // own UID stays, possibly empty.
    if (auto it = uids.find(rule.Title.value_or("")); it != uids.end()) rule.UID = it->second;
    // Clears the numeric ID so that the one in the document is not sent on. This and the UID
    // change must come before the body is encoded.
    rule.ID = 0;
    const Value body = ValueOf(rule);
    // Without a UID there is nothing to look up, so the rule is created directly.
    if (rule.UID.empty()) return (*api)->PostAlertRule(ctx, body);
    // The lookup chooses the call: a rule that is found is replaced, a 404 means it is created
    // under the UID it carries, and any other error ends the update rather than risk a wrong
    // guess.
    auto found = (*api)->GetAlertRule(ctx, rule.UID);
    if (found) return (*api)->PutAlertRule(ctx, rule.UID, body);
    if (found.error().status() == 404) return (*api)->PostAlertRule(ctx, body);
    return core::Fail(found.error().Wrap("fetching alert rule"));
  });
  if (!written) return written;
  // The rules have just been written singly, so the list is dropped and the last request carries
  // only the group's own settings. Add, by contrast, sends the group with its rules.
  group->Rules.reset();
  return (*api)->PutAlertRuleGroup(ctx, group->FolderUID, group->Title, ValueOf(*group));
}

// ---- notification policy ----

std::string AlertNotificationPolicyHandler::ResourceFilePath(const Resource&, std::string_view) const {
  return "alertNotificationPolicy.yaml";
}

// Fails for every policy, as the name comes from the fixed constant and not from the spec.
core::Result<std::string> AlertNotificationPolicyHandler::GetSpecUID(const Resource&) const {
  return core::Failf("GetSpecUID not implemented for notification policies");
}

core::Status AlertNotificationPolicyHandler::Validate(const Resource& resource) const {
  if (resource.Name() != kPolicyName)
    return core::Failf("name of notification policy must be '{}', got '{}'", kPolicyName, resource.Name());
  return {};
}

// The requested identifier is ignored: any value fetches the one tree, and the document is named
// "global".
core::Result<Resource> AlertNotificationPolicyHandler::GetByUID(const core::Context& ctx, const std::string&) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  auto tree = (*api)->GetPolicyTree(ctx);
  if (!tree) return core::Fail(tree.error());
  return Document(kPolicyName, std::move(*tree));
}

core::Result<Resource> AlertNotificationPolicyHandler::GetRemote(const core::Context& ctx, const Resource&) {
  return GetByUID(ctx, kPolicyName);
}

core::Result<std::vector<std::string>> AlertNotificationPolicyHandler::ListRemote(const core::Context&) {
  return std::vector<std::string>{kPolicyName};
}

core::Status AlertNotificationPolicyHandler::Add(const core::Context& ctx, const Resource& resource) {
  auto route = SpecRecord<models::Route>(resource);
  if (!route) return core::Fail(route.error());
  auto api = API();
  if (!api) return core::Fail(api.error());
  return (*api)->PutPolicyTree(ctx, ValueOf(*route));
}

// The tree is written whole by the same PUT in both cases, so the existing document is not needed.
core::Status AlertNotificationPolicyHandler::Update(const core::Context& ctx, const Resource&,
                                                    const Resource& resource) {
  return Add(ctx, resource);
}

// ---- contact points ----

std::string AlertContactPointHandler::ResourceFilePath(const Resource& resource, std::string_view ext) const {
  return fmt::format("alert-contact-points/contactPoint-{}.{}", PathSegment(resource.Name()), ext);
}

Resource AlertContactPointHandler::Prepare(const std::optional<Resource>&, const Resource& resource) {
  Resource r = resource;
  auto [uid, ok] = r.GetSpecString("uid");
  // Fills in the UID because GetByUID finds a point by it. A UID already in the spec is kept, even
  // where it differs from the name.
  if (!ok || uid.empty()) r.SetSpecString("uid", r.Name());
  return r;
}

core::Result<Resource> AlertContactPointHandler::GetByUID(const core::Context& ctx, const std::string& uid) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  auto points = (*api)->GetContactpoints(ctx);
  if (!points) return core::Fail(points.error());
  // Scans the full list and returns the first point with this UID. The loop variable is a
  // non-const reference so that the match can be moved out of the list, which is discarded on
  // return.
  for (Value& point : *points)
    if (Text(point, "uid") == uid) return Document(uid, std::move(point));
  return core::Fail(core::Error(ErrNotFound));
}

core::Result<Resource> AlertContactPointHandler::GetRemote(const core::Context& ctx, const Resource& resource) {
  return GetByUID(ctx, resource.Name());
}

core::Result<std::vector<std::string>> AlertContactPointHandler::ListRemote(const core::Context& ctx) {
  auto api = API();
  if (!api) return core::Fail(api.error());
  // The fetch result is passed on unchecked, so a failed request is left to UIDsOf.
  return UIDsOf((*api)->GetContactpoints(ctx));
}

core::Status AlertContactPointHandler::Add(const core::Context& ctx, const Resource& resource) {
  auto point = SpecRecord<models::EmbeddedContactPoint>(resource);
  if (!point) return core::Fail(point.error());
  auto api = API();
  if (!api) return core::Fail(api.error());
  return (*api)->PostContactpoints(ctx, ValueOf(*point));
}

core::Status AlertContactPointHandler::Update(const core::Context& ctx, const Resource&, const Resource& resource) {
  auto point = SpecRecord<models::EmbeddedContactPoint>(resource);
  if (!point) return core::Fail(point.error());
  auto api = API();
  if (!api) return core::Fail(api.error());
  // The request is addressed by the document's name, while the body carries the UID from the spec.
  return (*api)->PutContactpoint(ctx, resource.Name(), ValueOf(*point));
}

}  // namespace sarkle::orvane
