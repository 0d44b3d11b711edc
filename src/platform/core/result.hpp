// Outcomes as values. A Result<T> holds either a value or an Error; Status is the Result of an
// operation without a value. An Error has a kind, which tells the caller what it may do about it,
// a text, the message a caller may pass up or print unchanged, and the code its source gave (a
// SQLSTATE, an AMQP reply code, an SMTP reply code; empty when the source gave none). Decisions
// read the kind and the code, never the text. Library code returns errors;
// only main ends the process. Nothing here throws except value() or failure() on the wrong side,
// which is a programming fault.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

enum class ErrorKind {
  invalid,    // the input is wrong: the same input fails again, wherever and whenever it is tried
  not_found,  // what was asked for does not exist
  transient,  // a server is down, slow or busy: the same call may succeed later
  permanent,  // anything else that trying again cannot mend
};

struct Error {
  ErrorKind kind;
  std::string text;
  std::string code;  // as its source gave it: "23505", "406", "451"; empty when it gave none

  static Error invalid(std::string text) { return {ErrorKind::invalid, std::move(text)}; }
  static Error not_found(std::string text) { return {ErrorKind::not_found, std::move(text)}; }
  static Error transient(std::string text) { return {ErrorKind::transient, std::move(text)}; }
  static Error permanent(std::string text) { return {ErrorKind::permanent, std::move(text)}; }

  // The same error, its text led by `context` (say, what was being done).
  Error in_context(std::string_view context) const { return {kind, std::string(context) + text, code}; }
  // The same error, carrying the code its source gave.
  Error with_code(std::string source_code) && {
    code = std::move(source_code);
    return std::move(*this);
  }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return checked(); }
  const T& operator*() const { return value(); }

  // The error text; empty when the result holds a value.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_).text;
  }
  // The whole error, to pass up unchanged. Only on a failed result.
  const Error& failure() const {
    if (ok()) throw std::logic_error("failure() of a result that holds a value");
    return std::get<1>(state_);
  }
  ErrorKind kind() const { return failure().kind; }

 private:
  T& checked() {
    if (!ok()) throw std::logic_error("value() of a failed result: " + error());
    return std::get<0>(state_);
  }
  std::variant<T, Error> state_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}
  static Status success() { return {}; }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The error text; empty on success.
  const std::string& error() const {
    static const std::string none;
    return error_ ? error_->text : none;
  }
  // The whole error, to pass up unchanged. Only on a failed status.
  const Error& failure() const {
    if (!error_) throw std::logic_error("failure() of a successful status");
    return *error_;
  }
  ErrorKind kind() const { return failure().kind; }

 private:
  std::optional<Error> error_;
};

}  // namespace platform
