/*
 * Answers by name the lookups a flow makes against the daemon itself, each as a map of named
 * values. callInternalFunction reads the engine's clock once, passes that instant to the helpers
 * that need it and logs the map it gets back. The helpers keep no state between calls, and
 * calendar fields pass through localTm, so they follow the process's time zone. The darkness path
 * turns local midnight into a Julian date, lets libnova find the sun's rise and set from there,
 * and turns both back into local clock times.
 */
#include "flows/functions.h"

#include <libnova/precession.h>
#include <libnova/rise_set.h>
#include <libnova/solar.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>

#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"
#include "flows/conditions.h"

namespace tq {

namespace {

using std::chrono::system_clock;

constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, which counts from 0: March sits at index 2 although the "month" field reports
// 3.
constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};

// Rounds down rather than towards zero, so half a second before 1970 gives -1, not 0.
int64_t unixSeconds(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct tm localTm(int64_t secs) {
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // localtime_r fills the caller's struct instead of a shared static one, which lets several
  // threads convert times at once.
  localtime_r(&tt, &tm);
  return tm;
}

std::string clockText(int hour, int minute, int second) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
  return buf;
}

}  // namespace

VarMap localTimeVariables(system_clock::time_point now) {
  int64_t secs = unixSeconds(now);
  struct tm tm = localTm(secs);
  char date[32];
  // tm_year counts from 1900 and tm_mon from 0: 125, 2 and 2 become "2025-03-02".
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  VarMap r;
  r.emplace("epoch", Value::int64(secs));
  r.emplace("hour", Value::native(tm.tm_hour));
  r.emplace("minute", Value::native(tm.tm_min));
  r.emplace("second", Value::native(tm.tm_sec));
  r.emplace("date", Value(date));
  r.emplace("time", Value(clockText(tm.tm_hour, tm.tm_min, tm.tm_sec)));
  r.emplace("weekday", Value::native(tm.tm_wday));
  r.emplace("weekday_name", Value(kWeekdays[static_cast<size_t>(tm.tm_wday)]));
  r.emplace("day", Value::native(tm.tm_mday));
  r.emplace("month", Value::native(tm.tm_mon + 1));
  r.emplace("month_name", Value(kMonths[static_cast<size_t>(tm.tm_mon)]));
  r.emplace("year", Value::native(tm.tm_year + 1900));
  return r;
}

namespace {

VarMap stateFunction(const Engine& engine, const VarMap& params) {
  VarMap r;
  auto it = params.find("name");
  // An unusable name is no error: the empty map makes a get step succeed without storing anything.
  if (it == params.end() || !it->second.isString()) return r;
  r.emplace("state", engine.GetState(it->second.asString()).first);
  return r;
}

VarMap deviceFunction() {
  char buf[HOST_NAME_MAX + 1] = {};
  std::string name;
  // The call gets one byte less than the zeroed buffer holds, so even a name cut to fit ends in a
  // zero.
  if (gethostname(buf, sizeof buf - 1) == 0) name = buf;
  VarMap r;
  r.emplace("hostname", Value(std::move(name)));
  return r;
}

VarMap randomFunction(system_clock::time_point now) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  VarMap r;
  r.emplace("value", Value::int64(ns % 100));
  return r;
}

double coordinate(const VarMap& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) return 0;
  const Value& v = it->second;
  if (auto i = v.signedInteger()) return static_cast<double>(*i);
  if (auto u = v.unsignedInteger()) return static_cast<double>(*u);
  // Only these kinds reach toFloat; a boolean or a list ends in the default branch and counts as
  // 0.
  switch (v.kind()) {
    case Kind::Float64:
    case Kind::Float32:
    case Kind::String: {
      auto d = toFloat(v);
      return d ? *d : 0;
    }
    default:
      return 0;
  }
}

// Julian days start at noon, hence the half: noon on 1 January 1970, second 43200, is day
// 2440588.0.
constexpr double kUnixEpochJD = 2440587.5;

