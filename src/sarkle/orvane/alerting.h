// The alerting handlers of the server provider: rule groups, the notification
// policy tree and contact points.
#pragma once

#include "sarkle/orvane/provider.h"

namespace sarkle::orvane {

// A rule group by its folder UID, "." and title (the first "." separates);
// listed from the rules, so a group without rules is not listed.
class AlertRuleGroupHandler : public ServerHandler {
 public:
  explicit AlertRuleGroupHandler(std::shared_ptr<ServerProvider> provider)
      : ServerHandler(std::move(provider), "AlertRuleGroup", false) {}

  // "alert-rules/alertRuleGroup-<name>.<ext>", the name as one path segment.
  std::string ResourceFilePath(const Resource& resource, std::string_view ext) const override;
  // spec "name" (a group spec has none), or "UID not specified".
  core::Result<std::string> GetSpecUID(const Resource& resource) const override;
  // The spec's folder UID and title must form the name.
  core::Status Validate(const Resource& resource) const override;
  core::Result<Resource> GetByUID(const core::Context& ctx, const std::string& uid) override;
  core::Result<Resource> GetRemote(const core::Context& ctx, const Resource& resource) override;
  core::Result<std::vector<std::string>> ListRemote(const core::Context& ctx) override;
  // Creates every rule, then writes the group with its rules.
  core::Status Add(const core::Context& ctx, const Resource& resource) override;
  // Writes every rule (keeping the existing UIDs by title), then the group
  // without rules.
  core::Status Update(const core::Context& ctx, const Resource& existing, const Resource& resource) override;
};

// The server's one policy tree, named "global".
class AlertNotificationPolicyHandler : public ServerHandler {
 public:
  explicit AlertNotificationPolicyHandler(std::shared_ptr<ServerProvider> provider)
      : ServerHandler(std::move(provider), "AlertNotificationPolicy", false) {}

  // "alertNotificationPolicy.yaml", whatever the format.
  std::string ResourceFilePath(const Resource& resource, std::string_view ext) const override;
  core::Result<std::string> GetSpecUID(const Resource& resource) const override;
  core::Status Validate(const Resource& resource) const override;
  core::Result<Resource> GetByUID(const core::Context& ctx, const std::string& uid) override;
  core::Result<Resource> GetRemote(const core::Context& ctx, const Resource& resource) override;
  // {"global"}, without a request.
  core::Result<std::vector<std::string>> ListRemote(const core::Context& ctx) override;
  core::Status Add(const core::Context& ctx, const Resource& resource) override;
  core::Status Update(const core::Context& ctx, const Resource& existing, const Resource& resource) override;
};

// A contact point (one receiver) by its UID, picked from the server's list.
class AlertContactPointHandler : public ServerHandler {
 public:
  explicit AlertContactPointHandler(std::shared_ptr<ServerProvider> provider)
      : ServerHandler(std::move(provider), "AlertContactPoint", false) {}

  // "alert-contact-points/contactPoint-<uid>.<ext>", the UID as one path segment.
  std::string ResourceFilePath(const Resource& resource, std::string_view ext) const override;
  // spec "uid" from the name when it is absent or empty.
  Resource Prepare(const std::optional<Resource>& existing, const Resource& resource) override;
  core::Result<Resource> GetByUID(const core::Context& ctx, const std::string& uid) override;
  core::Result<Resource> GetRemote(const core::Context& ctx, const Resource& resource) override;
  // Every UID in the server's order, duplicates kept.
  core::Result<std::vector<std::string>> ListRemote(const core::Context& ctx) override;
  core::Status Add(const core::Context& ctx, const Resource& resource) override;
  core::Status Update(const core::Context& ctx, const Resource& existing, const Resource& resource) override;
};

}  // namespace sarkle::orvane
