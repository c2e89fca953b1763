// A gzip pprof file as pprof-format (tests/peers) decodes it, outlined by
// pprof_dump.js; {"missing": true} when node or the module is absent.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace telemetry_test {

inline nlohmann::json DecodeProfile(const std::filesystem::path& file) {
  const char* src = std::getenv("STOCKWRIGHT_SOURCE");
  std::filesystem::path root = src ? src : TELEMETRY_TEST_SOURCE "/../..";
  std::string cmd = "NODE_PATH='" + (root / "tests/peers/node_modules").string() + "' node '" +
                    (root / "tests/telemetry/pprof_dump.js").string() + "' '" + file.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  int st = p ? pclose(p) : -1;
  if (st != 0) {
    bool missing = text.find("Cannot find module") != std::string::npos || text.find("not found") != std::string::npos;
    return missing ? nlohmann::json{{"missing", true}} : nlohmann::json{{"error", text}};
  }
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace telemetry_test
