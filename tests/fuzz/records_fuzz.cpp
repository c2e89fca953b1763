// Server answers decoded into the generated records: "<RecordName>\n<JSON>", read as the
// client reads an answer (client::ConsumeJSON with its depth pre-scan). A name that is no
// record picks one by its hash, so every input reaches a decoder; an array answer is read as
// a list of that record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "client/formats.h"
#include "client/operation.h"
#include "models/models.h"

namespace {

void check(bool ok, const char* record, const char* what) {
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

struct Entry {
  std::string_view name;
  void (*run)(std::string_view, const char*);
};

constexpr Entry kRecords[] = {
#define RECORD(T) {#T, &read<models::T>},
#include "record_types.inc"
#undef RECORD
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view name = in.substr(0, nl);
  const Entry* e = nullptr;
  for (const Entry& r : kRecords)
    if (r.name == name) e = &r;
  if (!e) e = &kRecords[std::hash<std::string_view>{}(name) % std::size(kRecords)];
  e->run(in.substr(nl + 1), e->name.data());
  return 0;
}
