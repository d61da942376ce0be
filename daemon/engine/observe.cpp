/*
 * Keeps a bounded in-memory history of runs and trigger activity and turns it into values for
 * display. A run starts with beginRun, which puts its record in a ring; steps are added to the
 * record while the run goes on, and endRun closes it. Readers get copies, so formatting takes no
 * lock. The ring, the trigger table and each record have their own mutex, while the counters are
 * relaxed atomics. Adding steps relies on one writer per record; snapshots may be taken meanwhile
 * from other threads.
 */
#include "engine/observe.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <ctime>

#include "core/text.h"

namespace tq {

// --- RunRecord ------------------------------------------------------------------

int64_t coarseMicros() {
  // The coarse clock is cheap to read but advances in steps of a kernel tick. It has no relation
  // to the time of day, so just differences between two results mean something. 2 s and 3,500,000
  // ns give 2,003,500.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// `flow` must not be null, as its id and step count are read here. The record shares ownership, so
// the flow stays alive after a reload replaces the tables.
RunRecord::RunRecord(std::string runId, std::shared_ptr<const Flow> flow, RunOrigin origin,
                     WallClock::time_point now)
    : flow_(std::move(flow)) {
  head_.runId = std::move(runId);
  head_.flowId = flow_->ID;
  head_.origin = std::move(origin);
  head_.started = now;
  // One slot per step is enough for a run that goes straight through. Jumps back can visit more,
  // and addStep then grows the list.
  visits_.resize(std::min(flow_->Steps.size(), kMaxTracedSteps));
}

// Must be called from one thread at a time for a given record: the counters are updated by a
// separate load and store, which would lose counts with two writers.
void RunRecord::addStep(StepVisit visit) {
  if (visit.error.size() > kRecordErrorLimit) visit.error = cutText(visit.error, kRecordErrorLimit);
  if (visit.outcome == StepOutcome::Error) {
    errors_.store(errors_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  const uint32_t n = published_.load(std::memory_order_relaxed);
  // Past the limit a visit is counted but not stored. Its error was already added above, so the
  // error total stays complete.
  if (n >= kMaxTracedSteps) {
    omitted_.store(omitted_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  // Growing moves the elements, so it needs the lock that snapshot holds while copying. From 3
  // slots the size goes to max(6, 8) = 8, then to 16, up to the limit.
  if (n == visits_.size()) {
    std::lock_guard lock(mu_);
    visits_.resize(std::min(std::max<size_t>(2 * n, 8), kMaxTracedSteps));
  }
  // Written without the lock: a snapshot copies just the entries below `published_`, and this one
  // is not counted yet.
  visits_[n] = std::move(visit);
  // Must follow the write of the slot. The release pairs with the acquire in snapshot, so whoever
  // sees n + 1 also sees the finished entry.
  published_.store(n + 1, std::memory_order_release);
}

void RunRecord::finish(const RunOutcome& outcome, WallClock::time_point now) {
  std::lock_guard lock(mu_);
  head_.outcome = outcome;
  head_.ended = now;
}

// Works on a running record too. The lock covers the raw copy; names and targets are looked up
// afterwards, so a run that needs to grow its list waits less.
RunTrace RunRecord::snapshot() const {
  RunTrace t;
  std::vector<StepVisit> visits;
  {
    std::lock_guard lock(mu_);
    t = head_;
    const uint32_t n = published_.load(std::memory_order_acquire);
    visits.assign(visits_.begin(), visits_.begin() + n);
    // Read after the step count, and addStep raises it before publishing the visit. For a running
    // record it can thus be ahead of the steps listed.
    t.errors = errors_.load(std::memory_order_relaxed);
    t.stepsOmitted = omitted_.load(std::memory_order_relaxed);
  }
  t.steps.reserve(visits.size());
  for (StepVisit& v : visits) {
    // Visits store a position instead of the names. at() throws if that position lies outside the
    // flow.
    const Step& step = flow_->Steps.at(v.position);
    std::string target = v.target == StepTarget::Goto      ? step.Goto
                         : v.target == StepTarget::GotoAlt ? step.GotoAlt
                                                           : std::string();
    t.steps.push_back(StepTrace{v.position, v.outcome, step.ID, step.Type, std::move(target),
                                std::move(v.error), v.micros});
  }
  return t;
}

// --- Observer ---------------------------------------------------------------------

Observer::Observer(size_t traceRuns) { setTraceCapacity(traceRuns); }

std::shared_ptr<RunRecord> Observer::beginRun(const std::string& runId,
                                              std::shared_ptr<const Flow> flow, RunOrigin origin) {
  counters_.runsStarted.fetch_add(1, std::memory_order_relaxed);
  auto record = std::make_shared<RunRecord>(runId, std::move(flow), std::move(origin), now());
  // Starts as the new record, so that with an empty ring it is simply a second reference.
  // Otherwise the swap puts the new record in the ring and leaves the displaced one here.
  std::shared_ptr<RunRecord> old = record;
  {
    std::lock_guard lock(ringMu_);
    if (!ring_.empty()) {
      old.swap(ring_[next_]);
      // Points at the slot to be overwritten next: in a ring of 3 it goes 0, 1, 2, 0.
      next_ = (next_ + 1) % ring_.size();
    }
  }
  // `old` (the run pushed out, or the new one when nothing is kept) is
  // released here, outside the lock.
  return record;
}

void Observer::endRun(RunRecord& run, const RunOutcome& outcome) {
  run.finish(outcome, now());
  counters_.runsFinished.fetch_add(1, std::memory_order_relaxed);
  // A run that reached its end but had a failing step counts as failed as well.
  if (outcome.errors > 0 || outcome.end == RunOutcome::End::Aborted)
    counters_.runsFailed.fetch_add(1, std::memory_order_relaxed);
}

// Collects pointers under the ring lock and takes the snapshots after releasing it, so new runs
// need not wait for the copying.
std::vector<RunTrace> Observer::runs() const {
  std::vector<std::shared_ptr<RunRecord>> kept;
  {
    std::lock_guard lock(ringMu_);
    kept.reserve(ring_.size());
    for (size_t i = 0; i < ring_.size(); ++i) {
      // From the newest backwards.
      const size_t at = (next_ + ring_.size() - 1 - i) % ring_.size();
      // Slots are empty until the ring has filled once.
      if (ring_[at]) kept.push_back(ring_[at]);
    }
  }
  std::vector<RunTrace> out;
  out.reserve(kept.size());
  for (const auto& r : kept) out.push_back(r->snapshot());
  return out;
}

void Observer::setTraceCapacity(size_t runs) {
  runs = std::min(runs, kMaxTraceRuns);
  std::vector<std::shared_ptr<RunRecord>> old;
  std::lock_guard lock(ringMu_);
  // An unchanged size, common on reload, keeps the ring as it is. It also means that both sizes
  // below cannot be 0 together.
  if (runs == ring_.size()) return;
  std::vector<std::shared_ptr<RunRecord>> fresh(runs);
  // Oldest first into the new ring, keeping the newest `runs`.
  std::vector<std::shared_ptr<RunRecord>> ordered;
  // `next_` is the oldest record in a full ring and the first empty slot in a partly filled one.
  // Walking from there and skipping empty slots gives oldest first in both cases.
  for (size_t i = 0; i < ring_.size(); ++i) {
    auto& r = ring_[(next_ + i) % ring_.size()];
    if (r) ordered.push_back(std::move(r));
  }
  const size_t keep = std::min(ordered.size(), runs);
  // Takes the tail of the list: with 5 records and room for 3, entries 2, 3 and 4 are kept.
  for (size_t i = 0; i < keep; ++i) fresh[i] = std::move(ordered[ordered.size() - keep + i]);
  old.swap(ring_);
  ring_ = std::move(fresh);
  // Shrinking 5 records to 3 gives 0, the oldest one kept; growing to 8 gives 5, the first empty
  // slot. The test for 0 avoids a division by zero.
  next_ = runs == 0 ? 0 : keep % runs;
}

size_t Observer::traceCapacity() const {
  std::lock_guard lock(ringMu_);
  return ring_.size();
}

// The caller must hold `triggerMu_` and use the reference while holding it, since a later call may
// erase the entry. An unknown id gets a new record.
TriggerHealth& Observer::slotLocked(const std::string& triggerId) {
  auto it = triggers_.find(triggerId);
  if (it != triggers_.end()) return it->second;
  if (triggers_.size() >= kMaxTriggerRecords) {
    // Make room: the trigger no family reported that was seen least recently.
    auto victim = triggers_.end();
    for (auto i = triggers_.begin(); i != triggers_.end(); ++i) {
      if (i->second.family) continue;
      // `lastEvent` is optional, and an empty one compares less than any time, so a trigger
      // without events goes before those that had one.
      if (victim == triggers_.end() || i->second.lastEvent < victim->second.lastEvent) victim = i;
    }
    // Every record belongs to a family, so the first in the table has to go to keep the limit.
    if (victim == triggers_.end()) victim = triggers_.begin();
    triggers_.erase(victim);
  }
  return triggers_[triggerId];
}

void Observer::recordEvent(const std::string& triggerId, TriggerEvent event) {
  counters_.triggerEvents.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(triggerMu_);
  if (event.detail.size() > kRecordErrorLimit) {
    event.detail = cutText(event.detail, kRecordErrorLimit);
  }
  TriggerHealth& h = slotLocked(triggerId);
  ++h.events;
  h.runsStarted += event.runs;
  // The time must be read before `event` is moved into the list below.
  h.lastEvent = event.at;
  // New events go to the end, so the front one is the oldest.
  if (h.recent.size() >= kRecentEvents) h.recent.erase(h.recent.begin());
  h.recent.push_back(std::move(event));
}

// Sets the family as well, which shields the record from the first choice of eviction and lets
// familyStopped find it.
void Observer::setRunning(FamilyId family, const std::string& triggerId, bool running) {
  std::lock_guard lock(triggerMu_);
  TriggerHealth& h = slotLocked(triggerId);
  h.family = family;
  h.running = running;
}

void Observer::reportError(const std::string& triggerId, std::string error) {
  if (error.size() > kRecordErrorLimit) error = cutText(error, kRecordErrorLimit);
  std::lock_guard lock(triggerMu_);
  TriggerHealth& h = slotLocked(triggerId);
  h.lastError = std::move(error);
  h.lastErrorAt = now();
}

// An empty `at` clears the planned time.
void Observer::setNextFire(const std::string& triggerId, std::optional<WallClock::time_point> at) {
  std::lock_guard lock(triggerMu_);
  slotLocked(triggerId).nextFire = at;
}

void Observer::setConnection(const std::string& triggerId, std::string state) {
  std::lock_guard lock(triggerMu_);
  slotLocked(triggerId).connection = std::move(state);
}

// Clears what holds just while the family runs. Counts, recent events and the last error stay, so
// the history survives the stops of a reload.
void Observer::familyStopped(FamilyId family) {
  std::lock_guard lock(triggerMu_);
  for (auto& [id, h] : triggers_) {
    // A record without a family differs from every family and is skipped.
    if (h.family != family) continue;
    h.running = false;
    h.nextFire.reset();
    h.connection.clear();
  }
}

std::map<std::string, TriggerHealth> Observer::triggers() const {
  std::lock_guard lock(triggerMu_);
  return {triggers_.begin(), triggers_.end()};
}

std::optional<TriggerHealth> Observer::trigger(const std::string& triggerId) const {
  std::lock_guard lock(triggerMu_);
  auto it = triggers_.find(triggerId);
  if (it == triggers_.end()) return std::nullopt;
  return it->second;
}

// --- Texts -------------------------------------------------------------------------

std::string_view familyName(FamilyId id) {
  switch (id) {
    case FamilyId::Location:
      return "location";
    case FamilyId::Timer:
      return "timer";
    case FamilyId::DBus:
      return "dbus";
    case FamilyId::MQTT:
      return "mqtt";
    case FamilyId::State:
      return "state";
    case FamilyId::File:
      return "file";
    case FamilyId::HTTP:
      return "http";
    case FamilyId::Ping:
      return "ping";
    case FamilyId::Input:
      return "input";
    case FamilyId::Count_:
      break;
  }
  // Reached for Count_ and for a value outside the enumeration.
  return "";
}

std::string_view stepOutcomeText(StepOutcome o) {
  switch (o) {
    case StepOutcome::Done:
      return "done";
    case StepOutcome::Skipped:
      return "skipped";
    case StepOutcome::BranchAlt:
      return "branch_alt";
    case StepOutcome::Throttled:
      return "throttled";
    case StepOutcome::Error:
      return "error";
    case StepOutcome::Aborted:
      return "aborted";
  }
  return "";
}

std::string_view endName(RunOutcome::End end) {
  switch (end) {
    case RunOutcome::End::Finished:
      return "finished";
    case RunOutcome::End::EndTarget:
      return "ended";
    case RunOutcome::End::Aborted:
      return "aborted";
  }
  return "finished";
}

// An outcome is set by finish, so a record without one is still running.
std::string_view runOutcomeText(const std::optional<RunOutcome>& o) {
  return o ? endName(o->end) : std::string_view("running");
}

std::string_view eventFateText(EventFate f) {
  switch (f) {
    case EventFate::Started:
      return "started";
    case EventFate::NoFlow:
      return "no_flow";
    case EventFate::Filtered:
      return "filtered";
    case EventFate::TransformFailed:
      return "transformations_failed";
    case EventFate::Dropped:
      return "dropped";
    case EventFate::Unparsed:
      return "payload_error";
  }
  return "";
}

std::string_view originKindText(RunOrigin::Kind k) {
  switch (k) {
    case RunOrigin::Kind::Trigger:
      return "trigger";
    case RunOrigin::Kind::Request:
      return "request";
    case RunOrigin::Kind::Direct:
      return "direct";
  }
  return "";
}

namespace {

// "2026-12-16T01:52:03.123Z".
Value timeValue(WallClock::time_point t) {
  // Split into whole seconds and a remainder: 1,500 ms gives second 1 and ".500".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return Value(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                           static_cast<int>(ms.count() % 1000)));
}

Value count(uint64_t n) { return Value::uint64(n); }

VarMap runHead(const RunTrace& run) {
  VarMap m;
  m.emplace("run_id", Value(run.runId));
  m.emplace("flow", Value(run.flowId));
  m.emplace("origin", Value(originKindText(run.origin.kind)));
  if (!run.origin.id.empty()) m.emplace("trigger", Value(cutText(run.origin.id)));
  m.emplace("started", timeValue(run.started));
  // A running record has neither "ended" nor "duration_us". The duration is a difference of wall
  // clock times, so a clock adjustment during the run changes it.
  if (run.ended) {
    m.emplace("ended", timeValue(*run.ended));
    m.emplace(
        "duration_us",
        Value::int64(std::chrono::duration_cast<std::chrono::microseconds>(*run.ended - run.started)
                         .count()));
  }
  m.emplace("outcome", Value(runOutcomeText(run.outcome)));
  m.emplace("errors", count(run.errors));
  // Counts visits, not steps of the flow: a step run twice counts twice, and visits beyond the
  // limit are included.
  m.emplace("steps", count(run.steps.size() + run.stepsOmitted));
  return m;
}

}  // namespace

Value runSummaryValue(const RunTrace& run) { return Value(runHead(run)); }

Value runTraceValue(const RunTrace& run) {
  VarMap m = runHead(run);
  List steps;
  steps.reserve(run.steps.size());
  for (const StepTrace& s : run.steps) {
    VarMap step;
    step.emplace("position", count(s.position));
    if (!s.id.empty()) step.emplace("id", Value(s.id));
    step.emplace("type", Value(s.type));
    step.emplace("outcome", Value(stepOutcomeText(s.outcome)));
    if (!s.target.empty()) step.emplace("target", Value(s.target));
    if (!s.error.empty()) step.emplace("error", Value(s.error));
    // Division drops the fraction: 1,999 us shows as 1, anything below 1,000 us as 0.
    step.emplace("duration_ms", Value::int64(s.micros / 1000));
    steps.emplace_back(std::move(step));
  }
  m.insert_or_assign("trace", Value(std::move(steps)));
  // Present just when visits were left out, so a reader can tell that "trace" is shorter than
  // "steps".
  if (run.stepsOmitted > 0) m.emplace("steps_omitted", count(run.stepsOmitted));
  return Value(std::move(m));
}

// Unknown or empty fields are left out rather than written as null, so a missing "running" means
// that no state was reported, not that it is false.
Value triggerHealthValue(const TriggerHealth& h, bool withEvents) {
  VarMap m;
  if (h.family) m.emplace("family", Value(familyName(*h.family)));
  if (h.running) m.emplace("running", Value(*h.running));
  if (h.lastEvent) m.emplace("last_event", timeValue(*h.lastEvent));
  if (!h.lastError.empty()) m.emplace("last_error", Value(h.lastError));
  if (h.lastErrorAt) m.emplace("last_error_at", timeValue(*h.lastErrorAt));
  m.emplace("events", count(h.events));
  m.emplace("runs_started", count(h.runsStarted));
  if (h.nextFire) m.emplace("next_fire", timeValue(*h.nextFire));
  if (!h.connection.empty()) m.emplace("connection", Value(h.connection));
  if (withEvents) {
    List events;
    // The list is stored oldest first; walking it backwards puts the newest event on top.
    for (auto it = h.recent.rbegin(); it != h.recent.rend(); ++it) {
      VarMap e;
      e.emplace("at", timeValue(it->at));
      if (!it->runId.empty()) e.emplace("run_id", Value(it->runId));
      e.emplace("fate", Value(eventFateText(it->fate)));
      if (!it->detail.empty()) e.emplace("detail", Value(it->detail));
      if (it->runs > 0) e.emplace("runs", count(it->runs));
      if (it->dropped > 0) e.emplace("dropped", count(it->dropped));
      events.emplace_back(std::move(e));
    }
    m.emplace("recent", Value(std::move(events)));
  }
  return Value(std::move(m));
}

// Each counter is loaded by itself, so the set is no single moment: a run that starts and ends
// between two loads can put "runs_finished" ahead of "runs_started".
VarMap countersMap(const Counters& c) {
  auto get = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  VarMap m;
  m.emplace("runs_started", count(get(c.runsStarted)));
  m.emplace("runs_finished", count(get(c.runsFinished)));
  m.emplace("runs_failed", count(get(c.runsFailed)));
  m.emplace("steps_executed", count(get(c.stepsExecuted)));
  m.emplace("actions_failed", count(get(c.actionsFailed)));
  m.emplace("trigger_events", count(get(c.triggerEvents)));
  m.emplace("broadcast_dropped", count(get(c.broadcastDropped)));
  m.emplace("state_trigger_dropped", count(get(c.stateTriggerDropped)));
  m.emplace("state_trigger_queue_high_water", count(get(c.stateTriggerHighWater)));
  m.emplace("socket_clients_accepted", count(get(c.socketClientsAccepted)));
  m.emplace("socket_clients", Value::int64(get(c.socketClients)));
  m.emplace("reloads", count(get(c.reloads)));
  m.emplace("inputs_over_budget", count(get(c.inputsOverBudget)));
  return m;
}

}  // namespace tq
