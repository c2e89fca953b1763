// Shared pieces of the synthetic-monitoring definitions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/catalogue.h"
#include "schema/schema.h"

namespace smapi {
class Client;
}
namespace synthetic_monitoring {
struct Check;
struct CheckSettings;
}  // namespace synthetic_monitoring

namespace syntheticmonitoring {

// An operation of this package before withClient gives it the API client.
using crudWithClientFunc =
    std::function<schema::Diagnostics(const core::Context&, schema::ResourceData&, smapi::Client&)>;
// The schema library's form; without SMAPI one error diagnostic and no call.
schema::OperationFunc withClient(crudWithClientFunc op);

const std::shared_ptr<const common::ResourceID>& checkID();
const std::shared_ptr<const common::ResourceID>& probeID();

// The check kinds of the settings block, in the order they are built and read.
inline constexpr const char* kCheckKinds[] = {"dns", "http", "ping", "tcp", "traceroute", "multihttp", "scripted",
                                              "grpc"};

// The element schema of `settings`, built once.
const std::shared_ptr<schema::Resource>& checkSettingsBlock();
// Ignores a stored timeout of 5000 against the configured default 3000 for
// multi-step HTTP and scripted checks.
bool timeoutDiffSuppress(const std::string& key, const std::string& oldValue, const std::string& newValue,
                         const schema::ResourceData& d);
// The top-level attributes of the check resource, built afresh.
schema::SchemaMap checkSchema();
// "invalid label \"%s=%s\": %s" for the first label the service would refuse.
schema::Diagnostics validateProbeLabels(const schema::Value& labels, const schema::Path& path);
// The attributes of the probe resource, built afresh.
schema::SchemaMap probeSchema();

schema::Diagnostics resourceCheckCreate(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c);
schema::Diagnostics resourceCheckRead(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c);
schema::Diagnostics resourceCheckUpdate(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c);
schema::Diagnostics resourceCheckDelete(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c);
// "exactly one check setting must be defined, got %d" unless one kind block is planned.
core::Status resourceCheckCustomizeDiff(const core::Context& ctx, schema::ResourceData& diff, const std::any& meta);

schema::Diagnostics resourceProbeCreate(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c);
schema::Diagnostics resourceProbeRead(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c);
schema::Diagnostics resourceProbeUpdate(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c);
schema::Diagnostics resourceProbeDelete(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c);
// "<id>" or "<id>:<base64 token>".
core::Status ImportProbeStateWithToken(const core::Context& ctx, schema::ResourceData& d, const std::any& meta);

// The record of the attributes; "invalid settings: …" when a kind block does not build.
core::Result<synthetic_monitoring::Check> makeCheck(const schema::ResourceData& d);
core::Result<synthetic_monitoring::CheckSettings> makeCheckSettings(const schema::Value& element);

std::shared_ptr<common::Resource> resourceCheck();
std::shared_ptr<common::Resource> resourceProbe();
std::shared_ptr<common::DataSource> dataSourceProbe();
std::shared_ptr<common::DataSource> dataSourceProbes();

}  // namespace syntheticmonitoring
