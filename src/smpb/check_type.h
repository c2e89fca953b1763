// The check kinds, which the generated records refer to.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace synthetic_monitoring {

struct PingSettings;
struct HttpSettings;
struct DnsSettings;
struct TcpSettings;
struct TracerouteSettings;
struct ScriptedSettings;
struct MultiHttpSettings;
struct GrpcSettings;
struct BrowserSettings;

// The kind of a check; each is tied to one member of CheckSettings.
enum CheckType : std::int32_t {
  CheckTypeDns = 0,
  CheckTypeHttp = 1,
  CheckTypePing = 2,
  CheckTypeTcp = 3,
  CheckTypeTraceroute = 4,
  CheckTypeScripted = 5,
  CheckTypeMultiHttp = 6,
  CheckTypeGrpc = 7,
  CheckTypeBrowser = 8,
};

// The settings record of the member that is set, or nothing.
using SettingsValue = std::variant<std::monostate, const PingSettings*, const HttpSettings*, const DnsSettings*,
                                   const TcpSettings*, const TracerouteSettings*, const ScriptedSettings*,
                                   const MultiHttpSettings*, const GrpcSettings*, const BrowserSettings*>;
// A settings record of any kind.
using AnySettings = std::variant<PingSettings, HttpSettings, DnsSettings, TcpSettings, TracerouteSettings,
                                 ScriptedSettings, MultiHttpSettings, GrpcSettings, BrowserSettings>;

}  // namespace synthetic_monitoring
