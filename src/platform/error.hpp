// An error value: absent ("<nil>") or a message. Operations return it next to
// their result instead of throwing.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit operator bool() const { return message_.has_value(); }
  // The message; empty when there is no error.
  const std::string& Message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::optional<std::string> message_;
};

}  // namespace platform
