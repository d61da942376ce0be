/*
 * Tests the timer at three levels: the calendar functions against tables of instants in a chosen
 * zone, the whole task loop on a clock that jumps instead of sleeping, and a single tick handed
 * over directly. For the loop, one fake clock serves both as the family's waits and as the
 * engine's wall time, so the two move together. Each wait spends one unit of a budget; once that
 * is gone the task blocks until it is cancelled, which leaves the log and the recorded waits
 * stable enough to check.
 */
#include "connectors/timer/timer_trigger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/log.h"
#include "core/text.h"
#include "testing/scoped_tz.h"

// Records are written with designated initializers; the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Sets the process's local zone for the life of the object.
using LocalZone = testing::ScopedTZ;

// Goes through timegm, so the result does not depend on the local zone in force. struct tm counts
// years from 1900 and months from 0: March 2025 is stored as 125 and 2.
WallTime utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

// A wall time of the current local zone; isdst picks one of a repeated hour.
WallTime local(int y, int mo, int d, int h, int mi, int s, int isdst = -1) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // With -1, mktime decides by itself whether summer time applies. In Berlin, 02:00 on 2025-10-26
  // is 00:00 UTC with 1 and 01:00 UTC with 0. The result depends on the zone in force at the call.
  t.tm_isdst = isdst;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

// Comparing text makes a failed expectation readable. A time_t holds whole seconds, so a
// difference smaller than a second can go unnoticed.
std::string showUtc(WallTime t) {
  time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm u {};
  gmtime_r(&s, &u);
  char buf[40];
  strftime(buf, sizeof buf, "%F %T UTC", &u);
  return buf;
}

