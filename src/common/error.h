// Errors as values: a message text, optionally carrying an identity (for
// sentinel errors compared by identity) and an HTTP status (for handler errors).
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace agent {

class Error {
 public:
  explicit Error(std::string message, int http_status = 0)
      : state_(std::make_shared<const State>(State{std::move(message), http_status})) {}

  const std::string& message() const { return state_->message; }
  // Non-zero when a handler error should be answered with this status.
  int http_status() const { return state_->http_status; }

  // True when both values come from the same construction (sentinel identity).
  bool is(const Error& other) const { return state_ == other.state_; }

  // "prefix: cause"; the result is a new error with no identity of its own.
  Error wrap(std::string_view prefix) const {
    std::string text(prefix);
    text += ": ";
    text += message();
    return Error(std::move(text));
  }

 private:
  struct State {
    std::string message;
    int http_status;
  };
  std::shared_ptr<const State> state_;
};

// Either a value or an error. Result<void> holds only an optional error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *e_;
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status OK() { return Status(); }

}  // namespace agent
