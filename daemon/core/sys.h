// Small helpers over the C library's file calls, shared by every module that
// reads files or reports system errors.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace tq {

// An owned file descriptor: closed when the owner goes away. -1 is "none".
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The C library's text for an errno value ("No such file or directory").
// Safe from any thread.
std::string errnoText(int err);

// Reads `fd` to its end, retrying interrupted reads. The error is the errno
// text alone; callers add what they were reading.
Result<std::string> readAll(int fd);

// Opens `path` read-only and reads it whole. Errors: "open PATH: TEXT" and
// "read PATH: TEXT".
Result<std::string> readWholeFile(const std::string& path);

}  // namespace tq
