// Server answers decoded into the generated records: "<RecordName>\n<JSON>", read as the
// client reads an answer (client::ConsumeJSON with its depth pre-scan). A name that is no
// record picks one by its hash, so every input reaches a decoder; an array answer is read as
// a list of that record.
#include <cstdint>
#include <functional>

#include "records_fuzz.h"

namespace {

using records_fuzz::Entry;

// Every record, in the order of their declarations.
const std::vector<Entry>& Records() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> v;
#define SHARD(n)                             \
  for (const Entry& e : records_fuzz::Shard##n()) \
    v.push_back(e);
#include "record_shards.inc"
#undef SHARD
    return v;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<Entry>& records = Records();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view name = in.substr(0, nl);
  const Entry* e = nullptr;
  for (const Entry& r : records)
    if (r.name == name) e = &r;
  if (!e) e = &records[std::hash<std::string_view>{}(name) % records.size()];
  e->run(in.substr(nl + 1), e->name.data());
  return 0;
}
