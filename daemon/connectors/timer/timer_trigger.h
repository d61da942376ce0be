// Timer triggers: one task per enabled "timer" data source with `trigger`
// set. A timer fires the flows naming it
//   - on a fixed period (`interval`; late ticks are dropped, not queued),
//   - at the calendar boundaries that match its schedule lists (no
//     `interval`: it sleeps until the start of the next unit of its finest
//     listed unit and fires when that instant matches every list), or
//   - on the period, keeping only the ticks that match the schedule,
// and in every mode optionally once at start-up after `initial_delay`
// (`initial_delay` alone makes a one-shot timer).
//
// Calendar fields are those of the process's local time zone as the C
// library reports it, so a schedule wakes at the right wall time; waits for a
// boundary follow changes of the wall clock.
//
// A negative `interval` ends the task like a zero one, but with a log line
// (see startTimerLoop): the period of a ticker must be positive.
//
// Thread-safety: start() and stop() are called by the engine from one reload
// at a time; each task works on its own copy of its data source.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/records.h"
#include "core/task.h"
#include "core/value.h"
#include "engine/engine.h"

namespace tq {

using WallTime = std::chrono::system_clock::time_point;

// True when at least one of the seven schedule lists is non-empty.
bool hasSchedule(const DataSource& source);

// The next wake-up of a schedule-only timer after `now`: the start of the
// next second, minute, hour or day (midnight), by the finest unit that has a
// non-empty list (the next minute when none has). Always later than `now`.
//
// Seconds and minutes count forward from `now` (every zone offset in use is a
// whole number of minutes), so they neither skip nor repeat the hour that a
// daylight-saving change folds. Hours and days are calendar arithmetic in the
// local zone with the usual normalisation (hour 24 is the next midnight, a
// day past the month's end is the 1st of the next month); a wall time that a
// change skips becomes the instant after the change, and of a wall time that
// occurs twice, the one with `now`'s daylight-saving flag is taken when it is
// still ahead, else the one the C library chooses.
WallTime getNextBoundary(WallTime now, const DataSource& source);

// True when the local calendar fields of `t` are in every non-empty schedule
// list (0 = Sunday for weekdays, 1 = January for months).
bool matchSchedule(WallTime t, const DataSource& source);

// The trigger variables of a tick at `t` for the data source `sourceId`:
// trigger_time and epoch (64-bit, whole seconds), the native-integer fields
// hour, minute, second, weekday, day, month and year, and the texts date
// (YYYY-MM-DD), time (HH:MM:SS), weekday_name, month_name and
// trigger_source.
VarMap timerVariables(WallTime t, const std::string& sourceId);

// How timer tasks wait. The default waits on the machine's clocks; tests
// substitute a controlled clock (together with Engine::setClock, which gives
// the wall time of ticks). Every wait returns false when the task is
// cancelled before the instant is reached, and true at once for an instant
// that has passed.
class TimerWaits {
 public:
  virtual ~TimerWaits() = default;
  // Monotonic time, for the interval ticker and the initial delay.
  virtual std::chrono::steady_clock::time_point monotonicNow();
  virtual bool waitUntil(std::stop_token st, std::chrono::steady_clock::time_point t);
  // Waits until the wall clock reaches `t` (schedule boundaries).
  virtual bool waitUntil(std::stop_token st, WallTime t);
};

class TimerTriggers final : public TriggerFamily {
 public:
  explicit TimerTriggers(std::shared_ptr<TimerWaits> waits = std::make_shared<TimerWaits>());

  // StartTimerTriggers: one task per enabled timer trigger.
  void start(Engine& engine) override;
  // StopTimerTriggers: stops every timer task without waiting for it.
  void stop(Engine& engine) override;

  // The body of one timer task; returns when the task ends.
  static void startTimerLoop(Engine& engine, TimerWaits& waits, std::stop_token st,
                             const DataSource& source);
  // Builds the variables of a tick at `t`, filters, transforms and
  // dispatches it.
  static void handleTimerTick(Engine& engine, WallTime t, const DataSource& source);

 private:
  const std::shared_ptr<TimerWaits> waits_;
  // One task per timer, keyed by data source id.
  TaskSet timer_tasks;
};

inline constexpr FieldInfo kTimerFields[] = {
    {"interval", "the period of the ticks; with a schedule, ticks outside it are skipped"},
    {"initial_delay", "one tick this long after the start (when the schedule allows)"},
    {"schedule_seconds", "the seconds (0 to 59) it fires at"},
    {"schedule_minutes", "the minutes (0 to 59) it fires at"},
    {"schedule_hours", "the hours (0 to 23) it fires at"},
    {"schedule_weekdays", "the days of the week (0 Sunday to 6 Saturday) it fires on"},
    {"schedule_days", "the days of the month (1 to 31) it fires on"},
    {"schedule_months", "the months (1 to 12) it fires in"},
    {"schedule_years", "the years (such as 2027) it fires in"},
};
inline constexpr VariableInfo kTimerVariables[] = {
    {"trigger_time", "the tick's time, whole seconds since 1970"},
    {"trigger_source", "the data source's id"},
    {"epoch", "the same as trigger_time"},
    {"hour", "0 to 23"},
    {"minute", "0 to 59"},
    {"second", "0 to 59"},
    {"date", "YYYY-MM-DD"},
    {"time", "HH:MM:SS"},
    {"weekday", "0 Sunday to 6 Saturday"},
    {"weekday_name", "Sunday to Saturday"},
    {"day", "the day of the month, 1 to 31"},
    {"month", "1 to 12"},
    {"month_name", "January to December"},
    {"year", "the full year"},
};

// The timer connector: the "timer" trigger family.
class TimerConnector final : public Connector {
 public:
  explicit TimerConnector(std::shared_ptr<TimerWaits> waits = std::make_shared<TimerWaits>())
      : waits_(std::move(waits)) {}
  void install(Registry& registry) override {
    registry.describe({.name = "timer",
                       .kind = TypeKind::DataSource,
                       .trigger = true,
                       .description = "fires on a period, on calendar times, or both",
                       .fields = kTimerFields,
                       .variables = kTimerVariables});
    registry.setFamily(FamilyId::Timer, std::make_unique<TimerTriggers>(waits_));
  }

 private:
  std::shared_ptr<TimerWaits> waits_;
};

}  // namespace tq