double julianDay(int64_t unixSecs) {
  return static_cast<double>(unixSecs) / 86400.0 + kUnixEpochJD;
}

// Rounds to the nearest second because a double of this size resolves a day only to about 40
// microseconds; cutting off could report an event one second early.
int64_t unixFromJulian(double jd) { return std::llround((jd - kUnixEpochJD) * 86400.0); }

// The sun's apparent position in the equatorial frame of the date. The
// library's solar coordinates are referred to the J2000 frame; used as they
// are, rise and set come out about a minute and a half early in the 2020s.
void sunOfDate(double jd, struct ln_equ_posn* out) {
  struct ln_equ_posn j2000;
  ln_get_solar_equ_coords(jd, &j2000);
  ln_get_equ_prec(&j2000, jd, out);
}

VarMap darknessFunction(system_clock::time_point now, const VarMap& params) {
  struct ln_lnlat_posn observer;
  observer.lat = coordinate(params, "latitude");
  observer.lng = coordinate(params, "longitude");

  // Local midnight that starts today's local calendar day.
  int64_t nowSecs = unixSeconds(now);
  struct tm day = localTm(nowSecs);
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  // -1 makes mktime work out whether summer time holds at midnight. Keeping the flag of the
  // current moment would fail on a change day: in Los Angeles on 2 November 2025 the afternoon is
  // on standard time, midnight is not, and the result would be an hour late.
  day.tm_isdst = -1;
  int64_t midnight = static_cast<int64_t>(mktime(&day));

  // The solver gives, for each event, the first one after the instant it is
  // handed: from local midnight, the rise and the set of the local day.
  struct ln_rst_time rst {};
  int crossing = ln_get_body_rst_horizon(julianDay(midnight), &observer, sunOfDate,
                                         LN_SOLAR_STANDART_HORIZON, &rst);
  // The zeros are already the polar-night answer, and midnight sun keeps them for sunrise, so
  // those branches set only what differs.
  int riseH = 0, riseM = 0, riseS = 0, setH = 0, setM = 0, setS = 0;
  bool dark = false;
  if (crossing == 0) {
    int64_t rise = unixFromJulian(rst.rise);
    int64_t set = unixFromJulian(rst.set);
    struct tm r = localTm(rise);
    struct tm s = localTm(set);
    riseH = r.tm_hour, riseM = r.tm_min, riseS = r.tm_sec;
    setH = s.tm_hour, setM = s.tm_min, setS = s.tm_sec;
    auto riseAt = system_clock::time_point(std::chrono::seconds(rise));
    auto setAt = system_clock::time_point(std::chrono::seconds(set));
    dark = now < riseAt || now > setAt;
  } else if (crossing > 0) {  // above the horizon all day
    setH = 23, setM = 59, setS = 59;
    dark = false;
  } else {  // below the horizon all day
    dark = true;
  }
  VarMap r;
  r.emplace("is_dark", Value(dark));
  r.emplace("sunrise", Value(clockText(riseH, riseM, riseS)));
  r.emplace("sunset", Value(clockText(setH, setM, setS)));
  r.emplace("sunrise_hour", Value::native(riseH));
  r.emplace("sunrise_minute", Value::native(riseM));
  r.emplace("sunset_hour", Value::native(setH));
  r.emplace("sunset_minute", Value::native(setM));
  return r;
}

}  // namespace

Result<VarMap> callInternalFunction(Engine& engine, std::string_view name, const VarMap& params) {
  const auto now = engine.now();
  VarMap result;
  if (name == "time") {
    result = localTimeVariables(now);
  } else if (name == "state") {
    result = stateFunction(engine, params);
  } else if (name == "device") {
    result = deviceFunction();
  } else if (name == "random") {
    result = randomFunction(now);
  } else if (name == "darkness") {
    result = darknessFunction(now, params);
  } else {
    // Names are compared exactly, case included; returning here skips the log line below.
    return fail(fmt::format("unknown internal function: {}", name));
  }
  logf("callInternalFunction - res: {}", cutValueText(Value(result)));
  return result;
}

}  // namespace tq
