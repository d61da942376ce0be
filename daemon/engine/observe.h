// What the engine remembers about its own work, for the questions "what did
// that run do?", "why did my trigger start nothing?", "is this trigger
// alive?" and "how much has the daemon done since it started?".
//
//   - Run traces: the last `capacity` flow runs (default 200) in a ring, each
//     with its origin, flow, times, every step visited with its outcome and
//     the run's end. A run is visible while it is under way.
//   - Trigger records: per trigger identifier, its health (counts, last
//     event, last error, what its family reports: running, next fire,
//     connection state) and what became of its last kRecentEvents events.
//   - Counters since start.
//
// Nothing here writes a log line or changes what the engine does; it only
// records. Texts that may quote outside values (event details, errors) are
// kept cut to kRecordErrorLimit bytes (core/text.h), the values inside them
// to kRecordTextLimit where they are written. Recording is cheap by construction: a run's steps are
// appended under the run's own lock (uncontended but for a reader), the ring's lock is held only to
// swap one pointer, and texts are copied only when something failed.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "config/schema.h"
#include "core/value.h"
#include "engine/connector.h"

namespace tq {

using WallClock = std::chrono::system_clock;

// What started a run.
struct RunOrigin {
  enum class Kind : uint8_t { Trigger, Request, Direct };
  Kind kind = Kind::Direct;
  std::string id;  // the trigger identifier (Trigger); empty otherwise
};

enum class StepOutcome : uint8_t {
  Done,       // ran without error; `target` is where it went
  Skipped,    // its conditions were false
  BranchAlt,  // a branch whose conditions were false: went to goto_alt
  Throttled,  // a throttle that held the run back: went to goto_alt
  Error,      // the step failed; `error` holds the text
  Aborted,    // the arrival that exceeded the repeat limit
};

struct StepTrace {
  uint32_t position = 0;
  StepOutcome outcome = StepOutcome::Done;
  std::string id;
  std::string type;
  std::string target;  // the step's target: empty (next), "end" or a step id
  std::string error;
  // How long the step took, in microseconds, by the coarse monotonic clock
  // (coarseMicros): steps of a few milliseconds and more show, such as
  // waits, fetches and slow actions; quick ones show 0.
  int64_t micros = 0;
};

// The coarse monotonic clock in microseconds: its resolution is the kernel's
// tick (a few milliseconds), and reading it costs a fraction of a precise
// clock read, which matters once per traced step.
int64_t coarseMicros();

// How a run ended.
struct RunOutcome {
  enum class End : uint8_t {
    Finished,   // past the last step
    EndTarget,  // at a step whose target was "end"
    Aborted,    // stopped by the loop guard
  };
  End end = End::Finished;
  size_t errors = 0;       // step errors, recovered ones included
  size_t unrecovered = 0;  // step errors without a goto_alt to go on at
};

// "finished", "ended" or "aborted".
std::string_view endName(RunOutcome::End end);

struct RunTrace {
  std::string runId;
  std::string flowId;
  RunOrigin origin;
  WallClock::time_point started;
  std::optional<WallClock::time_point> ended;
  std::optional<RunOutcome> outcome;  // empty while the run is under way
  uint32_t errors = 0;                // steps that failed so far
  std::vector<StepTrace> steps;
  uint32_t stepsOmitted = 0;  // visited past kMaxTracedSteps, not kept
};

// Where a step went, as the step's own fields name it: its "goto", its
// "goto_alt", or on (an empty target).
enum class StepTarget : uint8_t { Next, Goto, GotoAlt };

// One visited step as the run records it: the step's texts stay in the flow,
// which the record keeps alive.
struct StepVisit {
  uint32_t position = 0;
  StepOutcome outcome = StepOutcome::Done;
  StepTarget target = StepTarget::Next;
  std::string error;
  int64_t micros = 0;
};

// A run in the ring. The run's own thread appends to it; readers copy it.
// It holds the flow the run executes (an immutable record shared with the
// configuration snapshot), so a visit names its step by position.
//
// Appending a step takes no lock: the run's thread fills the next slot and
// then publishes the count; a reader takes the lock and copies the published
// slots. The slots grow (under the lock) only when a run visits more steps
// than its flow has, which a loop does.
class RunRecord {
 public:
  // A run that loops keeps its first steps; later ones are only counted.
  static constexpr size_t kMaxTracedSteps = 256;

  RunRecord(std::string runId, std::shared_ptr<const Flow> flow, RunOrigin origin,
            WallClock::time_point now);

  // Only from the run's own thread.
  void addStep(StepVisit visit);
  void finish(const RunOutcome& outcome, WallClock::time_point now);
  RunTrace snapshot() const;

