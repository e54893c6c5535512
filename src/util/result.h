#pragma once
// Errors as values: an Error carries its own message and, optionally, the error
// that caused it. What reaches a user is message() alone; full() adds the causes
// for logs.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tamsorin {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // "outer: inner: innermost", for log lines.
  std::string full() const {
    std::string s = message_;
    for (const Error* c = cause(); c; c = c->cause()) s += ": " + c->message();
    return s;
  }

 private:
  std::string message_;
  std::shared_ptr<Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // A value of another class that converts to T, such as one form of JSON
  // value for another (never a number or a pointer turning into a flag).
  template <class U>
    requires(std::is_class_v<std::remove_cvref_t<U>> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             std::is_convertible_v<U &&, T>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class U>
    requires(std::is_class_v<U> && std::is_class_v<T> && !std::is_same_v<U, T> && std::is_convertible_v<U &&, T>)
  Result(Result<U> other) : v_(std::in_place_index<1>, Error("")) {
    if (other) v_.template emplace<0>(T(std::move(*other)));
    else v_.template emplace<1>(other.take_error());
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  Error take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::make_shared<Error>(std::move(error))) {}

  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }
  Error take_error() { return *e_; }

 private:
  std::shared_ptr<Error> e_;
};

using Status = Result<void>;

}  // namespace tamsorin
