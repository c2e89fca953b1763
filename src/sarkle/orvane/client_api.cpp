#include "sarkle/orvane/client_api.h"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "client/dashboards/dashboards_client.h"
#include "client/datasources/datasources_client.h"
#include "client/folders/folders_client.h"
#include "client/formats.h"
#include "client/library_elements/library_elements_client.h"
#include "client/orvane_http_api.h"
#include "client/search/search_client.h"
#include "core/context.h"
#include "http/http.h"
#include "sarkle/orvane/client_alerting.h"
#include "sarkle/orvane/client_calls.h"
#include "sarkle/orvane/config.h"

namespace sarkle::orvane {

namespace {

// Every number as a floating-point value, as a record decoded into a generic
// map carries it.
void FloatNumbers(Value& v) {
  if (v.is_number_integer()) {
    v = static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    v = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_structured()) {
    for (auto& member : v) FloatNumbers(member);
  }
}

// A record as a generic map: its own JSON encoding (empty optional members
// left out, date-times as text) read back.
template <typename Record>
Value StructToMap(const Record& record) {
  Value v = Value::parse(record.EncodeJSON().dump());
  FloatNumbers(v);
  return v;
}

template <typename Record>
Value StructToMap(const std::shared_ptr<Record>& record) {
  return record ? StructToMap(*record) : Value::object();
}

template <typename List>
std::vector<Value> ListToMaps(const List& list) {
  std::vector<Value> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(StructToMap(item));
  return out;
}

// A command of the handlers decoded into its request record; keys the record
// does not know are dropped.
template <typename Command>
core::Result<std::shared_ptr<Command>> Decode(const Value& command) {
  auto record = std::make_shared<Command>();
  if (auto st = record->DecodeJSON(command); !st) return core::Fail(st.error());
  return record;
}

// The parameters of a write: the command as its request record for body.
template <typename Command, typename Params>
core::Result<Params> CommandParams(const core::Context& ctx, const Value& command) {
  auto body = Decode<Command>(command);
  if (!body) return core::Fail(body.error());
  auto params = WithContext<Params>(ctx);
  params.SetBody(std::move(*body));
  return params;
}

// The answer's record as a generic map.
template <typename Answer>
core::Result<Value> Record(const core::Result<Answer>& answer) {
  if (!answer) return core::Fail(answer.error());
  return StructToMap((*answer)->Payload);
}

template <typename Answer>
core::Result<std::vector<Value>> Records(const core::Result<Answer>& answer) {
  if (!answer) return core::Fail(answer.error());
  return ListToMaps((*answer)->Payload);
}

class ClientServerAPI final : public ClientAlertingAPI {
 public:
  explicit ClientServerAPI(std::shared_ptr<client::OrvaneHTTPAPI> api) : ClientAlertingAPI(api), api_(std::move(api)) {}

  core::Result<std::vector<Value>> Search(const core::Context& ctx, std::string_view type, std::int64_t limit,
                                          std::int64_t page) override {
    auto params = WithContext<client::search::SearchParams>(ctx);
    params.SetType(std::string(type));
    params.SetLimit(limit);
    params.SetPage(page);
    return Records(api_->Search->Search(params));
  }

  core::Result<Value> GetDashboardByUID(const core::Context& ctx, const std::string& uid) override {
    auto params = WithContext<client::dashboards::GetDashboardByUIDParams>(ctx);
    params.SetUID(uid);
    return Record(api_->Dashboards->GetDashboardByUIDWithParams(params));
  }

  core::Status PostDashboard(const core::Context& ctx, const Value& command) override {
    auto params = CommandParams<models::SaveDashboardCommand, client::dashboards::PostDashboardParams>(ctx, command);
    if (!params) return core::Fail(params.error());
    return Done(api_->Dashboards->PostDashboardWithParams(*params));
  }

  core::Result<Value> GetFolderByUID(const core::Context& ctx, const std::string& uid) override {
    auto params = WithContext<client::folders::GetFolderByUIDParams>(ctx);
    params.SetFolderUID(uid);
    return Record(api_->Folders->GetFolderByUIDWithParams(params));
  }

  core::Result<Value> GetFolderByID(const core::Context& ctx, std::int64_t id) override {
    auto params = WithContext<client::folders::GetFolderByIDParams>(ctx);
    params.SetFolderID(id);
    return Record(api_->Folders->GetFolderByIDWithParams(params));
  }

  core::Status CreateFolder(const core::Context& ctx, const Value& command) override {
    auto params = CommandParams<models::CreateFolderCommand, client::folders::CreateFolderParams>(ctx, command);
    if (!params) return core::Fail(params.error());
    return Done(api_->Folders->CreateFolderWithParams(*params));
  }

  core::Status UpdateFolder(const core::Context& ctx, const std::string& uid, const Value& command) override {
    auto params = CommandParams<models::UpdateFolderCommand, client::folders::UpdateFolderParams>(ctx, command);
    if (!params) return core::Fail(params.error());
    params->SetFolderUID(uid);
    return Done(api_->Folders->UpdateFolderWithParams(*params));
  }

  core::Result<std::vector<Value>> GetDataSources(const core::Context& ctx) override {
    auto params = WithContext<client::datasources::GetDataSourcesParams>(ctx);
    return Records(api_->Datasources->GetDataSourcesWithParams(params));
  }

