// What the resource definitions of this directory share among themselves.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "client/orvane_http_api.h"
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
