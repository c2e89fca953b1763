// The records target's table: each generated record's name and the reading of an answer into
// it. The table is generated in shards (record_types_<n>.cpp), compiled side by side.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "client/formats.h"
#include "client/operation.h"
#include "models/models.h"

namespace records_fuzz {

struct Entry {
  std::string_view name;
  void (*run)(std::string_view, const char*);
};

inline void check(bool ok, const char* record, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant in %s: %s\n", record, what);
  std::abort();
}

void validate(const auto& v) {
  if constexpr (requires { v.Validate(*client::Formats::Default()); }) {
    (void)v.Validate(*client::Formats::Default());
  } else {
    for (const auto& e : v) (void)e.Validate(*client::Formats::Default());
  }
}

// Decode, encode, and decode what was encoded: the second encoding equals the first.
template <class T>
void roundTrip(std::string_view body, const char* name) {
  T v;
  client::PayloadOf<T> target(v);
  if (!client::ConsumeJSON(body, target)) return;
  validate(v);
  models::OJSON out = models::codec::Write(v);
  auto text = models::codec::MarshalText(out);
  if (!text) return;
  T w;
  client::PayloadOf<T> again(w);
  check(client::ConsumeJSON(*text, again).has_value(), name, "encoded record decodes");
  check(models::codec::Write(w) == out, name, "decoding what was encoded gives the same record");
}

template <class T>
void read(std::string_view body, const char* name) {
  std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && body[start] == '[')
    roundTrip<std::vector<T>>(body, name);
  else
    roundTrip<T>(body, name);
}

#define SHARD(n) std::span<const Entry> Shard##n();
#include "record_shards.inc"
#undef SHARD

}  // namespace records_fuzz
