// Run identifiers, filters, and the start of flow runs for trigger events and
// run requests.
#include "engine/dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/task.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/run_queue.h"
#include "flows/executor.h"
#include "shaping/transform.h"

namespace tq {

namespace {

std::atomic<uint64_t> runCounter{0};

}  // namespace

Engine::RunQueue::RunQueue(size_t maxRuns, size_t queueSize)
    : maxRuns_(maxRuns == 0 ? 1 : maxRuns), queueSize_(queueSize) {}

Engine::RunQueue::Outcome Engine::RunQueue::submit(std::function<void()> job) {
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard lock(mu_);
      if (active_ >= maxRuns_) {
        if (queue_.size() >= queueSize_) {
          ++dropped_;
          return Outcome::Dropped;
        }
        queue_.push_back(std::move(job));
        return Outcome::Queued;
      }
      ++active_;
    }
    try {
      startDetached([this, job]() mutable { work(std::move(job)); });
      return Outcome::Started;
    } catch (const std::system_error&) {
      std::lock_guard lock(mu_);
      --active_;
      // A run that ends will take a queued job; with none under way, try
      // again for a while before giving up.
      if (active_ > 0 && queue_.size() < queueSize_) {
        queue_.push_back(std::move(job));
        return Outcome::Queued;
      }
      if (attempt >= 10) {
        ++dropped_;
        if (active_ == 0 && queue_.empty()) idle_.notify_all();
        return Outcome::Dropped;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt, 6)));
  }
}

void Engine::RunQueue::work(std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      if (--active_ == 0) idle_.notify_all();
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
}

void Engine::RunQueue::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return active_ == 0 && queue_.empty(); });
}

size_t Engine::RunQueue::inProgress() const {
  std::lock_guard lock(mu_);
  return active_ + queue_.size();
}

uint64_t Engine::RunQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t Engine::runsInProgress() const { return runs_->inProgress(); }
uint64_t Engine::runsDropped() const { return runs_->dropped(); }
void Engine::waitForRuns() { runs_->wait(); }

// Starts a run of a private copy of `flow`.
void Engine::startRun(const std::string& runId, const Flow& flow,
                      const std::shared_ptr<const VarMap>& vars, RunEnd onEnd) {
  struct Run {
    Flow flow;
    std::string runId;
    std::shared_ptr<const VarMap> vars;
    RunEnd onEnd;
  };
  auto run = std::make_shared<const Run>(Run{flow, runId, vars, std::move(onEnd)});
  if (runs_->submit([this, run] {
        RunOutcome outcome = Execute(run->flow, run->runId, *this, *run->vars);
        if (run->onEnd) run->onEnd(run->flow.ID, outcome);
      }) == RunQueue::Outcome::Dropped) {
    logf("[{}] startRun - too many runs waiting, dropping flow {}", runId, flow.ID);
    if (run->onEnd) run->onEnd(run->flow.ID, std::nullopt);
  }
}

std::string Engine::NewRunID() { return std::to_string(runCounter.fetch_add(1) + 1); }

bool matchFilters(const VarMap& filters, const VarMap& event) {
  for (const auto& [name, wanted] : filters) {
    auto it = event.find(name);
    if (it == event.end()) return false;
    if (wanted.isString() && wanted.asString() == "*") continue;
    if (defaultText(it->second) != defaultText(wanted)) return false;
  }
  return true;
}

void Engine::HandleTriggerEvent(const std::string& runId, const std::string& triggerId,
                                VarMap vars) {
  logf("[{}] HandleTriggerEvent - started for trigger: {}", runId, triggerId);
  auto list = flows();
  std::shared_ptr<const VarMap> shared;
  for (const Flow& flow : *list) {
    if (!flow.Enabled) continue;
    if (std::find(flow.Triggers.begin(), flow.Triggers.end(), triggerId) == flow.Triggers.end()) {
      continue;
    }
    logf("[{}] HandleTriggerEvent - Executing flow {} for trigger {}", runId, flow.ID, triggerId);
    if (!shared) shared = std::make_shared<const VarMap>(std::move(vars));
    startRun(runId, flow, shared);
  }
}

Status Engine::ExecuteFlow(const std::string& runId, const std::string& flowId, VarMap vars) {
  auto list = flows();
  std::shared_ptr<const VarMap> shared;
  for (const Flow& flow : *list) {
    if (flow.ID != flowId) continue;
    logf("[{}] ExecuteFlow - Executing flow {} from API", runId, flow.ID);
    if (!shared) shared = std::make_shared<const VarMap>(std::move(vars));
    startRun(runId, flow, shared);
  }
  return {};
}

size_t Engine::ExecuteFlowFollowed(const std::string& runId, const std::string& flowId, VarMap vars,
                                   const RunEnd& onEnd) {
  auto list = flows();
  std::shared_ptr<const VarMap> shared;
  size_t started = 0;
  for (const Flow& flow : *list) {
    if (flow.ID != flowId) continue;
    logf("[{}] ExecuteFlow - Executing flow {} from API", runId, flow.ID);
    if (!shared) shared = std::make_shared<const VarMap>(std::move(vars));
    startRun(runId, flow, shared, onEnd);
    ++started;
  }
  return started;
}

bool routeTriggerEvent(Engine& engine, std::string runId, const DataSource& trigger, VarMap event,
                       const TriggerRoute& route) {
  if (!matchFilters(trigger.Filters, event)) return false;
  if (route.onPassed) route.onPassed(trigger);
  VarMap vars;
  if (!trigger.Transformations.empty()) {
    if (!applyTransformations(trigger.Transformations, *engine.valueMaps(), event, vars)) {
      if (route.onFailed) route.onFailed(runId, trigger);
      return false;
    }
  } else if (route.untransformed == TriggerRoute::Untransformed::Event) {
    vars = std::move(event);
  }
  if (route.onDispatch) route.onDispatch(trigger);
  if (runId.empty()) runId = Engine::NewRunID();
  engine.HandleTriggerEvent(runId, trigger.ID, std::move(vars));
  return true;
}

}  // namespace tq
