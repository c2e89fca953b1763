// Synthetic-monitoring records decoded from outside bytes: "<schema name>\n<payload>", the
// payload read both as the binary form and as JSON. A name that is no record picks one by
// its hash, so every input reaches a decoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "smpb/checks.h"

namespace sm = synthetic_monitoring;

namespace {

void check(bool ok, const char* record, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant in %s: %s\n", record, what);
  std::abort();
}

template <class R>
void validate(const R& r) {
  if constexpr (requires { r.Validate(); }) (void)r.Validate();
}

// Whatever decodes encodes to exactly Size bytes, and those bytes decode to the same encoding.
template <class R>
void binary(std::string_view data, const char* name) {
  R r;
  if (!r.Unmarshal(data)) return;
  validate(r);
  auto bytes = r.Marshal();
  check(bytes.has_value() && bytes->size() == r.Size(), name, "encoding has Size bytes");
  R again;
  check(again.Unmarshal(*bytes).has_value(), name, "encoded record decodes");
  check(again.Marshal().value() == *bytes, name, "decoding what was encoded gives the same bytes");
  (void)r.String();
  (void)r.MarshalJSON();
}

template <class R>
void json(std::string_view data, const char* name) {
  R r;
  if (!r.UnmarshalJSON(data)) return;
  validate(r);
  auto text = r.MarshalJSON();
  check(text.has_value(), name, "a record read from JSON writes as JSON");
  R again;
  check(again.UnmarshalJSON(*text).has_value(), name, "written JSON reads back");
  check(again.MarshalJSON().value() == *text, name, "reading what was written gives the same JSON");
}

struct Entry {
  const char* name;
  std::function<void(std::string_view)> run;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
#define SM_ENTRY(R, N)            \
  {N, [](std::string_view data) { \
     binary<sm::R>(data, N);      \
     json<sm::R>(data, N);        \
   }},
      SYNTHETIC_MONITORING_RECORDS(SM_ENTRY)
#undef SM_ENTRY
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  std::size_t nl = in.find('\n');
  std::string_view name = in.substr(0, nl == std::string_view::npos ? 0 : nl);
  std::string_view payload = nl == std::string_view::npos ? in : in.substr(nl + 1);
  const auto& all = entries();
  const Entry* e = nullptr;
  for (const auto& c : all)
    if (name == c.name) e = &c;
  if (!e) e = &all[std::hash<std::string_view>{}(name) % all.size()];
  e->run(payload);
  return 0;
}
