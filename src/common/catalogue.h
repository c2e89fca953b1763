// The records of the provider catalogue: resource types and data sources with
// their category, schema, identifier format and lister, and the API clients of
// one export.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/resource_id.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"

namespace schema {
struct Resource;
namespace typed {
class Resource;
class DataSource;
}  // namespace typed
}  // namespace schema

namespace client {
class OrvaneHTTPAPI;
struct TransportConfig;
}  // namespace client
namespace orvcom {
class APIClient;
}
namespace smapi {
class Client;
}
namespace mlapi {
class Client;
}
namespace tolvapi {
class Client;
}
namespace sloapi {
class APIClient;
}

namespace common {

// The group a type is shown under.
using ResourceCategory = std::string;
inline const ResourceCategory CategoryOrvaneOSS = "Orvane OSS";
inline const ResourceCategory CategoryOrvaneEnterprise = "Orvane Enterprise";
inline const ResourceCategory CategoryAlerting = "Alerting";
inline const ResourceCategory CategoryCloud = "Cloud";
inline const ResourceCategory CategoryMachineLearning = "Machine Learning";
inline const ResourceCategory CategorySLO = "SLO";
inline const ResourceCategory CategoryRotavo = "Rotavo";
inline const ResourceCategory CategorySyntheticMonitoring = "Synthetic Monitoring";

// A URL split into its parts (as the server's base URL is kept).
struct ParsedURL {
  std::string scheme{};    // "https"
  std::string userinfo{};  // "user:pass", usually empty
  std::string host{};      // host and optional port
  std::string path{};      // "/sub", may be empty
  std::string query{};     // without "?"
  std::string fragment{};  // without "#"

  static core::Result<ParsedURL> Parse(std::string_view url);
  std::string String() const;
};

// The API clients one provider configuration produces (one per export target).
// Absent members are null; a consumer that needs one reports its own error.
struct Client {
  std::string OrvaneAPIURL{};
  std::optional<ParsedURL> OrvaneAPIURLParsed{};
  std::shared_ptr<client::OrvaneHTTPAPI> OrvaneAPI{};
  std::shared_ptr<client::TransportConfig> OrvaneAPIConfig{};
  std::shared_ptr<orvcom::APIClient> OrvaneCloudAPI{};
  std::shared_ptr<smapi::Client> SMAPI{};
  std::shared_ptr<mlapi::Client> MLAPI{};
  std::shared_ptr<tolvapi::Client> RotavoClient{};
  std::shared_ptr<sloapi::APIClient> SLOClient{};
  // Dashboards of this export are kept as the SHA-256 of their JSON.
  bool StoreDashboardSha256 = false;

  // A full URL under the server's base URL; the base URL's own path prefix is
  // removed from the path first when present.
  std::string OrvaneSubpath(std::string_view path) const;

  // Held around every alerting create, read, update and delete of this client.
  core::Mutex& AlertingMutex() const { return alertingMutex; }

 private:
  mutable core::Mutex alertingMutex{};
};

// The client inside provider data (a std::shared_ptr<Client> in a std::any);
// null when the data holds something else.
std::shared_ptr<Client> ClientFromProviderData(const std::any& data);

// Enumerates the import identifiers of one type. The lister data is one value
// per export target (for the server target a std::shared_ptr to its lister
// data), passed through unchanged.
using ResourceListIDsFunc = std::function<core::Result<std::vector<std::string>>(
    const core::Context& ctx, const std::shared_ptr<Client>& client, const std::any& listerData)>;

struct ResourceCommon {
  std::string Name{};                        // "orvane_" followed by the object's name
  std::shared_ptr<schema::Resource> Schema{};  // schema-map style, or null
  ResourceCategory Category{};
};

struct Resource : ResourceCommon, std::enable_shared_from_this<Resource> {
  std::shared_ptr<const ResourceID> IDType{};  // null for types without one
  ResourceListIDsFunc ListIDsFunc{};           // empty: the type cannot be enumerated
  std::shared_ptr<schema::typed::Resource> PluginFrameworkSchema{};  // typed-model style, or null

  // Stores the lister and returns this same record (start-up only).
  std::shared_ptr<Resource> WithLister(ResourceListIDsFunc lister);
  // "terraform import <name>.name \"{{ field }}:...\"" lines, the required
  // fields first, then all fields when some are optional.
  std::string ImportExample() const;
};

struct DataSource : ResourceCommon {
  std::shared_ptr<schema::typed::DataSource> PluginFrameworkSchema{};
};

std::shared_ptr<Resource> NewLegacySDKResource(ResourceCategory category, std::string name,
                                               std::shared_ptr<const ResourceID> idType,
                                               std::shared_ptr<schema::Resource> schema);
std::shared_ptr<Resource> NewResource(ResourceCategory category, std::string name,
                                      std::shared_ptr<const ResourceID> idType,
                                      std::shared_ptr<schema::typed::Resource> resource);
std::shared_ptr<DataSource> NewLegacySDKDataSource(ResourceCategory category, std::string name,
                                                   std::shared_ptr<schema::Resource> schema);
std::shared_ptr<DataSource> NewDataSource(ResourceCategory category, std::string name,
                                          std::shared_ptr<schema::typed::DataSource> dataSource);

}  // namespace common
