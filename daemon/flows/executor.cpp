/*
 * Runs a flow as a loop over its step list. Each turn counts the arrival, evaluates the step's
 * conditions against the run's own variables, hands the step to the handler for its type and turns
 * the returned target into the next position. Two closures keep the trace: record notes each
 * arrival with its outcome, and finish closes the run, so every way out of the loop has to return
 * through finish.
 */
#include "flows/executor.h"

#include <memory>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"
#include "flows/conditions.h"
#include "flows/steps.h"

namespace tq {

namespace {

// Position of the last step whose "id" is `target`, or -1. Flows are short,
// so a scan from the back stands in for an index map built per run.
long findStep(const std::vector<Step>& steps, const std::string& target) {
  // The test reads i before decrementing it, so the unsigned index stops after position 0 and an
  // empty list never enters the body.
  for (size_t i = steps.size(); i-- > 0;) {
    if (steps[i].ID == target) return static_cast<long>(i);
  }
  return -1;
}

// Zero or a negative number is taken as it stands and aborts the run at the first step it arrives
// at.
long repeatLimit(const VarMap& vars) {
  auto it = vars.find("_max_step_repeats");
  if (it != vars.end() && it->second.kind() == Kind::Int) return it->second.asNative();
  return kMaxStepRepeats;
}

}  // namespace

RunOutcome Execute(const Flow& flow, const std::string& runId, Engine& engine, const VarMap& vars,
                   RunOrigin origin) {
  return Execute(std::make_shared<const Flow>(flow), runId, engine, vars, std::move(origin));
}

RunOutcome Execute(std::shared_ptr<const Flow> shared, const std::string& runId, Engine& engine,
                   const VarMap& vars, RunOrigin origin) {
  // Bound before shared is moved away below; the trace then keeps the flow alive for this
  // reference.
  const Flow& flow = *shared;
  Observer& observer = engine.observer();
  const std::shared_ptr<RunRecord> trace =
      observer.beginRun(runId, std::move(shared), std::move(origin));
  // One coarse clock read per step: each step's time runs from the end of
  // the one before.
  int64_t lastMicros = coarseMicros();
  uint64_t executed = 0;
  RunOutcome result;
  auto finish = [&](RunOutcome::End end) {
    result.end = end;
    // Added once per run instead of once per step, which keeps the loop off the shared counter.
    observer.counters().stepsExecuted.fetch_add(executed, std::memory_order_relaxed);
    observer.endRun(*trace, result);
    return result;
  };
  auto record = [&](size_t pos, const Step& step, StepOutcome outcome,
                    const std::string& target = {}, std::string error = {}) {
    const int64_t now = coarseMicros();
    const int64_t micros = now - lastMicros;
    lastMicros = now;
    // Goto is tested first, so a recovery through goto_alt is traced as Goto when both name the
    // same step.
    const StepTarget where = target.empty()        ? StepTarget::Next
                             : target == step.Goto ? StepTarget::Goto
                                                   : StepTarget::GotoAlt;
    trace->addStep(StepVisit{static_cast<uint32_t>(pos), outcome, where, std::move(error), micros});
  };

  VarMap runVars = vars;
  {
    Session s = engine.session();
    runVars.insert_or_assign("_run_id", Value(runId));
    runVars.insert_or_assign("_user", Value(std::move(s.Username)));
    runVars.insert_or_assign("_user_id", Value(std::move(s.UID)));
  }
  // Read from the handed-in variables, not runVars, so a step cannot raise the limit of its own
  // run.
  const long limit = repeatLimit(vars);
  const std::vector<Step>& steps = flow.Steps;
  std::vector<long> visits(steps.size(), 0);

  logf("[{}] Execute - Flow {} started", runId, flow.ID);
  size_t pos = 0;
  while (pos < steps.size()) {
    const Step& step = steps[pos];
    // Counted before the conditions are looked at, so skipped arrivals use up the limit too. With
    // a limit of 3 the fourth arrival makes the count 4 and aborts.
    if (++visits[pos] > limit) {
      logf("[{}] ABORTED - Flow {}: Step {} exceeded max repeats ({})", runId, flow.ID, pos, limit);
      record(pos, step, StepOutcome::Aborted);
      return finish(RunOutcome::End::Aborted);
    }

    StepResult r;
    StepOutcome outcome = StepOutcome::Done;
    if (evaluateConditions(engine, runVars, step.If)) {
      // A type that matches none of these leaves r as constructed, and the step's "goto" is not
      // consulted.
      const std::string& t = step.Type;
      if (t == "get") {
        r = processGet(engine, runId, runVars, step);
      } else if (t == "math") {
        r = processMath(runId, runVars, step);
      } else if (t == "wait") {
        r = processWait(runId, step);
      } else if (t == "round") {
        r = processRound(runId, runVars, step);
      } else if (t == "action") {
        r = processAction(engine, runId, runVars, step, flow.ID);
      } else if (t == "string") {
        r = processString(runId, runVars, step);
      } else if (t == "throttle") {
        r = processThrottle(engine, runId, runVars, step, flow.ID);
        // Only the traced outcome changes; where the run goes is still the target the handler
        // returned.
        if (r.held) outcome = StepOutcome::Throttled;
      } else if (t == "branch") {
        r.target = step.Goto;
      }
    } else if (step.Type == "branch") {
      logf("[{}] branch - continuing with goto_alt: {}", runId, step.GotoAlt);
      r.target = step.GotoAlt;
      outcome = StepOutcome::BranchAlt;
    } else {
      record(pos, step, StepOutcome::Skipped);
      ++pos;
      continue;
    }
    // A false branch is counted here; skipped and aborted arrivals have left the path before.
    ++executed;

    if (r.error) {
      // An error may quote what it could not use, outside values included:
      // the log and the trace keep it cut.
      if (r.error->message.size() > kRecordErrorLimit) {
        r.error->message = cutText(r.error->message, kRecordErrorLimit);
      }
      logf("[{}] Error in step {} ({}): {}", runId, pos, step.Type, r.error->message);
      if (!r.target.empty()) logf("[{}] Recovering via goto_alt: {}", runId, r.target);
      ++result.errors;
      // A target counts as recovery even when no step has that id and the run merely moves on to
      // the next one.
      if (r.target.empty()) ++result.unrecovered;
      record(pos, step, StepOutcome::Error, r.target, r.error->message);
    } else {
      record(pos, step, outcome, r.target);
    }

    if (r.target.empty()) {
      ++pos;
    } else if (r.target == "end") {
      logf("[{}] Execute - Flow {} finished on end target after step: {}", runId, flow.ID, pos);
      return finish(RunOutcome::End::EndTarget);
    } else if (long next = findStep(steps, r.target); next >= 0) {
      pos = static_cast<size_t>(next);
    } else {
      ++pos;
    }
  }
  logf("[{}] Execute - Flow {} finished", runId, flow.ID);
  return finish(RunOutcome::End::Finished);
}

}  // namespace tq
