// The typed-model bases of the server resources: the provider's server client
// taken at configuration, per-organisation copies, the `org_id` attribute and
// its plan modifiers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/resource_id.h"
#include "core/error.h"
#include "schema/typed.h"

namespace client {
class OrvaneHTTPAPI;
struct TransportConfig;
}  // namespace client

namespace orvane {

// Optional and computed; a change replaces the object, an empty plan keeps
// the stored organisation.
schema::typed::Attribute pluginFrameworkOrgIDAttribute();

// An empty planned `org_id` keeps the prior state's value.
class orgIDAttributePlanModifier : public schema::typed::StringPlanModifier {
 public:
  std::string Description(const core::Context&) const override;
  void PlanModifyString(const core::Context& ctx, const schema::typed::StringPlanModifyRequest& req,
                        schema::typed::StringPlanModifyResponse& resp) const override;
};
// Two identifiers that differ only in their organisation prefix are no change.
class orgScopedAttributePlanModifier : public schema::typed::StringPlanModifier {
 public:
  std::string Description(const core::Context&) const override;
  void PlanModifyString(const core::Context& ctx, const schema::typed::StringPlanModifyRequest& req,
                        schema::typed::StringPlanModifyResponse& resp) const override;
};

struct FrameworkOrgClient {
  std::shared_ptr<client::OrvaneHTTPAPI> api;
  int64_t orgID = 0;
};

// What the typed-model resources and data sources share: the server client of
// the first configuration that carried the provider client.
class basePluginFrameworkBase {
 public:
  void ConfigureFrom(const schema::typed::ConfigureRequest& req, schema::typed::ConfigureResponse& resp);
  // A copy for the organisation of the text (0 or unparsable: the
  // configuration's own).
  core::Result<FrameworkOrgClient> clientFromNewOrgResource(const std::string& orgID) const;

 protected:
  std::shared_ptr<client::OrvaneHTTPAPI> client_;
  std::shared_ptr<client::TransportConfig> config_;
};

class basePluginFrameworkDataSource : public schema::typed::DataSource, public basePluginFrameworkBase {
 public:
  void Configure(const core::Context&, const schema::typed::ConfigureRequest& req,
                 schema::typed::ConfigureResponse& resp) override {
    ConfigureFrom(req, resp);
  }
};

class basePluginFrameworkResource : public schema::typed::Resource, public basePluginFrameworkBase {
 public:
  void Configure(const core::Context&, const schema::typed::ConfigureRequest& req,
                 schema::typed::ConfigureResponse& resp) override {
    ConfigureFrom(req, resp);
  }
  struct Existing {
    std::shared_ptr<client::OrvaneHTTPAPI> api;
    int64_t orgID = 0;
    std::vector<common::IDPart> rest;  // the fields after the organisation
  };
  // Split with the format; without the leading organisation the
  // configuration's own, otherwise switched to it (0 included).
  core::Result<Existing> clientFromExistingOrgResource(const common::ResourceID& format, const std::string& id) const;
};

// The "orvane_library_panels" data source.
std::shared_ptr<schema::typed::DataSource> newLibraryPanelsDataSource();

}  // namespace orvane
