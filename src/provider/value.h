// A provider setting: null, unknown or known. Reading a null or unknown
// setting gives the kind's zero value.
#pragma once

#include <string>
#include <utility>

namespace provider {

template <typename T>
class Value {
 public:
  Value() = default;  // null
  Value(T v) : state_(State::kKnown), value_(std::move(v)) {}

  static Value Null() { return Value(); }
  static Value Unknown() {
    Value v;
    v.state_ = State::kUnknown;
    return v;
  }

  bool IsNull() const { return state_ == State::kNull; }
  bool IsUnknown() const { return state_ == State::kUnknown; }
  bool IsKnown() const { return state_ == State::kKnown; }

  // The value, or T's zero value when null or unknown.
  const T& Get() const {
    static const T zero{};
    return IsKnown() ? value_ : zero;
  }

  friend bool operator==(const Value& a, const Value& b) {
    return a.state_ == b.state_ && (a.state_ != State::kKnown || a.value_ == b.value_);
  }

 private:
  enum class State { kNull, kUnknown, kKnown };
  State state_ = State::kNull;
  T value_{};
};

using StringValue = Value<std::string>;

}  // namespace provider
