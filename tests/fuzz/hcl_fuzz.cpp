// HCL text: parse, write back, format, and convert to JSON.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "hcl/hcl.h"
#include "hcl/json.h"

namespace {
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  hcl::ParseResult r = hcl::parse(text, "fuzz.tf");
  check(r.file.bytes() == text, "parsed file writes back its bytes");
  (void)r.diagnostics.text();
  (void)hcl::format(text);
  if (r.diagnostics.hasErrors()) return 0;
  auto value = hcl::toJSON(r.file.body());
  auto direct = hcl::toJSONText(r.file.body());
  check(value.has_value() == direct.has_value(), "both conversions fail or succeed");
  // A block is two levels of JSON: past the JSON writer's limit only the direct text is written.
  if (value)
    if (auto dumped = hcl::dumpJSON(*value)) check(*dumped == *direct, "JSON text equals the dumped JSON value");
  return 0;
}
