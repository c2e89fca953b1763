// The plugin with the acceptance catalogue: a dashboard type listing "abc"
// (or $ACCEPT_DASHBOARD_IDS), a
// type whose lister fails with $ACCEPT_X_ERROR when set, and one listed type
// per category and access rule, so that selection and every post-processing
// stage can be seen through the launched program. $ACCEPT_DISPOSE_DELAY_MS and
// $ACCEPT_LOCATOR_INTERVAL_MS replace the app manager's waits when set.
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/catalogue.h"
#include "exporter/app.h"
#include "generate/catalogue.h"
#include "runtime/log.h"
#include "runtime/serve.h"
#include "schema/schema.h"

namespace {

// The ids are captured by value, so the lister owns its copy and stays valid after this call
// returns. An empty vector gives a lister that succeeds with no ids, which is not the same as a
// type that has no lister.
common::ResourceListIDsFunc fixed(std::vector<std::string> ids) {
  return [ids](const core::Context&, const std::shared_ptr<common::Client>&,
               const std::any&) -> core::Result<std::vector<std::string>> { return ids; };
}

// $ACCEPT_DASHBOARD_IDS (comma-separated) when set, else `ids`.
common::ResourceListIDsFunc fromEnvironment(std::vector<std::string> ids) {
  // The variable is read each time the lister runs, not when the catalogue is built.
  return [ids](const core::Context&, const std::shared_ptr<common::Client>&,
               const std::any&) -> core::Result<std::vector<std::string>> {
    const char* list = std::getenv("ACCEPT_DASHBOARD_IDS");
    // Only an unset variable gives the built-in ids. One set to nothing passes this test and gives
    // an empty list.
    if (!list) return ids;
    std::vector<std::string> out;
    std::string item;
    // Items are kept as they stand, spaces and empty ones included: "a,,b" gives "a", "" and "b".
    // A comma at the end adds nothing, so "a," gives just "a".
    for (std::istringstream in(list); std::getline(in, item, ',');) out.push_back(item);
    return out;
  };
}

common::ResourceListIDsFunc failingWhenAsked() {
  return [](const core::Context&, const std::shared_ptr<common::Client>&,
            const std::any&) -> core::Result<std::vector<std::string>> {
    // A variable set to nothing still counts as set and fails, with an empty message.
    if (const char* e = std::getenv("ACCEPT_X_ERROR")) return core::Fail(core::Error(e));
    return std::vector<std::string>{};
  };
}

// Required and Optional are kept as opposites, so an attribute made here is one or the other and
// never both.
std::shared_ptr<schema::Schema> text(bool required) {
  auto s = std::make_shared<schema::Schema>();
  s->Type = schema::TypeString;
  s->Required = required;
  s->Optional = !required;
  return s;
}

// The resource has a single optional attribute, "name". When no lister is passed, the default one
// succeeds with an empty list, so the type still counts as having a lister.
std::shared_ptr<common::Resource> listed(const common::ResourceCategory& category, const std::string& name,
                                         common::ResourceListIDsFunc lister = fixed({})) {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = {{"name", text(false)}};
  return common::NewLegacySDKResource(category, name, nullptr, r)->WithLister(std::move(lister));
}

generate::Catalogue catalogue() {
  generate::Catalogue c;
  auto dashboardSchema = std::make_shared<schema::Resource>();
  dashboardSchema->Schema = {{"config_json", text(true)}, {"folder", text(false)}, {"org_id", text(false)}};
  auto dashboard = common::NewLegacySDKResource(common::CategoryOrvaneOSS, "orvane_dashboard", nullptr, dashboardSchema)
                       ->WithLister(fromEnvironment({"abc"}));
  // One schema without attributes is shared by the two types that get no lister, orvane_role and
  // orvane_cloud_unlisted. The route tests expect neither of them in a type list.
  auto unlisted = std::make_shared<schema::Resource>();
  c.Server = {dashboard,
              listed(common::CategoryOrvaneOSS, "orvane_x", failingWhenAsked()),
              listed(common::CategoryOrvaneOSS, "orvane_organization"),
              listed(common::CategoryOrvaneOSS, "orvane_organization_preferences"),
              listed(common::CategoryOrvaneOSS, "orvane_user"),
              listed(common::CategoryAlerting, "orvane_contact_point"),
              common::NewLegacySDKResource(common::CategoryOrvaneEnterprise, "orvane_role", nullptr, unlisted)};
  c.Cloud = {listed(common::CategoryCloud, "orvane_cloud_stack"),
             common::NewLegacySDKResource(common::CategoryCloud, "orvane_cloud_unlisted", nullptr, unlisted)};
  c.MachineLearning = {listed(common::CategoryMachineLearning, "orvane_machine_learning_job")};
  c.Rotavo = {listed(common::CategoryRotavo, "orvane_rotavo_team")};
  c.SLO = {listed(common::CategorySLO, "orvane_slo")};
  c.SyntheticMonitoring = {listed(common::CategorySyntheticMonitoring, "orvane_synthetic_monitoring_check")};
  // The data is an empty std::any whatever the flag says. The listers built above leave their
  // std::any parameter unnamed, so they cannot depend on its content.
  c.NewServerListerData = [](bool) -> std::any { return {}; };
  return c;
}

// Milliseconds from the environment variable `name`, or `fallback`.
std::chrono::milliseconds millisecondsFromEnvironment(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  // Text that does not start with a number becomes 0, so a mistyped value means no wait instead of
  // the fallback. "500" gives 500 ms.
  return v ? std::chrono::milliseconds(std::atol(v)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // The catalogue has to be in place before AppManage runs, since that call is where apps get
  // created through NewApp.
  generate::SetCatalogue(catalogue());
  // The program name is dropped. With argc 0 both ends of the range are argv, which gives an empty
  // list instead of a range that starts past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  backend::ManageOptions options;
  // Each option is passed as its own fallback, so the default in ManageOptions stands when the
  // variable is unset.
  options.DisposeDelay = millisecondsFromEnvironment("ACCEPT_DISPOSE_DELAY_MS", options.DisposeDelay);
  options.LocatorInterval = millisecondsFromEnvironment("ACCEPT_LOCATOR_INTERVAL_MS", options.LocatorInterval);
  auto st = backend::AppManage(plugin::kPluginID, plugin::NewApp, options, args);
  if (!st) {
    backend::DefaultLogger().Error(st.error().message());
    return 1;
  }
  return 0;
}
