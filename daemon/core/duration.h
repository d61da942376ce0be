// Duration text: an optionally signed sequence of decimal numbers, each with
// an optional fraction and a unit ("ns", "us" or "µs", "ms", "s", "m", "h"),
// such as 300ms, -1.5h or 2h45m; "0" alone is zero. Values must fit in signed
// 64-bit nanoseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tq {

using Duration = std::chrono::nanoseconds;

// Errors: `invalid duration "X"`, `missing unit in duration "X"`,
// `unknown unit "U" in duration "X"`.
Result<Duration> parseDuration(std::string_view s);

// Largest units first: 1h0m0s, 1m30s, 2.5s, 500ms, 1.5µs, 0s, -1m30s.
std::string formatDuration(Duration d);

}  // namespace tq
