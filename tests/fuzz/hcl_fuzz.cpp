// HCL text: parse, write back, format, and convert to JSON.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hcl/hcl.h"
#include "hcl/json.h"

namespace {
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// The first and last diagnostics' positions, counted afresh in one pass over the text: the
// line from 1, the column in code points from 1.
void checkPositions(std::string_view text, const hcl::Diagnostics& diags) {
  std::vector<hcl::Pos> want;
  for (std::size_t i = 0; i < diags.size(); ++i) {
    if (i == 16 && diags.size() > 32) i = diags.size() - 16;
    want.push_back(diags[i].subject.start);
    want.push_back(diags[i].subject.end);
  }
  std::sort(want.begin(), want.end(), [](const hcl::Pos& a, const hcl::Pos& b) { return a.byte < b.byte; });
  int line = 1, column = 1;
  std::size_t at = 0;
  for (const hcl::Pos& p : want) {
    for (; at < p.byte && at < text.size(); ++at) {
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    check(p.line == line && p.column == column, "a diagnostic's line and column count its text");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  hcl::ParseResult r = hcl::parse(text, "fuzz.tf");
  check(r.file.bytes() == text, "parsed file writes back its bytes");
  (void)r.diagnostics.text();
  checkPositions(text, r.diagnostics);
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
