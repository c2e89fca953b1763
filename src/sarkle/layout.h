// File names of resource documents below the output directory. Identifiers
// come from the server, so every one is made a single harmless path segment.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace sarkle {

// The identifier unchanged when it is an ordinary name; otherwise "%", "/",
// "\" and NUL are percent-encoded ("%25", "%2F", "%5C", "%00"), and a whole
// "." or ".." has its dots encoded ("%2E"). Different identifiers always give
// different segments.
std::string PathSegment(std::string_view id);

// "dashboards/<folder>/dashboard-<uid>.<ext>"; an empty folder leaves the file
// directly in "dashboards/".
std::string DashboardFilePath(std::string_view folder, std::string_view uid, std::string_view ext);
// "folders/folder-<uid>.<ext>"
std::string FolderFilePath(std::string_view uid, std::string_view ext);
// "datasources/datasource-<uid>.<ext>"
std::string DatasourceFilePath(std::string_view uid, std::string_view ext);
// "library-elements/<word>-<uid>.<ext>" with word "panel", "variable" or "element".
std::string LibraryElementFilePath(std::string_view word, std::string_view uid,
                                   std::string_view ext);

// dir joined with a relative path, lexically cleaned; fails when the result
// is not strictly inside dir.
core::Result<std::string> JoinInside(std::string_view dir, std::string_view relative);

}  // namespace sarkle
