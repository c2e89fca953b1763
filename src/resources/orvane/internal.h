// What the resource definitions of this directory share among themselves.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <nlohmann/json.hpp>
#include <string>

#include "client/orvane_http_api.h"
#include "client/runtime.h"
#include "common/catalogue.h"
#include "common/helpers.h"
#include "models/fwd.h"
#include "resources/orvane/orvane.h"
#include "schema/schema.h"

namespace orvane {

// The optional `org_id` attribute of schema-map schemas: forces a new object,
// an empty planned value is no change.
std::shared_ptr<schema::Schema> orgIDAttribute();
// Letters, digits, "-" and "_".
schema::SchemaValidateFunc folderUIDValidation();

// Wraps the operations with the server-client check (and the org_id check on
// create).
void addValidationToSchema(schema::Resource* r);
core::Status orvaneClientResourceValidation(const common::Client* c);
core::Status orvaneOrgIDResourceValidation(const schema::ResourceData& d, const common::Client& c);

// The readable name of a value's type ("%T" of messages).
using common::TypeName;

// The provider client of an operation (checked by the wrappers above).
const common::Client& Meta(const std::any& meta);

// Whether an API error is a not-found answer (status 404).
inline bool NotFound(const core::Error& e) { return common::IsNotFoundError(e); }

// One error diagnostic with the error's text.
inline schema::Diagnostics Diag(const core::Error& e) { return schema::FromErr(e); }

// The error of a result, for CheckReadError.
template <typename T>
std::optional<core::Error> ErrOf(const core::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// "orgID" (optional) then "uid".
std::shared_ptr<const common::ResourceID> OrgUIDFormat();

// Calls page(1), page(2), ... while it answers true (the page brought
// something new); its first error ends the walk.
core::Status EveryPage(const std::function<core::Result<bool>(int64_t page)>& page);

// Search pages: dashboards and folders of one organisation, every page.
inline constexpr int64_t kSearchPageLimit = 1000;
inline constexpr int64_t kLibraryElementsPerPage = 100;
core::Result<std::vector<std::string>> listDashboardOrFolder(const core::Context& ctx, client::OrvaneHTTPAPI& api,
                                                             int64_t orgID, const std::string& searchType);

// Every kind-1 library element, page by page (page and perPage).
core::Status EveryLibraryPanel(const core::Context& ctx, client::OrvaneHTTPAPI& api,
                               const std::function<void(const models::LibraryElementDTO&)>& f);

// Record constructors, called once by the catalogue.
std::shared_ptr<common::Resource> resourceAnnotation();
std::shared_ptr<common::Resource> resourceDashboard();
std::shared_ptr<common::Resource> resourcePublicDashboard();
std::shared_ptr<common::Resource> resourceDataSource();
std::shared_ptr<common::Resource> resourceDataSourceConfig();
std::shared_ptr<common::Resource> resourceFolder();
std::shared_ptr<common::Resource> resourceLibraryPanel();
std::shared_ptr<common::DataSource> datasourceDashboard();
std::shared_ptr<common::DataSource> datasourceDashboards();
std::shared_ptr<common::DataSource> datasourceDatasource();
std::shared_ptr<common::DataSource> datasourceFolder();
std::shared_ptr<common::DataSource> datasourceFolders();
std::shared_ptr<common::DataSource> datasourceLibraryPanel();

// Resource schemas (fresh objects), also used to build data sources.
std::shared_ptr<schema::Resource> folderSchema();
std::shared_ptr<schema::Resource> dataSourceSchema();
std::shared_ptr<schema::Resource> libraryPanelSchema();

// Shared reads the data sources finish with.
schema::Diagnostics ReadFolder(const core::Context& ctx, schema::ResourceData& d, const std::any& meta);
schema::Diagnostics readLibraryPanel(const core::Context& ctx, schema::ResourceData& d, const std::any& meta);
schema::Diagnostics datasourceToState(schema::ResourceData& d, const models::DataSource& ds);

// NormalizeDashboardConfigJSON of a parsed model.
core::Result<std::string> NormalizeDashboardModel(nlohmann::json model, bool sha256);

// Parses a JSON object ("null" gives null); the parser's error otherwise.
core::Result<nlohmann::json> UnmarshalJSONObject(const std::string& text);

}  // namespace orvane

// ---- access management ----
namespace orvane {

// The call's context on an operation of the short form.
client::ClientOptions Ctx(const core::Context& ctx);
// A decimal signed 64-bit number, the whole text, or the parser's error.
core::Result<int64_t> ParseID(std::string_view text);
// A data source over a fresh resource schema made computed-only, with overrides.
std::shared_ptr<common::DataSource> clonedDataSource(common::ResourceCategory category, std::string name,
                                                     std::string description, std::shared_ptr<schema::Resource> base,
                                                     const common::SchemaOverrides& overrides,
                                                     schema::OperationFunc read);
// Whether an error is an answer with this status.
bool IsStatus(const core::Error& e, int code);

// Every server user, perpage 1000 from page 1 until a page is not full (or
// brings no new user).
core::Result<std::vector<std::shared_ptr<models::UserSearchHitDTO>>> getAllUsers(const core::Context& ctx,
                                                                               client::OrvaneHTTPAPI& api);
// The old and new values differ only in letter case (simple case folding).
bool caseInsensitiveDiff(const std::string& key, const std::string& oldValue, const std::string& newValue,
                         const schema::ResourceData& d);
// The byte source of placeholder passwords; tests may replace it (none: the
// system's cryptographic source again).
using RandomSource = std::function<core::Status(std::span<unsigned char>)>;
void SetRandomSource(RandomSource source);
core::Status RandomBytes(std::span<unsigned char> out);

// The retry limit of service-account creation, 10 s unless a test shortened it.
void SetServiceAccountCreateRetryLimit(std::chrono::milliseconds limit);

std::shared_ptr<common::Resource> resourceOrganization();
std::shared_ptr<common::Resource> resourceOrganizationPreferences();
std::shared_ptr<common::Resource> resourceUser();
std::shared_ptr<common::Resource> resourceTeam();
std::shared_ptr<common::Resource> resourceTeamExternalGroup();
std::shared_ptr<common::Resource> resourceServiceAccount();
std::shared_ptr<common::Resource> resourceServiceAccountToken();
std::shared_ptr<common::Resource> resourceServiceAccountPermission();
std::shared_ptr<common::Resource> resourceRole();
std::shared_ptr<common::Resource> resourceRoleAssignment();
std::shared_ptr<common::Resource> resourceSSOSettings();
std::shared_ptr<common::Resource> resourcePlaylist();
std::shared_ptr<common::Resource> resourceReport();
std::shared_ptr<common::Resource> makeResourceServiceAccountPermissionItem();
std::shared_ptr<common::Resource> resourceDashboardPermission();
std::shared_ptr<common::Resource> resourceDatasourcePermission();
std::shared_ptr<common::Resource> resourceFolderPermission();
std::shared_ptr<common::Resource> makeResourceDashboardPermissionItem();
std::shared_ptr<common::Resource> makeResourceDatasourcePermissionItem();
std::shared_ptr<common::Resource> makeResourceFolderPermissionItem();
std::shared_ptr<common::Resource> makeResourceRoleAssignmentItem();
std::shared_ptr<common::DataSource> datasourceOrganization();
std::shared_ptr<common::DataSource> datasourceOrganizationPreferences();
std::shared_ptr<common::DataSource> datasourceUser();
std::shared_ptr<common::DataSource> datasourceUsers();
std::shared_ptr<common::DataSource> datasourceRole();
std::shared_ptr<common::DataSource> datasourceServiceAccount();
std::shared_ptr<common::DataSource> datasourceTeam();

}  // namespace orvane

// ---- SSO settings ----
namespace orvane {

// Settings of one provider by snake_case key (every attribute of the block).
using SSOSettings = std::map<std::string, schema::Value>;
// The provider's rules in table order; the first failure.
core::Status validateSSOSettings(const std::string& provider, const SSOSettings& settings);
// camelCase (and kebab or dotted) keys to snake_case, byte by byte.
std::string toSnake(std::string_view s);
// Keys whose values are never taken from the server.
bool isSecret(std::string_view key);
// An absolute http(s) URL with a host.
bool isValidURL(std::string_view s);

}  // namespace orvane
