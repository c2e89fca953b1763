/*
 * Holds what the cloud resources share: the ID formats, the catalogue of resources and data
 * sources, settings, the cache used while listing, and helpers for client lookup, errors and IDs.
 * Formats, catalogue and settings are function-local statics, built at first use and kept until
 * the program ends. Resources reach the API through withClient, through Configure or through
 * cloudListerFunction, which check that a client exists before handing it on. ListerData makes
 * several listers share one answer for the organization and one for the stacks.
 */
#include <openssl/rand.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "common/helpers.h"
#include "orvcom/paging.h"
#include "resources/cloud/internal.h"

namespace cloud {
namespace {

// The order of the members matters, because formats() fills them by position. They have the same
// type, so a swapped pair would still compile and give resources the wrong format.
struct Formats {
  std::shared_ptr<const common::ResourceID> accessPolicy, accessPolicyToken, orgMember, pluginInstallation, stack,
      stackServiceAccount;
};

// The objects are created once and never replaced, so their addresses are stable; SharedID relies
// on that to recognise them.
const Formats& formats() {
  static const Formats f{
      common::NewResourceID({common::StringIDField("region"), common::StringIDField("policyId")}),
      common::NewResourceID({common::StringIDField("region"), common::StringIDField("tokenId")}),
      common::NewResourceID({common::StringIDField("orgSlugOrID"), common::StringIDField("usernameOrID")}),
      common::NewResourceID({common::StringIDField("stackSlug"), common::StringIDField("pluginSlug")}),
      common::NewResourceID({common::StringIDField("stackSlugOrID")}),
      common::NewResourceID({common::StringIDField("stackSlug"), common::IntIDField("serviceAccountID")}),
  };
  return f;
}

// Compiled once and reused, since building a std::regex costs far more than a match.
const std::regex& labelPattern() {
  static const std::regex re{std::string(kStackLabelPattern)};
  return re;
}

struct Catalogue {
  std::vector<std::shared_ptr<common::Resource>> resources;
  std::vector<std::shared_ptr<common::DataSource>> dataSources;
};

// The resource and data source functions run inside this initialisation. They must not call
// CloudResources, CloudDataSources or the Find functions while being built, because entering a
// static's initialiser again from within itself is undefined behaviour.
const Catalogue& Build() {
  // The shared tables are completed before the catalogue. Statics are destroyed in reverse order
  // of completion, so the tables outlive it, and a pattern that std::regex rejects shows up here
  // and not at the first label check.
  static const Catalogue c = [] {
    (void)formats();
    (void)labelPattern();
    (void)SMAPIURLsByRegion();
    Catalogue c;
    c.dataSources = {datasourceIPs(), datasourceOrganization(), datasourceStack()};
    c.resources = {
        resourceAccessPolicy(),        resourceAccessPolicyToken(),
        resourceOrgMember(),           resourcePluginInstallation(),
        resourceStack(),               resourceStackServiceAccount(),
        resourceStackServiceAccountToken(), resourceSyntheticMonitoringInstallation(),
    };
    return c;
  }();
  return c;
}

}  // namespace

const common::ResourceID& AccessPolicyID() { return *formats().accessPolicy; }
const common::ResourceID& AccessPolicyTokenID() { return *formats().accessPolicyToken; }
const common::ResourceID& OrgMemberID() { return *formats().orgMember; }
const common::ResourceID& PluginInstallationID() { return *formats().pluginInstallation; }
const common::ResourceID& StackID() { return *formats().stack; }
const common::ResourceID& StackServiceAccountID() { return *formats().stackServiceAccount; }

// Compares addresses, not contents: a reference from one of the accessors above yields the pointer
// that already owns it, and a format from elsewhere is copied into a new object.
std::shared_ptr<const common::ResourceID> SharedID(const common::ResourceID& id) {
  const Formats& f = formats();
  for (const auto& p : {f.accessPolicy, f.accessPolicyToken, f.orgMember, f.pluginInstallation, f.stack,
                        f.stackServiceAccount})
    if (p.get() == &id) return p;
  return std::make_shared<const common::ResourceID>(id);
}

// regex_match needs the whole text to fit the pattern, so a label that merely contains a fitting
// piece is refused.
bool MatchesStackLabel(const std::string& s) { return std::regex_match(s, labelPattern()); }

const std::vector<std::shared_ptr<common::Resource>>& CloudResources() { return Build().resources; }
const std::vector<std::shared_ptr<common::DataSource>>& CloudDataSources() { return Build().dataSources; }

// Looks for the exact type name and returns null when there is none, so callers have to test the
// result.
std::shared_ptr<common::Resource> FindResource(std::string_view type) {
  for (const auto& r : CloudResources())
    if (r->Name == type) return r;
  return nullptr;
}

std::shared_ptr<common::DataSource> FindDataSource(std::string_view type) {
  for (const auto& d : CloudDataSources())
    if (d->Name == type) return d;
  return nullptr;
}

// ---- settings ----

const std::string& HostedDomain() {
  // The environment is read once, at the first call, and later changes to the variable have no
  // effect. An unset and an empty variable both give the default domain.
  static const std::string domain = [] {
    const char* v = std::getenv("ORVANE_CLOUD_HOSTED_DOMAIN");
    return std::string(v && *v ? v : "orvane.cloud");
  }();
  return domain;
}

// Maps a region slug to the address of its synthetic monitoring API: the host is "synthetics-",
// the region and the hosted domain. Regions that are not listed are handled by the caller in the
// installation resource.
const std::map<std::string, std::string>& SMAPIURLsByRegion() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (const char* region : {"au", "eu", "prod-gb-south-0", "us", "us-azure"})
      t[region] = fmt::format("https://synthetics-{}.{}", region, HostedDomain());
    return t;
  }();
  return table;
}

