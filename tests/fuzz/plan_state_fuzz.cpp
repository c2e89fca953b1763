// Terraform's JSON output as the plugin reads it (the streaming State::Parse and Plan::Parse):
// a state when the first byte is even, a plan otherwise.
#include <cstdint>
#include <string_view>

#include "tfexec/tfjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool plan = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (plan) {
    auto p = tfexec::Plan::Parse(text);
    if (p) (void)p->Validate();
  } else {
    auto s = tfexec::State::Parse(text);
    if (s) (void)s->Validate();
  }
  return 0;
}
