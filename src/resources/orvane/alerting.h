// What the alerting resource definitions share: the alerting retry, the
// organisation-scoped lister step and the provenance header.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime.h"
#include "resources/orvane/internal.h"
#include "schema/retry.h"

namespace orvane {

// One attempt of an alerting call: nothing on success, else its failure and
// whether it may be repeated.
using AlertingStep = std::function<std::optional<schema::RetryError>()>;

// Runs the step until it succeeds, fails for good, or the alerting retry
// limit (AlertingRetryLimit) passes, pausing at least 0.5 s between attempts.
core::Status AlertingRetry(const core::Context& ctx, const AlertingStep& step);

// A call under the alerting retry: its error is retryable only for
// organisation 2 or more, for an answer whose status the operation does not
// document (client::kAPIError), and for one of the codes.
core::Status RetryAlertingCall(const core::Context& ctx, int64_t orgID, std::initializer_list<int> codes,
                               const std::function<core::Status()>& call);

// One organisation's identifiers from one list call.
using AlertingListStep = std::function<core::Result<std::vector<std::string>>(
    const core::Context&, client::OrvaneHTTPAPI& api, int64_t orgID)>;

// The record of an alerting type: category "Alerting" and a lister that runs
// the step once per organisation under the alerting retry (500 and 403).
std::shared_ptr<common::Resource> AlertingResource(std::string name, std::shared_ptr<const common::ResourceID> format,
                                                   std::shared_ptr<schema::Resource> schema, AlertingListStep step);

// The required, force-new `name` attribute: "The name of the <what>."
std::shared_ptr<schema::Schema> NameAttribute(const std::string& what);

// The identifier "orgID" (optional) then `name`.
std::shared_ptr<const common::ResourceID> OrgNameFormat(const std::string& name);

// The "X-Disable-Provenance" value of a write: "disabled" when the
// `disable_provenance` attribute is true.
std::optional<std::string> ProvenanceHeader(const schema::ResourceData& d);
template <typename Params>
void SetProvenance(Params& p, const schema::ResourceData& d) {
  if (auto h = ProvenanceHeader(d)) p.SetXDisableProvenance(*h);
}

// The `disable_provenance` attribute of an alerting resource.
std::shared_ptr<schema::Schema> DisableProvenanceAttribute(const std::string& what, bool forceNew);

// A description: the summary, the two documentation links and the version line.
std::string AlertingDescription(const std::string& summary, const std::string& docs);

// List members as texts; other members become empty texts.
std::vector<std::string> Texts(const schema::Value& list);
schema::Value TextList(const std::vector<std::string>& texts);

// ---- mute timings ----
// Two `months` entries are equal once month names are replaced by their numbers.
bool suppressMonthDiff(const std::string& key, const std::string& oldValue, const std::string& newValue,
                       const schema::ResourceData& d);
schema::Value packIntervals(const std::optional<std::vector<std::shared_ptr<models::TimeIntervalItem>>>& items);
std::optional<std::vector<std::shared_ptr<models::TimeIntervalItem>>> unpackIntervals(const schema::Value& intervals);
// Removes every reference to the mute timing from the route and the routes
// below it; true when something was removed.
bool removeMuteTimingFromRoute(const std::string& name, models::Route& route);

// ---- rule groups ----
// The model without the default maxDataPoints and intervalMs, in normal form;
// a text that is not a JSON object comes back unchanged.
std::string normalizeModelJSON(const std::string& model);
bool diffSuppressJSON(const std::string& key, const std::string& oldValue, const std::string& newValue,
                      const schema::ResourceData& d);

// Record constructors of the alerting types.
std::shared_ptr<common::Resource> resourceContactPoint();
std::shared_ptr<common::Resource> resourceMessageTemplate();
std::shared_ptr<common::Resource> resourceMuteTiming();
std::shared_ptr<common::Resource> resourceNotificationPolicy();
std::shared_ptr<common::Resource> resourceRuleGroup();

}  // namespace orvane
