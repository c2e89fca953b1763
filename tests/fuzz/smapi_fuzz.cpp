// Answers of the synthetic-monitoring service from outside bytes: the first byte
// picks the status (200 or an error status), the rest is the body, read as the
// client reads lists of checks and probes, single records and error records.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"
#include "smapi/json_read.h"
#include "smapi/smapi.h"
#include "smpb/checks.h"

namespace sm = synthetic_monitoring;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  transport::Response resp;
  static constexpr int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 500, 599};
  resp.status = kStatuses[data[0] % std::size(kStatuses)];
  resp.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  const smapi::Decoder decoders[] = {
      [](std::string_view text) -> core::Status {
        auto checks = sm::Check::UnmarshalJSONList(text);
        if (!checks) return core::Fail(checks.error());
        return core::Ok();
      },
      [](std::string_view text) -> core::Status {
        sm::Probe p;
        return p.UnmarshalJSON(text);
      },
      [](std::string_view text) -> core::Status {
        std::string msg;
        bool valid = false;
        return smapi::detail::ReadObjectText(text, "TokenValidateResponse",
                                             {{"msg", smapi::detail::Text(msg)}, {"isValid", smapi::detail::Bool(valid)}});
      },
  };
  for (const auto& decode : decoders) (void)smapi::ValidateResponse("fuzz request", resp, decode);
  return 0;
}
