// The answer of "/generate": {"files":[{"name","content"}...] or null,"warnings":[...]},
// written in one pass into the buffer that becomes the response body.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace plugin {

class App;

// Appends `s` as a JSON string (core::AppendJSONString): "<", ">", "&", U+2028, U+2029 and
// every control byte as \u escapes, each byte that starts no valid UTF-8 sequence as \ufffd.
void appendJSONString(std::string& out, std::string_view s);

// Calls `visit` with the base name and content of every file under `dir`, depth first, each
// directory's entries in name order, skipping paths that begin with ".terraform"; links are
// not followed. One buffer holds the content of one file at a time; every file is logged.
core::Status forEachGeneratedFile(const App& app, const std::string& dir,
                                  const std::function<void(const std::string& name, std::string& content)>& visit);

// Whether appendGenerateAnswer removes each file once its content is in the answer.
enum class RemoveAnswered { kNo, kYes };

// Appends {"name":...,"content":...} for every file under `dir`, depth first, each
// directory's entries in name order, skipping paths that begin with ".terraform" ("null"
// when there is none), then the warnings when there are any, then "}\n". `out` grows once,
// by the answer's exact size: the files are read on several threads, once to size each
// escaped content and once to escape it straight into its place (with RemoveAnswered::kYes
// each file is removed right after that second read, on the same thread; directories and
// skipped files stay). Every file is logged.
core::Status appendGenerateAnswer(std::string& out, const App& app, const std::string& dir,
                                  const std::vector<std::string>& warnings,
                                  RemoveAnswered remove = RemoveAnswered::kNo);

}  // namespace plugin
