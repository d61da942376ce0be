// Errors are values: an operation that can fail returns std::expected<T, Error>
// (or Status for operations with no result). The message is the system's fixed
// text, already filled in; callers log it, wrap it with a prefix, or return it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tq {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}

  const std::string& what() const { return message; }
  // A new error whose text is `prefix` followed by this one's.
  Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + message); }
  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an error, for operations without a result.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tq
