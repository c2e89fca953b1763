#include "client/operation.h"

#include <cxxabi.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

namespace client {

std::string BodyJSONText(const models::OJSON& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {
template <typename T>
std::vector<std::string> Texts(const std::vector<T>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(ParamText(e));
  return out;
}
}  // namespace

std::vector<std::string> QueryArrayCSV(const std::vector<std::string>& v) { return {fmt::format("{}", fmt::join(v, ","))}; }
std::vector<std::string> QueryArrayCSV(const std::vector<int64_t>& v) { return {fmt::format("{}", fmt::join(v, ","))}; }
std::vector<std::string> QueryArrayMulti(const std::vector<std::string>& v) { return v; }
std::vector<std::string> QueryArrayMulti(const std::vector<int64_t>& v) { return Texts(v); }

core::Status ConsumeIgnoringEmpty(const ClientResponse& resp, const Consumer& consumer, PayloadTarget& target) {
  auto st = consumer(resp.Body(), target);
  if (!st && st.error().Is(kEmptyBody)) return {};
  return st;
}

core::Status DecodeJSONText(std::string_view text, PayloadTarget& target) {
  auto st = ConsumeJSON(text, target);
  if (!st && st.error().Is(kEmptyBody)) return {};
  return st;
}

core::Error ResponseError(std::string text, int code, std::string body) {
  core::Error e(std::move(text));
  e.SetSentinel(kResponseError).SetHTTP(code, std::move(body));
  return e;
}

void ApplyOptions(ClientOperation& op, const ClientOptions& opts) {
  for (const auto& o : opts)
    if (o) o(op);
}

core::Error UnexpectedSuccess(std::string_view name, const std::any& result) {
  std::string type = result.has_value() ? result.type().name() : "nil";
  int status = 0;
  if (char* d = abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status)) {
    if (status == 0) type = d;
    std::free(d);
  }
  return core::Error(fmt::format(
      "unexpected success response for {}: API contract not enforced by server. Client expected to get an error, but got: {}",
      name, type));
}

}  // namespace client
