// Error values and results.
//
// Operations return a value or an Error that carries one message. Errors that
// callers must recognise by identity (not by text) carry a kind: a pointer to a
// static ErrorKind, which survives wrapping with a prefix.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace core {

struct ErrorKind {
  std::string_view name;
};

// Kind of an error that reports itself as a time-out (a system call that
// failed with ETIMEDOUT, a socket operation past its time limit). A scope's
// own deadline has the kind DeadlineExceeded (scope.h).
extern const ErrorKind TimedOut;

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  bool is(const ErrorKind& kind) const { return kind_ == &kind; }

  // The same error with "prefix: " in front of its message; the kind is kept.
  Error wrap(std::string_view prefix) const {
    std::string text(prefix);
    text += ": ";
    text += message_;
    return Error(std::move(text), kind_);
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
};

// A value of type T or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }
  // The error's message, or "" on success.
  std::string message() const { return failed_ ? error_.message() : std::string(); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace core
