// Internal functions: what a "get" step with a "function" reads from the
// daemon itself instead of a data source.
//
//   "time"      "epoch" (64-bit integer, seconds since 1970 UTC); "hour",
//               "minute", "second", "weekday" (0 = Sunday), "day", "month",
//               "year" (native integers); "date" (YYYY-MM-DD), "time"
//               (HH:MM:SS), "weekday_name", "month_name" (texts)
//   "state"     "state": the state named by the text parameter "name" (null
//               when it does not exist); an empty result when "name" is
//               missing or not a text
//   "device"    "hostname": the host name, the empty text when unreadable
//   "random"    "value": the clock in nanoseconds since 1970 modulo 100
//               (64-bit integer)
//   "darkness"  "is_dark" (boolean), "sunrise" and "sunset" (HH:MM:SS),
//               "sunrise_hour", "sunrise_minute", "sunset_hour",
//               "sunset_minute" (native integers), for the parameters
//               "latitude" (degrees north) and "longitude" (degrees east)
//
// Every calendar field is in the process's local time zone, and every entry of
// one call comes from one reading of the engine's clock (Engine::now()).
//
// Sunrise and sunset are those of the local calendar day: the first rise and
// the first set after local midnight, for the sun's centre 0.8333° below the
// horizon (refraction and the sun's radius), with the sun's position taken in
// the frame of the date. is_dark is true before sunrise and after sunset.
// On days when the sun does not cross the horizon at that latitude:
//   - it stays up (midnight sun): sunrise 00:00:00, sunset 23:59:59, is_dark
//     false all day;
//   - it stays down (polar night): sunrise and sunset 00:00:00, is_dark true
//     all day.
// A coordinate that is a float is used as it is, an integer by its value, a
// text holding exactly a number by that number; anything else, or a missing
// parameter, is 0.
//
// The only error is "unknown internal function: %s". A successful call logs
// "callInternalFunction - res: %v" with the result. Safe on any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace tq {

class Engine;

Result<VarMap> callInternalFunction(Engine& engine, std::string_view name, const VarMap& params);

// What "time" gives for the instant `t` (timer triggers hand the same fields
// to their flows).
VarMap localTimeVariables(std::chrono::system_clock::time_point t);

}  // namespace tq
