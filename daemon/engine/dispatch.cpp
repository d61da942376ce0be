// Run identifiers, filters, and the flows that trigger events and run
// requests start (the runs themselves go through run_queue.cpp).
#include "engine/dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"
#include "flows/executor.h"
#include "shaping/transform.h"

namespace tq {

namespace {

// Shared by all threads that start runs, hence atomic. fetch_add returns the value before the
// addition, so the first identifier is "1", and the count starts over with the process.
std::atomic<uint64_t> runCounter{0};

}  // namespace

std::string Engine::NewRunID() { return std::to_string(runCounter.fetch_add(1) + 1); }

namespace {

// The first filter `event` does not pass: its entry, and the event's value
// (null when the event has none of that name); none when all pass.
struct FilterMiss {
  // Points at the key inside the filters map, as `seen` points into the event: both maps must
  // outlive the miss.
  const std::string* name;
  const std::string wanted;
  const Value* seen;
};
std::optional<FilterMiss> firstFilterMiss(const VarMap& filters, const VarMap& event) {
  for (const auto& [name, wanted] : filters) {
    auto it = event.find(name);
    // Presence is tested before the "*" wildcard, so a "*" filter still fails on an event that
    // lacks the name.
    if (it == event.end()) return FilterMiss{&name, {}, nullptr};
    if (wanted.isString() && wanted.asString() == "*") continue;
    // Comparing default texts lets types differ: a wanted text 1 passes an event's integer 1.
    std::string want = defaultText(wanted);
    if (!defaultTextIs(it->second, want)) return FilterMiss{&name, std::move(want), &it->second};
  }
  return std::nullopt;
}

}  // namespace

bool matchFilters(const VarMap& filters, const VarMap& event) {
  return !firstFilterMiss(filters, event);
}

std::string filterMismatch(const VarMap& filters, const VarMap& event) {
  const auto miss = firstFilterMiss(filters, event);
  if (!miss) return {};
  // A null `seen` means the name was absent. Otherwise a filter state=on against an event with
  // state=off gives "state: wanted on, saw off".
  if (!miss->seen) return fmt::format("{}: missing", *miss->name);
  return fmt::format("{}: wanted {}, saw {}", *miss->name, cutText(miss->wanted),
                     cutValueText(*miss->seen));
}

void Engine::HandleTriggerEvent(const std::string& runId, const std::string& triggerId,
                                VarMap vars) {
  logf("[{}] HandleTriggerEvent - started for trigger: {}", runId, cutText(triggerId));
  auto list = flows();
  std::shared_ptr<const VarMap> shared;
  const RunOrigin origin{RunOrigin::Kind::Trigger, triggerId};
  // The fate starts as NoFlow and stays so unless a run is started or dropped below.
  TriggerEvent event{observer_.now(), runId, EventFate::NoFlow, {}, 0, 0};
  bool named = false;  // by some flow, enabled or not
  for (const Flow& flow : *list) {
    // A search rather than a loop over the triggers, so a flow that lists the trigger twice still
    // gets one run per event.
    if (std::find(flow.Triggers.begin(), flow.Triggers.end(), triggerId) == flow.Triggers.end()) {
      continue;
    }
    named = true;
    if (!flow.Enabled) continue;
    logf("[{}] HandleTriggerEvent - Executing flow {} for trigger {}", runId, flow.ID,
         cutText(triggerId));
    // `vars` can be moved from once, so the first enabled flow makes the shared map and later
    // flows reuse it. It is const because several runs may read it at the same time.
    if (!shared) shared = std::make_shared<const VarMap>(std::move(vars));
    // The aliasing pointer refers to one flow but owns a share of the whole list, so the flow
    // stays valid for the run even if the engine switches to a new list.
    if (startRun(runId, std::shared_ptr<const Flow>(list, &flow), shared, origin)) {
      ++event.runs;
    } else {
      ++event.dropped;
    }
  }
  // One dropped run decides the fate even when others started: with three flows and one refusal
  // the detail reads "1 of 3 runs dropped".
  if (event.dropped > 0) {
    event.fate = EventFate::Dropped;
    event.detail = fmt::format("run queue full: {} of {} runs dropped", event.dropped,
                               event.dropped + event.runs);
  } else if (event.runs > 0) {
    event.fate = EventFate::Started;
  } else {
    event.detail = "no enabled flow names this trigger";
  }
  // A control-socket client may fire any identifier. One that the
  // configuration does not know is counted, not recorded: a record per
  // identifier would keep whatever a client sends.
  if (!named) {
    const auto sources = dataSources();
    if (!sources || !sources->contains(triggerId)) {
      // Relaxed order is enough, as this path publishes no other data through the counter.
      observer_.counters().triggerEvents.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  observer_.recordEvent(triggerId, std::move(event));
}

Result<size_t> Engine::ExecuteFlow(const std::string& runId, const std::string& flowId, VarMap vars,
                                   const RunEnd& onEnd) {
  auto list = flows();
  std::shared_ptr<const VarMap> shared;
  size_t started = 0;
  for (const Flow& flow : *list) {
    // Enabled is not tested, so a request also runs a disabled flow. The loop does not stop at the
    // first match.
    if (flow.ID != flowId) continue;
    logf("[{}] ExecuteFlow - Executing flow {} from API", runId, flow.ID);
    if (!shared) shared = std::make_shared<const VarMap>(std::move(vars));
    (void)startRun(runId, std::shared_ptr<const Flow>(list, &flow), shared,
                   RunOrigin{RunOrigin::Kind::Request, {}}, onEnd);
    ++started;
  }
  // Counts the flows that matched, whatever startRun returned for them; 0 means no flow has this
  // identifier.
  return started;
}

void recordFiltered(Engine& engine, const DataSource& trigger, const VarMap& event) {
  Observer& o = engine.observer();
  // The run identifier is left empty because filtering comes before one is needed. The filters are
  // evaluated again for the text, so call this only for an event that failed them.
  o.recordEvent(trigger.ID, TriggerEvent{o.now(),
                                         {},
                                         EventFate::Filtered,
                                         "filter " + filterMismatch(trigger.Filters, event),
                                         0,
                                         0});
}

void recordTransformFailure(Engine& engine, const DataSource& trigger, const std::string& runId,
                            const TransformFailure& failure) {
  Observer& o = engine.observer();
  std::string detail = fmt::format("transformation {} ({}) failed", failure.index, failure.type);
  // Index 1, type map and message "no entry" give "transformation 1 (map) failed: no entry";
  // without a message the text ends at "failed".
  if (!failure.message.empty()) detail += ": " + failure.message;
  o.recordEvent(trigger.ID,
                TriggerEvent{o.now(), runId, EventFate::TransformFailed, std::move(detail), 0, 0});
}

bool routeTriggerEvent(Engine& engine, std::string runId, const DataSource& trigger, VarMap event,
                       const TriggerRoute& route) {
  // Filters see the event as the family built it, before any transformation, so they must name the
  // event's own variables.
  if (!matchFilters(trigger.Filters, event)) {
    recordFiltered(engine, trigger, event);
    return false;
  }
  if (route.onPassed) route.onPassed(trigger);
  VarMap vars;
  if (!trigger.Transformations.empty()) {
    TransformFailure failure;
    if (!applyTransformations(trigger.Transformations, *engine.valueMaps(), event, vars,
                              &failure)) {
      // `runId` may still be empty here, in the hook and in the record, since a new one is taken
      // only further down.
      if (route.onFailed) route.onFailed(runId, trigger);
      recordTransformFailure(engine, trigger, runId, failure);
      return false;
    }
  } else if (route.untransformed == TriggerRoute::Untransformed::Event) {
    // Moving is fine because nothing reads `event` after this. With Untransformed::Empty, `vars`
    // simply stays empty.
    vars = std::move(event);
  }
  // Must come before the call below, which moves `vars` away.
  if (route.onDispatch) route.onDispatch(trigger, vars);
  if (runId.empty()) runId = Engine::NewRunID();
  engine.HandleTriggerEvent(runId, trigger.ID, std::move(vars));
  // True says the event was handed on, not that a run began: no enabled flow may name the trigger,
  // or the queue may have refused the runs.
  return true;
}

}  // namespace tq
