// Resource files written from decoded JSON: the JSON and YAML encoders and a document's spec.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sarkle/pull.h"
#include "sarkle/resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sarkle::Value v = sarkle::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return 0;
  if (auto json = sarkle::EncodeJSON(v); json && nlohmann::json::parse(*json, nullptr, false).is_discarded()) {
    std::fprintf(stderr, "broken invariant: encoded JSON does not parse\n");
    std::abort();
  }
  (void)sarkle::EncodeYAML(v);
  if (v.is_object()) {
    sarkle::Resource r(v);
    (void)r.Ref().String();
    (void)r.SpecAsJSON();
    (void)r.YAML();
  }
  return 0;
}
