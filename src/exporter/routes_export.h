// The export routes of an App: "/generate" and "/resource-types", and the
// pieces they are made of.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "runtime/http.h"

namespace plugin {

class App;

struct generateRequest {
  std::string Target;
  std::string OutputFormat;
  std::vector<std::string> OnlyResources;
};

struct generatedFile {
  std::string Name;
  std::string Content;
};

struct resource {
  std::string Name;
  std::string Category;
};

// One JSON value from `body` (what follows it is ignored); keys match
// regardless of case, unknown keys are ignored.
core::Result<generateRequest> decodeGenerateRequest(std::string_view body);

// {"files":[...] or null,"warnings":[...] (left out when empty)}
std::string encodeGenerateResponse(const std::optional<std::vector<generatedFile>>& files,
                                   const std::vector<std::string>& warnings);
// {"resources":[...] or null}
std::string encodeResourceTypesResponse(const std::vector<resource>& resources);
// A JSON string: "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
std::string jsonString(std::string_view s);

// The generation's errors in result order: each logged as "error %s (%T)";
// non-critical ones become warnings until the first critical one, which makes
// the failure text: every error's text, one per line.
struct generationOutcome {
  std::optional<std::string> failure;
  std::vector<std::string> warnings;
};
generationOutcome sortGenerationErrors(const App& app, const std::vector<core::Error>& errors);

// Every file under `dir`, depth first in name order, without the paths that
// begin with ".terraform"; each under its base name.
core::Result<std::vector<generatedFile>> directoryToGeneratedFiles(const App& app, const std::string& dir);

// The resource types an export in `outputFormat` for `target` can hold.
std::vector<resource> resourceTypes(const App& app, std::string_view outputFormat, std::string_view target);

void handleGenerate(const App& app, backend::ResponseWriter& w, const backend::HTTPRequest& r);
void handleResourceTypes(const App& app, backend::ResponseWriter& w, const backend::HTTPRequest& r);

// Registers both routes, "/generate" first.
void registerExportRoutes(backend::Mux& mux, const App& app);

}  // namespace plugin
