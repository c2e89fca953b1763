/*
 * Turns request values into body and query text, and response bodies back into payloads, for the
 * templates in the header to build on. Outgoing JSON is first dumped strictly, and a slower writer
 * takes over when a string is not valid UTF-8. On the way back, a consumer fills a PayloadTarget,
 * and the empty-body error becomes success so that the payload keeps its value. The remaining
 * helpers build errors and apply the caller's options to an operation.
 */
#include "client/operation.h"


#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"

namespace client {

namespace {

// JSON text of j whose strings keep valid UTF-8 and write each invalid byte as \ufffd.
core::Status AppendBody(std::string& out, const models::OJSON& j, const core::DepthGuard& parent) {
  // Each level of nesting makes a guard from its parent's, so recursion ends with an error at the
  // depth limit instead of exhausting the stack.
  core::DepthGuard depth(parent);
  if (!depth) return core::Fail(core::DepthError("request body"));
  static const core::JSONStringStyle style{.escape_html = false,
                                           .escape_line_separators = false,
                                           .invalid = core::JSONStringStyle::Invalid::kEscapedReplacement};
  if (j.is_string()) {
    core::AppendJSONString(out, j.get_ref<const std::string&>(), style);
  } else if (j.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      core::AppendJSONString(out, it.key(), style);
      out += ':';
      if (auto st = AppendBody(out, it.value(), depth); !st) return st;
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (size_t i = 0; i < j.size(); ++i) {
      if (i) out += ',';
      if (auto st = AppendBody(out, j[i], depth); !st) return st;
    }
    out += ']';
  } else {
    // Only numbers, booleans and null are left here, and none of them can hold invalid UTF-8.
    out += j.dump();
  }
  return {};
}

}  // namespace

std::string BodyJSONText(const models::OJSON& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::type_error&) {
    // a text that is not valid UTF-8
  }
  std::string out;
  // Text nested too deeply for AppendBody is dumped with the replace handler instead, which writes
  // the replacement character itself rather than its escape. The partly filled out is dropped.
  if (!AppendBody(out, j, core::DepthGuard())) return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return out + "\n";
}

// Works on its own copy of j, so the caller's value keeps its keys. Only keys at the top of the
// record, or of each record in the list, are removed; nested ones stay, and a missing key is no
// error.
std::string PayloadTextOmittingKeys(models::OJSON j, std::initializer_list<std::string_view> keys) {
  auto drop = [&](models::OJSON& o) {
    if (!o.is_object()) return;
    for (auto k : keys) o.erase(std::string(k));
  };
  if (j.is_array()) {
    for (auto& e : j) drop(e);
  } else {
    drop(j);
  }
  return EscapedJSONText(j);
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

// The result always has one element: {1, 2, 3} gives "1,2,3", and an empty list gives one empty
// string, where QueryArrayMulti gives no element at all.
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

// Options run in list order, so a later one sees what earlier ones did; empty ones are skipped, as
// calling them would throw.
void ApplyOptions(ClientOperation& op, const ClientOptions& opts) {
  for (const auto& o : opts)
    if (o) o(op);
}

core::Error UnexpectedSuccess(std::string_view name, const std::any& result) {
  std::string type = result.has_value() ? core::TypeName(result.type()) : "nil";
  return core::Error(fmt::format(
      "unexpected success response for {}: API contract not enforced by server. Client expected to get an error, but got: {}",
      name, type));
}

}  // namespace client
