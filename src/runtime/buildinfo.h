// Build information embedded at build time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace backend {

struct Info {
  int64_t Time = 0;
  std::string PluginID;
  std::string Version;
  std::string Repo;
  std::string Branch;
  std::string Hash;
  int64_t Build = 0;
  int64_t PR = 0;
};

// JSON form; empty and zero fields are left out.
std::string InfoToJSON(const Info& info);
// Decodes the text; fails with "build info was now set when this was compiled"
// when it is empty.
core::Result<Info> ParseBuildInfo(const std::string& text);

using InfoGetterFunc = std::function<core::Result<Info>()>;
// The process-wide getter (reads the text embedded by the build).
InfoGetterFunc& BuildInfoGetter();

}  // namespace backend
