// Server answers decoded into the generated records: "<RecordName>\n<JSON>". A name that is
// no record picks one by its hash, so every input reaches a decoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "client/formats.h"
#include "models/models.h"

namespace {

void check(bool ok, const char* record, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant in %s: %s\n", record, what);
  std::abort();
}

// Decode, encode, and decode what was encoded: the second encoding equals the first.
template <class T>
void roundTrip(const models::JSON& j, const char* name) {
  T v;
  if (!v.DecodeJSON(j)) return;
  (void)v.Validate(*client::Formats::Default());
  models::OJSON out = v.EncodeJSON();
  auto text = models::codec::MarshalText(out);
  if (!text) return;
  auto again = models::codec::Parse(*text);
  check(again.has_value(), name, "encoded record parses");
  T w;
  check(w.DecodeJSON(*again).has_value(), name, "encoded record decodes");
  check(w.EncodeJSON() == out, name, "decoding what was encoded gives the same record");
}

struct Entry {
  std::string_view name;
  void (*run)(const models::JSON&, const char*);
};

constexpr Entry kRecords[] = {
#define RECORD(T) {#T, &roundTrip<models::T>},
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
  auto j = models::codec::Parse(in.substr(nl + 1));
  if (!j) return 0;
  // A list answer is read item by item.
  if (j->is_array()) {
    for (const auto& item : *j) e->run(item, e->name.data());
  } else {
    e->run(*j, e->name.data());
  }
  return 0;
}