// The slug becomes the first label of the host name. The stack resource compares stored addresses
// with this exact text, so a change of form here would show up as a difference in plans.
std::string DefaultStackURL(const std::string& slug) { return fmt::format("https://{}.{}", slug, HostedDomain()); }

// Returns a mutable reference to the one shared object, so a change made through it reaches later
// operations as well. Nothing here locks it.
Timing& Pauses() {
  static Timing t;
  return t;
}

// ---- lister data ----

ListerData::ListerData(std::string orgSlug) : orgSlug_(std::move(orgSlug)) {}
ListerData::~ListerData() = default;

std::shared_ptr<ListerData> NewListerData(std::string orgSlug) {
  return std::make_shared<ListerData>(std::move(orgSlug));
}

// The first caller makes the request with its own context, and concurrent callers wait for it. The
// outcome is kept either way: after a failure later calls return the same error and do not ask
// again.
core::Result<int64_t> ListerData::OrgID(const core::Context& ctx, const orvcom::APIClient& api) {
  std::call_once(orgInit_, [&] {
    auto org = Require(api.OrgsAPI.GetOrg(ctx, orgSlug_).Execute(), "GetOrg");
    if (!org)
      orgErr_ = org.error();
    else
      orgID_ = Int(org->Id);
  });
  if (orgErr_) return std::unexpected(*orgErr_);
  return orgID_;
}

// Works as OrgID does, with success and failure both remembered. Callers receive a copy of the
// list, so they cannot alter what the next lister sees.
core::Result<std::vector<orvcom::FormattedApiInstance>> ListerData::Stacks(const core::Context& ctx,
                                                                           const orvcom::APIClient& api) {
  std::call_once(stacksInit_, [&] {
    auto all = orvcom::AllInstances(ctx, api);
    if (!all)
      stacksErr_ = all.error();
    else
      stacks_ = std::make_shared<std::vector<orvcom::FormattedApiInstance>>(std::move(*all));
  });
  if (stacksErr_) return std::unexpected(*stacksErr_);
  return stacks_ ? *stacks_ : std::vector<orvcom::FormattedApiInstance>{};
}

