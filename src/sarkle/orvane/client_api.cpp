/*
 * Implements the rest of the server API over the generated client and builds that client from the
 * settings. A read fills a parameters record, sends it and turns the payload into a generic value
 * with StructToMap, which also limits nesting; a write decodes the command into a typed body with
 * CommandParams before sending. Two reads do more: the dashboard read swaps in its own response
 * reader to avoid decoding the model twice, and the library element read collects pages.
 * NewClientServerAPI ties it together, taking host, credentials and TLS settings from
 * ClientTransportConfig.
 */
#include "sarkle/orvane/client_api.h"

#include <any>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "client/dashboards/dashboards_client.h"
#include "client/datasources/datasources_client.h"
#include "client/folders/folders_client.h"
#include "client/formats.h"
#include "client/library_elements/library_elements_client.h"
#include "client/orvane_http_api.h"
#include "client/record.h"
#include "client/search/search_client.h"
#include "client/snapshots/snapshots_client.h"
#include "core/context.h"
#include "core/limits.h"
#include "http/http.h"
#include "sarkle/orvane/client_alerting.h"
#include "sarkle/orvane/client_calls.h"
#include "sarkle/orvane/config.h"

namespace sarkle::orvane {

namespace {

// Fails when v is nested deeper than max_depth.
core::Status WithinDepth(const Value& v, int max_depth = core::kMaxNestingDepth, const core::DepthGuard& parent = {}) {
  // Scalars open no guard, so only objects and arrays count as levels: {"a": [1]} opens two
  // guards, one for the object and one for the array, and the 1 opens none.
  if (!v.is_structured()) return {};
  core::DepthGuard guard(parent, max_depth);
  if (!guard) return core::Fail(core::DepthError("server record"));
  // The guard is handed down as parent, which is how the depth adds up along one branch; siblings
  // start from the same parent and do not add to each other. Iterating an object yields its member
  // values, so keys are not looked at.
  for (const auto& member : v)
    if (auto st = WithinDepth(member, max_depth, guard); !st) return st;
  return {};
}

// A record as a generic map: its own JSON encoding (empty optional members
// left out, date-times as text) as a generic value. Integers stay integers,
// so that values past 2^53 come back exact.
template <typename Record>
core::Result<Value> StructToMap(const Record& record) {
  // Parentheses matter here: with braces, an nlohmann value may take the argument as a one-element
  // list and wrap the record in an array. The conversion is direct, without the text trip of
  // EncodedValue.
  Value v(record.EncodeJSON());
  if (auto st = WithinDepth(v); !st) return core::Fail(st.error());
  return v;
}

// Chosen over the plain overload for shared pointers, being the more specialised template. A null
// record becomes an empty object.
template <typename Record>
core::Result<Value> StructToMap(const std::shared_ptr<Record>& record) {
  if (!record) return Value::object();
  return StructToMap(*record);
}

// A null pointer in the list becomes an empty object, so a successful result has as many entries
// as the list. One record that fails makes the whole list fail.
template <typename List>
core::Result<std::vector<Value>> ListToMaps(const List& list) {
  std::vector<Value> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto v = StructToMap(item);
    if (!v) return core::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Nesting up to which a dashboard answer is decoded here; deeper ones go
// through the client's own decoder and its limits.
constexpr int kFastDecodeDepth = 100;

// A dashboard answer ({"dashboard", "meta"}) decoded once: the model taken
// from the parsed body as it stands, the meta through its record. Empty when
// the answer is not the plain case; the generated reader then decides.
std::optional<Value> DecodeDashboardAnswer(std::string_view body) {
  // The last argument turns exceptions off: malformed text yields a discarded value, which the
  // next line sends to the generated reader, so that the error reported is the generated one.
  Value doc = Value::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Value model;
  // The model is moved out before the record is decoded, so a large dashboard is neither copied
  // nor walked by the record's decoder. The key comes from the iterator, because Find decides
  // which member matches.
  if (auto it = models::codec::Find(doc, "dashboard"); it != doc.cend()) {
    model = std::move(doc[it.key()]);
    doc.erase(it.key());
  }
  models::DashboardFullWithMeta record;
  // With the model removed, Dashboard should stay null. If something left in doc still filled it,
  // the choice between the two is left to the generated reader.
  if (!record.DecodeJSON(doc) || !record.Dashboard.is_null()) return std::nullopt;
  // The record is checked in StructToMap, but the model bypasses it and needs its own check, with
  // the lower limit for this path.
  if (!WithinDepth(model, kFastDecodeDepth)) return std::nullopt;
  auto out = StructToMap(record);
  if (!out) return std::nullopt;
  // A missing or null model adds no member. Otherwise the model goes back unchanged, without
  // having passed through a typed record.
  if (!model.is_null()) (*out)["dashboard"] = std::move(model);
  return std::move(*out);
}

// Reads a successful JSON answer of getDashboardByUID with
// DecodeDashboardAnswer into `decoded`; every other answer as the generated
// reader does.
class DashboardAnswerReader final : public client::ResponseReader {
 public:
  // decoded is held by reference and written during the call, so it has to outlive the operation
  // that uses this reader.
  DashboardAnswerReader(std::shared_ptr<const client::ResponseReader> generated, std::optional<Value>& decoded)
      : generated_(std::move(generated)), decoded_(decoded) {}

  core::Result<std::any> ReadResponse(const client::ClientResponse& resp,
                                      const client::Consumer& consumer) const override {
    using ConsumerFunction = core::Status (*)(std::string_view, client::PayloadTarget&);
    // target returns null unless the consumer holds exactly this function pointer type. Comparing
    // it with ConsumeJSON keeps a replaced consumer in effect: its answers go to the generated
    // reader.
    const auto* function = consumer.target<ConsumerFunction>();
    if (resp.Code() == 200 && function && *function == &client::ConsumeJSON) {
      // Assigned even when decoding gives nothing, so a value is present only if this answer was
      // decoded here.
      decoded_ = DecodeDashboardAnswer(resp.Body());
      // The answer object returned only signals success; the content travels through decoded_, and
      // the caller must not read this object's payload.
      if (decoded_) return std::any(client::dashboards::NewGetDashboardByUIDOK());
    }
    return generated_->ReadResponse(resp, consumer);
  }

 private:
  std::shared_ptr<const client::ResponseReader> generated_;
  std::optional<Value>& decoded_;
};

// A command of the handlers decoded into its request record; keys the record
// does not know are dropped.
template <typename Command>
core::Result<std::shared_ptr<Command>> Decode(const Value& command) {
  // The command reaches DecodeJSON as it stands, without the number conversion that the alerting
  // calls apply through DecodableValue.
  auto record = std::make_shared<Command>();
  if (auto st = record->DecodeJSON(command); !st) return core::Fail(st.error());
  return record;
}

// The parameters of a write: the command as its request record for body.
template <typename Command, typename Params>
core::Result<Params> CommandParams(const core::Context& ctx, const Value& command) {
  // A command that does not fit its record fails here, before any request. Callers add path
  // arguments such as a uid to the returned parameters afterwards.
  auto body = Decode<Command>(command);
  if (!body) return core::Fail(body.error());
  auto params = WithContext<Params>(ctx);
  params.SetBody(std::move(*body));
  return params;
}

// The answer's record as a generic map.
template <typename Answer>
core::Result<Value> Record(const core::Result<Answer>& answer) {
  // The client's error is passed on as it is, which keeps its status and payload available to
  // callers.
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
  // The base class is initialised before api_, so it copies the pointer before the move empties
  // it. Both then share one client; the base's own pointer is private, hence the second member.
  explicit ClientServerAPI(std::shared_ptr<client::OrvaneHTTPAPI> api) : ClientAlertingAPI(api), api_(std::move(api)) {}

  // The client and its connection pool serve any number of threads.
  bool ConcurrentCalls() const override { return true; }

  // Fetches a single page; going on to the next one is up to the caller, unlike in
  // GetLibraryElements.
  core::Result<std::vector<Value>> Search(const core::Context& ctx, std::string_view type, std::int64_t limit,
                                          std::int64_t page) override {
    auto params = WithContext<client::search::SearchParams>(ctx);
    params.SetType(std::string(type));
    params.SetLimit(limit);
    params.SetPage(page);
    return Records(api_->Search->Search(params));
  }

  core::Result<Value> GetHomeDashboard(const core::Context&) override {
    return Record(api_->Dashboards->GetHomeDashboard());
  }

  // The option runs on the operation and wraps its generated reader. If the wrapper could decode
  // the answer, the value is already in decoded; otherwise the generated payload is converted like
  // that of the other reads.
  core::Result<Value> GetDashboardByUID(const core::Context& ctx, const std::string& uid) override {
    auto params = WithContext<client::dashboards::GetDashboardByUIDParams>(ctx);
    params.SetUID(uid);
    std::optional<Value> decoded;
    client::ClientOptions options{[&decoded](client::ClientOperation& op) {
      // The generated reader is moved into the wrapper, which keeps it as its fallback, before
      // op.Reader is overwritten. The lambda and the reader both refer to the local decoded, which
      // lives until this method returns.
      op.Reader = std::make_shared<DashboardAnswerReader>(std::move(op.Reader), decoded);
    }};
    auto answer = api_->Dashboards->GetDashboardByUIDWithParams(params, options);
    // Both are checked: decoded alone does not show that the call succeeded, and an answer without
    // it carries its content in the payload.
    if (answer && decoded) return std::move(*decoded);
    return Record(answer);
  }

  core::Status PostDashboard(const core::Context& ctx, const Value& command) override {
    auto params = CommandParams<models::SaveDashboardCommand, client::dashboards::PostDashboardParams>(ctx, command);
    if (!params) return core::Fail(params.error());
    return Done(api_->Dashboards->PostDashboardWithParams(*params));
  }

  // Unlike the other writes of this class, which end in Done, this one hands back the record the
  // server answers with.
  core::Result<Value> CreateDashboardSnapshot(const core::Context& ctx, const Value& command) override {
    auto params =
        CommandParams<models::CreateDashboardSnapshotCommand, client::snapshots::CreateDashboardSnapshotParams>(
            ctx, command);
    if (!params) return core::Fail(params.error());
    return Record(api_->Snapshots->CreateDashboardSnapshotWithParams(*params, {client::ClientOption{}}));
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
    // The uid is set on the parameters, not in the body; a uid within the command is not compared
    // with it.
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

  core::Status AddDataSource(const core::Context& ctx, const Value& command) override {
    auto params =
        CommandParams<models::AddDataSourceCommand, client::datasources::AddDataSourceParams>(ctx, command);
    if (!params) return core::Fail(params.error());
    return Done(api_->Datasources->AddDataSourceWithParams(*params));
  }

  core::Status UpdateDataSourceByID(const core::Context& ctx, const std::string& id, const Value& command) override {
    auto params =
        CommandParams<models::UpdateDataSourceCommand, client::datasources::UpdateDataSourceByIDParams>(ctx, command);
    if (!params) return core::Fail(params.error());
    params->SetID(id);
    return Done(api_->Datasources->UpdateDataSourceByIDWithParams(*params));
  }

  core::Result<Value> GetLibraryElementByUID(const core::Context& ctx, const std::string& uid) override {
    auto params = WithContext<client::library_elements::GetLibraryElementByUIDParams>(ctx);
    params.SetLibraryElementUID(uid);
    auto answer = api_->LibraryElements->GetLibraryElementByUIDWithParams(params);
    if (!answer) return core::Fail(answer.error());
    const auto& payload = (*answer)->Payload;
    // The element sits one level down, in the payload's Result. The null case picks the shared
    // pointer overload, so a missing payload or Result gives an empty object.
    return StructToMap(payload ? payload->Result : nullptr);
  }

  // The server answers a page of elements at a time (100 by default): pages are
  // read until the total count is reached, or a page is empty or brings no
  // element not seen before.
  core::Result<std::vector<Value>> GetLibraryElements(const core::Context& ctx) override {
    constexpr std::int64_t kPerPage = 100;
    std::vector<Value> all;
    std::set<std::string> seen;
    // With 250 elements and a reported total of 250, pages of 100, 100 and 50 reach the total
    // after three requests. With a total of 0 the count cannot end the loop, and a fourth, empty
    // page does.
    for (std::int64_t page = 1;; ++page) {
      auto params = WithContext<client::library_elements::GetLibraryElementsParams>(ctx);
      params.SetPage(page);
      params.SetPerPage(kPerPage);
      auto answer = api_->LibraryElements->GetLibraryElements(params);
      if (!answer) return core::Fail(answer.error());
      const auto& payload = (*answer)->Payload;
      // A page without a list ends the reading and returns what earlier pages gave, whereas a
      // failed request or conversion discards it.
      if (!payload || !payload->Result || !payload->Result->Elements) return all;
      auto elements = ListToMaps(*payload->Result->Elements);
      if (!elements) return core::Fail(elements.error());
      bool added = false;
      for (Value& element : *elements) {
        const auto uid = element.is_object() ? element.find("uid") : element.end();
        // An element seen on an earlier page is skipped, as elements can shift between pages while
        // reading. Those without a text uid share one key, so just the first of them is kept. The
        // uid is copied into the set before the element is moved.
        if (!seen.insert(uid != element.end() && uid->is_string() ? uid->get<std::string>() : "").second) continue;
        all.push_back(std::move(element));
        added = true;
      }
      const std::int64_t total = payload->Result->TotalCount;
      // Another round needs a uid not seen before, which keeps a server repeating the same page
      // from looping this forever. The total is compared with the distinct elements collected, not
      // with those received.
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
  // Replaces the default list, so the URL's scheme is the only one offered to the client.
  cfg->Schemes = {address->Scheme};
  cfg->BasePath = address->BasePath;
  if (address->Scheme == "https" && config.InsecureSkipVerify) {
    auto tls = std::make_shared<transport::TLSConfig>();
    tls->insecure_skip_verify = true;
    tls->server_name = config.TLSHost;
    cfg->TLSConfig = std::move(tls);
  }
  // The user decides the kind of authentication. Credentials of ":abc" give an empty user and the
  // token "abc", and so end up in the second branch as an API key.
  if (!config.User.empty()) {
    cfg->BasicAuth = std::make_shared<const client::UserInfo>(client::UserInfo{config.User, config.Token});
  } else if (!config.Token.empty()) {
    cfg->APIKey = config.Token;
  }
  cfg->OrgID = 0;
  return cfg;
}

core::Result<std::shared_ptr<ServerAPI>> NewClientServerAPI(const OrvaneConfig& config) {
  // A URL that does not parse is reported here, before a client is created.
  auto cfg = ClientTransportConfig(config);
  if (!cfg) return core::Fail(cfg.error());
  return std::make_shared<ClientServerAPI>(client::NewHTTPClientWithConfig(client::Formats::Default(), *cfg));
}

ServerAPIFactory ClientServerAPIFactory() { return NewClientServerAPI; }

}  // namespace sarkle::orvane
