#include "connectors/timer/timer_trigger.h"

#include <time.h>

#include <algorithm>
#include <vector>

#include "core/duration.h"
#include "core/log.h"
#include "engine/dispatch.h"
#include "flows/functions.h"
#include "shaping/transform.h"

namespace tq {

namespace {

using std::chrono::seconds;

struct tm localFields(WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  struct tm lt {};
  localtime_r(&secs, &lt);
  return lt;
}

bool listAllows(const std::vector<int32_t>& list, int value) {
  return list.empty() || std::ranges::find(list, value) != list.end();
}

bool sameWallFields(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// An instant later than `after` whose local wall time is `fields` after
// calendar normalisation, or nullopt; see getNextBoundary for gaps and
// repeated times.
std::optional<WallTime> localCalendarTime(const struct tm& fields, int isdstHint, WallTime after) {
  struct tm wanted = fields;
  timegm(&wanted);  // normalises the fields without any zone
  auto accept = [&](struct tm candidate, bool mustMatch) -> std::optional<WallTime> {
    time_t t = mktime(&candidate);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    if (mustMatch && !sameWallFields(candidate, wanted)) return std::nullopt;
    WallTime w = std::chrono::system_clock::from_time_t(t);
    if (w <= after) return std::nullopt;
    return w;
  };
  struct tm hinted = fields;
  hinted.tm_isdst = isdstHint;
  if (auto w = accept(hinted, true)) return w;
  struct tm any = fields;
  any.tm_isdst = -1;
  return accept(any, false);
}

}  // namespace

bool hasSchedule(const DataSource& s) {
  return !s.ScheduleSeconds.empty() || !s.ScheduleMinutes.empty() || !s.ScheduleHours.empty() ||
         !s.ScheduleWeekdays.empty() || !s.ScheduleDays.empty() || !s.ScheduleMonths.empty() ||
         !s.ScheduleYears.empty();
}

WallTime getNextBoundary(WallTime now, const DataSource& s) {
  const WallTime whole = std::chrono::floor<seconds>(now);
  const struct tm lt = localFields(now);
  if (!s.ScheduleSeconds.empty()) return whole + seconds(1);

  const bool byHour = s.ScheduleMinutes.empty() && !s.ScheduleHours.empty();
  const bool byDay = s.ScheduleMinutes.empty() && s.ScheduleHours.empty() &&
                     (!s.ScheduleDays.empty() || !s.ScheduleWeekdays.empty() ||
                      !s.ScheduleMonths.empty() || !s.ScheduleYears.empty());
  if (!byHour && !byDay) {
    // The next minute; tm_sec is 60 only during a leap second.
    return whole + seconds(std::max(1, 60 - lt.tm_sec));
  }
  struct tm next = lt;
  next.tm_sec = 0;
  next.tm_min = 0;
  if (byHour) {
    next.tm_hour += 1;
  } else {
    next.tm_hour = 0;
    next.tm_mday += 1;
  }
  if (auto b = localCalendarTime(next, lt.tm_isdst, now)) return *b;
  // The C library could not place the time (out of range): wait one unit
  // rather than wake at once again.
  return whole + (byHour ? seconds(3600) : seconds(86400));
}

bool matchSchedule(WallTime t, const DataSource& s) {
  const struct tm lt = localFields(t);
  return listAllows(s.ScheduleSeconds, lt.tm_sec) && listAllows(s.ScheduleMinutes, lt.tm_min) &&
         listAllows(s.ScheduleHours, lt.tm_hour) && listAllows(s.ScheduleDays, lt.tm_mday) &&
         listAllows(s.ScheduleWeekdays, lt.tm_wday) &&
         listAllows(s.ScheduleMonths, lt.tm_mon + 1) &&
         listAllows(s.ScheduleYears, lt.tm_year + 1900);
}

VarMap timerVariables(WallTime t, const std::string& sourceId) {
  VarMap vars = localTimeVariables(t);
  vars.emplace("trigger_time", vars.at("epoch"));
  vars.emplace("trigger_source", Value(sourceId));
  return vars;
}

std::chrono::steady_clock::time_point TimerWaits::monotonicNow() {
  return std::chrono::steady_clock::now();
}

bool TimerWaits::waitUntil(std::stop_token st, std::chrono::steady_clock::time_point t) {
  return sleepFor(st, t - std::chrono::steady_clock::now());
}

bool TimerWaits::waitUntil(std::stop_token st, WallTime t) { return sleepUntil(st, t); }

TimerTriggers::TimerTriggers(std::shared_ptr<TimerWaits> waits) : waits_(std::move(waits)) {}

void TimerTriggers::start(Engine& engine) {
  auto sources = engine.dataSources();
  logf("StartTimerTriggers - checking {} data sources", sources->size());
  for (const auto& [id, source] : *sources) {
    if (!source.Enabled || !source.Trigger || source.Type != "timer") continue;
    logf("StartTimerTriggers - found enabled timer: {} (interval: {}, schedule: {})", id,
         source.Interval, hasSchedule(source));
    logf("StartTimerTriggers - launching loop for: {}", id);
    auto started =
        timer_tasks.start(id, [&engine, waits = waits_, copy = source](std::stop_token st) {
          startTimerLoop(engine, *waits, st, copy);
        });
    if (!started) logf("StartTimerTriggers - cannot start '{}': {}", id, started.error().message);
  }
}

void TimerTriggers::stop(Engine&) {
  for (const std::string& id : timer_tasks.keys()) logf("Stopping timer '{}'...", id);
  timer_tasks.stopAll();
}

namespace {

// The first instant from `after` on (exclusive) at which a schedule-only
// timer fires: the boundaries are walked until one matches the schedule, at
// most kSearch of them, so a schedule that matches rarely or never costs a
// bounded amount of work (then nullopt).
std::optional<WallTime> nextScheduledFire(WallTime after, const DataSource& source) {
  constexpr int kSearch = 4096;
  WallTime t = after;
  for (int i = 0; i < kSearch; ++i) {
    t = getNextBoundary(t, source);
    if (matchSchedule(t, source)) return t;
  }
  return std::nullopt;
}

// The timer's entry in the engine's trigger records. A task asked to stop
// reports nothing: its successor may already run under the same identifier.
struct TimerHealth {
  Engine& engine;
  const std::string& id;
  std::stop_token st;

