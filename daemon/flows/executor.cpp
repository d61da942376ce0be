#include "flows/executor.h"

#include <vector>

#include "core/log.h"
#include "engine/engine.h"
#include "flows/conditions.h"
#include "flows/steps.h"

namespace tq {

namespace {

// Position of the last step whose "id" is `target`, or -1. Flows are short,
// so a scan from the back stands in for an index map built per run.
long findStep(const std::vector<Step>& steps, const std::string& target) {
  for (size_t i = steps.size(); i-- > 0;) {
    if (steps[i].ID == target) return static_cast<long>(i);
  }
  return -1;
}

long repeatLimit(const VarMap& vars) {
  auto it = vars.find("_max_step_repeats");
  if (it != vars.end() && it->second.kind() == Kind::Int) return it->second.asNative();
  return kMaxStepRepeats;
}

}  // namespace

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

RunOutcome Execute(const Flow& flow, const std::string& runId, Engine& engine, const VarMap& vars) {
  RunOutcome outcome;
  VarMap runVars = vars;
  {
    Session s = engine.session();
    runVars.insert_or_assign("_run_id", Value(runId));
    runVars.insert_or_assign("_user", Value(std::move(s.Username)));
    runVars.insert_or_assign("_user_id", Value(std::move(s.UID)));
  }
  const long limit = repeatLimit(vars);
  const std::vector<Step>& steps = flow.Steps;
  std::vector<long> visits(steps.size(), 0);

  logf("[{}] Execute - Flow {} started", runId, flow.ID);
  size_t pos = 0;
  while (pos < steps.size()) {
    const Step& step = steps[pos];
    if (++visits[pos] > limit) {
      logf("[{}] ABORTED - Flow {}: Step {} exceeded max repeats ({})", runId, flow.ID, pos, limit);
      outcome.end = RunOutcome::End::Aborted;
      return outcome;
    }

    StepResult r;
    if (evaluateConditions(engine, runVars, step.If)) {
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
      } else if (t == "branch") {
        r.target = step.Goto;
      }
    } else if (step.Type == "branch") {
      logf("[{}] branch - continuing with goto_alt: {}", runId, step.GotoAlt);
      r.target = step.GotoAlt;
    } else {
      ++pos;
      continue;
    }

    if (r.error) {
      ++outcome.errors;
      if (r.target.empty()) ++outcome.unrecovered;
      logf("[{}] Error in step {} ({}): {}", runId, pos, step.Type, r.error->message);
      if (!r.target.empty()) logf("[{}] Recovering via goto_alt: {}", runId, r.target);
    }

    if (r.target.empty()) {
      ++pos;
    } else if (r.target == "end") {
      logf("[{}] Execute - Flow {} finished on end target after step: {}", runId, flow.ID, pos);
      outcome.end = RunOutcome::End::EndTarget;
      return outcome;
    } else if (long next = findStep(steps, r.target); next >= 0) {
      pos = static_cast<size_t>(next);
    } else {
      ++pos;
    }
  }
  logf("[{}] Execute - Flow {} finished", runId, flow.ID);
  return outcome;
}

}  // namespace tq