 private:
  const std::shared_ptr<const Flow> flow_;
  mutable std::mutex mu_;
  RunTrace head_;  // guarded by mu_; everything but the steps and their counts
  // Resized only under mu_; slot i is written by the run's thread before
  // `published_` exceeds i, and read by others only below `published_`.
  std::vector<StepVisit> visits_;
  std::atomic<uint32_t> published_{0};
  std::atomic<uint32_t> errors_{0};
  std::atomic<uint32_t> omitted_{0};
};

// What became of one trigger event.
enum class EventFate : uint8_t {
  Started,          // `runs` flow runs were started
  NoFlow,           // no enabled flow names the trigger
  Filtered,         // a filter did not match; `detail` names it and the value seen
  TransformFailed,  // the trigger's transformations failed; `detail` says where
  Dropped,          // runs were refused because the run queue was full
  Unparsed,         // the payload could not be read; `detail` has the error
};

struct TriggerEvent {
  WallClock::time_point at;
  std::string runId;  // empty when the event went nowhere before dispatch
  EventFate fate = EventFate::Started;
  std::string detail;
  uint32_t runs = 0;     // runs started
  uint32_t dropped = 0;  // runs refused (queue full)
};

struct TriggerHealth {
  std::optional<FamilyId> family;  // set once the family reports the trigger
  std::optional<bool> running;     // unknown until the family reports it
  std::optional<WallClock::time_point> lastEvent;
  std::string lastError;
  std::optional<WallClock::time_point> lastErrorAt;
  uint64_t events = 0;
  uint64_t runsStarted = 0;
  std::optional<WallClock::time_point> nextFire;  // timers
  std::string connection;                         // connection-based families: e.g. "connected"
  std::vector<TriggerEvent> recent;               // oldest first, at most kRecentEvents
};

// The ids a trigger family reports under; also its name in answers.
std::string_view familyName(FamilyId id);

// Counters since the engine was made. Plain relaxed atomics: each is exact,
// a set of them read together is not a snapshot.
struct Counters {
  std::atomic<uint64_t> runsStarted{0};
  std::atomic<uint64_t> runsFinished{0};
  std::atomic<uint64_t> runsFailed{0};  // ended with a step error, or aborted
  std::atomic<uint64_t> stepsExecuted{0};
  std::atomic<uint64_t> actionsFailed{0};
  std::atomic<uint64_t> triggerEvents{0};
  std::atomic<uint64_t> broadcastDropped{0};
  std::atomic<uint64_t> stateTriggerDropped{0};
  std::atomic<uint64_t> stateTriggerHighWater{0};  // the most state writes queued at once
  std::atomic<uint64_t> socketClientsAccepted{0};
  std::atomic<int64_t> socketClients{0};  // authenticated connections now
  std::atomic<uint64_t> reloads{0};
  std::atomic<uint64_t> inputsOverBudget{0};  // messages, bodies, replies refused as too large
};

class Observer {
 public:
  static constexpr size_t kDefaultTraceRuns = 200;
  static constexpr size_t kMaxTraceRuns = tq::kMaxTraceRuns;
  static constexpr size_t kRecentEvents = 10;
  // Trigger records are kept up to this many in all; the least recently seen
  // of those no family reported go first. Dispatch records only identifiers
  // the configuration knows (a socket client may fire any), so this is a
  // backstop.
  static constexpr size_t kMaxTriggerRecords = 1024;

  explicit Observer(size_t traceRuns = kDefaultTraceRuns);
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // --- Run traces ---------------------------------------------------------
  std::shared_ptr<RunRecord> beginRun(const std::string& runId, std::shared_ptr<const Flow> flow,
                                      RunOrigin origin);
  // A run with a step error, or aborted, counts as failed.
  void endRun(RunRecord& run, const RunOutcome& outcome);
  // Newest first.
  std::vector<RunTrace> runs() const;
  // How many runs the ring keeps; the newest are kept on a change.
  void setTraceCapacity(size_t runs);
  size_t traceCapacity() const;

  // --- Trigger events -------------------------------------------------------
  void recordEvent(const std::string& triggerId, TriggerEvent event);
  // Family reports.
  void setRunning(FamilyId family, const std::string& triggerId, bool running);
  void reportError(const std::string& triggerId, std::string error);
  void setNextFire(const std::string& triggerId, std::optional<WallClock::time_point> at);
  void setConnection(const std::string& triggerId, std::string state);
  // Every trigger its family reported: not running, no next fire, no
  // connection (the family was stopped).
  void familyStopped(FamilyId family);
  std::map<std::string, TriggerHealth> triggers() const;
  std::optional<TriggerHealth> trigger(const std::string& triggerId) const;

  Counters& counters() { return counters_; }
  const Counters& counters() const { return counters_; }

  WallClock::time_point now() const { return WallClock::now(); }

 private:
  TriggerHealth& slotLocked(const std::string& triggerId);

  Counters counters_;

  mutable std::mutex ringMu_;
  std::vector<std::shared_ptr<RunRecord>> ring_;  // guarded by ringMu_
  size_t next_ = 0;                               // guarded by ringMu_; the next slot to fill

  mutable std::mutex triggerMu_;
  std::map<std::string, TriggerHealth, std::less<>> triggers_;  // guarded by triggerMu_
};

// Texts of the enums, as the control socket gives them.
std::string_view stepOutcomeText(StepOutcome o);
// "running" while the run is under way, else endName.
std::string_view runOutcomeText(const std::optional<RunOutcome>& o);
std::string_view eventFateText(EventFate f);
std::string_view originKindText(RunOrigin::Kind k);

// JSON-ready forms (maps with sorted keys), for the control socket.
Value runSummaryValue(const RunTrace& run);
Value runTraceValue(const RunTrace& run);
Value triggerHealthValue(const TriggerHealth& health, bool withEvents);
// The counters as a map of name to number, `extra` gauges merged in.
VarMap countersMap(const Counters& c);

}  // namespace tq
