/*
 * Keeps the process-wide tables of enums, record types and schema files by name. Registration
 * fills one shared State and the lookups read it, both under its mutex. Lookups return pointers
 * that are used after the lock is released; these stay valid because entries are added but not
 * erased, and map nodes do not move.
 */
#include "smpb/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/sync.h"

namespace synthetic_monitoring::detail {
// Set by the records' start-up registration; naming it links that registration in.
extern const bool kRegistered;
}  // namespace synthetic_monitoring::detail

namespace synthetic_monitoring::registry {
namespace {

struct State {
  core::Mutex mu;
  std::map<std::string, std::map<std::string, std::int32_t>, std::less<>> values;
  std::map<std::string, std::map<std::int32_t, std::string>, std::less<>> names;
  std::vector<std::string> enumOrder;
  std::map<std::string, Type, std::less<>> types;
  std::vector<std::string> typeOrder;
  std::map<std::string, std::string_view, std::less<>> files;
};

State& state() {
  // Built on first use, so start-up code in other source files can register in whatever order it
  // runs.
  static State s;
  return s;
}

State& lookup() {
  (void)detail::kRegistered;
  return state();
}

template <typename M>
auto Find(const M& m, std::string_view name) -> const typename M::mapped_type* {
  // The std::less<> comparators let a string_view be searched without building a string.
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

void RegisterEnum(std::string_view name, std::map<std::string, std::int32_t> values,
                  std::map<std::int32_t, std::string> names) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Both tables are tested before either is written, so the two hold the same names.
  if (s.values.contains(name) || s.names.contains(name)) {
    std::fprintf(stderr, "proto: duplicate enum registered: %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  s.values.emplace(std::string(name), std::move(values));
  s.names.emplace(std::string(name), std::move(names));
  s.enumOrder.emplace_back(name);
}

void RegisterType(Type type) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.types.contains(type.name)) {
    std::fprintf(stderr, "proto: duplicate proto type registered: %s\n", type.name.c_str());
    return;
  }
  s.typeOrder.push_back(type.name);
  // The key is copied out first, because the emplace call moves from type.
  std::string name = type.name;
  s.types.emplace(std::move(name), std::move(type));
}

void RegisterFile(std::string_view name, std::string_view gzipped) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // A repeated name silently keeps the first entry. Just the view is stored, so the bytes must
  // outlive the registry.
  s.files.emplace(std::string(name), gzipped);
}

const std::map<std::string, std::int32_t>* EnumValueMap(std::string_view name) {
  std::lock_guard lock(lookup().mu);
  return Find(state().values, name);
}

const std::map<std::int32_t, std::string>* EnumNameMap(std::string_view name) {
  std::lock_guard lock(lookup().mu);
  return Find(state().names, name);
}

const Type* MessageType(std::string_view name) {
  std::lock_guard lock(lookup().mu);
  return Find(state().types, name);
}

const std::string_view* FileDescriptor(std::string_view name) {
  std::lock_guard lock(lookup().mu);
  return Find(state().files, name);
}

std::vector<std::string> EnumNames() {
  std::lock_guard lock(lookup().mu);
  // The copy is made while the lock is held.
  return state().enumOrder;
}

std::vector<std::string> TypeNames() {
  std::lock_guard lock(lookup().mu);
  return state().typeOrder;
}

}  // namespace synthetic_monitoring::registry
