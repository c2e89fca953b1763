// A small protobuf runtime registry: record types, enum tables and compressed
// schema files by their full names. Filled once at start-up, read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace synthetic_monitoring::registry {

struct Type {
  std::string name;  // "synthetic_monitoring.Check"
  const std::type_info* cpp = nullptr;
  std::vector<int> path;  // position in the schema file
};

// Both tables go under the name; a name either registry holds already stops the
// program with "proto: duplicate enum registered: <name>".
void RegisterEnum(std::string_view name, std::map<std::string, std::int32_t> values,
                  std::map<std::int32_t, std::string> names);
// Logs "proto: duplicate proto type registered: <name>" for a name it holds and keeps the first.
void RegisterType(Type type);
void RegisterFile(std::string_view name, std::string_view gzipped);

// Lookups; null when the name is not registered.
const std::map<std::string, std::int32_t>* EnumValueMap(std::string_view name);
const std::map<std::int32_t, std::string>* EnumNameMap(std::string_view name);
const Type* MessageType(std::string_view name);
const std::string_view* FileDescriptor(std::string_view name);

// Every registered name, in registration order.
std::vector<std::string> EnumNames();
std::vector<std::string> TypeNames();

}  // namespace synthetic_monitoring::registry
