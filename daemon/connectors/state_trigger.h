// State-change triggers: every enabled "state" data source with `trigger`
// set fires the flows naming it on each write of a named state: WriteState
// offers every write, changed or not, to the state-trigger queue while that
// queue exists. All state triggers share one task
// and one queue of 100 updates; a full queue drops writes with a log line in
// WriteState. Selection by state name is done with `filters` (state_key).
//
// Flows receive state_key (text) and state_value (the value as written), or
// what the trigger's transformations make of them.
//
// Thread-safety: start() and stop() are called by the engine from one reload
// at a time. The queue's own lock makes WriteState's offers and the closing
// in stop() exclude each other.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/records.h"
#include "core/task.h"
#include "engine/engine.h"

namespace tq {

inline constexpr size_t kStateTriggerQueueSize = 100;

class StateTriggers final : public TriggerFamily {
 public:
  // StartStateTriggers: with at least one state trigger configured, installs
  // a new queue in the engine and starts the shared task.
  void start(Engine& engine) override;
  // StopStateTriggers: cancels the task and retires the queue, so that the
  // store stops offering. Waiting updates are discarded.
  void stop(Engine& engine) override;

  // The body of the shared task: hands each update from `chan` to every
  // trigger in list order until cancelled or the queue is closed.
  static void runStateTriggers(Engine& engine, std::stop_token st,
                               const std::shared_ptr<Channel<StateUpdate>>& chan,
                               const std::vector<DataSource>& triggers);

 private:
  // Holds one entry, "main", while the shared task runs.
  std::optional<std::map<std::string, CancelFunc>> state_trigger_cancels;
};

}  // namespace tq
