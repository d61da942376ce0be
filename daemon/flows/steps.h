// Step handlers: what a step of each type does once its conditions hold.
//
// Every handler runs on the task of its flow run, takes the run identifier,
// the run's variables (changed in place; private to the run) and the step,
// and returns the next target with the error, if any. Unless a handler says
// otherwise the target is the step's "goto" on success and its "goto_alt"
// with the error on failure; the executor logs the error and decides what the
// target means.
//
// Raw parameters are the step's "params" as configured; expanded parameters
// (resolveParams) have every text value expanded against the run variables.
// Which of the two a handler reads is part of its contract, noted below.
#pragma once

#include <optional>
#include <string>

#include "config/records.h"
#include "core/error.h"
#include "core/value.h"

namespace tq {

class Engine;

struct StepResult {
  std::string target;  // empty, "end" or a step "id"
  std::optional<Error> error;
  bool held = false;  // a throttle held the run back (target is its goto_alt)
};

// Every text value of `raw` expanded against `vars`; other values unchanged.
VarMap resolveParams(const VarMap& raw, const VarMap& vars);

// "get": an internal function (raw parameters) when "function" is set, else
// the data source "source" (expanded parameters). The result goes into the
// run variables through "mapping" when it has entries, else as a whole; a
// partial result is kept when the call failed.
StepResult processGet(Engine& engine, const std::string& runId, VarMap& vars, const Step& step);

// "action": the "set_state" / "set_variable" functions (name and "template"
// expanded, "variable" and "static" raw), or RunAction with the expanded
// parameters.
StepResult processAction(Engine& engine, const std::string& runId, VarMap& vars, const Step& step,
                         const std::string& flowId);

// "throttle": passes at most once per "duration" (raw) per key, the key being
// flowId_stepId followed by "_value" for each variable named in the raw
// "scope" list. A pass records the engine's clock for the key and goes to
// "goto"; a run within the duration of the last pass goes to "goto_alt"
// without error and records nothing. Check and record are one step under the
// throttle lock. A missing or broken duration fails with an empty target.
// The table keeps each key only while it can still block, and at most
// ThrottleTable::kMaxEntries keys (engine/throttle_table.h).
StepResult processThrottle(Engine& engine, const std::string& runId, const VarMap& vars,
                           const Step& step, const std::string& flowId);

// "wait": blocks the run for the raw "duration". Nothing cancels the wait;
// only the end of the process ends it early.
StepResult processWait(const std::string& runId, const Step& step);

// "math": evaluates the raw "in" expanded against the run variables into the
// float variable "out". An "in" without a placeholder always fails.
StepResult processMath(const std::string& runId, VarMap& vars, const Step& step);

// "round": the variable named by raw "in" rounded to raw "decimals" (a
// number, truncated; otherwise 0; may be negative), halves away from zero,
// into the float variable "out". With more decimals than a double can scale
// to (value × 10^d overflows) the value comes back unchanged, and with so few
// that 10^d underflows to 0 the result is 0, rather than the NaN that the
// plain formula would give.
StepResult processRound(const std::string& runId, VarMap& vars, const Step& step);

// "string": the default text of the expanded "in" rewritten by "function"
// ("trim", "lowercase", "uppercase", "replace", "regex_replace") into the
// text variable named by raw "out".
StepResult processString(const std::string& runId, VarMap& vars, const Step& step);

}  // namespace tq
