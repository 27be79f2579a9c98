// An error value: absent ("<nil>") or a message, and optionally its kind, a
// code of the module that made it for callers that decide by kind (the
// message is for printing only). Operations return it next to their result
// instead of throwing, or in place of it as Result<T>.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, boost::system::error_code kind)
      : message_(std::move(message)), kind_(kind) {}

  explicit operator bool() const { return message_.has_value(); }
  // The message; empty when there is no error.
  const std::string& Message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }
  // The kind; empty when there is no error or its maker names none.
  const boost::system::error_code& Kind() const { return kind_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::optional<std::string> message_;
  boost::system::error_code kind_;
};

// A value, or the Error that kept it from being made: the stores' calls
// return it (see platform/mysql/database.hpp). value() on an error throws
// boost::system::system_error with the error's kind and message.
template <class T>
using Result = boost::system::result<T, Error>;

// The outcome of a call that yields nothing but its error: success when
// there is none.
inline Result<void> ResultOf(const Error& error) {
  if (error) return error;
  return {};
}

// Found by Result<T>::value() (argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& location);

}  // namespace platform
