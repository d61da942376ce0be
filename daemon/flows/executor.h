// The flow executor: runs one flow from its first step to its end.
//
// The run's variables are a private copy of the variables handed in, with
// "_run_id", "_user" and "_user_id" set over them. Steps run in list order;
// a step's target chooses the next one:
//   empty            the next step in the list
//   "end"            ends the run (checked before any step "id", so a step
//                    named "end" cannot be jumped to)
//   a step "id"      that step (the last one in the list with that "id")
//   an unknown "id"  the next step in the list, silently
// A step whose "if" is false is skipped (counted as visited); a false
// "branch" goes to its "goto_alt". A step error is logged and the run goes on
// at the target the handler returned; no error ends a run by itself.
//
// Loop guard: a step may be arrived at kMaxStepRepeats times (or the
// "_max_step_repeats" of the handed-in variables, when it holds the native
// integer kind); the next arrival aborts the run with the "ABORTED" line.
//
// Every run is traced in the engine's Observer (engine/observe.h) under
// `origin`: each step visited with its outcome, and how the run ended.
//
// Runs on the calling thread, which is the run's own task; the handed-in map
// is only read, so many runs may share it. Nothing cancels a run.
#pragma once

#include <memory>
#include <string>

#include "config/records.h"
#include "core/value.h"
#include "engine/observe.h"

namespace tq {

class Engine;

inline constexpr long kMaxStepRepeats = 128;

// The run's trace keeps `flow` (immutable) until the trace leaves the ring.
RunOutcome Execute(std::shared_ptr<const Flow> flow, const std::string& runId, Engine& engine,
                   const VarMap& vars, RunOrigin origin = {});
// The same with a copy of `flow`.
RunOutcome Execute(const Flow& flow, const std::string& runId, Engine& engine, const VarMap& vars,
                   RunOrigin origin = {});

}  // namespace tq
