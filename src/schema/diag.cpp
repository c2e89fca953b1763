/*
 * Builds attribute paths, converts them to and from the flat key form, and gathers errors and
 * warnings in the order they are reported. The path methods copy the path and append one step, so
 * a path already handed out does not change. The add methods end in one list, which HasError and
 * ToError scan.
 */
#include "schema/diag.h"

#include <charconv>

namespace schema {

Path Path::AtName(std::string name) const {
  Path p = *this;
  p.steps_.emplace_back(std::move(name));
  // One flag goes with each step, so both vectors must grow together. Equality compares the flags
  // too: a name "a" and a map key "a" differ although Key() prints both alike.
  p.map_keys_.push_back(false);
  return p;
}

Path Path::AtListIndex(int64_t index) const {
  Path p = *this;
  p.steps_.emplace_back(index);
  p.map_keys_.push_back(false);
  return p;
}

Path Path::AtMapKey(std::string key) const {
  Path p = *this;
  p.steps_.emplace_back(std::move(key));
  p.map_keys_.push_back(true);
  return p;
}

Path Path::FromKey(std::string_view key) {
  Path p;
  // Without this an empty key would become a path with one empty name instead of the root.
  if (key.empty()) return p;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string_view part = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int64_t index = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    // The whole part must be an unsigned number that fits 64 bits: "0" becomes an index, while
    // "-1" and "1a" stay names.
    if (!part.empty() && ec == std::errc() && end == part.data() + part.size() && part[0] != '-' && part[0] != '+') {
      p = p.AtListIndex(index);
    } else {
      p = p.AtName(std::string(part));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return p;
}

std::string Path::Key() const {
  std::string out;
  for (const auto& s : steps_) {
    if (!out.empty()) out += '.';
    if (const auto* name = std::get_if<std::string>(&s)) {
      out += *name;
    } else {
      out += std::to_string(std::get<int64_t>(s));
    }
  }
  return out;
}

void Diagnostics::AddError(std::string summary, std::string detail, Path path) {
  items_.push_back({Severity::Error, std::move(summary), std::move(detail), std::move(path)});
}

void Diagnostics::AddWarning(std::string summary, std::string detail, Path path) {
  items_.push_back({Severity::Warning, std::move(summary), std::move(detail), std::move(path)});
}

void Diagnostics::AddAttributeError(Path path, std::string summary, std::string detail) {
  AddError(std::move(summary), std::move(detail), std::move(path));
}

void Diagnostics::AddAttributeWarning(Path path, std::string summary, std::string detail) {
  AddWarning(std::move(summary), std::move(detail), std::move(path));
}

void Diagnostics::Append(const Diagnostics& other) {
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
}

bool Diagnostics::HasError() const {
  for (const auto& d : items_)
    if (d.severity == Severity::Error) return true;
  return false;
}

std::optional<core::Error> Diagnostics::ToError() const {
  std::string text;
  for (const auto& d : items_) {
    if (d.severity != Severity::Error) continue;
    if (!text.empty()) text += '\n';
    text += d.summary;
    if (!d.detail.empty()) text += ": " + d.detail;
  }
  // Asked through HasError rather than by looking at the text, since an error with an empty
  // summary leaves the text empty but is still an error.
  if (!HasError()) return std::nullopt;
  return core::Error(std::move(text));
}

Diagnostics FromErr(const core::Error& err) {
  Diagnostics d;
  d.AddError(err.message());
  return d;
}

}  // namespace schema