// Both instants are given in UTC, which stays unambiguous where local times are skipped or
// repeated. The numbers in the lists do not affect the result, because getNextBoundary only looks
// at which lists are non-empty: "minutes beat hours" expects 08:06 local time although its hour
// list holds 7.
TEST(GetNextBoundary, StartsTheNextUnitOfTheFinestList) {
  struct Case {
    const char* name;
    const char* zone;
    DataSource source;
    WallTime from;  // UTC instants; local times in the names
    WallTime want;
  } cases[] = {
      {"seconds 08:05:00.4",
       "Europe/Berlin",
       {.ScheduleSeconds = {0}},
       utc(2025, 3, 7, 7, 5, 0) + 400ms,
       utc(2025, 3, 7, 7, 5, 1)},
      {"minutes 08:05:59.9",
       "Europe/Berlin",
       {.ScheduleMinutes = {0}},
       utc(2025, 3, 7, 7, 5, 59) + 900ms,
       utc(2025, 3, 7, 7, 6, 0)},
      {"minutes beat hours",
       "Europe/Berlin",
       {.ScheduleMinutes = {0}, .ScheduleHours = {7}},
       utc(2025, 3, 7, 7, 5, 10),
       utc(2025, 3, 7, 7, 6, 0)},
      {"hours 08:05",
       "Europe/Berlin",
       {.ScheduleHours = {7}},
       utc(2025, 3, 7, 7, 5, 0),
       utc(2025, 3, 7, 8, 0, 0)},
      {"hours at 23:00 roll into the next day",
       "Europe/Berlin",
       {.ScheduleHours = {23}},
       utc(2025, 3, 7, 22, 0, 0),
       utc(2025, 3, 7, 23, 0, 0)},
      {"day past January's end",
       "Europe/Berlin",
       {.ScheduleDays = {1}},
       utc(2025, 1, 31, 11, 0, 0),
       utc(2025, 1, 31, 23, 0, 0)},
      {"weekdays on leap February 28",
       "Europe/Berlin",
       {.ScheduleWeekdays = {4}},
       utc(2024, 2, 28, 12, 0, 0),
       utc(2024, 2, 28, 23, 0, 0)},
      {"months on December 31",
       "Europe/Berlin",
       {.ScheduleMonths = {1}},
       utc(2025, 12, 31, 12, 0, 0),
       utc(2025, 12, 31, 23, 0, 0)},
      {"years at the last second of the year",
       "Europe/Berlin",
       {.ScheduleYears = {2026}},
       utc(2025, 12, 31, 22, 59, 59),
       utc(2025, 12, 31, 23, 0, 0)},
      {"no list: the next minute",
       "Europe/Berlin",
       {},
       utc(2025, 3, 7, 7, 5, 10),
       utc(2025, 3, 7, 7, 6, 0)},
      // Spring forward: 02:00 CET becomes 03:00 CEST at 01:00 UTC.
      {"hours into the spring gap",
       "Europe/Berlin",
       {.ScheduleHours = {3}},
       utc(2025, 3, 30, 0, 30, 0),
       utc(2025, 3, 30, 1, 0, 0)},
      {"seconds across the spring gap",
       "Europe/Berlin",
       {.ScheduleSeconds = {0}},
       utc(2025, 3, 30, 0, 59, 59),
       utc(2025, 3, 30, 1, 0, 0)},
      {"midnight after the spring change",
       "Europe/Berlin",
       {.ScheduleDays = {31}},
       utc(2025, 3, 30, 12, 0, 0),
       utc(2025, 3, 30, 22, 0, 0)},
      // Fall back: 03:00 CEST becomes 02:00 CET at 01:00 UTC; 02:xx occurs twice.
      {"seconds in the first 02:30",
       "Europe/Berlin",
       {.ScheduleSeconds = {1}},
       utc(2025, 10, 26, 0, 30, 0),
       utc(2025, 10, 26, 0, 30, 1)},
      {"seconds in the second 02:30",
       "Europe/Berlin",
       {.ScheduleSeconds = {1}},
       utc(2025, 10, 26, 1, 30, 0),
       utc(2025, 10, 26, 1, 30, 1)},
      {"minutes from 02:59:30 CEST to 02:00 CET",
       "Europe/Berlin",
       {.ScheduleMinutes = {0}},
       utc(2025, 10, 26, 0, 59, 30),
       utc(2025, 10, 26, 1, 0, 0)},
      {"hours from 01:30 CEST to 02:00 CEST",
       "Europe/Berlin",
       {.ScheduleHours = {2}},
       utc(2025, 10, 25, 23, 30, 0),
       utc(2025, 10, 26, 0, 0, 0)},
      {"hours from 02:10 CEST to 03:00 CET",
       "Europe/Berlin",
       {.ScheduleHours = {3}},
       utc(2025, 10, 26, 0, 10, 0),
       utc(2025, 10, 26, 2, 0, 0)},
      {"hours from 02:10 CET to 03:00 CET",
       "Europe/Berlin",
       {.ScheduleHours = {3}},
       utc(2025, 10, 26, 1, 10, 0),
       utc(2025, 10, 26, 2, 0, 0)},
      {"midnight after the autumn change",
       "Europe/Berlin",
       {.ScheduleDays = {27}},
       utc(2025, 10, 26, 12, 0, 0),
       utc(2025, 10, 26, 23, 0, 0)},
      // Santiago moves from 24:00 -04 to 01:00 -03: that midnight does not exist.
      {"missing midnight",
       "America/Santiago",
       {.ScheduleDays = {8}},
       utc(2024, 9, 7, 16, 0, 0),
       utc(2024, 9, 8, 4, 0, 0)},
      // Past 2038-01-19 03:14:07 UTC, the last second of a 32-bit time_t.
      {"seconds across the last 32-bit second",
       "Europe/Berlin",
       {.ScheduleSeconds = {0}},
       utc(2038, 1, 19, 3, 14, 7),
       utc(2038, 1, 19, 3, 14, 8)},
      {"hours into the spring gap of 2040",
       "Europe/Berlin",
       {.ScheduleHours = {3}},
       utc(2040, 3, 25, 0, 30, 0),
       utc(2040, 3, 25, 1, 0, 0)},
      {"years at the last second of 2040",
       "Europe/Berlin",
       {.ScheduleYears = {2041}},
       utc(2040, 12, 31, 22, 59, 59),
       utc(2040, 12, 31, 23, 0, 0)},
  };
  for (const auto& c : cases) {
    // Set anew for each row before the call, since the calendar functions read the process's zone.
    // The row's instants were built in UTC and do not shift with it.
    LocalZone zone(c.zone);
    // As an example, take the row from 02:10 CEST to 03:00 CET. The hour step asks for 03:00,
    // first with the summer-time flag; that instant is really 02:00 CET, so its fields differ and
    // it is rejected. The second attempt, with the flag at -1, gives 03:00 CET, which is 02:00
    // UTC.
    EXPECT_EQ(showUtc(getNextBoundary(c.from, c.source)), showUtc(c.want)) << c.name;
  }
}

