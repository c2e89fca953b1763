/*
 * Holds the catalogue of server resources and data sources and answers lookups by type name. Build
 * creates it on first use, and the list accessors and both finders share that one instance.
 * Validation is added to the schemas while the catalogue is being built, so callers only get
 * finished entries.
 */
#include "resources/orvane/framework.h"
#include "resources/orvane/alerting.h"
#include "resources/orvane/internal.h"

namespace orvane {
namespace {

struct Catalogue {
  std::vector<std::shared_ptr<common::Resource>> resources;
  std::vector<std::shared_ptr<common::DataSource>> dataSources;
};

// The function-local static is initialised once, even with concurrent first calls. No factory
// listed here may call back into the accessors or finders, because re-entering the initialisation
// is undefined behaviour.
const Catalogue& Build() {
  static const Catalogue c = [] {
    Catalogue c;
    // Catalogue order; types of the other areas join in their places.
    c.resources = {
        makeResourceFolderPermissionItem(), makeResourceDashboardPermissionItem(),
        makeResourceDatasourcePermissionItem(), makeResourceRoleAssignmentItem(),
        makeResourceServiceAccountPermissionItem(),
        resourceAnnotation(),       resourceContactPoint(),       resourceDashboard(),
        resourcePublicDashboard(),  resourceDashboardPermission(),
        resourceDataSource(),       resourceDataSourceConfig(),   resourceDatasourcePermission(),
        resourceFolder(),           resourceFolderPermission(),
        resourceLibraryPanel(),     resourceMessageTemplate(),    resourceMuteTiming(),
        resourceNotificationPolicy(), resourceOrganization(), resourceOrganizationPreferences(),
        resourcePlaylist(),         resourceReport(),
        resourceRole(),             resourceRoleAssignment(),     resourceRuleGroup(),
        resourceTeam(),             resourceTeamExternalGroup(),  resourceServiceAccountToken(),
        resourceServiceAccount(),   resourceServiceAccountPermission(), resourceSSOSettings(),
        resourceUser(),
    };
    c.dataSources = {
        datasourceDashboard(),
        datasourceDashboards(),
        datasourceDatasource(),
        datasourceFolder(),
        datasourceFolders(),
        datasourceLibraryPanel(),
        common::NewDataSource(common::CategoryOrvaneOSS, "orvane_library_panels", newLibraryPanelsDataSource()),
        datasourceUser(),
        datasourceUsers(),
        datasourceRole(),
        datasourceServiceAccount(),
        datasourceTeam(),
        datasourceOrganization(),
        datasourceOrganizationPreferences(),
    };
    // Changes each schema in place through its pointer. Being inside the initialiser, it runs once
    // per listed entry and not on every lookup.
    for (const auto& r : c.resources) addValidationToSchema(r->Schema.get());
    for (const auto& d : c.dataSources) addValidationToSchema(d->Schema.get());
    return c;
  }();
  return c;
}

}  // namespace

// The returned references stay valid until the static is destroyed at program exit.
const std::vector<std::shared_ptr<common::Resource>>& ServerResources() { return Build().resources; }
const std::vector<std::shared_ptr<common::DataSource>>& ServerDataSources() { return Build().dataSources; }

// Linear scan for an exact, case-sensitive name; the first match wins, and an unknown type gives
// nullptr, which callers must check.
std::shared_ptr<common::Resource> FindResource(std::string_view type) {
  for (const auto& r : ServerResources()) {
    if (r->Name == type) return r;
  }
  return nullptr;
}

// Searches the data sources alone, so a name registered only as a resource gives nullptr here.
std::shared_ptr<common::DataSource> FindDataSource(std::string_view type) {
  for (const auto& d : ServerDataSources()) {
    if (d->Name == type) return d;
  }
  return nullptr;
}

}  // namespace orvane
