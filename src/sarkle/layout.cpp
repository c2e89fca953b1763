/*
 * Builds relative file names from identifiers and joins them to the output directory. PathSegment
 * keeps an identifier from adding path levels, and JoinInside checks the finished path again,
 * purely on its text: it neither reads the disk nor resolves symbolic links.
 */
#include "sarkle/layout.h"

#include <filesystem>

#include <fmt/format.h>

namespace sarkle {

std::string PathSegment(std::string_view id) {
  if (id == "." || id == "..") {
    std::string out;
    for (size_t i = 0; i < id.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  out.reserve(id.size());
  // Encoding "%" itself keeps results distinct: "a/b" becomes "a%2Fb", while a literal "a%2Fb"
  // becomes "a%252Fb".
  for (char c : id) {
    switch (c) {
      case '%': out += "%25"; break;
      case '/': out += "%2F"; break;
      case '\\': out += "%5C"; break;
      case '\0': out += "%00"; break;
      default: out += c;
    }
  }
  return out;
}

std::string DashboardFilePath(std::string_view folder, std::string_view uid, std::string_view ext) {
  // An empty folder yields "dashboards//dashboard-x.json"; the doubled slash goes when JoinInside
  // normalises the path.
  return fmt::format("dashboards/{}/dashboard-{}.{}", PathSegment(folder), PathSegment(uid), ext);
}

std::string FolderFilePath(std::string_view uid, std::string_view ext) {
  return fmt::format("folders/folder-{}.{}", PathSegment(uid), ext);
}

std::string DatasourceFilePath(std::string_view uid, std::string_view ext) {
  return fmt::format("datasources/datasource-{}.{}", PathSegment(uid), ext);
}

std::string LibraryElementFilePath(std::string_view word, std::string_view uid,
                                   std::string_view ext) {
  return fmt::format("library-elements/{}-{}.{}", word, PathSegment(uid), ext);
}

core::Result<std::string> JoinInside(std::string_view dir, std::string_view relative) {
  namespace fs = std::filesystem;
  if (relative.find('\0') != std::string_view::npos)
    return core::Failf("resource path holds a NUL character");
  fs::path base = fs::path(std::string(dir)).lexically_normal();
  // Drops the trailing separator of "out/", which would otherwise count as an extra, empty path
  // element in the comparison below. A root directory keeps its slash.
  if (!base.has_filename() && base.has_parent_path() && base != base.root_path())
    base = base.parent_path();
  fs::path rel{std::string(relative)};
  if (rel.is_absolute())
    return core::Failf("resource path {} is not relative to the output directory", relative);
  fs::path joined = (base / rel).lexically_normal();
  // With dir "out", "../x" joins to "x", whose path relative to "out" is "../x", so it is refused;
  // "." would be the directory itself.
  fs::path inside = joined.lexically_relative(base);
  if (inside.empty() || inside == "." || *inside.begin() == "..")
    return core::Failf("resource path {} leaves the output directory {}", relative, dir);
  std::string out = joined.string();
  // A trailing separator names a directory, not a file.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace sarkle
