// Answers that are not JSON, read as the client reads them: "<media type>\n<body>" goes to
// the decoder of that type (a type it has none for picks one by its hash) and into a record,
// a free-form value and a byte payload.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "client/operation.h"
#include "client/runtime.h"
#include "models/models.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

struct Decoder {
  std::string_view type;
  core::Status (*consume)(std::string_view, client::PayloadTarget&);
};

constexpr Decoder kDecoders[] = {
    {"application/x-yaml", client::ConsumeYAML},
    {"application/xml", client::ConsumeXML},
    {"text/csv", client::ConsumeCSV},
    {"text/plain", client::ConsumeText},
};

// As a reader does: an empty answer leaves the payload as it was.
template <class T>
core::Status decode(const Decoder& d, std::string_view body, T& v) {
  client::PayloadOf<T> target(v);
  auto st = d.consume(body, target);
  if (!st && st.error().Is(client::kEmptyBody)) return {};
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view type = in.substr(0, nl), body = in.substr(nl + 1);
  const Decoder* d = nullptr;
  for (const Decoder& c : kDecoders)
    if (c.type == type) d = &c;
  if (!d) d = &kDecoders[std::hash<std::string_view>{}(type) % std::size(kDecoders)];

  models::ErrorResponseBody record;
  if (decode(*d, body, record)) (void)record.MarshalBinary();
  models::JSON value;
  if (decode(*d, body, value)) (void)models::codec::MarshalText(models::codec::Write(value));
  models::Bytes bytes;
  if (decode(*d, body, bytes)) check(bytes.data.empty() || bytes.data == body, "a byte payload holds the answer as it came");
  return 0;
}
