// The registry of string formats the records validate against.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace client {

class Formats {
 public:
  using Check = std::function<bool(std::string_view)>;
  // A registry with "date-time" and "duration".
  static std::shared_ptr<const Formats> Default();

  void Add(std::string name, Check check) { checks_[std::move(name)] = std::move(check); }
  bool ContainsName(std::string_view name) const { return checks_.contains(std::string(name)); }
  // False for unknown formats too.
  bool Validates(std::string_view name, std::string_view value) const;

 private:
  std::map<std::string, Check> checks_;
};

}  // namespace client
