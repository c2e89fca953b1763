/*
 * Builds the resource types an export can list, together with the functions that find their ids.
 * Catalogue() attaches listers to types and supplies two factories for the std::any those listers
 * expect: a shared ListerData for server types, a CloudListerData by value for the cloud type. A
 * server lister first obtains the organisation ids from its ListerData, then requests its path
 * once for each and collects one field from the answers. Errors travel as core::Result, and the
 * first one ends that listing.
 */
#include "catalogue.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "core/context.h"
#include "http/http.h"
#include "orvcom/client.h"
#include "schema/schema.h"

namespace exporttest {
namespace {

using json = nlohmann::json;

// Fetches a path below the client's base URL and returns the parsed JSON. A transport failure, any
// status other than 200 and a body that is not JSON all become errors; for a bad status the code
// is also attached to the error.
core::Result<json> get(const core::Context& ctx, const common::Client& client, const std::string& path) {
  transport::Request req;
  // Trailing slashes are cut from the base because each path starts with one: a base ending in
  // "//" plus "/api/orgs" keeps a single slash.
  req.url = client.OrvaneAPIURL;
  while (req.url.ends_with('/')) req.url.pop_back();
  req.url += path;
  auto resp = transport::DefaultClient()->RoundTrip(ctx, req);
  if (!resp) return core::Fail(resp.error());
  if (resp->status != 200)
    return core::Fail(core::Error(fmt::format("status: {}, body: {}", resp->status, resp->body)).SetHTTP(resp->status));
  json doc = json::parse(resp->body, nullptr, false);
  if (doc.is_discarded()) return core::Failf("{}: the answer is not JSON", path);
  return doc;
}

// The lister data of one export: the organisation list, read once for every
// lister, with its error remembered for every one of them.
struct ListerData {
  bool singleOrg = true;
  std::once_flag once;
  core::Result<std::vector<std::int64_t>> orgs = std::vector<std::int64_t>{};

  // The first caller fills orgs and concurrent callers wait for it; later calls ignore their own
  // ctx and client. The reference points into this object, so it must outlive its use. A returned
  // error is kept for good, but an exception leaves the flag unset and the next caller tries
  // again.
  const core::Result<std::vector<std::int64_t>>& OrgIDs(const core::Context& ctx, const common::Client& client) {
    std::call_once(once, [&] {
      if (singleOrg) {
        // Single-organisation mode uses id 1 and sends no request.
        orgs = std::vector<std::int64_t>{1};
        return;
      }
      auto doc = get(ctx, client, "/api/orgs");
      if (!doc) {
        orgs = core::Fail(doc.error());
        return;
      }
      std::vector<std::int64_t> ids;
      // An element without an id still counts, as 0.
      for (const auto& o : *doc) ids.push_back(o.value("id", std::int64_t{0}));
      orgs = std::move(ids);
    });
    return orgs;
  }
};

// Lists one field of every element of a JSON array found at `path`, once per organisation.
common::ResourceListIDsFunc lister(std::string path, std::string field) {
  // The strings are captured by value because the function outlives this call.
  return [path, field](const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                       const std::any& data) -> core::Result<std::vector<std::string>> {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing. ListerData
    // is held through a shared_ptr because its once_flag cannot be copied, and std::any needs a
    // copyable value.
    auto* ld = std::any_cast<std::shared_ptr<ListerData>>(&data);
    if (!ld || !*ld || !client) return core::Failf("unexpected lister data");
    const auto& orgs = (*ld)->OrgIDs(ctx, *client);
    if (!orgs) return core::Fail(orgs.error());
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < orgs->size(); ++i) {
      auto doc = get(ctx, *client, path);
      if (!doc) return core::Fail(doc.error());
      for (const auto& item : *doc) {
        auto v = item.find(field);
        // Elements that lack the field are skipped, not reported.
        if (v == item.end()) continue;
        // A string is taken without its JSON quotes; other values use their JSON text, so a
        // numeric id 7 becomes "7".
        ids.push_back(v->is_string() ? v->get<std::string>() : v->dump());
      }
    }
    return ids;
  };
}

struct CloudListerData {
  std::string orgSlug;
};

// The stacks of the export's portal organisation, by slug.
core::Result<std::vector<std::string>> cloudStacks(const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                                                   const std::any& data) {
  auto* ld = std::any_cast<CloudListerData>(&data);
  if (!ld || !client || !client->OrvaneCloudAPI) return core::Failf("unexpected lister data");
  auto a = client->OrvaneCloudAPI->OrgsAPI.GetOrgInstances(ctx, ld->orgSlug).Execute();
  // The error is checked first; a missing result without an error gives an empty list.
  if (a.Err) return core::Fail(*a.Err);
  std::vector<std::string> slugs;
  if (a.Result)
    for (const auto& s : a.Result->GetItems()) slugs.push_back(s.GetSlug());
  return slugs;
}

std::shared_ptr<schema::Resource> schemaOf(schema::SchemaMap attrs) {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = std::move(attrs);
  return r;
}

// Required and Optional are set as opposites, so an attribute is exactly one of the two.
std::shared_ptr<schema::Schema> attr(bool required, bool sensitive) {
  auto s = std::make_shared<schema::Schema>();
  s->Type = schema::TypeString;
  s->Required = required;
  s->Optional = !required;
  s->Sensitive = sensitive;
  return s;
}

}  // namespace

generate::Catalogue Catalogue() {
  generate::Catalogue c;
  auto folder = common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_folder", nullptr,
                                             schemaOf({{"title", attr(true, false)}, {"uid", attr(false, false)}}));
  folder->WithLister(lister("/api/folders", "uid"));
  auto dashboard = common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_dashboard", nullptr,
                                                schemaOf({{"config_json", attr(true, false)}}));
  // "uid" is looked up in the server's answer, not in the schema, so it need not appear among the
  // attributes above.
  dashboard->WithLister(lister("/api/search?type=dash-db", "uid"));
  auto team = common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_team", nullptr,
                                           schemaOf({{"name", attr(true, false)}}));
  team->WithLister(lister("/api/teams/search", "id"));
  auto user = common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_user", nullptr,
                                           schemaOf({{"password", attr(true, true)}}));
  auto contactPoint = common::NewLegacySDKResource(
      common::CategoryAlerting, "orvane_contact_point", nullptr,
      schemaOf({{"name", attr(true, false)}, {"auth_token", attr(true, true)}}));
  contactPoint->WithLister(lister("/api/v1/provisioning/contact-points", "name"));
  auto stack = common::NewLegacySDKResource(common::CategoryCloud, "orvane_cloud_stack", nullptr,
                                            schemaOf({{"name", attr(true, false)}, {"slug", attr(true, false)},
                                                      {"description", attr(false, false)}}));
  stack->WithLister(cloudStacks);
  c.Server = {folder, dashboard, team, user, contactPoint};
  c.Cloud = {stack};
  c.NewCloudListerData = [](const std::string& orgSlug) -> std::any { return CloudListerData{orgSlug}; };
  c.NewServerListerData = [](bool singleOrg) -> std::any {
    // Every call makes a new object, so an organisation list or a remembered error does not carry
    // over to data made by another call.
    auto d = std::make_shared<ListerData>();
    // This must be set before the first OrgIDs call, which reads it once inside call_once.
    d->singleOrg = singleOrg;
    return d;
  };
  return c;
}

}  // namespace exporttest