  core::Result<Value> GetDataSourceByUID(const core::Context& ctx, const std::string& uid) override {
    auto params = WithContext<client::datasources::GetDataSourceByUIDParams>(ctx);
    params.SetUID(uid);
    return Record(api_->Datasources->GetDataSourceByUIDWithParams(params));
  }

  core::Result<Value> GetDataSourceByName(const core::Context& ctx, const std::string& name) override {
    auto params = WithContext<client::datasources::GetDataSourceByNameParams>(ctx);
    params.SetName(name);
    return Record(api_->Datasources->GetDataSourceByNameWithParams(params));
  }

  // The data-source area of the client has no write operations yet.
  core::Status AddDataSource(const core::Context&, const Value&) override {
    return core::Failf("creating data sources is not supported by the server API client");
  }
  core::Status UpdateDataSourceByID(const core::Context&, const std::string&, const Value&) override {
    return core::Failf("updating data sources is not supported by the server API client");
  }

  core::Result<Value> GetLibraryElementByUID(const core::Context& ctx, const std::string& uid) override {
    auto params = WithContext<client::library_elements::GetLibraryElementByUIDParams>(ctx);
    params.SetLibraryElementUID(uid);
    auto answer = api_->LibraryElements->GetLibraryElementByUIDWithParams(params);
    if (!answer) return core::Fail(answer.error());
    const auto& payload = (*answer)->Payload;
    return StructToMap(payload ? payload->Result : nullptr);
  }

  // The server answers a page of elements at a time (100 by default): pages are
  // read until the total count is reached, or a page is empty or brings no
  // element not seen before.
  core::Result<std::vector<Value>> GetLibraryElements(const core::Context& ctx) override {
    constexpr std::int64_t kPerPage = 100;
    std::vector<Value> all;
    std::set<std::string> seen;
    for (std::int64_t page = 1;; ++page) {
      auto params = WithContext<client::library_elements::GetLibraryElementsParams>(ctx);
      params.SetPage(page);
      params.SetPerPage(kPerPage);
      auto answer = api_->LibraryElements->GetLibraryElements(params);
      if (!answer) return core::Fail(answer.error());
      const auto& payload = (*answer)->Payload;
      if (!payload || !payload->Result || !payload->Result->Elements) return all;
      bool added = false;
      for (Value& element : ListToMaps(*payload->Result->Elements)) {
        const auto uid = element.is_object() ? element.find("uid") : element.end();
        if (!seen.insert(uid != element.end() && uid->is_string() ? uid->get<std::string>() : "").second) continue;
        all.push_back(std::move(element));
        added = true;
      }
      const std::int64_t total = payload->Result->TotalCount;
      if (!added || (total > 0 && static_cast<std::int64_t>(all.size()) >= total)) return all;
    }
  }

  core::Status CreateLibraryElement(const core::Context& ctx, const Value& command) override {
    auto params =
        CommandParams<models::CreateLibraryElementCommand, client::library_elements::CreateLibraryElementParams>(
            ctx, command);
    if (!params) return core::Fail(params.error());
    return Done(api_->LibraryElements->CreateLibraryElementWithParams(*params));
  }

  core::Status UpdateLibraryElement(const core::Context& ctx, const std::string& uid, const Value& command) override {
    auto params =
        CommandParams<models::PatchLibraryElementCommand, client::library_elements::UpdateLibraryElementParams>(
            ctx, command);
    if (!params) return core::Fail(params.error());
    params->SetLibraryElementUID(uid);
    return Done(api_->LibraryElements->UpdateLibraryElementWithParams(*params));
  }

 private:
  std::shared_ptr<client::OrvaneHTTPAPI> api_;
};

}  // namespace

core::Result<std::shared_ptr<client::TransportConfig>> ClientTransportConfig(const OrvaneConfig& config) {
  auto address = ParseServerURL(config.URL);
  if (!address) return core::Fail(address.error());
  auto cfg = client::DefaultTransportConfig();
  cfg->Host = address->Host;
  cfg->Schemes = {address->Scheme};
  cfg->BasePath = address->BasePath;
  if (address->Scheme == "https" && config.InsecureSkipVerify) {
    auto tls = std::make_shared<transport::TLSConfig>();
    tls->insecure_skip_verify = true;
    tls->server_name = config.TLSHost;
    cfg->TLSConfig = std::move(tls);
  }
  if (!config.User.empty()) {
    cfg->BasicAuth = std::make_shared<const client::UserInfo>(client::UserInfo{config.User, config.Token});
  } else if (!config.Token.empty()) {
    cfg->APIKey = config.Token;
  }
  cfg->OrgID = 0;
  return cfg;
}

core::Result<std::shared_ptr<ServerAPI>> NewClientServerAPI(const OrvaneConfig& config) {
  auto cfg = ClientTransportConfig(config);
  if (!cfg) return core::Fail(cfg.error());
  return std::make_shared<ClientServerAPI>(client::NewHTTPClientWithConfig(client::Formats::Default(), *cfg));
}

ServerAPIFactory ClientServerAPIFactory() { return NewClientServerAPI; }

}  // namespace sarkle::orvane
