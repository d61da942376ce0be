// The engine's flow runs: at most `maxRuns` under way at once, each on a
// thread of the engine's run pool (threads are reused); more wait in a
// bounded queue and start, in order, as runs end; past the queue a run is
// dropped with a log line. A run is never cancelled: destroying the engine
// waits for the runs and joins the pool's threads.
#include "core/log.h"
#include "engine/engine.h"
#include "flows/executor.h"

namespace tq {

size_t Engine::runsInProgress() const { return runs_.inProgress(); }
size_t Engine::runsHighWater() const { return runs_.highWater(); }
uint64_t Engine::runsDropped() const { return runs_.dropped(); }
void Engine::waitForRuns() { runs_.wait(); }
bool Engine::waitForRuns(std::chrono::milliseconds timeout) { return runs_.waitFor(timeout); }

// Starts a run of a private copy of `flow`.
//
// The flow is shared with the configuration snapshot it comes from: both are
// immutable, so sharing is as private as a copy, and the run's trace keeps it
// (and so the snapshot) only while the trace is kept.
bool Engine::startRun(const std::string& runId, std::shared_ptr<const Flow> flow,
                      const std::shared_ptr<const VarMap>& vars, const RunOrigin& origin,
                      RunEnd onEnd) {
  struct Run {
    std::shared_ptr<const Flow> flow;
    std::string runId;
    std::shared_ptr<const VarMap> vars;
    RunOrigin origin;
    RunEnd onEnd;
  };
  const std::string& flowId = flow->ID;
  auto run = std::make_shared<Run>(Run{flow, runId, vars, origin, std::move(onEnd)});
  const auto submitted = runs_.submit([this, run] {
    const std::shared_ptr<const Flow> flow = run->flow;
    RunOutcome outcome =
        Execute(std::move(run->flow), run->runId, *this, *run->vars, std::move(run->origin));
    if (run->onEnd) run->onEnd(flow->ID, outcome);
  });
  if (submitted == WorkerPool::Outcome::Dropped || submitted == WorkerPool::Outcome::NoThread) {
    if (submitted == WorkerPool::Outcome::Dropped) {
      logf("[{}] startRun - too many runs waiting, dropping flow {}", runId, flowId);
    } else {
      logf("[{}] startRun - no thread could be started, dropping flow {}", runId, flowId);
    }
    if (run->onEnd) run->onEnd(flowId, std::nullopt);
    return false;
  }
  return true;
}

}  // namespace tq
