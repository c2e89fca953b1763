// Diagnostics: what schema operations, validators and plan modifiers report.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"

namespace schema {

// A path to an attribute: names of attributes, list indexes and map keys.
class Path {
 public:
  using Step = std::variant<std::string, int64_t>;  // attribute or key / index

  Path() = default;
  static Path Root(std::string name) { return Path().AtName(std::move(name)); }
  Path AtName(std::string name) const;
  Path AtListIndex(int64_t index) const;
  Path AtMapKey(std::string key) const;
  // Parses the flat key form "a.0.b" (numbers become indexes).
  static Path FromKey(std::string_view key);

  const std::vector<Step>& steps() const { return steps_; }
  bool empty() const { return steps_.empty(); }
  // The flat key form "a.0.b".
  std::string Key() const;
  bool operator==(const Path&) const = default;

 private:
  std::vector<Step> steps_;
  std::vector<bool> map_keys_;  // per step: a map key rather than a name
};

enum class Severity { Error, Warning };

struct Diagnostic {
  Severity severity = Severity::Error;
  std::string summary;
  std::string detail;
  Path path;  // empty when the diagnostic names no attribute
  bool operator==(const Diagnostic&) const = default;
};

class Diagnostics {
 public:
  Diagnostics() = default;
  Diagnostics(std::initializer_list<Diagnostic> d) : items_(d) {}

  void Add(Diagnostic d) { items_.push_back(std::move(d)); }
  void AddError(std::string summary, std::string detail = {}, Path path = {});
  void AddWarning(std::string summary, std::string detail = {}, Path path = {});
  void AddAttributeError(Path path, std::string summary, std::string detail);
  void AddAttributeWarning(Path path, std::string summary, std::string detail);
  void Append(const Diagnostics& other);
  Diagnostics& operator+=(const Diagnostics& other) {
    Append(other);
    return *this;
  }

  bool HasError() const;
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const Diagnostic& operator[](size_t i) const { return items_[i]; }
  std::vector<Diagnostic>::const_iterator begin() const { return items_.begin(); }
  std::vector<Diagnostic>::const_iterator end() const { return items_.end(); }
  const std::vector<Diagnostic>& items() const { return items_; }

  // The error diagnostics as one error (summaries, ": " and detail when set,
  // one per line); nothing when there is no error.
  std::optional<core::Error> ToError() const;

 private:
  std::vector<Diagnostic> items_;
};

// One error diagnostic whose summary is the error's text.
Diagnostics FromErr(const core::Error& err);
// One error diagnostic with a formatted summary.
template <typename... Args>
Diagnostics Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Diagnostics d;
  d.AddError(fmt::format(f, std::forward<Args>(args)...));
  return d;
}

}  // namespace schema
