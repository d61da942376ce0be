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
        highWater_ = std::max(highWater_, active_ + queue_.size());
        return Outcome::Queued;
      }
      ++active_;
      highWater_ = std::max(highWater_, active_ + queue_.size());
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

size_t Engine::RunQueue::highWater() const {
  std::lock_guard lock(mu_);
  return highWater_;
}

size_t Engine::runsInProgress() const { return runs_->inProgress(); }
size_t Engine::runsHighWater() const { return runs_->highWater(); }
uint64_t Engine::runsDropped() const { return runs_->dropped(); }
void Engine::waitForRuns() { runs_->wait(); }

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
  if (runs_->submit([this, run] {
        const std::shared_ptr<const Flow> flow = run->flow;
        RunOutcome outcome =
            Execute(std::move(run->flow), run->runId, *this, *run->vars, std::move(run->origin));
        if (run->onEnd) run->onEnd(flow->ID, outcome);
      }) == RunQueue::Outcome::Dropped) {
    logf("[{}] startRun - too many runs waiting, dropping flow {}", runId, flowId);
    if (run->onEnd) run->onEnd(flowId, std::nullopt);
    return false;
  }
  return true;
}

std::string Engine::NewRunID() { return std::to_string(runCounter.fetch_add(1) + 1); }

bool matchFilters(const VarMap& filters, const VarMap& event) {
  for (const auto& [name, wanted] : filters) {
    auto it = event.find(name);
    if (it == event.end()) return false;
    if (wanted.isString() && wanted.asString() == "*") continue;
    if (!defaultTextIs(it->second, defaultText(wanted))) return false;
  }
  return true;
}

void Engine::HandleTriggerEvent(const std::string& runId, const std::string& triggerId,
                                VarMap vars) {
  logf("[{}] HandleTriggerEvent - started for trigger: {}", runId, cutText(triggerId));
  auto list = flows();
  std::shared_ptr<const VarMap> shared;
  const RunOrigin origin{RunOrigin::Kind::Trigger, triggerId};
  TriggerEvent event{observer_.now(), runId, EventFate::NoFlow, {}, 0, 0};
  bool named = false;  // by some flow, enabled or not
  for (const Flow& flow : *list) {
    if (std::find(flow.Triggers.begin(), flow.Triggers.end(), triggerId) == flow.Triggers.end()) {
      continue;
    }
    named = true;
    if (!flow.Enabled) continue;
    logf("[{}] HandleTriggerEvent - Executing flow {} for trigger {}", runId, flow.ID,
         cutText(triggerId));
    if (!shared) shared = std::make_shared<const VarMap>(std::move(vars));
    if (startRun(runId, std::shared_ptr<const Flow>(list, &flow), shared, origin)) {
      ++event.runs;
    } else {
      ++event.dropped;
    }
  }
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
      observer_.counters().triggerEvents.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  observer_.recordEvent(triggerId, std::move(event));
}

Status Engine::ExecuteFlow(const std::string& runId, const std::string& flowId, VarMap vars) {
  auto list = flows();
  std::shared_ptr<const VarMap> shared;
  for (const Flow& flow : *list) {
    if (flow.ID != flowId) continue;
    logf("[{}] ExecuteFlow - Executing flow {} from API", runId, flow.ID);
    if (!shared) shared = std::make_shared<const VarMap>(std::move(vars));
    (void)startRun(runId, std::shared_ptr<const Flow>(list, &flow), shared,
                   RunOrigin{RunOrigin::Kind::Request, {}});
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
    (void)startRun(runId, std::shared_ptr<const Flow>(list, &flow), shared,
                   RunOrigin{RunOrigin::Kind::Request, {}}, onEnd);
    ++started;
  }
  return started;
}

void recordFiltered(Engine& engine, const DataSource& trigger, const VarMap& event) {
  Observer& o = engine.observer();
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
  if (!failure.message.empty()) detail += ": " + failure.message;
  o.recordEvent(trigger.ID,
                TriggerEvent{o.now(), runId, EventFate::TransformFailed, std::move(detail), 0, 0});
}

bool routeTriggerEvent(Engine& engine, std::string runId, const DataSource& trigger, VarMap event,
                       const TriggerRoute& route) {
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
      if (route.onFailed) route.onFailed(runId, trigger);
      recordTransformFailure(engine, trigger, runId, failure);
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
