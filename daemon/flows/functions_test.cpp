/*
 * Checks the internal functions through callInternalFunction, with an engine whose clock is a
 * variable of the fixture. A test sets that clock, often to a local wall-clock time, and compares
 * the returned map, and in places the captured log lines, with expected values. Sunrise and sunset
 * are checked against published times for Berlin and, for a list of places, against a separate
 * calculation that does not use libnova. The zone has to be set before a local time is built or
 * read back, since both conversions use the zone current at that moment.
 */
#include "flows/functions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/log.h"
#include "engine/engine.h"
#include "flows/test_config.h"
#include "testing/scoped_tz.h"

namespace tq {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The constructor body runs once all members exist, so the clock callback can refer to now
// although it is declared after the engine. Until a test assigns it, now is the 1970 epoch.
class InternalFunctionTest : public ::testing::Test {
 protected:
  InternalFunctionTest() {
    // Reads now afresh on each call: assigning the member is all it takes to move the engine's
    // clock.
    engine.setClock([this] { return now; });
  }

  static void zone(const char* tz) { testing::ScopedTZ::set(tz); }

  // Members are built in order of declaration, so Berlin time is set up before the engine exists.
  testing::ScopedTZ tz_{"Europe/Berlin"};

  // The instant of a local wall-clock time in the current zone.
  static system_clock::time_point local(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(mktime(&tm));
  }

  VarMap call(std::string_view name, const VarMap& params = {}) {
    auto r = callInternalFunction(engine, name, params);
    // Not fatal: a failed call is recorded with the function's name, and the test goes on with an
    // empty map.
    EXPECT_TRUE(r.has_value()) << name;
    return r.value_or(VarMap{});
  }

  Engine engine;
  LogCapture log;
  system_clock::time_point now;

 private:
  std::optional<std::string> savedTz_;
};

TEST_F(InternalFunctionTest, TimeGivesLocalCalendarFields) {
  // 07:05:09 in Berlin is 06:05:09 UTC in winter. The extra 250 ms must leave no trace in the
  // whole-second fields.
  now = local(2025, 3, 2, 7, 5, 9) + 250ms;
  EXPECT_EQ(call("time"), (VarMap{
                              {"epoch", Value::int64(1740895509)},
                              {"hour", Value::native(7)},
                              {"minute", Value::native(5)},
                              {"second", Value::native(9)},
                              {"date", Value("2025-03-02")},
                              {"time", Value("07:05:09")},
                              {"weekday", Value::native(0)},
                              {"weekday_name", Value("Sunday")},
                              {"day", Value::native(2)},
                              {"month", Value::native(3)},
                              {"month_name", Value("March")},
                              {"year", Value::native(2025)},
                          }));
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(
                  "callInternalFunction - res: map[date:2025-03-02 day:2 epoch:1740895509 hour:7 "
                  "minute:5 month:3 month_name:March second:9 time:07:05:09 weekday:0 "
                  "weekday_name:Sunday year:2025]"));
  // Summer time: the same instant type, another offset.
  now = local(2025, 7, 26, 23, 59, 59);
  VarMap t = call("time");
  // 23:59:59 at UTC+2 is 21:59:59 UTC; taking the winter offset would give a value 3600 higher.
  EXPECT_EQ(t.at("epoch"), Value::int64(1753567199));
  EXPECT_EQ(t.at("time"), Value("23:59:59"));
  EXPECT_EQ(t.at("weekday_name"), Value("Saturday"));
  EXPECT_EQ(t.at("month_name"), Value("July"));

  // Past 2038, in summer time.
  now = system_clock::time_point(2224749600s);
  t = call("time");
  // Above 2147483647, the largest signed 32-bit number, so seconds narrowed to 32 bits on the way
  // would show up here.
  EXPECT_EQ(t.at("epoch"), Value::int64(2224749600));
  EXPECT_EQ(t.at("date"), Value("2040-07-01"));
  EXPECT_EQ(t.at("time"), Value("12:00:00"));
  EXPECT_EQ(t.at("year"), Value::native(2040));
}

