// The client's answer records that hold a probe.
#pragma once

#include <string>

#include "smapi/smapi.h"
#include "smpb/checks.h"

namespace smapi::model {

struct ProbeAddResponse {
  synthetic_monitoring::Probe Probe;  // "probe"
  std::string Token;                  // "token": the probe's auth token, raw bytes
};

struct ProbeUpdateResponse {
  synthetic_monitoring::Probe Probe;  // "probe"
  std::string Token;                  // "token", empty unless reset
};

}  // namespace smapi::model
