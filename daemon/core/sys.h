// Small helpers over the C library's file calls, shared by every module that
// reads files or reports system errors.
#pragma once

#include <string>

#include "core/error.h"

namespace tq {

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