TEST_F(InternalFunctionTest, StateDeviceRandomAndUnknownNames) {
  engine.WriteState("mode", Value::native(2));
  EXPECT_EQ(call("state", {{"name", Value("mode")}}), (VarMap{{"state", Value::native(2)}}));
  // A state that does not exist still yields the key, with a null value; the unusable names below
  // yield no key at all.
  EXPECT_EQ(call("state", {{"name", Value("other")}}), (VarMap{{"state", Value()}}));
  EXPECT_EQ(call("state", {{"name", Value(5.0)}}), VarMap{});
  EXPECT_EQ(call("state"), VarMap{});
  EXPECT_TRUE(log.contains("callInternalFunction - res: map[state:<nil>]"));

  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(call("device"), (VarMap{{"hostname", Value(host)}}));

  // The value is the last two digits of the nanosecond count, here 89. The cast is needed because
  // a clock with coarser ticks does not take nanoseconds implicitly.
  now = system_clock::time_point(duration_cast<system_clock::duration>(1740895509s + 123456789ns));
  EXPECT_EQ(call("random"), (VarMap{{"value", Value::int64(89)}}));

  // Drops the lines of the successful calls, so the final check shows that a failed call logs
  // nothing.
  log.clear();
  for (const char* name : {"Time", "set_state", ""}) {
    auto r = callInternalFunction(engine, name, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, std::string("unknown internal function: ") + name);
  }
  EXPECT_TRUE(log.lines().empty());
}

// --- darkness -----------------------------------------------------------------

int secondsOfDay(const Value& hhmmss) {
  // Turns "04:43:00" into 16980, so that times can be compared with a tolerance in seconds.
  int h = 0, m = 0, s = 0;
  EXPECT_EQ(std::sscanf(hhmmss.asString().c_str(), "%d:%d:%d", &h, &m, &s), 3);
  return h * 3600 + m * 60 + s;
}

// Sunrise and sunset by the NOAA solar calculator's formulas (an independent
// reference, good to well under a minute at mid latitudes): UTC instants of
// the events around the solar noon of the given date.
std::pair<system_clock::time_point, system_clock::time_point> noaaSunriseSunset(
    double lat, double lon, year_month_day date) {
  constexpr double rad = M_PI / 180;
  const sys_days day{date};
  const double jd0 = static_cast<double>(day.time_since_epoch().count()) + 2440587.5;
  // Finds one event: sign -1 goes back from solar noon to sunrise, +1 forward to sunset.
  auto solve = [&](int sign) {
    // The first guess is mean solar noon in minutes after 00:00 UTC, at 4 minutes per degree of
    // longitude: 13.405 degrees east gives 666.38, about 11:06.
    double minutes = 720 - 4 * lon;
    // The sun's position depends on the time of the event being sought, so each pass recomputes it
    // for the time the previous pass found.
    for (int i = 0; i < 4; ++i) {
      double jc = (jd0 + minutes / 1440 - 2451545) / 36525;
      double l0 = std::fmod(280.46646 + jc * (36000.76983 + jc * 0.0003032), 360);
      double m = 357.52911 + jc * (35999.05029 - 0.0001537 * jc);
      double e = 0.016708634 - jc * (0.000042037 + 0.0000001267 * jc);
      double c = std::sin(m * rad) * (1.914602 - jc * (0.004817 + 0.000014 * jc)) +
                 std::sin(2 * m * rad) * (0.019993 - 0.000101 * jc) +
                 std::sin(3 * m * rad) * 0.000289;
      double omega = 125.04 - 1934.136 * jc;
      double lambda = l0 + c - 0.00569 - 0.00478 * std::sin(omega * rad);
      double eps0 = 23 + (26 + (21.448 - jc * (46.815 + jc * (0.00059 - jc * 0.001813))) / 60) / 60;
      double eps = eps0 + 0.00256 * std::cos(omega * rad);
      double decl = std::asin(std::sin(eps * rad) * std::sin(lambda * rad));
      double y = std::pow(std::tan(eps * rad / 2), 2);
      double eqTime = 4 / rad *
                      (y * std::sin(2 * l0 * rad) - 2 * e * std::sin(m * rad) +
                       4 * e * y * std::sin(m * rad) * std::cos(2 * l0 * rad) -
                       0.5 * y * y * std::sin(4 * l0 * rad) - 1.25 * e * e * std::sin(2 * m * rad));
      // Half the length of the day as an angle, for a zenith distance of 90.833 degrees. Where the
      // sun never crosses that line the argument leaves -1 to 1 and acos gives NaN, so this
      // reference suits only places and dates that have both events.
      double ha = std::acos(std::cos(90.833 * rad) / (std::cos(lat * rad) * std::cos(decl)) -
                            std::tan(lat * rad) * std::tan(decl)) /
                  rad;
      // May fall outside 0 to 1440: sunrise in Sydney belongs to the previous UTC date and gives
      // negative minutes, which the addition below handles.
      minutes = 720 - 4 * lon - eqTime + sign * 4 * ha;
    }
    return system_clock::time_point(day) +
           duration_cast<system_clock::duration>(duration<double, std::ratio<60>>(minutes));
  };
  return {solve(-1), solve(+1)};
}

