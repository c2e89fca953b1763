/*
 * Works out what a check is from its settings and derives its class, text and version from that.
 * TypeOf reads the kind off the settings member that is set; the kind then indexes one constant
 * table. Kinds outside that table give an error or a numbered text.
 */
#include "smpb/checks.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace synthetic_monitoring {
namespace {

struct Kind {
  std::string_view text;
  CheckClass cls;
};

// Indexed by the CheckType value, so the rows must follow the enum: grpc is 7 and sits in row 7.
// The row count is also the bound that IsACheckType tests.
constexpr Kind kKinds[] = {
    {"dns", CheckClass_PROTOCOL},        {"http", CheckClass_PROTOCOL},     {"ping", CheckClass_PROTOCOL},
    {"tcp", CheckClass_PROTOCOL},        {"traceroute", CheckClass_PROTOCOL}, {"scripted", CheckClass_SCRIPTED},
    {"multihttp", CheckClass_SCRIPTED}, {"grpc", CheckClass_PROTOCOL},     {"browser", CheckClass_BROWSER},
};

// The kind of the first member set, in the order dns, http, ping, tcp, traceroute,
// scripted, multihttp, grpc, browser.
core::Result<CheckType> TypeOf(const CheckSettings& s) {
  if (s.Dns) return CheckTypeDns;
  if (s.Http) return CheckTypeHttp;
  if (s.Ping) return CheckTypePing;
  if (s.Tcp) return CheckTypeTcp;
  if (s.Traceroute) return CheckTypeTraceroute;
  if (s.Scripted) return CheckTypeScripted;
  if (s.Multihttp) return CheckTypeMultiHttp;
  if (s.Grpc) return CheckTypeGrpc;
  if (s.Browser) return CheckTypeBrowser;
  return core::Fail(core::Error("unhandled check type"));
}

}  // namespace

std::string String(CheckType v) {
  if (IsACheckType(v)) return std::string(kKinds[v].text);
  return fmt::format("CheckType({})", static_cast<std::int32_t>(v));
}

// A negative value becomes a large unsigned one, so one comparison refuses both ends.
bool IsACheckType(CheckType v) { return static_cast<std::uint32_t>(v) < std::size(kKinds); }

core::Result<CheckClass> Class(CheckType v) {
  if (!IsACheckType(v)) return core::Fail(core::Error("unhandled check class"));
  return kKinds[v].cls;
}

core::Result<CheckType> Check::Type() const { return TypeOf(Settings); }

core::Result<CheckClass> Check::Class() const {
  auto t = Type();
  if (!t) return core::Fail(t.error());
  // Qualified because the member of the same name hides the free function here.
  return synthetic_monitoring::Class(*t);
}

std::string Check::ConfigVersion() const {
  // A Modified of 1.5 gives "1500000000"; what is left below one unit is cut toward zero.
  double ns = std::trunc(Modified * 1e9);
  // Out of range (or NaN) gives the smallest value, as the conversion does on common hardware.
  std::int64_t v = std::numeric_limits<std::int64_t>::min();
  // The upper bound is exclusive: 2^63 does not fit, and a cast out of range is undefined. NaN
  // fails both comparisons.
  if (ns >= -0x1p63 && ns < 0x1p63) v = static_cast<std::int64_t>(ns);
  return fmt::format("{}", v);
}

core::Result<CheckType> AdHocCheck::Type() const { return TypeOf(Settings); }

// Ping is tried first here but Dns first in TypeOf, so the two are sure to agree only while at
// most one member is set. The pointer refers into this object.
SettingsValue CheckSettings::GetValue() const {
  if (Ping) return &*Ping;
  if (Http) return &*Http;
  if (Dns) return &*Dns;
  if (Tcp) return &*Tcp;
  if (Traceroute) return &*Traceroute;
  if (Scripted) return &*Scripted;
  if (Multihttp) return &*Multihttp;
  if (Grpc) return &*Grpc;
  if (Browser) return &*Browser;
  return std::monostate{};
}

// Leaves the other members as they are; with a second kind set, Validate refuses the settings.
bool CheckSettings::SetValue(const AnySettings& value) {
  std::visit(
      [this](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PingSettings>) Ping = v;
        else if constexpr (std::is_same_v<T, HttpSettings>) Http = v;
        else if constexpr (std::is_same_v<T, DnsSettings>) Dns = v;
        else if constexpr (std::is_same_v<T, TcpSettings>) Tcp = v;
        else if constexpr (std::is_same_v<T, TracerouteSettings>) Traceroute = v;
        else if constexpr (std::is_same_v<T, ScriptedSettings>) Scripted = v;
        else if constexpr (std::is_same_v<T, MultiHttpSettings>) Multihttp = v;
        else if constexpr (std::is_same_v<T, GrpcSettings>) Grpc = v;
        else Browser = v;
      },
      value);
  return true;
}

std::pair<std::string, bool> ToIpProtocol(IpVersion v) {
  switch (v) {
    // Any prefers IPv6 and lets IPv4 stand in; a fixed version allows no fallback.
    case IpVersion_Any: return {"ip6", true};
    case IpVersion_V4: return {"ip4", false};
    case IpVersion_V6: return {"ip6", false};
  }
  return {"", false};
}

}  // namespace synthetic_monitoring