TEST(GetNextBoundary, FollowsTheLocalZone) {
  DataSource hourly{.ScheduleHours = {1}};
  // India is 5:30 ahead of UTC: its hours start at half past in UTC.
  LocalZone zone("Asia/Kolkata");
  // The start is 12:35 local time and the next full hour 13:00, which is 07:30 UTC. Rounding up in
  // UTC would give 08:00 instead.
  EXPECT_EQ(showUtc(getNextBoundary(utc(2025, 3, 7, 7, 5, 0), hourly)),
            showUtc(utc(2025, 3, 7, 7, 30, 0)));
}

// An empty list allows everything. Weekday and day of the month must both match, so Monday the 8th
// fails a schedule for Monday and the 1st. A value that cannot occur never matches: midnight has
// hour 0, not 24.
TEST(MatchSchedule, CombinesEveryListWithAnd) {
  // Must come before the table, because its rows call local(), which converts in the zone in force
  // at that moment.
  LocalZone zone("Europe/Berlin");
  struct Case {
    const char* name;
    DataSource source;
    WallTime at;
    bool want;
  } cases[] = {
      {"no lists", {}, local(2025, 3, 7, 8, 5, 0), true},
      {"7:00",
       {.ScheduleMinutes = {0, 30}, .ScheduleHours = {7}},
       local(2025, 3, 7, 7, 0, 0),
       true},
      {"7:30",
       {.ScheduleMinutes = {0, 30}, .ScheduleHours = {7}},
       local(2025, 3, 7, 7, 30, 0),
       true},
      {"7:15",
       {.ScheduleMinutes = {0, 30}, .ScheduleHours = {7}},
       local(2025, 3, 7, 7, 15, 0),
       false},
      {"8:00",
       {.ScheduleMinutes = {0, 30}, .ScheduleHours = {7}},
       local(2025, 3, 7, 8, 0, 0),
       false},
      {"second 30", {.ScheduleSeconds = {0, 30}}, local(2025, 3, 7, 8, 5, 30), true},
      {"second 15", {.ScheduleSeconds = {0, 30}}, local(2025, 3, 7, 8, 5, 15), false},
      {"day 31 in March", {.ScheduleDays = {31}}, local(2025, 3, 31, 0, 0, 0), true},
      {"day 31, May 1st", {.ScheduleDays = {31}}, local(2025, 5, 1, 0, 0, 0), false},
      {"Monday the 1st",
       {.ScheduleWeekdays = {1}, .ScheduleDays = {1}},
       local(2025, 9, 1, 0, 0, 0),
       true},
      {"Wednesday the 1st",
       {.ScheduleWeekdays = {1}, .ScheduleDays = {1}},
       local(2025, 10, 1, 0, 0, 0),
       false},
      {"Monday the 8th",
       {.ScheduleWeekdays = {1}, .ScheduleDays = {1}},
       local(2025, 9, 8, 0, 0, 0),
       false},
      {"Sunday is 0", {.ScheduleWeekdays = {0}}, local(2025, 3, 9, 12, 0, 0), true},
      {"December", {.ScheduleMonths = {12}}, local(2025, 12, 1, 0, 0, 0), true},
      {"not December", {.ScheduleMonths = {12}}, local(2025, 11, 30, 23, 59, 59), false},
      {"year", {.ScheduleYears = {2024, 2025}}, local(2025, 1, 1, 0, 0, 0), true},
      {"other year", {.ScheduleYears = {2024}}, local(2025, 1, 1, 0, 0, 0), false},
      {"hour out of range", {.ScheduleHours = {24}}, local(2025, 3, 8, 0, 0, 0), false},
      {"second CET 02:00", {.ScheduleHours = {2}}, local(2025, 10, 26, 2, 0, 0, 0), true},
      // Summer time past 2038: 10:00 UTC is 12:00 CEST.
      {"noon CEST in 2040",
       {.ScheduleHours = {12}, .ScheduleYears = {2040}},
       utc(2040, 7, 1, 10, 0, 0),
       true},
      {"not 11:00 in summer 2040", {.ScheduleHours = {11}}, utc(2040, 7, 1, 10, 0, 0), false},
      {"2040 is not 2038", {.ScheduleYears = {2038}}, utc(2040, 7, 1, 10, 0, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchSchedule(c.at, c.source), c.want) << c.name;
}

TEST(TimerVariables, DescribeTheTickInLocalTime) {
  LocalZone zone("Europe/Berlin");
  // The extra 700 ms check that fractions are dropped: the epoch is rounded down and the second
  // stays 0.
  const WallTime t = local(2025, 3, 7, 8, 5, 0) + 700ms;
  const VarMap vars = timerVariables(t, "morning");
  const int64_t epoch = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const VarMap want = {
      {"trigger_time", Value::int64(epoch)},
      {"epoch", Value::int64(epoch)},
      {"trigger_source", Value("morning")},
      {"hour", Value::native(8)},
      {"minute", Value::native(5)},
      {"second", Value::native(0)},
      {"date", Value("2025-03-07")},
      {"time", Value("08:05:00")},
      {"weekday", Value::native(5)},
      {"weekday_name", Value("Friday")},
      {"day", Value::native(7)},
      {"month", Value::native(3)},
      {"month_name", Value("March")},
      {"year", Value::native(2025)},
  };
  // Compares the maps as a whole, so a missing or surplus variable fails as well as a wrong value.
  EXPECT_EQ(Value(vars), Value(want)) << defaultText(Value(vars));

  // Past 2038, in summer time.
  const VarMap later = timerVariables(utc(2040, 7, 1, 10, 0, 0), "noon");
  // This is 10:00 UTC on that day. It exceeds 2147483647, the largest signed 32-bit number, so
  // narrowing the epoch on its way would show here.
  EXPECT_EQ(later.at("epoch"), Value::int64(2224749600));
  EXPECT_EQ(later.at("date"), Value("2040-07-01"));
  EXPECT_EQ(later.at("time"), Value("12:00:00"));
  EXPECT_EQ(later.at("weekday_name"), Value("Sunday"));
}

// A clock under the test's control. Every wait jumps the time to its target
// (plus an optional lateness) until the budget of waits is spent; the next
// wait then blocks until the task is cancelled.
class FakeClock : public TimerWaits {
 public:
  FakeClock(WallTime start, int budget) : wall_(start), budget_(budget) {}

  WallTime wallNow() {
    std::lock_guard lock(mu_);
    return wall_;
  }
  steady_clock::time_point monotonicNow() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  bool waitUntil(std::stop_token st, steady_clock::time_point t) override {
    std::unique_lock lock(mu_);
    // Recorded before advancing, so the wait that blocks is listed too. Monotonic time starts at
    // zero in this clock, which makes each entry the target's distance from the start of the run.
    monoWaits_.push_back(t - steady_clock::time_point());
    return advance(lock, st, t - mono_);
  }
  bool waitUntil(std::stop_token st, WallTime t) override {
    std::unique_lock lock(mu_);
    wallWaits_.push_back(t);
    return advance(lock, st, t - wall_);
  }
  // The next wait wakes this much after its target.
  void lateOnWait(size_t index, Duration late) {
    std::lock_guard lock(mu_);
    // Counts from 0 over monotonic and wall waits together, so 1 means the second wait of either
    // kind. It has to be set before the task gets there.
    lateAt_ = index;
    late_ = late;
  }
  // Blocks until the task waits beyond its budget or has ended its last wait.
  void awaitIdle() {
    std::unique_lock lock(mu_);
    // The flags stay set once raised, so a call made after the event returns at once. The result
    // is ignored: after five seconds the caller goes on and its own expectations decide.
    cv_.wait_for(lock, 5s, [&] { return blocked_ || cancelled_; });
  }
  // Only a wait beyond the budget raises this flag. The task may still be on its way to its last
  // log line when this returns, so tests that need that line wait for it separately.
  void awaitCancelled() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return cancelled_; });
  }
  std::vector<WallTime> wallWaits() {
    std::lock_guard lock(mu_);
    return wallWaits_;
  }
  std::vector<Duration> monoWaits() {
    std::lock_guard lock(mu_);
    return monoWaits_;
  }

 private:
  // Expects the lock to be held and the current wait to be recorded already; returns what
  // waitUntil must return, false only after cancellation.
  bool advance(std::unique_lock<std::mutex>& lock, std::stop_token st, Duration d) {
    if (budget_ == 0) {
      blocked_ = true;
      cv_.notify_all();
      // The predicate never holds, so nothing but the stop request ends this wait. The mutex is
      // released meanwhile, which lets the test read the records. Waiting with a stop token needs
      // condition_variable_any.
      cv_.wait(lock, st, [] { return false; });
      cancelled_ = true;
      cv_.notify_all();
      return false;
    }
    --budget_;
    // The current wait is already in one of the lists, so its index is the total minus one: with
    // two entries recorded, this is wait 1.
    if (monoWaits_.size() + wallWaits_.size() - 1 == lateAt_) d += late_;
    // A target that has already passed succeeds at once and moves nothing, as the TimerWaits
    // contract asks.
    if (d > Duration::zero()) {
      // Both clocks move by the same distance. The loop converts between monotonic and wall time,
      // and its tick times would be off if they drifted apart.
      wall_ += std::chrono::duration_cast<WallTime::duration>(d);
      mono_ += d;
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  WallTime wall_;
  steady_clock::time_point mono_{};
  int budget_;
  bool blocked_ = false;
  bool cancelled_ = false;
  // Matches no wait until lateOnWait() sets an index.
  size_t lateAt_ = SIZE_MAX;
  Duration late_{};
  std::vector<WallTime> wallWaits_;
  std::vector<Duration> monoWaits_;
};

// One engine with one timer source, run by a family on a fake clock.
class TimerLoop : public ::testing::Test {
 protected:
  // Starts the family on `source` at `start`; with `settle`, returns once the
  // task has spent its budget of waits.
  void run(DataSource source, WallTime start, int budget, bool settle = true,
           Duration lateOnSecondWait = {}) {
    // Sets the fields start() selects on, so that a test states only the settings it is about.
    source.ID = "t";
    source.Type = "timer";
    source.Enabled = true;
    source.Trigger = true;
    clock = std::make_shared<FakeClock>(start, budget);
    if (lateOnSecondWait != Duration::zero()) clock->lateOnWait(1, lateOnSecondWait);
    // The engine must read the clock that the waits advance, or the loop would wake for a boundary
    // and then see another time. The callback shares ownership, so the clock stays valid after a
    // later run() replaces the fixture's pointer.
    engine.setClock([c = clock] { return c->wallNow(); });
    DataSourceTable table;
    table.emplace("t", source);
    engine.setTables(std::move(table), {}, {}, {});
    family = std::make_unique<TimerTriggers>(clock);
    family->start(engine);
    // A task that ends by itself never exceeds its budget, and waiting for that would use up the
    // full five seconds. Such tests pass false and wait for a log line instead.
    if (settle) clock->awaitIdle();
  }
  // True when the lines holding `parts` appear in this order.
  bool inOrder(const std::vector<std::string>& parts) const {
    const auto lines = log.lines();
    auto it = lines.begin();
    for (const auto& part : parts) {
      it = std::find_if(it, lines.end(),
                        [&](const std::string& l) { return l.find(part) != std::string::npos; });
      if (it == lines.end()) return false;
      // Moves past the match, so one line cannot satisfy two parts. Other lines may lie between
      // them.
      ++it;
    }
    return true;
  }
  void stop() {
    family->stop(engine);
    clock->awaitCancelled();
  }
  // Counts ticks that passed the filters, since a tick they reject logs nothing.
  size_t fired() const { return log.count("handleTimerTick - trigger 't' fired"); }

  // Members are destroyed in reverse order, so the zone declared first goes last, and the family
  // goes before the engine that its tasks refer to. Keep this order when adding members.
  LocalZone zone{"Europe/Berlin"};
  LogCapture log;
  Engine engine;
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<TimerTriggers> family;
};

TEST_F(TimerLoop, ScheduleWakesEverySecondAndFiresOnMatches) {
  run({.ScheduleSeconds = {0, 30}}, local(2025, 3, 7, 8, 5, 10) + 250ms, 60);
  // Wakes at 08:05:11, :12, ... 08:06:10: fires at 08:05:30 and 08:06:00.
  auto waits = clock->wallWaits();
  // Sixty waits return, and the sixty-first, for 08:06:11, is recorded and then blocks. Index 59
  // is therefore 08:05:11 plus 59 seconds.
  ASSERT_EQ(waits.size(), 61u);
  EXPECT_EQ(waits[0], local(2025, 3, 7, 8, 5, 11));
  EXPECT_EQ(waits[59], local(2025, 3, 7, 8, 6, 10));
  EXPECT_EQ(fired(), 2u);
  EXPECT_EQ(log.count("HandleTriggerEvent - started for trigger: t"), 2u);
  stop();
  EXPECT_TRUE(log.waitFor("startTimerLoop - shutting down timer: t", 5s));
  const auto lines = log.lines();
  // Fixed positions work for these three because start() logs them before it launches the task, so
  // none of the task's lines can come between.
  EXPECT_EQ(lines[0], "StartTimerTriggers - checking 1 data sources");
  EXPECT_EQ(lines[1], "StartTimerTriggers - found enabled timer: t (interval: , schedule: true)");
  EXPECT_EQ(lines[2], "StartTimerTriggers - launching loop for: t");
  EXPECT_TRUE(log.contains("startTimerLoop - listening for schedule on timer: t"));
  EXPECT_TRUE(log.contains("Stopping timer 't'..."));
}

TEST_F(TimerLoop, FiltersSeeTheTickVariables) {
  // The schedule allows 08:05:30 and 08:06:00, and the filter on the second removes the latter.
  // The filter holds a floating-point 30 while the variable is a native integer, so this also
  // covers comparison across number types.
  run({.Filters = {{"second", Value(30.0)}, {"weekday_name", Value("Friday")}},
       .ScheduleSeconds = {0, 30}},
      local(2025, 3, 7, 8, 5, 10), 60);
  EXPECT_EQ(fired(), 1u);  // 08:05:30 only
  stop();
}

TEST_F(TimerLoop, InitialDelayAloneFiresOnceAndEnds) {
  // The zero delay uses one of the five waits and the task then ends, so it never blocks and must
  // not be waited for as idle.
  run({.InitialDelay = "0s"}, local(2025, 3, 7, 8, 5, 10), 5, false);
  EXPECT_TRUE(log.waitFor("has no interval", 5s));
  EXPECT_TRUE(inOrder({
      "startTimerLoop - timer 't' waiting for initial_delay: 0s",
      "startTimerLoop - initial_delay finished, firing timer 't' for startup",
      "handleTimerTick - trigger 't' fired",
      "] HandleTriggerEvent - started for trigger: t",
      "startTimerLoop - timer 't' has no interval and no schedule configured. Exiting loop.",
  }));
  EXPECT_EQ(fired(), 1u);
  // Calls the family directly, because the fixture's stop() would wait for a cancelled wait that
  // this finished task never makes.
  family->stop(engine);
}

TEST_F(TimerLoop, InitialDelayOutsideTheScheduleSkipsTheStartupTick) {
  // The delay takes the first of the three waits, and the wake-ups at 13:00 and 14:00 take the
  // others. None falls in hour 7, so nothing fires.
  run({.InitialDelay = "10s", .ScheduleHours = {7}}, local(2025, 3, 7, 12, 0, 0), 3);
  EXPECT_TRUE(log.contains(
      "startTimerLoop - initial_delay finished, but schedule not met for 't'. Skipping startup "
      "tick."));
  EXPECT_EQ(fired(), 0u);
  // Then hourly wake-ups from 13:00 on.
  auto waits = clock->wallWaits();
  ASSERT_GE(waits.size(), 1u);
  EXPECT_EQ(waits[0], local(2025, 3, 7, 13, 0, 0));
  EXPECT_EQ(clock->monoWaits().at(0), 10s);
  stop();
  EXPECT_TRUE(log.waitFor("startTimerLoop - shutting down timer: t", 5s));
}

TEST_F(TimerLoop, CancelDuringTheInitialDelayEndsQuietly) {
  // With a budget of 0 the very first wait, the one for the delay, blocks, so the cancellation
  // arrives there. The loop then returns before it chooses a mode, which is why neither a tick nor
  // the shutdown line is expected.
  run({.Interval = "1s", .InitialDelay = "1h"}, local(2025, 3, 7, 12, 0, 0), 0);
  stop();
  EXPECT_TRUE(log.contains("Stopping timer 't'..."));
  EXPECT_FALSE(log.contains("shutting down"));
  EXPECT_FALSE(log.contains("firing timer"));
}

TEST_F(TimerLoop, IntervalTicksArePeriodicAndFilteredBySchedule) {
  // "1m" filtered to hour 7, started at 06:58:30: ticks at 06:59:30 (outside the
  // hour), 07:00:30 and 07:01:30. The first tick comes one period after start.
  run({.Interval = "1m", .ScheduleHours = {7}}, local(2025, 3, 7, 6, 58, 30), 3);
  // Targets count from the start of the run and not from the previous tick, so they grow by one
  // period each. The last one, 240 s, is the wait that blocks.
  EXPECT_EQ(clock->monoWaits(), (std::vector<Duration>{60s, 120s, 180s, 240s}));
  EXPECT_EQ(fired(), 2u);
  EXPECT_TRUE(log.contains("startTimerLoop - listening for timer: t (every 1m)"));
  stop();
  EXPECT_TRUE(log.waitFor("startTimerLoop - shutting down timer: t", 5s));
}

TEST_F(TimerLoop, LateTicksAreDroppedNotQueued) {
  // The second wait wakes 25 s late: that tick is delivered, the two that fell
  // due meanwhile (30 s, 40 s) are dropped, and the grid goes on at 50 s.
  run({.Interval = "10s"}, local(2025, 3, 7, 6, 0, 0), 4, true, 25s);
  // The wait for 20 s ends at 45 s. Lateness over period is 25 / 10 = 2 in whole numbers, so the
  // next target is 20 + 10 * (2 + 1) = 50 s. Ticks due at 10, 20, 50 and 60 s are delivered, and
  // the wait for 70 s blocks.
  EXPECT_EQ(clock->monoWaits(), (std::vector<Duration>{10s, 20s, 50s, 60s, 70s}));
  EXPECT_EQ(fired(), 4u);
  stop();
}

TEST_F(TimerLoop, UnusableIntervalsEndTheTask) {
  struct Case {
    const char* interval;
    const char* line;  // the task's last line, or empty for none
  } cases[] = {
      {"abc", ""},
      {"0s", ""},
      {"-5s", "startTimerLoop - timer 't' has a negative interval: -5s. Exiting loop."},
  };
  for (const auto& c : cases) {
    // The cases share one capture, and lines left from the previous case would satisfy the waits
    // below.
    log.clear();
    // The minute list matches 12:00:00, so the start-up tick fires. It also proves that an
    // unusable interval does not fall back to the schedule: that mode would show up as a
    // wall-clock wait.
    run({.Interval = c.interval, .InitialDelay = "0s", .ScheduleMinutes = {0}},
        local(2025, 3, 7, 12, 0, 0), 1, false);
    // The start-up tick runs at 12:00:00, then the task ends without a schedule wait.
    EXPECT_TRUE(log.waitFor("firing timer 't' for startup", 5s)) << c.interval;
    if (*c.line) {
      EXPECT_TRUE(log.waitFor(c.line, 5s)) << c.interval;
    }
    family->stop(engine);
    EXPECT_TRUE(clock->wallWaits().empty()) << c.interval;
    EXPECT_FALSE(log.contains("listening")) << c.interval;
  }
}

TEST(HandleTimerTick, FiltersTransformsAndDispatches) {
  LogCapture log;
  Engine engine;
  DataSource source{.ID = "t", .Type = "timer", .Filters = {{"year", Value("*")}}};
  // No zone is set, because no expectation here depends on it: in March the year is the same
  // everywhere, and hour 99 exists nowhere.
  TimerTriggers::handleTimerTick(engine, utc(2025, 3, 7, 7, 5, 0), source);
  EXPECT_EQ(log.count("handleTimerTick - trigger 't' fired"), 1u);
  EXPECT_EQ(log.count("HandleTriggerEvent - started for trigger: t"), 1u);

  log.clear();
  // The filters run before the line about firing is logged, so a rejected tick leaves the log
  // completely empty.
  source.Filters = {{"hour", Value("99")}};
  TimerTriggers::handleTimerTick(engine, utc(2025, 3, 7, 7, 5, 0), source);
  EXPECT_TRUE(log.lines().empty());

  log.clear();
  source.Filters = {};
  // Copying a variable that does not exist makes the transformation fail. The tick is then logged
  // as failed and dropped, not dispatched with its untransformed variables. The filters are
  // cleared first so that it gets this far.
  source.Transformations = {{.Type = "copy", .In = "missing", .Out = "x"}};
  TimerTriggers::handleTimerTick(engine, utc(2025, 3, 7, 7, 5, 0), source);
  EXPECT_TRUE(log.contains("handleTimerTick - trigger 't' transformations failed"));
  EXPECT_FALSE(log.contains("HandleTriggerEvent"));
}

}  // namespace
}  // namespace tq
