// What the rotavo resource definitions share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/catalogue.h"
#include "schema/diag.h"
#include "schema/schema.h"
#include "tolvapi/client.h"

namespace rotavo {

// One page: the IDs in answer order and the next link, if any.
struct Page {
  std::vector<std::string> ids;
  std::optional<std::string> next;
};
using listerFunc = std::function<core::Result<Page>(const core::Context& ctx, const tolvapi::Client& client,
                                                    const tolvapi::ListOptions& options)>;
using crudWithClientFunc =
    std::function<schema::Diagnostics(const core::Context& ctx, schema::ResourceData& d, const tolvapi::Client& client)>;

// Pages 1, 2, ... until a page without next link, or one that brings no new ID.
common::ResourceListIDsFunc rotavoListerFunction(listerFunc lister);
// Hands the provider's rotavo client to the operation; refuses without one.
schema::OperationFunc withClient(crudWithClientFunc op);

// The IDs of one answer page.
template <typename P>
Page PageOf(const P& page) {
  Page out;
  for (const auto& e : page.Results)
    if (e) out.ids.push_back(e->ID);
  out.next = page.Next;
  return out;
}

// The import identifier: the object's rotavo ID.
const std::shared_ptr<const common::ResourceID>& rotavoID();

// One error diagnostic with the text as its summary.
schema::Diagnostics errorDiag(const std::string& text);
// A read's failure: 404 removes the object with the missing-object warning.
schema::Diagnostics readFailure(const core::Error& err, std::string_view label, schema::ResourceData& d);

// Values into state: absent ones as null.
schema::Value opt(const std::optional<std::string>& v);
schema::Value opt(const std::optional<std::int64_t>& v);
schema::Value opt(const std::optional<bool>& v);
schema::Value strings(const std::optional<std::vector<std::string>>& v);
// The first block of a list attribute, or null.
const schema::Value* firstBlock(const schema::ResourceData& d, std::string_view key, schema::Value& holder);

// A list block of at most one item.
std::shared_ptr<schema::Schema> singleBlock(schema::SchemaMap inner, bool required = false, std::string description = {});

// Allowed-value tables and their joined texts.
extern const std::vector<std::string> escalationStepTypes;
extern const std::vector<std::string> integrationTypes;
extern const std::vector<std::string> routeTypes;
extern const std::vector<std::string> shiftTypes;
extern const std::vector<std::string> shiftFrequencies;
extern const std::vector<std::string> weekDays;
extern const std::vector<std::string> notificationRuleTypes;
extern const std::vector<std::int64_t> notificationRuleWaits;
std::string joined(const std::vector<std::string>& values);
std::string joined(const std::vector<std::int64_t>& values);

std::shared_ptr<common::Resource> resourceIntegration();
std::shared_ptr<common::Resource> resourceRoute();
std::shared_ptr<common::Resource> resourceEscalationChain();
std::shared_ptr<common::Resource> resourceEscalation();
std::shared_ptr<common::Resource> resourceOnCallShift();
std::shared_ptr<common::Resource> resourceSchedule();
std::shared_ptr<common::Resource> resourceOutgoingWebhook();
std::shared_ptr<common::Resource> resourceUserNotificationRule();
std::vector<std::shared_ptr<common::DataSource>> dataSources();

}  // namespace rotavo

namespace rotavo {
tolvapi::Templates expandTemplates(const schema::Value::List& list);
schema::Value::List flattenTemplates(const std::optional<tolvapi::Templates>& t);
tolvapi::DefaultRoute expandDefaultRoute(const schema::Value::List& list);
schema::Value::List flattenDefaultRoute(const std::optional<tolvapi::DefaultRoute>& r, const schema::ResourceData& d);
bool suppressTemplatesDiff(const std::string& key, const std::string& oldValue, const std::string& newValue,
                           const schema::ResourceData& d);
}  // namespace rotavo
