/*
 * Manages contact points, where a contact point is the set of receivers in one organisation that
 * share a name. A write compares the old and the planned blocks of each notifier kind, turns them
 * into one flat list of pairs, sends the kept ones and then deletes the others. The read goes the
 * other way: it filters the organisation's receivers by name and packs each into the block list of
 * its kind. A receiver's UID ties the two sides together, and an empty UID marks one that is still
 * to be created.
 */
#include <fmt/format.h>

#include <set>

#include "client/provisioning/provisioning_client.h"
#include "resources/orvane/alerting.h"
#include "resources/orvane/notifiers.h"

namespace orvane {
namespace {

namespace prov = client::provisioning;
using notifiers::Kind;
using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

// One receiver to write or delete.
struct statePair {
  // Kept even when nothing is to be sent, because its UID decides between PUT and POST and names
  // the receiver to delete.
  Value tfState;                                         // the block
  std::shared_ptr<models::EmbeddedContactPoint> gfState;  // what to send; null for a vanished block
  // True for a block gone from the plan, and for a planned block that isRemoved recognises; in the
  // second case gfState is set but not sent.
  bool deleted = false;
};

// A missing uid and one that is not a string both give the empty text, so callers need only one
// test.
std::string UIDOf(const Value& block) { return block["uid"].IsString() ? block["uid"].AsString() : std::string(); }

// The kind's block of the resource data that bears the UID, or null.
const Value* getNotifierConfigFromStateWithUID(const Value& blocks, const std::string& uid) {
  // An empty UID matches nothing, so blocks not yet created are never taken for one another. The
  // result points into the given list and is valid only as long as that list is.
  for (const auto& b : blocks.AsList())
    if (!uid.empty() && UIDOf(b) == uid) return &b;
  return nullptr;
}

core::Status packContactPoints(const std::vector<std::shared_ptr<models::EmbeddedContactPoint>>& receivers,
                               ResourceData& d) {
  const auto& kinds = notifiers::Kinds();
  std::vector<Value> prior;
  // Taken before the Set calls below change the data. The entries run parallel to the kinds, so
  // prior[i] belongs to kinds[i].
  for (const Kind& k : kinds) prior.push_back(d.Get(k.field));
  std::vector<Value::List> blocks(kinds.size());
  bool provenance = false;
  std::string name;
  for (const auto& r : receivers) {
    name = r->Name;
    // One receiver with a provenance is enough for the whole contact point: with two receivers of
    // which one has it, disable_provenance becomes false.
    provenance |= !r->Provenance.empty();
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (r->Type.value_or("") != kinds[i].typeStr) continue;
      // Kinds with secure fields get the block known so far under the same UID passed to Pack;
      // other kinds, and receivers without such a block, pass null.
      const Value* before =
          kinds[i].secureFields.empty() ? nullptr : getNotifierConfigFromStateWithUID(prior[i], r->UID);
      auto block = notifiers::Pack(kinds[i], r->UID, r->DisableResolveMessage, r->Settings, before);
      if (!block) return core::Fail(block.error());
      blocks[i].emplace_back(std::move(*block));
    }
  }
  (void)d.Set("name", name);
  (void)d.Set("disable_provenance", !provenance);
  for (size_t i = 0; i < kinds.size(); ++i)
    if (!blocks[i].empty()) {
      if (auto st = d.Set(kinds[i].field, Value(std::move(blocks[i]))); !st) return st;
    }
  return {};
}

// The block has no name of its own. Each receiver gets the name of the resource, and that shared
// name is what the read later groups by.
std::shared_ptr<models::EmbeddedContactPoint> unpackPointConfig(const Kind& kind, const Value& block,
                                                                const std::string& name) {
  auto r = std::make_shared<models::EmbeddedContactPoint>();
  r->UID = UIDOf(block);
  r->Name = name;
  r->Type = kind.typeStr;
  r->DisableResolveMessage = block["disable_resolve_message"].AsBool();
  r->Settings = notifiers::UnpackSettings(kind, block);
  return r;
}

// Whether a planned block that bears a UID is a removed one: every required
// attribute of its kind holds its zero value.
bool isRemoved(const Kind& kind, const Value& block) {
  // Stays false for a kind without required attributes, so its blocks are never reported as
  // removed; they have nothing to judge by.
  bool anyRequired = false;
  for (const auto& a : kind.attributes) {
    if (!a.required) continue;
    anyRequired = true;
    // One filled required attribute is enough to keep the block. With two required texts, "" and
    // "" mean removed, while "" and "x" mean kept.
    if (!block[a.name].IsZero()) return false;
  }
  return anyRequired;
}

// Example for one kind: with old UIDs a and b, and a plan holding b and a block without UID, the
// result is b to update, the new block to create and a to delete.
std::vector<statePair> unpackContactPoints(const ResourceData& d) {
  const std::string name = d.GetString("name");
  std::vector<statePair> pairs;
  for (const Kind& kind : notifiers::Kinds()) {
    auto [before, after] = d.GetChange(kind.field);
    std::set<std::string> planned;
    for (const auto& b : after.AsList()) {
      const std::string uid = UIDOf(b);
      // Blocks flagged as removed are recorded too, so the second loop does not add them again and
      // each receiver is deleted once.
      if (!uid.empty()) planned.insert(uid);
      pairs.push_back({b, unpackPointConfig(kind, b, name), !uid.empty() && isRemoved(kind, b)});
    }
    for (const auto& b : before.AsList()) {
      const std::string uid = UIDOf(b);
      if (!uid.empty() && !planned.contains(uid)) pairs.push_back({b, nullptr, true});
    }
  }
  return pairs;
}

std::vector<std::shared_ptr<models::EmbeddedContactPoint>> Receivers(
    const models::NullableList<models::ContactPoints>& answer, const std::string& name) {
  std::vector<std::shared_ptr<models::EmbeddedContactPoint>> out;
  // The name must match exactly; null entries are dropped, so callers may dereference what they
  // get.
  for (const auto& r : answer)
    if (r && r->Name == name) out.push_back(r);
  return out;
}

Diagnostics readContactPoint(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  auto resp = oc.api->Provisioning->GetContactpoints(prov::NewGetContactpointsParams().WithContext(ctx));
  if (!resp) return Diag(resp.error());
  auto receivers = Receivers((*resp)->Payload, oc.rest);
  // A contact point exists only through its receivers, so none of that name means it is missing.
  if (receivers.empty()) return common::WarnMissing("contact point", d);
  if (auto st = packContactPoints(receivers, d); !st) return Diag(st.error());
  (void)d.Set("org_id", std::to_string(oc.orgID));
  // The list is not empty here, so front() is valid. Setting the identifier anew gives it the
  // organisation even if it came without one.
  d.SetId(MakeOrgResourceID(oc.orgID, receivers.front()->Name));
  return {};
}

// Serves create and update alike. The organisation comes from the attributes, since a create has
// no identifier yet.
Diagnostics updateContactPoint(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromNewOrgResource(Meta(meta), d);
  auto pairs = unpackContactPoints(d);
  for (const auto& p : pairs) {
    if (p.deleted) continue;
    const std::string uid = UIDOf(p.tfState);
    if (!uid.empty()) {
      auto params = prov::NewPutContactpointParams();
      params.SetContext(ctx);
      params.SetUID(uid);
      params.SetBody(p.gfState);
      SetProvenance(params, d);
      auto resp = oc.api->Provisioning->PutContactpoint(params);
      if (!resp) return Diag(resp.error());
      continue;
    }
    // A receiver without UID is new and is posted, with status 500 open to a retry. The parameters
    // are built inside the call, so each attempt starts afresh.
    auto st = RetryAlertingCall(ctx, oc.orgID, {500}, [&]() -> core::Status {
      auto params = prov::NewPostContactpointsParams();
      params.SetContext(ctx);
      params.SetBody(p.gfState);
      SetProvenance(params, d);
      auto resp = oc.api->Provisioning->PostContactpoints(params);
      if (!resp) return core::Fail(resp.error());
      return {};
    });
    if (!st) return Diag(st.error());
  }
  // Deletion comes after the writes, so a contact point whose receivers are all replaced has its
  // new ones before it loses the old.
  for (const auto& p : pairs) {
    if (!p.deleted) continue;
    const std::string uid = UIDOf(p.tfState);
    auto resp = oc.api->Provisioning->DeleteContactpointsWithParams(
        prov::NewDeleteContactpointsParams().WithUID(uid).WithContext(ctx));
    if (!resp)
      return schema::Errorf("failed to remove contact point notifier with UID {} from contact point {}: {}", uid,
                            d.Id(), resp.error().message());
  }
  // The read takes the organisation and the name from the identifier, so it has to be set first.
  d.SetId(MakeOrgResourceID(oc.orgID, d.GetString("name")));
  return readContactPoint(ctx, d, meta);
}

Diagnostics deleteContactPoint(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto oc = OAPIClientFromExistingOrgResource(Meta(meta), d.Id());
  // An empty name filter lists every receiver of the organisation.
  if (oc.rest.empty()) return schema::Errorf("invalid ID {:?}: the contact point name is empty", d.Id());
  auto resp = oc.api->Provisioning->GetContactpoints(prov::NewGetContactpointsParams().WithName(oc.rest).WithContext(ctx));
  if (auto [diags, stop] = common::CheckReadError("contact point", d, ErrOf(resp)); stop) return diags;
  // The answer was already filtered by the server, but the exact comparison is repeated so that no
  // receiver of another name is deleted.
  for (const auto& r : Receivers((*resp)->Payload, oc.rest)) {
    auto del = oc.api->Provisioning->DeleteContactpointsWithParams(
        prov::NewDeleteContactpointsParams().WithUID(r->UID).WithContext(ctx));
    if (!del) return Diag(del.error());
  }
  return {};
}

std::shared_ptr<schema::Resource> contactPointSchema() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = AlertingDescription("Manages Orvane Alerting contact points.", "contact-points");
  std::vector<std::string> fields;
  // Collected before the blocks are declared, because each kind names all of them in AtLeastOneOf:
  // one block of any kind satisfies the rule.
  for (const Kind& k : notifiers::Kinds()) fields.push_back(k.field);
  r->Schema = {
      {"org_id", orgIDAttribute()},
      {"name", NameAttribute("contact point")},
      {"disable_provenance", DisableProvenanceAttribute("contact point", true)},
  };
  for (const Kind& k : notifiers::Kinds())
    r->Schema[k.field] = Attr({.Type = schema::TypeSet,
                               .Optional = true,
                               .Description = k.description,
                               .Elem = notifiers::BlockSchema(k),
                               .AtLeastOneOf = fields});
  // The writes are wrapped only here. The read that ends updateContactPoint is a direct call and
  // so runs inside the same lock, while a read on its own takes none.
  r->CreateContext = common::WithAlertingMutex(updateContactPoint);
  r->UpdateContext = common::WithAlertingMutex(updateContactPoint);
  r->DeleteContext = common::WithAlertingMutex(deleteContactPoint);
  r->ReadContext = readContactPoint;
  r->Importer = schema::ImportStatePassthroughContext();
  return r;
}

}  // namespace

std::shared_ptr<common::Resource> resourceContactPoint() {
  return AlertingResource(
      "orvane_contact_point", OrgNameFormat("name"), contactPointSchema(),
      [](const core::Context& ctx, client::OrvaneHTTPAPI& api, int64_t org) -> core::Result<std::vector<std::string>> {
        auto resp = api.Provisioning->GetContactpoints(prov::NewGetContactpointsParams().WithContext(ctx));
        if (!resp) return std::unexpected(resp.error());
        std::set<std::string> ids;  // receivers that share a name are one contact point
        for (const auto& r : (*resp)->Payload)
          if (r) ids.insert(MakeOrgResourceID(org, r->Name));
        // The set also puts the identifiers in ascending text order.
        return std::vector<std::string>(ids.begin(), ids.end());
      });
}

}  // namespace orvane