// Adapts a typed lister to the general signature, where the listing data arrives as std::any.
common::ResourceListIDsFunc cloudListerFunction(CloudLister lister) {
  return [lister = std::move(lister)](const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                                      const std::any& data) -> core::Result<std::vector<std::string>> {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing. The data
    // must hold exactly a shared_ptr<ListerData>; a plain ListerData is refused.
    const auto* ld = std::any_cast<std::shared_ptr<ListerData>>(&data);
    if (!ld || !*ld)
      return core::Failf("unexpected data type: {}", common::TypeName(data));
    if (!client || !client->OrvaneCloudAPI) return core::Failf("client not configured for Orvane Cloud API");
    return lister(ctx, *client->OrvaneCloudAPI, **ld);
  };
}

// ---- request ids ----

std::string ClientRequestID() {
  unsigned char b[16];
  // Without random bytes the result is an empty string, not an error, so callers send the request
  // regardless.
  if (RAND_bytes(b, sizeof b) != 1) return {};
  // The 16 bytes become 32 hex digits grouped 8-4-4-4-12 after "tf-", the layout of a UUID. The
  // bytes are used as drawn, with no version bits set.
  return fmt::format("tf-{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// ---- operations ----

schema::Diagnostics apiError(const std::optional<core::Error>& err) {
  schema::Diagnostics d;
  if (!err) return d;
  // A status of 0 means no HTTP status is known, so the detail is the message alone. Otherwise the
  // response payload follows on a new line.
  std::string detail = err->status() != 0 ? err->message() + "\n" + err->payload() : err->message();
  d.AddError(err->message(), std::move(detail));
  return d;
}

// The client is looked up at each operation and not when the callback is wrapped, because the
// resources are built before a provider is configured.
schema::OperationFunc withClient(crudWithClientFunc f) {
  return [f = std::move(f)](const core::Context& ctx, schema::ResourceData& d, const std::any& meta) {
    auto client = common::ClientFromProviderData(meta);
    if (!client || !client->OrvaneCloudAPI)
      return schema::Errorf(
          "the Cloud API client is required for this resource. Set the cloud_access_policy_token provider attribute");
    return f(ctx, d, *client->OrvaneCloudAPI);
  };
}

void basePluginFrameworkResource::Configure(const core::Context&, const schema::typed::ConfigureRequest& req,
                                            schema::typed::ConfigureResponse& resp) {
  // Missing provider data is no error: the client just stays unset, which is why the resource
  // methods test it. A client that is already set is kept.
  if (!req.ProviderData.has_value() || client) return;
  if (auto c = common::ClientFromProviderData(req.ProviderData)) {
    client = c->OrvaneCloudAPI;
    return;
  }
  resp.Diagnostics.AddError("Unexpected Resource Configure Type",
                            fmt::format("Expected *common.Client, got: {}. Please report this issue to the provider "
                                        "developers.",
                                        common::TypeName(req.ProviderData)));
}

// Gives the parts as texts in the order of the format's fields, with integers in decimal. A
// service account ID with the parts "acme" and 42 gives "acme" and "42".
core::Result<std::vector<std::string>> SplitTexts(const common::ResourceID& format, std::string_view id) {
  auto parts = format.Split(id);
  if (!parts) return std::unexpected(parts.error());
  std::vector<std::string> out;
  for (const auto& p : *parts)
    out.push_back(std::holds_alternative<std::string>(p) ? std::get<std::string>(p)
                                                         : std::to_string(std::get<int64_t>(p)));
  return out;
}

// A failure to build the ID comes back as an empty string, so it does not reach the caller as an
// error.
std::string MakeID(const common::ResourceID& format, const std::vector<std::string>& parts) {
  std::vector<common::IDValue> values(parts.begin(), parts.end());
  auto id = format.Make(values);
  return id ? *id : std::string();
}

// Works on a copy and clears the fraction, so the text has whole seconds; the time is cut, not
// rounded.
std::string RFC3339(const orvcom::DateTime& t) {
  orvcom::DateTime whole = t;
  whole.nanos = 0;
  auto s = whole.Format();
  return s ? *s : std::string();
}

int64_t Int(double v) {
  // NaN is the one value that differs from itself. The limits lie just inside the int64_t range,
  // because converting a double beyond it is undefined. So 1e19 and NaN give 0, while 12.9 is cut
  // to 12 and -12.9 to -12.
  if (!(v == v) || v >= 9.2e18 || v <= -9.2e18) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace cloud
