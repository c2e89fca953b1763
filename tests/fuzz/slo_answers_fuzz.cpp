// SLO answers as the client core reads them: by the content type the first
// byte picks (XML, JSON or a type naming both), into an SLO record.
#include <cstdint>
#include <string_view>

#include "orvcom/core.h"
#include "sloapi/models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kTypes[] = {"application/xml", "application/json", "application/vnd.slo+xml+json"};
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  sloapi::SloV00Slo slo;
  if (orvcom::decode(slo, text, kTypes[data[0] % 3])) {
    auto body = orvcom::RecordBody(slo);
    if (body) (void)orvcom::setBody(*body, "application/xml");
  }
  return 0;
}
