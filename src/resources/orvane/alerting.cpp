/*
 * Shared pieces for alerting resources: retried API calls, a resource wrapper with a lister,
 * common attributes and text list conversion. A lister built here runs its step through
 * RetryAlertingCall, which decides what may be retried, then AlertingRetry, which adds the time
 * limit and clock. Those two settings are shared by the whole process.
 */
#include "resources/orvane/alerting.h"

#include <atomic>

namespace orvane {
namespace {

// In milliseconds. Atomic, so it can be changed while other threads start retries; each retry
// reads it once, at its start.
std::atomic<int64_t> retryLimitMs{120000};
// Null until SetAlertingClock is called, and passed on to RetryContext as it is.
std::atomic<std::shared_ptr<core::Clock>> retryClock{};

}  // namespace

void SetAlertingRetryLimit(std::chrono::milliseconds limit) { retryLimitMs = limit.count(); }
std::chrono::milliseconds AlertingRetryLimit() { return std::chrono::milliseconds(retryLimitMs.load()); }
void SetAlertingClock(std::shared_ptr<core::Clock> clock) { retryClock = std::move(clock); }

core::Status AlertingRetry(const core::Context& ctx, const AlertingStep& step) {
  return schema::RetryContext(ctx, AlertingRetryLimit(), step, {.clock = retryClock.load()});
}

// Runs call until it succeeds, fails for good or the time limit ends it. Since call may run
// several times, it must be fit to repeat.
core::Status RetryAlertingCall(const core::Context& ctx, int64_t orgID, std::initializer_list<int> codes,
                               const std::function<core::Status()>& call) {
  // An initializer_list does not own its elements, so the codes are copied.
  const std::vector<int> retried(codes);
  return AlertingRetry(ctx, [&]() -> std::optional<schema::RetryError> {
    core::Status st = call();
    if (st) return std::nullopt;
    bool retryable = false;
    // With codes 500 and 403, a 403 API error in organisation 2 is retryable, but the same error
    // in organisation 1 is final.
    if (orgID >= 2 && st.error().Is(client::kAPIError))
      for (int code : retried) retryable |= st.error().status() == code;
    return schema::RetryError{st.error(), retryable};
  });
}

// The step returns the names for one organisation; here it gains retries on 500 and 403.
std::shared_ptr<common::Resource> AlertingResource(std::string name, std::shared_ptr<const common::ResourceID> format,
                                                   std::shared_ptr<schema::Resource> schema, AlertingListStep step) {
  auto lister = [step = std::move(step)](const core::Context& ctx, const std::shared_ptr<client::OrvaneHTTPAPI>& api,
                                         int64_t org) -> core::Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    auto st = RetryAlertingCall(ctx, org, {500, 403}, [&]() -> core::Status {
      auto got = step(ctx, *api, org);
      if (!got) return core::Fail(got.error());
      // Filled only by a successful attempt, so failed ones leave nothing behind.
      ids = std::move(*got);
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return ids;
  };
  return common::NewLegacySDKResource(common::CategoryAlerting, std::move(name), std::move(format), std::move(schema))
      ->WithLister(listerFunction(listerFunctionOrgResource(std::move(lister))));
}

std::shared_ptr<schema::Schema> NameAttribute(const std::string& what) {
  return schema::Attr({.Type = schema::TypeString,
                       .Required = true,
                       .ForceNew = true,
                       .Description = "The name of the " + what + "."});
}

std::shared_ptr<const common::ResourceID> OrgNameFormat(const std::string& name) {
  return common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField(name)});
}

// No value means the header is not wanted, which is the case unless disable_provenance is true.
std::optional<std::string> ProvenanceHeader(const schema::ResourceData& d) {
  if (d.GetBool("disable_provenance")) return "disabled";
  return std::nullopt;
}

std::shared_ptr<schema::Schema> DisableProvenanceAttribute(const std::string& what, bool forceNew) {
  return schema::Attr({.Type = schema::TypeBool,
                       .Optional = true,
                       .ForceNew = forceNew,
                       .Default = schema::Value(false),
                       .Description = "Allow modifying the " + what +
                                      " from other sources than Terraform or the Orvane API."});
}

std::string AlertingDescription(const std::string& summary, const std::string& docs) {
  return "\n" + summary +
         "\n\n"
         "* [Official documentation](https://docs.orvane.example/alerting/" +
         docs +
         "/)\n"
         "* [HTTP API](https://docs.orvane.example/developers/http_api/alerting_provisioning/)\n"
         "\n"
         "This resource requires Orvane 9.1.0 or later.\n";
}

// Entries that are not text become empty strings, so positions and length are kept: a, null gives
// a and an empty string.
std::vector<std::string> Texts(const schema::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.AsList()) out.push_back(v.IsString() ? v.AsString() : std::string());
  return out;
}

schema::Value TextList(const std::vector<std::string>& texts) {
  schema::Value::List l;
  for (const auto& t : texts) l.emplace_back(t);
  return schema::Value(std::move(l));
}

}  // namespace orvane
