// The alerting calls of the server API over the generated provisioning area.
#pragma once

#include <memory>

#include "sarkle/orvane/server_api.h"

namespace client {
class OrvaneHTTPAPI;
}

namespace sarkle::orvane {

// A client record's JSON encoding (EncodeJSON()) as a document value;
// integers stay exact.
Value EncodedValue(const nlohmann::ordered_json& encoded);
// A document value as records decode it: integral floating-point numbers
// (as documents hold them) become integers.
Value DecodableValue(const Value& v);

// The alerting half of the client's server API; the rest is left to the class
// that derives from it.
class ClientAlertingAPI : public ServerAPI {
 public:
  core::Result<std::vector<Value>> GetAlertRules(const core::Context& ctx) override;
  core::Result<Value> GetAlertRuleGroup(const core::Context& ctx, const std::string& group,
                                        const std::string& folder_uid) override;
  core::Result<Value> GetAlertRule(const core::Context& ctx, const std::string& uid) override;
  core::Status PostAlertRule(const core::Context& ctx, const Value& rule) override;
  core::Status PutAlertRule(const core::Context& ctx, const std::string& uid, const Value& rule) override;
  core::Status PutAlertRuleGroup(const core::Context& ctx, const std::string& folder_uid, const std::string& group,
                                 const Value& rule_group) override;
  core::Result<std::vector<Value>> GetContactpoints(const core::Context& ctx) override;
  core::Status PostContactpoints(const core::Context& ctx, const Value& contact_point) override;
  core::Status PutContactpoint(const core::Context& ctx, const std::string& uid, const Value& contact_point) override;
  core::Result<Value> GetPolicyTree(const core::Context& ctx) override;
  core::Status PutPolicyTree(const core::Context& ctx, const Value& route) override;

 protected:
  explicit ClientAlertingAPI(std::shared_ptr<client::OrvaneHTTPAPI> api) : alerting_(std::move(api)) {}

 private:
  std::shared_ptr<client::OrvaneHTTPAPI> alerting_;
};

}  // namespace sarkle::orvane
