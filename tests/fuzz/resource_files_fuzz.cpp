// Resource files written from a decoded answer: the input is read as the client reads a
// free-form answer (client::ConsumeJSON: depth pre-scan, numbers as decoded), then written
// by the JSON and YAML encoders, whole and as a document's spec.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/operation.h"
#include "sarkle/pull.h"
#include "sarkle/resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sarkle::Value v;
  client::PayloadOf<sarkle::Value> target(v);
  if (!client::ConsumeJSON(text, target)) return 0;
  if (auto json = sarkle::EncodeJSON(v); json && nlohmann::json::parse(*json, nullptr, false).is_discarded()) {
    std::fprintf(stderr, "broken invariant: encoded JSON does not parse\n");
    std::abort();
  }
  (void)sarkle::EncodeYAML(v);
  if (v.is_object()) {
    sarkle::Resource r(std::move(v));
    (void)r.Ref().String();
    (void)r.SpecAsJSON();
    (void)r.YAML();
  }
  return 0;
}
