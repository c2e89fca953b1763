// Terraform's JSON output: a state when the first byte is even, a plan otherwise.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tfexec/tfjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool plan = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  if (plan) {
    auto p = tfexec::Plan::FromJSON(doc);
    if (p) (void)p->Validate();
  } else {
    auto s = tfexec::State::FromJSON(doc);
    if (s) (void)s->Validate();
  }
  return 0;
}
