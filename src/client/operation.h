// Helpers the generated operations are written with.
#pragma once

#include <any>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/record.h"
#include "client/runtime.h"

namespace client {

// Request body text: JSON without HTML escaping, followed by a newline; each
// byte of a text that is not valid UTF-8 is written as the escape \ufffd.
std::string BodyJSONText(const models::OJSON& j);
template <typename T>
std::string BodyText(const T& v) {
  return BodyJSONText(models::codec::Write(v));
}

// Raw bytes go out byte for byte, any other value as JSON text.
inline std::string BodyText(const models::AnyBody& v) {
  if (const auto* raw = std::get_if<models::Bytes>(&v)) return raw->data;
  return BodyJSONText(models::codec::Write(std::get<models::JSON>(v)));
}

inline std::string ParamText(const std::string& v) { return v; }
inline std::string ParamText(bool v) { return v ? "true" : "false"; }
inline std::string ParamText(int64_t v) { return std::to_string(v); }
inline std::string ParamText(int32_t v) { return std::to_string(v); }

std::vector<std::string> QueryArrayCSV(const std::vector<std::string>& v);
std::vector<std::string> QueryArrayCSV(const std::vector<int64_t>& v);
std::vector<std::string> QueryArrayMulti(const std::vector<std::string>& v);
std::vector<std::string> QueryArrayMulti(const std::vector<int64_t>& v);

// JSON text of a payload in a record's text; empty when it cannot be encoded.
template <typename T>
std::string PayloadText(const T& payload) {
  try {
    return EscapedJSONText(models::codec::Write(payload));
  } catch (const std::exception&) {
    return "";
  }
}

// The text of a payload without the given keys of its record, or of each
// record of its list.
std::string PayloadTextOmittingKeys(models::OJSON j, std::initializer_list<std::string_view> keys);
template <typename T>
std::string PayloadTextOmitting(const T& payload, std::initializer_list<std::string_view> keys) {
  try {
    return PayloadTextOmittingKeys(models::codec::Write(payload), keys);
  } catch (const std::exception&) {
    return "";
  }
}

// Decodes a payload through the consumer; an empty body leaves it empty.
template <typename T>
class PayloadOf : public PayloadTarget {
 public:
  explicit PayloadOf(T& v) : v_(v) {}
  core::Status FromJSON(const nlohmann::json& value) override {
    T fresh{};
    if (auto st = models::codec::Read(value, fresh, "payload"); !st) return st;
    v_ = std::move(fresh);
    return {};
  }
  bool HoldsText() const override {
    return std::is_same_v<T, std::string> || std::is_same_v<T, models::Bytes> ||
           std::is_same_v<T, models::NullableList<models::Bytes>>;
  }
  core::Status FromBytes(std::string_view bytes) override {
    if constexpr (std::is_same_v<T, std::string>) {
      v_ = std::string(bytes);
      return {};
    } else if constexpr (std::is_same_v<T, models::Bytes>) {
      v_.data = std::string(bytes);
      return {};
    } else if constexpr (std::is_same_v<T, models::NullableList<models::Bytes>>) {
      v_.data = std::string(bytes);
      v_.present = true;
      return {};
    } else {
      return core::Failf("cannot read a {}-byte answer into a decoded payload", bytes.size());
    }
  }

 private:
  T& v_;
};

core::Status ConsumeIgnoringEmpty(const ClientResponse& resp, const Consumer& consumer, PayloadTarget& target);

template <typename T>
core::Status ReadPayload(const ClientResponse& resp, const Consumer& consumer, T& payload) {
  PayloadOf<T> target(payload);
  return ConsumeIgnoringEmpty(resp, consumer, target);
}

// Decodes a JSON payload kept in an error; errors leave it empty.
core::Status DecodeJSONText(std::string_view text, PayloadTarget& target);
template <typename T>
core::Status ReadPayloadText(std::string_view text, T& payload) {
  PayloadOf<T> target(payload);
  return DecodeJSONText(text, target);
}

// The error a documented non-success answer comes back as.
core::Error ResponseError(std::string text, int code, std::string body);

void ApplyOptions(ClientOperation& op, const ClientOptions& opts);

// A result that is not the operation's success record.
core::Error UnexpectedSuccess(std::string_view name, const std::any& result);

}  // namespace client
