/*
 * Rewrites a directory's Terraform files from native to JSON syntax. convertToTFJSON lists and
 * sorts the directory, then takes each file through parsing, conversion to text, writing the new
 * file and removing the old one. It unwraps references through the text writer's options, while
 * fixJSON applies that rule to a JSON value already in memory.
 */
#include "generate/tfjson.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "generate/blocks.h"
#include "hcl/hcl.h"
#include "hcl/json.h"

namespace generate {

namespace fs = std::filesystem;

core::Status convertToTFJSON(const fs::path& outputDir) {
  std::error_code ec;
  // The listing is complete before the first change, because the loop below adds and removes files
  // in this same directory.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(outputDir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return core::Failf("open {}: {}", outputDir.string(), ec.message());
  // Sorting by name makes it predictable which files are already converted when a later one fails.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  for (const auto& entry : entries) {
    std::error_code dirEc;
    if (entry.is_directory(dirEc)) continue;
    std::string name = entry.path().filename().string();
    // Only the last extension counts: "main.tf.json" yields ".json" and is skipped, so output of
    // an earlier run is not converted again.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".tf") continue;

    auto source = readFileText(entry.path());
    if (!source) return core::Fail(source.error());
    hcl::ParseResult parsed = hcl::parse(std::move(*source), entry.path().string());
    if (parsed.diagnostics.hasErrors()) return core::Fail(core::Error(parsed.diagnostics.lines()));

    // Convert before touching the files, so a failure loses nothing. The text is what
    // dumpJSON(fixJSON(toJSON(body))) writes, without building the JSON value.
    hcl::JSONTextOptions options;
    options.unwrapKeys = {"provider", "to"};
    auto text = hcl::toJSONText(parsed.file.body(), options);
    if (!text) return core::Fail(text.error());

    // The JSON form is as private as its source: a provider file may still hold credentials.
    const fs::perms perms = fs::status(entry.path(), ec).permissions();
    if (ec) return core::Failf("stat {}: {}", entry.path().string(), ec.message());
    fs::path target = entry.path();
    target += ".json";
    // The mask keeps the read and write bits only. The source is removed after the write has
    // succeeded, so a failed write leaves it in place.
    if (auto st = writeFileText(target, *text, static_cast<mode_t>(perms) & 0666); !st) return st;
    if (!fs::remove(entry.path(), ec) || ec)
      return core::Failf("remove {}: {}", entry.path().string(), ec ? ec.message() : "no such file");
  }
  return core::Ok();
}

nlohmann::json& fixJSON(nlohmann::json& object) {
  if (!object.is_object()) return object;
  for (auto& [key, value] : object.items()) {
    // "${orvane.main}" becomes "orvane.main"; text without the wrapping passes through unchanged.
    if ((key == "provider" || key == "to") && value.is_string()) {
      std::string s = value.get<std::string>();
      if (s.starts_with("${")) s.erase(0, 2);
      if (s.ends_with("}")) s.pop_back();
      value = std::move(s);
    }
    if (value.is_object()) {
      fixJSON(value);
    } else if (value.is_array()) {
      for (auto& element : value)
        if (element.is_object()) fixJSON(element);
    }
  }
  return object;
}

}  // namespace generate