int localSecondsOfDay(system_clock::time_point t) {
  time_t tt = system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

TEST_F(InternalFunctionTest, DarknessMatchesPublishedTimesInBerlin) {
  // Published for Berlin on 21 June 2025: sunrise 04:43, sunset 21:33 (CEST).
  const VarMap berlin{{"latitude", Value("52.52")}, {"longitude", Value(13.405)}};
  now = local(2025, 6, 21, 12, 0, 0);
  VarMap r = call("darkness", berlin);
  EXPECT_NEAR(secondsOfDay(r.at("sunrise")), 4 * 3600 + 43 * 60, 60);
  EXPECT_NEAR(secondsOfDay(r.at("sunset")), 21 * 3600 + 33 * 60, 60);
  EXPECT_EQ(r.at("sunrise_hour"), Value::native(4));
  EXPECT_EQ(r.at("sunrise_minute"), Value::native(43));
  EXPECT_EQ(r.at("sunset_hour"), Value::native(21));
  EXPECT_EQ(r.at("sunset_minute"), Value::native(33));
  EXPECT_EQ(r.at("is_dark"), Value(false));
  EXPECT_EQ(r.size(), 7u);

  // Text and number coordinates read alike.
  EXPECT_EQ(call("darkness", {{"latitude", Value(52.52)}, {"longitude", Value("13.405")}}), r);

  // The moments lie on both sides of 04:43 and 21:33; 04:30, for one, is 13 minutes too early for
  // daylight.
  struct {
    int h, m;
    bool dark;
  } moments[] = {{0, 30, true}, {4, 30, true}, {5, 0, false}, {21, 0, false}, {22, 33, true}};
  for (const auto& mo : moments) {
    now = local(2025, 6, 21, mo.h, mo.m, 0);
    EXPECT_EQ(call("darkness", berlin).at("is_dark"), Value(mo.dark)) << mo.h << ":" << mo.m;
  }
}

TEST_F(InternalFunctionTest, DarknessBelongsToTheLocalDayEverywhere) {
  // Zones on both sides of Greenwich make the events spill into the neighbouring UTC date: sunset
  // in Los Angeles in June falls after 00:00 UTC, sunrise in Tokyo before it.
  struct Place {
    const char* zone;
    double lat, lon;
    year_month_day date;
  } places[] = {
      {"Europe/Berlin", 52.52, 13.405, 2025y / December / 21},
      {"America/Los_Angeles", 37.7749, -122.4194, 2025y / June / 21},
      {"America/Los_Angeles", 37.7749, -122.4194, 2025y / November / 2},  // end of summer time
      {"Australia/Sydney", -33.8688, 151.2093, 2025y / January / 15},
      {"Asia/Tokyo", 35.6762, 139.6503, 2025y / September / 23},
      {"America/Sao_Paulo", -23.5505, -46.6333, 2025y / March / 2},
      {"Europe/Berlin", 52.52, 13.405, 2040y / June / 21},  // past 2038
  };
  for (const Place& p : places) {
    zone(p.zone);
    auto [rise, set] = noaaSunriseSunset(p.lat, p.lon, p.date);
    now = local(static_cast<int>(p.date.year()), static_cast<int>(unsigned(p.date.month())),
                static_cast<int>(unsigned(p.date.day())), 13, 0, 0);
    VarMap r = call("darkness", {{"latitude", Value(p.lat)}, {"longitude", Value(p.lon)}});
    // The texts carry no date, so an event taken from the next day could pass here; the is_dark
    // check at 13:00 would then fail, because now would lie before that sunrise.
    EXPECT_NEAR(secondsOfDay(r.at("sunrise")), localSecondsOfDay(rise), 60) << p.zone;
    EXPECT_NEAR(secondsOfDay(r.at("sunset")), localSecondsOfDay(set), 60) << p.zone;
    EXPECT_EQ(r.at("is_dark"), Value(false)) << p.zone;
    // Still the same local day: the latest sunset in the list is Berlin's in June, so the clock
    // reaches about 22:33.
    now = set + 1h;
    EXPECT_EQ(
        call("darkness", {{"latitude", Value(p.lat)}, {"longitude", Value(p.lon)}}).at("is_dark"),
        Value(true))
        << p.zone;
  }
}

TEST_F(InternalFunctionTest, DarknessWithoutSunriseOrSunset) {
  const VarMap tromso{{"latitude", Value(69.65)}, {"longitude", Value(18.96)}};
  // Half past midnight and, below, noon are the hours at which an ordinary day would give the
  // opposite answer.
  now = local(2025, 6, 21, 0, 30, 0);
  EXPECT_EQ(call("darkness", tromso), (VarMap{{"is_dark", Value(false)},
                                              {"sunrise", Value("00:00:00")},
                                              {"sunset", Value("23:59:59")},
                                              {"sunrise_hour", Value::native(0)},
                                              {"sunrise_minute", Value::native(0)},
                                              {"sunset_hour", Value::native(23)},
                                              {"sunset_minute", Value::native(59)}}));
  now = local(2025, 12, 21, 12, 0, 0);
  EXPECT_EQ(call("darkness", tromso), (VarMap{{"is_dark", Value(true)},
                                              {"sunrise", Value("00:00:00")},
                                              {"sunset", Value("00:00:00")},
                                              {"sunrise_hour", Value::native(0)},
                                              {"sunrise_minute", Value::native(0)},
                                              {"sunset_hour", Value::native(0)},
                                              {"sunset_minute", Value::native(0)}}));
}

TEST_F(InternalFunctionTest, DarknessReadsUnusableCoordinatesAsZero) {
  now = local(2025, 6, 21, 12, 0, 0);
  VarMap zero = call("darkness", {{"latitude", Value(0.0)}, {"longitude", Value(0.0)}});
  EXPECT_EQ(call("darkness", {}), zero);
  EXPECT_EQ(call("darkness", {{"latitude", Value("north")}, {"longitude", Value(true)}}), zero);
  EXPECT_EQ(call("darkness", {{"latitude", Value::native(52)}, {"longitude", Value::int64(13)}}),
            call("darkness", {{"latitude", Value(52.0)}, {"longitude", Value(13.0)}}));
}

}  // namespace
}  // namespace tq
