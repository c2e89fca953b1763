/*
 * Carries out the alerting calls by translating between document values and the typed records of
 * the generated provisioning operations. A read sends a parameters record and turns the payload
 * back into values through EncodeJSON and EncodedValue. A write goes through WriteParams first,
 * which decodes the value into the request body, so a value that does not fit its record fails
 * before anything is sent; uid, folder and group arguments are set next, and Done reduces the
 * answer to a status. The calls share no state but the client in alerting_.
 */
#include "sarkle/orvane/client_alerting.h"

#include "client/orvane_http_api.h"
#include "client/provisioning/provisioning_client.h"
#include "core/context.h"
#include "sarkle/orvane/client_calls.h"

namespace sarkle::orvane {

namespace {

namespace prov = client::provisioning;

constexpr const char* kDisableProvenance = "true";

// Null entries are skipped, so the result can be shorter than the list; the order is kept.
template <typename List>
std::vector<Value> Values(const List& list) {
  std::vector<Value> out;
  for (const auto& item : list)
    if (item) out.push_back(EncodedValue(item->EncodeJSON()));
  return out;
}

template <typename Record>
Value ValueOf(const std::shared_ptr<Record>& record) {
  // A null payload becomes an empty object, not an error, so callers have to expect an object
  // without members.
  return record ? EncodedValue(record->EncodeJSON()) : Value::object();
}

// A value of the handlers decoded into its request record.
template <typename Record>
core::Result<std::shared_ptr<Record>> Decode(const Value& v) {
  auto record = std::make_shared<Record>();
  // The value passes through DecodableValue first, so that an integer member held as 5.0 in a
  // document reaches the record as 5.
  if (auto st = record->DecodeJSON(DecodableValue(v)); !st) return core::Fail(st.error());
  return record;
}

// A write: the value as the body, the provenance header set.
template <typename Record, typename Params>
core::Result<Params> WriteParams(const core::Context& ctx, const Value& v) {
  // Decoded before the parameters are built: a failure here ends the write with the decoder's
  // error.
  auto body = Decode<Record>(v);
  if (!body) return core::Fail(body.error());
  Params params;
  params.SetContext(ctx);
  params.SetBody(std::move(*body));
  params.SetXDisableProvenance(kDisableProvenance);
  return params;
}

}  // namespace

Value EncodedValue(const nlohmann::ordered_json& encoded) {
  // The trip through text turns the ordered JSON type into Value. With the replace handler,
  // invalid UTF-8 becomes U+FFFD; the default handler of dump would throw instead.
  return Value::parse(encoded.dump(-1, ' ', false, Value::error_handler_t::replace));
}

Value DecodableValue(const Value& v) {
  // The integers have to come out of Write, since dump alone would print 3.0 as "3.0" and parse
  // would read a floating-point number again.
  return Value::parse(models::codec::Write(v).dump(-1, ' ', false, Value::error_handler_t::replace));
}

core::Result<std::vector<Value>> ClientAlertingAPI::GetAlertRules(const core::Context& ctx) {
  auto answer = alerting_->Provisioning->GetAlertRulesWithParams(WithContext<prov::GetAlertRulesParams>(ctx));
  if (!answer) return core::Fail(answer.error());
  return Values((*answer)->Payload);
}

// Takes the group before the folder, while PutAlertRuleGroup takes the folder first. Both are
// strings, so the compiler does not notice swapped arguments.
core::Result<Value> ClientAlertingAPI::GetAlertRuleGroup(const core::Context& ctx, const std::string& group,
                                                         const std::string& folder_uid) {
  auto params = WithContext<prov::GetAlertRuleGroupParams>(ctx);
  params.SetGroup(group);
  params.SetFolderUID(folder_uid);
  auto answer = alerting_->Provisioning->GetAlertRuleGroupWithParams(params);
  if (!answer) return core::Fail(answer.error());
  return ValueOf((*answer)->Payload);
}

core::Result<Value> ClientAlertingAPI::GetAlertRule(const core::Context& ctx, const std::string& uid) {
  auto params = WithContext<prov::GetAlertRuleParams>(ctx);
  params.SetUID(uid);
  auto answer = alerting_->Provisioning->GetAlertRuleWithParams(params);
  if (!answer) return core::Fail(answer.error());
  return ValueOf((*answer)->Payload);
}

core::Status ClientAlertingAPI::PostAlertRule(const core::Context& ctx, const Value& rule) {
  auto params = WriteParams<models::ProvisionedAlertRule, prov::PostAlertRuleParams>(ctx, rule);
  if (!params) return core::Fail(params.error());
  return Done(alerting_->Provisioning->PostAlertRule(*params));
}

core::Status ClientAlertingAPI::PutAlertRule(const core::Context& ctx, const std::string& uid, const Value& rule) {
  auto params = WriteParams<models::ProvisionedAlertRule, prov::PutAlertRuleParams>(ctx, rule);
  if (!params) return core::Fail(params.error());
  // The uid argument is a parameter of its own; it is neither compared with a uid inside the rule
  // nor written into the body.
  params->SetUID(uid);
  return Done(alerting_->Provisioning->PutAlertRule(*params));
}

core::Status ClientAlertingAPI::PutAlertRuleGroup(const core::Context& ctx, const std::string& folder_uid,
                                                  const std::string& group, const Value& rule_group) {
  auto params = WriteParams<models::AlertRuleGroup, prov::PutAlertRuleGroupParams>(ctx, rule_group);
  if (!params) return core::Fail(params.error());
  // Set after WriteParams, which builds a new parameters record holding just the context, body and
  // provenance header.
  params->SetFolderUID(folder_uid);
  params->SetGroup(group);
  return Done(alerting_->Provisioning->PutAlertRuleGroup(*params));
}

core::Result<std::vector<Value>> ClientAlertingAPI::GetContactpoints(const core::Context& ctx) {
  auto answer = alerting_->Provisioning->GetContactpoints(WithContext<prov::GetContactpointsParams>(ctx));
  if (!answer) return core::Fail(answer.error());
  return Values((*answer)->Payload);
}

core::Status ClientAlertingAPI::PostContactpoints(const core::Context& ctx, const Value& contact_point) {
  auto params = WriteParams<models::EmbeddedContactPoint, prov::PostContactpointsParams>(ctx, contact_point);
  if (!params) return core::Fail(params.error());
  return Done(alerting_->Provisioning->PostContactpoints(*params));
}

core::Status ClientAlertingAPI::PutContactpoint(const core::Context& ctx, const std::string& uid,
                                                const Value& contact_point) {
  auto params = WriteParams<models::EmbeddedContactPoint, prov::PutContactpointParams>(ctx, contact_point);
  if (!params) return core::Fail(params.error());
  params->SetUID(uid);
  return Done(alerting_->Provisioning->PutContactpoint(*params));
}

core::Result<Value> ClientAlertingAPI::GetPolicyTree(const core::Context& ctx) {
  auto answer = alerting_->Provisioning->GetPolicyTreeWithParams(WithContext<prov::GetPolicyTreeParams>(ctx));
  if (!answer) return core::Fail(answer.error());
  return ValueOf((*answer)->Payload);
}

core::Status ClientAlertingAPI::PutPolicyTree(const core::Context& ctx, const Value& route) {
  auto params = WriteParams<models::Route, prov::PutPolicyTreeParams>(ctx, route);
  if (!params) return core::Fail(params.error());
  return Done(alerting_->Provisioning->PutPolicyTree(*params));
}

}  // namespace sarkle::orvane