  void running(bool on, const std::string& error = {}) const {
    if (st.stop_requested()) return;
    Observer& o = engine.observer();
    o.setRunning(FamilyId::Timer, id, on);
    if (!error.empty()) o.reportError(id, error);
    if (!on) o.setNextFire(id, std::nullopt);
  }
  void nextFire(std::optional<WallTime> at) const {
    if (!st.stop_requested()) engine.observer().setNextFire(id, at);
  }
};

}  // namespace

void TimerTriggers::startTimerLoop(Engine& engine, TimerWaits& waits, std::stop_token st,
                                   const DataSource& source) {
  const std::string& id = source.ID;
  const bool scheduled = hasSchedule(source);
  const TimerHealth health{engine, id, st};
  health.running(true);

  // Phase 1: the start-up tick.
  if (!source.InitialDelay.empty()) {
    if (auto delay = parseDuration(source.InitialDelay)) {
      logf("startTimerLoop - timer '{}' waiting for initial_delay: {}", id, source.InitialDelay);
      health.nextFire(engine.now() + std::chrono::duration_cast<WallTime::duration>(
                                         std::max(*delay, Duration::zero())));
      if (!waits.waitUntil(st, waits.monotonicNow() + std::max(*delay, Duration::zero()))) return;
      WallTime now = engine.now();
      if (scheduled && !matchSchedule(now, source)) {
        logf(
            "startTimerLoop - initial_delay finished, but schedule not met for '{}'. Skipping "
            "startup tick.",
            id);
      } else {
        logf("startTimerLoop - initial_delay finished, firing timer '{}' for startup", id);
        handleTimerTick(engine, now, source);
      }
    }
  }

  // Phase 2: the mode, chosen by the interval text alone.
  if (!source.Interval.empty()) {
    auto period = parseDuration(source.Interval);
    if (!period || *period == Duration::zero()) {
      health.running(false, period ? "interval is zero: the timer never fires"
                                   : "invalid interval: " + period.error().message);
      return;
    }
    if (*period < Duration::zero()) {
      logf("startTimerLoop - timer '{}' has a negative interval: {}. Exiting loop.", id,
           source.Interval);
      health.running(false, "negative interval: the timer never fires");
      return;
    }
    // Ticks lie on a grid of the period from here. A tick that falls due while
    // the previous one is handled (or while the task was not scheduled) is
    // delivered at once with the time it fell due; the other missed ones are
    // dropped and the grid goes on.
    auto next = waits.monotonicNow() + *period;
    logf("startTimerLoop - listening for timer: {} (every {})", id, source.Interval);
    // The wall time of the next tick, as the monotonic grid places it.
    auto wallOf = [&](std::chrono::steady_clock::time_point at) {
      return engine.now() +
             std::chrono::duration_cast<WallTime::duration>(at - waits.monotonicNow());
    };
    health.nextFire(scheduled ? std::nullopt : std::optional<WallTime>(wallOf(next)));
    while (waits.waitUntil(st, next)) {
      const auto due = next;
      const auto late = waits.monotonicNow() - due;
      next = due + *period * (late / *period + 1);
      const WallTime tick = engine.now() - std::chrono::duration_cast<WallTime::duration>(late);
      if (!scheduled) health.nextFire(wallOf(next));
      if (scheduled && !matchSchedule(tick, source)) continue;
      handleTimerTick(engine, tick, source);
    }
    logf("startTimerLoop - shutting down timer: {}", id);
    return;
  }

  if (scheduled) {
    logf("startTimerLoop - listening for schedule on timer: {}", id);
    std::optional<WallTime> announced;
    for (;;) {
      const WallTime boundary = getNextBoundary(engine.now(), source);
      if (!announced || *announced < boundary) {
        announced = nextScheduledFire(engine.now(), source);
        health.nextFire(announced);
      }
      if (!waits.waitUntil(st, boundary)) break;
      const WallTime tick = engine.now();
      // Woken before the boundary (the wall clock was set back): go round and
      // wait for it again.
      if (tick < boundary) continue;
      if (matchSchedule(tick, source)) handleTimerTick(engine, tick, source);
    }
    logf("startTimerLoop - shutting down timer: {}", id);
    return;
  }

  logf("startTimerLoop - timer '{}' has no interval and no schedule configured. Exiting loop.", id);
  health.running(false, source.InitialDelay.empty()
                            ? "no interval and no schedule: the timer never fires"
                            : std::string());
}

void TimerTriggers::handleTimerTick(Engine& engine, WallTime t, const DataSource& source) {
  static const TriggerRoute route{
      TriggerRoute::Untransformed::Event,
      [](const DataSource& s) { logf("handleTimerTick - trigger '{}' fired", s.ID); },
      [](const std::string&, const DataSource& s) {
        logf("handleTimerTick - trigger '{}' transformations failed", s.ID);
      },
      nullptr};
  routeTriggerEvent(engine, "", source, timerVariables(t, source.ID), route);
}

}  // namespace tq
