/*
 * Manages stacks through the cloud API and can wait until a new stack's server answers. Create and
 * update send their request, then call readStack to fill the state, and then wait on the address
 * that this read has stored. readStack fetches the stack and its connections and hands both to
 * flattenStack. The tables storeHead and storeTail drive flattenStack as well as the schema, so a
 * simple computed attribute is declared in one place. The create step retries, because a conflict
 * can pass and a failed answer does not prove that nothing was created.
 */
#include <fmt/format.h>

#include <regex>

#include "common/catalogue.h"
#include "core/duration.h"
#include "http/http.h"
#include "resources/cloud/internal.h"
#include "schema/validation.h"

namespace cloud {
namespace {

// The same five minutes twice: the text is the schema's default, and the duration is the fallback
// in readinessTimeout. Change them together.
constexpr std::chrono::minutes kDefaultReadinessTimeout{5};
constexpr const char* kDefaultReadinessTimeoutText = "5m0s";

// Computed attributes read from the stack record: name, type and source.
struct Computed {
  const char* name;
  schema::ValueType type;
  // Takes the value out of a stack record. Its kind has to agree with type above, which is what
  // the schema announces for the attribute.
  std::function<Value(const orvcom::FormattedApiInstance&)> read;
  const char* description;
};

// The macros produce the read function for one field of the record and are undefined again after
// the tables. NUMBER goes through Int because the API's numbers arrive as doubles, while the
// schema wants integers.
#define TEXT(field) [](const orvcom::FormattedApiInstance& s) { return Value(s.field); }
#define NUMBER(field) [](const orvcom::FormattedApiInstance& s) { return Value(Int(s.field)); }

// In the order flattenStack stores them (after the remote endpoints come the others).
const std::vector<Computed>& storeHead() {
  static const std::vector<Computed> v = {
      {"org_id", schema::TypeInt, NUMBER(OrgId), "Organization id to assign to this stack."},
      {"org_slug", schema::TypeString, TEXT(OrgSlug), "Organization slug to assign to this stack."},
      {"org_name", schema::TypeString, TEXT(OrgName), "Organization name to assign to this stack."},
      {"prometheus_user_id", schema::TypeInt, NUMBER(HmInstancePromId),
       "Prometheus user ID. Used for e.g. remote_write."},
      {"prometheus_url", schema::TypeString, TEXT(HmInstancePromUrl), "Prometheus url for this instance."},
      {"prometheus_name", schema::TypeString, TEXT(HmInstancePromName), "Prometheus name for this instance."},
  };
  return v;
}

const std::vector<Computed>& storeTail() {
  // An entry here adds the attribute to the schema and to what flattenStack stores; nothing else
  // has to change. An empty description is passed to the schema as it is.
  static const std::vector<Computed> v = {
      {"prometheus_status", schema::TypeString, TEXT(HmInstancePromStatus), "Prometheus status for this instance."},
      {"logs_user_id", schema::TypeInt, NUMBER(HlInstanceId), ""},
      {"logs_name", schema::TypeString, TEXT(HlInstanceName), ""},
      {"logs_url", schema::TypeString, TEXT(HlInstanceUrl), ""},
      {"logs_status", schema::TypeString, TEXT(HlInstanceStatus), ""},
      {"alertmanager_user_id", schema::TypeInt, NUMBER(AmInstanceId), "User ID of the Alertmanager instance."},
      {"alertmanager_name", schema::TypeString, TEXT(AmInstanceName), "Name of the Alertmanager instance."},
      {"alertmanager_url", schema::TypeString, TEXT(AmInstanceUrl), "Base URL of the Alertmanager instance."},
      {"alertmanager_status", schema::TypeString, TEXT(AmInstanceStatus), "Status of the Alertmanager instance."},
      {"traces_user_id", schema::TypeInt, NUMBER(HtInstanceId), ""},
      {"traces_name", schema::TypeString, TEXT(HtInstanceName), ""},
      {"traces_url", schema::TypeString, TEXT(HtInstanceUrl), "Base URL of the traces instance."},
      {"traces_status", schema::TypeString, TEXT(HtInstanceStatus), ""},
      {"profiles_user_id", schema::TypeInt, NUMBER(HpInstanceId), ""},
      {"profiles_name", schema::TypeString, TEXT(HpInstanceName), ""},
      {"profiles_url", schema::TypeString, TEXT(HpInstanceUrl), ""},
      {"profiles_status", schema::TypeString, TEXT(HpInstanceStatus), ""},
      {"graphite_user_id", schema::TypeInt, NUMBER(HmInstanceGraphiteId), ""},
      {"graphite_name", schema::TypeString, TEXT(HmInstanceGraphiteName), ""},
      {"graphite_url", schema::TypeString, TEXT(HmInstanceGraphiteUrl), ""},
      {"graphite_status", schema::TypeString, TEXT(HmInstanceGraphiteStatus), ""},
  };
  return v;
}

#undef TEXT
#undef NUMBER

// Goes through Int so that 12345.0 becomes "12345"; std::to_string on the double would give
// "12345.000000".
std::string idText(double id) { return std::to_string(Int(id)); }

// Copies the API's answer into the state. It fails only when an endpoint cannot be derived from
// the metrics address, and the attributes set up to that point then stay set.
core::Status flattenStack(ResourceData& d, const orvcom::FormattedApiInstance& s,
                          const orvcom::FormattedApiInstanceConnections& conn) {
  // Replaces the ID used for the lookup with the numeric one, so a stack imported by its slug is
  // stored under its number.
  d.SetId(idText(s.Id));
  (void)d.Set("name", s.Name);
  (void)d.Set("slug", s.Slug);
  (void)d.Set("url", s.Url);
  (void)d.Set("status", s.Status);
  (void)d.Set("region_slug", s.RegionSlug);
  (void)d.Set("description", s.Description);
  Value::Map labels;
  // Label values that are not JSON strings are kept as their JSON text, so the number 5 becomes
  // "5". A stack without labels stores an empty map, which clears old ones.
  if (s.Labels)
    for (const auto& [k, v] : *s.Labels) labels[k] = Value(v.is_string() ? v.get<std::string>() : v.dump());
  (void)d.Set("labels", Value(std::move(labels)));
  for (const auto& c : storeHead()) (void)d.Set(c.name, c.read(s));
  // The path starts with a slash, so it replaces the path of the metrics address and is not added
  // to it.
  auto remote = appendPath(s.HmInstancePromUrl, "/api/prom");
  if (!remote) return core::Fail(remote.error());
  (void)d.Set("prometheus_remote_endpoint", *remote);
  auto push = appendPath(s.HmInstancePromUrl, "/api/prom/push");
  if (!push) return core::Fail(push.error());
  (void)d.Set("prometheus_remote_write_endpoint", *push);
  for (const auto& c : storeTail()) (void)d.Set(c.name, c.read(s));
  // Tells a missing field from a null one: a missing field leaves the attribute as it was, and a
  // null stores an empty string.
  if (conn.OtlpHttpUrl.IsSet()) (void)d.Set("otlp_url", conn.OtlpHttpUrl.Get() ? *conn.OtlpHttpUrl.Get() : "");
  if (conn.InfluxUrl.IsSet()) (void)d.Set("influx_url", conn.InfluxUrl.Get() ? *conn.InfluxUrl.Get() : "");
  return {};
}

// Turns the configured text into milliseconds, so "5m0s" gives 300000. Empty text and text that
// does not parse fall back to the default instead of failing.
std::chrono::milliseconds readinessTimeout(const ResourceData& d) {
  const std::string text = d.GetString("wait_for_readiness_timeout");
  if (text.empty()) return kDefaultReadinessTimeout;
  auto t = core::ParseDuration(text);
  return t ? std::chrono::duration_cast<std::chrono::milliseconds>(*t) : kDefaultReadinessTimeout;
}

// Must run after readStack, because the url attribute may be empty in the configuration and is
// filled in by that read.
Diagnostics waitIfAsked(const core::Context& ctx, ResourceData& d) {
  if (!d.GetBool("wait_for_readiness")) return {};
  return waitForStackReadiness(ctx, readinessTimeout(d), d.GetString("url"));
}

std::map<std::string, std::string> labelsOf(const ResourceData& d) { return common::UnpackStringMap(d.Get("labels")); }

// Creates the stack, or takes over the ID of one that turns out to exist under the slug, then
// reads it and waits if asked.
Diagnostics createStack(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  orvcom::PostInstancesRequest body;
  body.Name = d.GetString("name");
  body.Slug = d.GetString("slug");
  body.Url = d.GetString("url");
  body.Region = d.GetString("region_slug");
  body.Description = d.GetString("description");
  body.Labels = labelsOf(d);
  const Timing& t = Pauses();
  // The lambda returns nothing when it is done and a retryable error otherwise, so attempts go on
  // until createTimeout ends them. It captures body by reference, and body is passed on without a
  // move because a later attempt needs it whole.
  auto st = schema::RetryContext(
      ctx, t.createTimeout,
      [&]() -> std::optional<schema::RetryError> {
        // Each attempt draws a new request ID, so a repeated creation does not carry the ID of the
        // one before.
        auto a = Require(api.InstancesAPI.PostInstances(ctx).XRequestId(ClientRequestID()).PostInstancesRequest(body)
                             .Execute(),
                         "PostInstances");
        if (a) {
          d.SetId(idText(a->Id));
          return std::nullopt;
        }
        // The message is lowered first, so "Conflict" and "conflict" are treated alike. The cast
        // to unsigned char matters: tolower is undefined for negative values, which a plain char
        // can hold.
        std::string lower = a.error().message();
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // A conflict leads to a pause and another attempt, without looking the slug up.
        if (lower.find("conflict") != std::string::npos) {
          ctx.SleepFor(t.conflictPause);
          return schema::RetryableError(a.error());
        }
        // After another error the creation may still have taken effect. If a stack answers under
        // this slug, its ID is adopted and the step counts as done; otherwise the first error is
        // kept for the retry, not the one from this lookup.
        auto existing = Require(api.InstancesAPI.GetInstance(ctx, *body.Slug).Execute(), "GetInstance");
        if (existing) {
          d.SetId(idText(existing->Id));
          return std::nullopt;
        }
        ctx.SleepFor(t.conflictPause);
        return schema::RetryableError(a.error().Wrap("failed to create stack"));
      },
      t.retry);
  if (!st) return apiError(st.error());
  // Relies on the ID set in the loop above. Diagnostics from the read end the creation before the
  // wait.
  if (auto diags = readStack(ctx, d, api); !diags.empty()) return diags;
  return waitIfAsked(ctx, d);
}

Diagnostics updateStack(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  // The split only checks that the ID is well formed; the request below uses the ID as a whole.
  auto id = StackID().Split(d.Id());
  if (!id) return schema::Errorf("{}", id.error().message());
  std::string url = d.GetString("url");
  // An empty address is replaced by the standard one for the slug, so removing a custom URL from
  // the configuration moves the stack back to it. With the slug "acme" the host becomes "acme"
  // followed by the hosted domain.
  if (url.empty()) url = DefaultStackURL(d.GetString("slug"));
  orvcom::PostInstanceRequest body;
  body.Name = d.GetString("name");
  body.Slug = d.GetString("slug");
  body.Description = d.GetString("description");
  body.Url = url;
  body.Labels = labelsOf(d);
  // The region is not part of the body, since a changed region replaces the stack. The path
  // carries the stored ID, so a changed slug still reaches the right stack.
  auto a = api.InstancesAPI.PostInstance(ctx, d.Id()).XRequestId(ClientRequestID()).PostInstanceRequest(body).Execute();
  if (a.Err) return apiError(a.Err);
  if (auto diags = readStack(ctx, d, api); !diags.empty()) return diags;
  return waitIfAsked(ctx, d);
}

Diagnostics deleteStack(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto id = StackID().Split(d.Id());
  if (!id) return schema::Errorf("{}", id.error().message());
  auto a = api.InstancesAPI.DeleteInstance(ctx, d.Id()).XRequestId(ClientRequestID()).Execute();
  return apiError(a.Err);
}

// Returns slugs as IDs, which the format accepts as well as numbers. readStack later stores the
// numeric ID in their place.
core::Result<std::vector<std::string>> listStacks(const core::Context& ctx, const orvcom::APIClient& api,
                                                  ListerData& data) {
  auto stacks = data.Stacks(ctx, api);
  if (!stacks) return std::unexpected(stacks.error());
  std::vector<std::string> slugs;
  for (const auto& s : *stacks) slugs.push_back(s.Slug);
  return slugs;
}

// Stops at the first problem, so a user sees one error at a time. The count is tested first: ten
// labels pass, while eleven give the count error whatever their contents.
schema::ValidateResult validateLabels(const Value& v, const std::string&) {
  schema::ValidateResult r;
  const auto& m = v.AsMap();
  if (m.size() > 10) {
    r.errors.emplace_back("stacks cannot have more than 10 labels");
    return r;
  }
  for (const auto& [k, val] : m) {
    if (!MatchesStackLabel(k)) {
      r.errors.push_back(core::Error::Format("label key {:?} does not match {:?}", k, kStackLabelPattern));
      return r;
    }
    if (!MatchesStackLabel(val.AsString())) {
      r.errors.push_back(
          core::Error::Format("label value {:?} does not match {:?}", val.AsString(), kStackLabelPattern));
      return r;
    }
  }
  return r;
}

}  // namespace

// Fills the state from two requests, one for the stack and one for its connections. Create and
// update call it too, so they must have an ID set beforehand.
Diagnostics readStack(const core::Context& ctx, ResourceData& d, const orvcom::APIClient& api) {
  auto id = StackID().Split(d.Id());
  if (!id) return schema::Errorf("{}", id.error().message());
  auto a = api.InstancesAPI.GetInstance(ctx, d.Id()).Execute();
  // The stop flag decides whether to leave, even if the diagnostics that come with it are empty.
  if (auto [diags, stop] = common::CheckReadError("stack", d, a.Err); stop) return diags;
  if (!a.Result) return schema::Errorf("GetInstance: the portal answered without a body");
  // The API can still answer for a stack that has been deleted, so this status is handled like a
  // missing stack.
  if (a.Result->Status == "deleted") return common::WarnMissing("stack", d);
  // Requested before anything is stored, so a failure here leaves the state as it was. An answer
  // without a body counts as empty connections, and flattenStack then leaves otlp_url and
  // influx_url alone.
  auto conn = api.InstancesAPI.GetConnections(ctx, d.Id()).Execute();
  if (conn.Err) return apiError(conn.Err);
  if (auto st = flattenStack(d, *a.Result, conn.Result ? *conn.Result : orvcom::FormattedApiInstanceConnections{});
      !st)
    return schema::Errorf("{}", st.error().message());
  return {};
}

// Resolves path against address as a browser resolves a link, so the name misleads for paths with
// a leading slash. From path only its path, query and fragment are used; scheme and host come from
// address. Segments such as ".." are not folded.
core::Result<std::string> appendPath(const std::string& address, const std::string& path) {
  auto base = common::ParsedURL::Parse(address);
  if (!base) return std::unexpected(base.error());
  auto ref = common::ParsedURL::Parse(path);
  if (!ref) return std::unexpected(ref.error());
  common::ParsedURL out = *base;
  out.query = ref->query;
  out.fragment = ref->fragment;
  // A leading slash replaces the whole base path: "/a/b" with "/api/prom" gives "/api/prom".
  if (ref->path.starts_with("/")) {
    out.path = ref->path;
  } else if (!ref->path.empty()) {
    // A relative path replaces what follows the last slash: "/a/b" with "c" gives "/a/c". A base
    // path without a slash gives "/c".
    const auto slash = base->path.rfind('/');
    out.path = (slash == std::string::npos ? std::string("/") : base->path.substr(0, slash + 1)) + ref->path;
  } else if (ref->query.empty()) {
    // With neither path nor query given, the base keeps both; a reference with a query alone keeps
    // just the base path.
    out.query = base->query;
  }
  return out.String();
}

// Polls the stack's health endpoint until it answers 200 or the time is up. The request goes to
// the stack's own server, not to the cloud API, so no API client is needed.
Diagnostics waitForStackReadiness(const core::Context& ctx, std::chrono::milliseconds timeout,
                                  const std::string& stackURL) {
  auto parsed = common::ParsedURL::Parse(stackURL);
  if (!parsed) return schema::Errorf("{}", parsed.error().message());
  common::ParsedURL health = *parsed;
  // Trailing slashes are removed before the suffix is added, so "/" gives "/api/health" and "/x//"
  // gives "/x/api/health".
  std::string p = health.path;
  while (p.ends_with("/")) p.pop_back();
  health.path = p + "/api/health";
  const std::string healthURL = health.String();
  const std::string timeoutText =
      core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  auto st = schema::RetryContext(
      ctx, timeout,
      [&]() -> std::optional<schema::RetryError> {
        transport::Request req;
        req.url = healthURL;
        auto resp = transport::DefaultClient()->RoundTrip(ctx, req);
        // A failed connection is retried like a bad status, since the host of a new stack may not
        // be reachable yet.
        if (!resp) return schema::RetryableError(resp.error());
        // Only 200 counts as ready; other success codes such as 204 lead to another attempt.
        if (resp->status == 200) return std::nullopt;
        return schema::RetryableError(core::Error::Format("stack was not ready in {}. Status code: {}, Body: {}",
                                                          timeoutText, resp->status, resp->body));
      },
      Pauses().retry);
  if (!st) return schema::Errorf("error waiting for stack (URL: {}) to be ready: {}", healthURL, st.error().message());
  return {};
}

// Looks the address up instead of deriving it from the slug, because a stack can have a custom
// URL. The lookup is made once, and its failure is returned without a retry.
Diagnostics waitForStackReadinessFromSlug(const core::Context& ctx, std::chrono::milliseconds timeout,
                                          const std::string& slug, const orvcom::APIClient& api) {
  auto s = Require(api.InstancesAPI.GetInstance(ctx, slug).Execute(), "GetInstance");
  if (!s) return apiError(s.error());
  return waitForStackReadiness(ctx, timeout, s->Url);
}

// Builds attributes and description without callbacks, so the schema can be had apart from the
// operations; resourceStack adds those.
std::shared_ptr<schema::Resource> stackSchema() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages stacks through the cloud portal's API. Required access policy scopes: stacks:read, stacks:write, "
      "stacks:delete.";
  // Some attributes suppress differences that would only be noise. An omitted region_slug keeps
  // the stored region and so does not trigger the replacement that ForceNew would cause.
  // wait_for_readiness matters for new resources only, and a timeout that is set to the default
  // text shows no change.
  r->Schema = {
      {"id", Attr({.Type = schema::TypeString, .Computed = true, .Description = "The stack id assigned to this stack."})},
      {"name", Attr({.Type = schema::TypeString, .Required = true,
                     .Description = "Name of stack. Conventionally matches the url of the instance (e.g. "
                                    "`<stack_slug>." + HostedDomain() + "`)."})},
      {"description", Attr({.Type = schema::TypeString, .Optional = true, .Description = "Description of stack."})},
      {"slug", Attr({.Type = schema::TypeString, .Required = true,
                     .Description = "Subdomain that the server instance will be available at. Setting slug to "
                                    "`<stack_slug>` will make the instance available at `https://<stack_slug>." +
                                    HostedDomain() + "`.",
                     .ValidateFunc = schema::validation::All(
                         {schema::validation::StringMatch(std::string(kStackSlugPattern),
                                                          "must be a lowercase alphanumeric string and must start "
                                                          "with a letter."),
                          schema::validation::StringLenBetween(1, 29)})})},
      {"region_slug", Attr({.Type = schema::TypeString, .Optional = true, .ForceNew = true,
                            .Description = "Region slug to assign to this stack. Changing region will destroy the "
                                           "existing stack and create a new one in the desired region.",
                            .DiffSuppressFunc = [](const std::string&, const std::string& o, const std::string& n,
                                                   const ResourceData&) { return o == n || n.empty(); }})},
      {"url", Attr({.Type = schema::TypeString, .Optional = true,
                    .Description = "Custom URL for the server instance. Must have a CNAME setup to point to `." +
                                   HostedDomain() + "` before creating the stack",
                    .DiffSuppressFunc = [](const std::string&, const std::string& o, const std::string& n,
                                           const ResourceData& d) {
                      // Leaving url out is no change as long as the stored address is the standard
                      // one for the slug. If a custom address is stored, the difference remains
                      // and updateStack resets it.
                      return o == n || (n.empty() && o == DefaultStackURL(d.GetString("slug")));
                    }})},
      {"wait_for_readiness", Attr({.Type = schema::TypeBool, .Optional = true, .Default = Value(true),
                                   .Description = "Whether to wait for readiness of the stack after creating it.",
                                   .DiffSuppressFunc = [](const std::string&, const std::string&, const std::string&,
                                                          const ResourceData& d) { return !d.IsNewResource(); }})},
      {"wait_for_readiness_timeout",
       Attr({.Type = schema::TypeString, .Optional = true, .Default = Value(kDefaultReadinessTimeoutText),
             .Description = "How long to wait for readiness (if enabled).",
             .ValidateDiagFunc = common::ValidateDuration,
             .DiffSuppressFunc = [](const std::string&, const std::string&, const std::string& n,
                                    const ResourceData&) { return n == kDefaultReadinessTimeoutText; }})},
      {"status", Attr({.Type = schema::TypeString, .Computed = true, .Description = "Status of the stack."})},
      {"labels", Attr({.Type = schema::TypeMap, .Optional = true,
                       .Description = fmt::format("A map of labels to assign to the stack. Label keys and values must "
                                                  "match the following regexp: {:?} and stacks cannot have more than "
                                                  "10 labels.",
                                                  kStackLabelPattern),
                       .Elem = Attr({.Type = schema::TypeString}),
                       .ValidateFunc = validateLabels})},
      {"prometheus_remote_endpoint", Attr({.Type = schema::TypeString, .Computed = true,
                                           .Description = "Use this URL to query hosted metrics data e.g. Prometheus "
                                                          "data source in the server"})},
      {"prometheus_remote_write_endpoint", Attr({.Type = schema::TypeString, .Computed = true,
                                                 .Description = "Use this URL to send prometheus metrics to the "
                                                                "server"})},
      {"influx_url", Attr({.Type = schema::TypeString, .Computed = true,
                           .Description = "Base URL of the InfluxDB instance configured for this stack. The username "
                                          "is the same as the metrics' (`prometheus_user_id` attribute of this "
                                          "resource)."})},
      {"otlp_url", Attr({.Type = schema::TypeString, .Computed = true,
                         .Description = "Base URL of the OTLP instance configured for this stack. The username is the "
                                        "stack's ID (`id` attribute of this resource)."})},
  };
  // Adds the computed attributes from the same tables that flattenStack reads. Assignment by name
  // would overwrite an entry above, so names in the tables must not repeat those.
  for (const auto* list : {&storeHead(), &storeTail()})
    for (const auto& c : *list)
      r->Schema[c.name] = Attr({.Type = c.type, .Computed = true, .Description = c.description});
  return r;
}

std::shared_ptr<common::Resource> resourceStack() {
  auto r = stackSchema();
  r->CreateContext = withClient(createStack);
  r->ReadContext = withClient(readStack);
  r->UpdateContext = withClient(updateStack);
  r->DeleteContext = withClient(deleteStack);
  r->Importer = schema::ImportStatePassthroughContext();
  // A new slug also changes the names of the hosted instances. Marking them as unknown keeps the
  // plan from promising old values that the read after the update would contradict.
  r->CustomizeDiff = [](const core::Context&, ResourceData& diff, const std::any&) -> core::Status {
    if (diff.HasChange("slug"))
      for (const char* key : {"alertmanager_name", "logs_name", "traces_name", "prometheus_name"})
        (void)diff.SetNewComputed(key);
    return {};
  };
  // The lister's slugs and the numeric IDs from flattenStack both fit the StackID format passed
  // here.
  return common::NewLegacySDKResource(common::CategoryCloud, "orvane_cloud_stack", SharedID(StackID()), r)
      ->WithLister(cloudListerFunction(listStacks));
}

}  // namespace cloud
