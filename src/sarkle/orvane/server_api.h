// The calls the server handlers make, on the JSON form of the server's
// records. The exporter supplies an implementation over the server API client;
// an answer with an HTTP status carries it in core::Error::status().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sarkle/resource.h"

namespace core {
class Context;
}

namespace sarkle::orvane {

class ServerAPI {
 public:
  virtual ~ServerAPI() = default;

  // Whether calls may run on several threads at once.
  virtual bool ConcurrentCalls() const { return false; }

  // One page of search hits of a type ("dash-db", "dash-folder").
  virtual core::Result<std::vector<Value>> Search(const core::Context& ctx, std::string_view type,
                                                  std::int64_t limit, std::int64_t page) = 0;

  // The home dashboard; the probe of the preview's proxy.
  virtual core::Result<Value> GetHomeDashboard(const core::Context& ctx) = 0;
  // {"dashboard": model, "meta": {...}}
  virtual core::Result<Value> GetDashboardByUID(const core::Context& ctx, const std::string& uid) = 0;
  virtual core::Status PostDashboard(const core::Context& ctx, const Value& command) = 0;
  // Stores a snapshot ({"dashboard": {"Object": model}, "expires": seconds});
  // the answer record ({"key", "url", "deleteUrl", ...}).
  virtual core::Result<Value> CreateDashboardSnapshot(const core::Context& ctx, const Value& command) = 0;

  // The folder record.
  virtual core::Result<Value> GetFolderByUID(const core::Context& ctx, const std::string& uid) = 0;
  virtual core::Result<Value> GetFolderByID(const core::Context& ctx, std::int64_t id) = 0;
  virtual core::Status CreateFolder(const core::Context& ctx, const Value& command) = 0;
  virtual core::Status UpdateFolder(const core::Context& ctx, const std::string& uid, const Value& command) = 0;

  // Data source records.
  virtual core::Result<std::vector<Value>> GetDataSources(const core::Context& ctx) = 0;
  virtual core::Result<Value> GetDataSourceByUID(const core::Context& ctx, const std::string& uid) = 0;
  virtual core::Result<Value> GetDataSourceByName(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Status AddDataSource(const core::Context& ctx, const Value& command) = 0;
  virtual core::Status UpdateDataSourceByID(const core::Context& ctx, const std::string& id,
                                            const Value& command) = 0;

  // The element record (the answer's "result").
  virtual core::Result<Value> GetLibraryElementByUID(const core::Context& ctx, const std::string& uid) = 0;
  // The elements of the first page the server answers, with no query values.
  virtual core::Result<std::vector<Value>> GetLibraryElements(const core::Context& ctx) = 0;
  virtual core::Status CreateLibraryElement(const core::Context& ctx, const Value& command) = 0;
  virtual core::Status UpdateLibraryElement(const core::Context& ctx, const std::string& uid,
                                            const Value& command) = 0;

  // Alerting provisioning, on the JSON of the provisioning records; every write
  // sends "X-Disable-Provenance: true".
  virtual core::Result<std::vector<Value>> GetAlertRules(const core::Context& ctx) = 0;
  virtual core::Result<Value> GetAlertRuleGroup(const core::Context& ctx, const std::string& group,
                                                const std::string& folder_uid) = 0;
  virtual core::Result<Value> GetAlertRule(const core::Context& ctx, const std::string& uid) = 0;
  virtual core::Status PostAlertRule(const core::Context& ctx, const Value& rule) = 0;
  virtual core::Status PutAlertRule(const core::Context& ctx, const std::string& uid, const Value& rule) = 0;
  virtual core::Status PutAlertRuleGroup(const core::Context& ctx, const std::string& folder_uid,
                                         const std::string& group, const Value& rule_group) = 0;
  virtual core::Result<std::vector<Value>> GetContactpoints(const core::Context& ctx) = 0;
  virtual core::Status PostContactpoints(const core::Context& ctx, const Value& contact_point) = 0;
  virtual core::Status PutContactpoint(const core::Context& ctx, const std::string& uid,
                                       const Value& contact_point) = 0;
  virtual core::Result<Value> GetPolicyTree(const core::Context& ctx) = 0;
  virtual core::Status PutPolicyTree(const core::Context& ctx, const Value& route) = 0;
};

}  // namespace sarkle::orvane
