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
#include "flows/executor.h"

namespace tq {

namespace {

std::atomic<uint64_t> runCounter{0};

// Starts a run of a private copy of `flow` on a thread of its own. When the
// system has no thread to spare just now, the caller waits and tries again
// rather than losing the run.
void startRun(Engine& engine, const std::string& runId, const Flow& flow,
              const std::shared_ptr<const VarMap>& vars) {
  struct Run {
    Flow flow;
    std::string runId;
    std::shared_ptr<const VarMap> vars;
  };
  auto run = std::make_shared<const Run>(Run{flow, runId, vars});
  for (int attempt = 0;; ++attempt) {
    try {
      startDetached([&engine, run] { Execute(run->flow, run->runId, engine, *run->vars); });
      return;
    } catch (const std::system_error& e) {
      if (attempt == 0) {
        logf("[{}] startRun - cannot start flow {} yet: {}; retrying", runId, flow.ID, e.what());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt, 5)));
    }
  }
}

}  // namespace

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
    startRun(*this, runId, flow, shared);
  }
}

Status Engine::ExecuteFlow(const std::string& runId, const std::string& flowId, VarMap vars) {
  auto list = flows();
  std::shared_ptr<const VarMap> shared;
  for (const Flow& flow : *list) {
    if (flow.ID != flowId) continue;
    logf("[{}] ExecuteFlow - Executing flow {} from API", runId, flow.ID);
    if (!shared) shared = std::make_shared<const VarMap>(std::move(vars));
    startRun(*this, runId, flow, shared);
  }
  return {};
}

}  // namespace tq
