// The pull: every selected remote object written as one YAML or JSON file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sarkle/events.h"
#include "sarkle/resource.h"

namespace core {
class Context;
}

namespace sarkle {

class Registry;

// Settings of the server provider.
struct OrvaneConfig {
  std::string URL;    // "url"
  std::string User;   // "user"
  std::string Token;  // "token"
  bool InsecureSkipVerify = false;  // "insecure-skip-verify"
  std::string TLSHost;              // "tls-host"
};

// Settings of the synthetic-monitoring provider.
struct SyntheticMonitoringConfig {
  std::string URL;           // "url"
  std::string Token;         // "token"
  std::int64_t StackID = 0;  // "stack-id"
  std::int64_t LogsID = 0;   // "logs-id"
  std::int64_t MetricsID = 0;  // "metrics-id"
  std::string AccessToken;   // "access-token"
};

// Several errors reported as one. Each member keeps its own identity.
class MultiError {
 public:
  void Append(core::Error error) { errors_.push_back(std::move(error)); }
  bool empty() const { return errors_.empty(); }
  const std::vector<core::Error>& Errors() const { return errors_; }
  // "1 error occurred:\n\t* <e>\n\n" or "<n> errors occurred:\n\t* <e1>\n\t* <e2>\n\n".
  std::string Text() const;
  // One error with Text() that tests as every sentinel of its members.
  core::Error ToError() const;
  // No error when empty.
  core::Status ToStatus() const;

 private:
  std::vector<core::Error> errors_;
};

struct PullOptions {
  std::string Dir;
  bool OnlySpec = false;
  // "json" gives JSON; any other text gives YAML.
  std::string Format;
  std::vector<std::string> Targets;
  bool ContinueOnError = false;
  // Objects fetched at once, for handlers that allow it and with
  // continue-on-error; files and events stay in list order.
  std::size_t Concurrency = 1;
};

// Visits every selected handler, fetches every selected object and writes it
// below the output directory; answers every collected error. Fails, before
// any handler is visited, when the output path cannot be a directory.
core::Result<MultiError> PullAll(const core::Context& ctx, const Registry& registry,
                                 const PullOptions& options, EventsRecorder& recorder,
                                 Console& console = Console::Default());
// PullAll with the collected errors as one multi-error.
core::Status Pull(const core::Context& ctx, const Registry& registry, const PullOptions& options,
                  EventsRecorder& recorder, Console& console = Console::Default());

struct Formatted {
  std::string Content;
  std::string Path;  // the output directory joined with the handler's path
  std::string Extension;  // "json" or "yaml"
};

// Serialises a document (or only its spec) and places it below dir with its
// handler's file path. A path that would leave dir is an error.
core::Result<Formatted> Format(const Registry& registry, std::string_view dir,
                               const Resource& resource, std::string_view format, bool only_spec);

// Creates the file's missing directories (0755) and writes it (0644),
// replacing earlier content.
core::Status WriteFile(const std::string& path, std::string_view content);

// JSON: two-space indent, sorted keys, "<", ">", "&" as \u escapes, no final newline.
core::Result<std::string> EncodeJSON(const Value& value);
// YAML: block style, four-space indent, sorted keys, ends with a newline.
core::Result<std::string> EncodeYAML(const Value& value);

}  // namespace sarkle
