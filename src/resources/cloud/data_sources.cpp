/*
 * Provides three read-only lookups: the published source-IP lists, an organisation and a stack.
 * One table drives the IP lookup: the schema builder makes an attribute from each row, and the
 * read function fetches and stores a list for each. Those fetches use the default HTTP client,
 * while the organisation and stack reads receive a portal client through withClient. The address
 * of the lists is a single string shared by the whole process, which can be replaced at run time.
 */
#include <fmt/format.h>

#include "http/http.h"
#include "resources/cloud/internal.h"

namespace cloud {
namespace {

// One row per list: attribute is both the schema key and the state key, and path is appended to
// the base address, so it starts with a slash.
struct IPList {
  const char* attribute;
  const char* path;
  const char* description;
};
// Walked by both datasourceIPs and datasourceIPsRead, so a new row adds the attribute and its
// fetch together.
constexpr IPList kIPLists[] = {
    {"hosted_alerts", "/api/hosted-alerts/source-ips.txt", "Set of IP addresses that are used for hosted alerts."},
    {"hosted_orvane", "/api/hosted-orvane/source-ips.txt",
     "Set of IP addresses that are used for hosted dashboard servers."},
    {"hosted_metrics", "/api/hosted-metrics/source-ips.txt", "Set of IP addresses that are used for hosted metrics."},
    {"hosted_traces", "/api/hosted-traces/source-ips.txt", "Set of IP addresses that are used for hosted traces."},
    {"hosted_logs", "/api/hosted-logs/source-ips.txt", "Set of IP addresses that are used for hosted logs."},
};

// Fetches the lists one after another and stops at the first failure, naming the attribute and
// address in the error. The unnamed last argument is not used, as no portal client is needed.
Diagnostics datasourceIPsRead(const core::Context& ctx, ResourceData& d, const std::any&) {
  // The data source takes no arguments, so a constant serves as its id.
  d.SetId("cloud_ips");
  for (const auto& list : kIPLists) {
    const std::string url = IPListsBaseURL() + list.path;
    transport::Request req;
    req.url = url;
    auto resp = transport::DefaultClient()->RoundTrip(ctx, req);
    if (!resp) return schema::Errorf("error querying IPs for {} ({}): {}", list.attribute, url, resp.error().message());
    // An error answer is no list of addresses.
    if (resp->status != 200)
      return schema::Errorf("error querying IPs for {} ({}): {}", list.attribute, url,
                            orvcom::StatusLine(resp->status));
    Value::List ips;
    size_t start = 0;
    const std::string& body = resp->body;
    // The bound is inclusive so that a last line without a newline is read too. "a\nb\n" has size
    // 4: the passes start at 0, 2 and 4, the last finds an empty line that is skipped, and start
    // becomes 5, which ends the loop. An empty body gives an empty set.
    while (start <= body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      std::string line = body.substr(start, end - start);
      const auto first = line.find_first_not_of(" \t\r\v\f");
      if (first != std::string::npos) {
        line = line.substr(first, line.find_last_not_of(" \t\r\v\f") - first + 1);
        ips.push_back(Value(line));
      }
      start = end + 1;
    }
    if (auto st = d.Set(list.attribute, Value::MakeSet(std::move(ips))); !st)
      return schema::Errorf("error setting {}: {}", list.attribute, st.error().message());
  }
  return {};
}

// An id takes precedence over a slug, and either goes to the same GetOrg call. Afterwards both
// attributes hold what the portal reported.
Diagnostics datasourceOrganizationRead(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  std::string id = d.GetString("id");
  if (id.empty()) id = d.GetString("slug");
  auto org = Require(api.OrgsAPI.GetOrg(ctx, id).Execute(), "GetOrg");
  if (!org) return apiError(org.error());
  // Converted to an integer first, because std::to_string of a floating-point 123 would give
  // "123.000000".
  const std::string number = std::to_string(Int(org->Id));
  d.SetId(number);
  (void)d.Set("id", number);
  (void)d.Set("name", org->Name);
  (void)d.Set("slug", org->Slug);
  (void)d.Set("url", org->Url);
  (void)d.Set("created_at", org->CreatedAt);
  (void)d.Set("updated_at", org->UpdatedAt.Get() ? Value(*org->UpdatedAt.Get()) : Value());
  return {};
}

Diagnostics datasourceStackRead(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  // The configured slug becomes the id before readStack takes over and fills in the rest.
  d.SetId(d.GetString("slug"));
  return readStack(ctx, d, api);
}

}  // namespace

namespace {
// Built on first use, so HostedDomain is not consulted during static initialisation. Getter and
// setter share this one string.
std::string& ipListsBase() {
  static std::string base = "https://portal." + HostedDomain();
  return base;
}
}  // namespace

// Returns a reference to the shared string, so a later SetIPListsBaseURL also changes what a
// holder of the reference sees.
const std::string& IPListsBaseURL() { return ipListsBase(); }
void SetIPListsBaseURL(std::string url) { ipListsBase() = std::move(url); }

std::shared_ptr<common::DataSource> datasourceIPs() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Data source for retrieving sets of cloud IPs. See https://docs." + HostedDomain() +
                   "/cloud/ip-addresses for more info";
  for (const auto& list : kIPLists)
    r->Schema[list.attribute] = Attr({.Type = schema::TypeSet, .Computed = true, .Description = list.description,
                                      .Elem = Attr({.Type = schema::TypeString})});
  // Assigned without withClient, since the function already has the operation's own signature.
  r->ReadContext = datasourceIPsRead;
  return common::NewLegacySDKDataSource(common::CategoryCloud, "orvane_cloud_ips", r);
}

// id and slug are both optional and computed: the user gives one to search by, and the read fills
// in the other.
std::shared_ptr<common::DataSource> datasourceOrganization() {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = {
      {"id", Attr({.Type = schema::TypeString, .Optional = true, .Computed = true})},
      {"slug", Attr({.Type = schema::TypeString, .Optional = true, .Computed = true})},
      {"name", Attr({.Type = schema::TypeString, .Computed = true})},
      {"url", Attr({.Type = schema::TypeString, .Computed = true})},
      {"created_at", Attr({.Type = schema::TypeString, .Computed = true})},
      {"updated_at", Attr({.Type = schema::TypeString, .Computed = true})},
  };
  r->ReadContext = withClient(datasourceOrganizationRead);
  return common::NewLegacySDKDataSource(common::CategoryCloud, "orvane_cloud_organization", r);
}

// Derives its schema from the stack resource, so the two share attribute definitions. The map
// holds the differences: the readiness attributes are given as null, slug becomes the required
// search key and region_slug is only reported.
std::shared_ptr<common::DataSource> datasourceStack() {
  auto fresh = stackSchema();
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Data source for Orvane Stack";
  r->Schema = common::CloneResourceSchemaForDatasource(
      *fresh,
      {
          {"wait_for_readiness", nullptr},
          {"wait_for_readiness_timeout", nullptr},
          {"slug", Attr({.Type = schema::TypeString, .Required = true,
                         .Description = "Subdomain that the server instance will be available at (i.e. setting slug "
                                        "to “<stack_slug>” will make the instance available at "
                                        "“https://<stack_slug>." + HostedDomain() + "”."})},
          {"region_slug", Attr({.Type = schema::TypeString, .Computed = true,
                                .Description = "The region this stack is deployed to."})},
      });
  r->ReadContext = withClient(datasourceStackRead);
  return common::NewLegacySDKDataSource(common::CategoryCloud, "orvane_cloud_stack", r);
}

}  // namespace cloud
