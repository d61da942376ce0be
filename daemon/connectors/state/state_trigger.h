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
// The engine's trigger records show every state trigger as running while the
// shared task runs; a write the full queue dropped is each trigger's last
// error.
//
// Thread-safety: start() and stop() are called by the engine from one reload
// at a time. The queue's own lock makes WriteState's offers and the closing
// in stop() exclude each other.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "config/records.h"
#include "core/task.h"
#include "core/value.h"
#include "engine/engine.h"

namespace tq {

inline constexpr size_t kStateTriggerQueueSize = 100;

// The hand-off of a state write to the state-trigger task.
struct StateUpdate {
  std::string key;
  Value value;
};

// The state-trigger queue. It exists only while state triggers run: the
// family installs a new channel on start and retires (closes) it on stop;
// the store offers every write to it through a state listener.
class StateTriggerQueue {
 public:
  // Called with the name of each write a full queue dropped.
  using DropReport = std::function<void(const std::string& name)>;

  // Offers the write without waiting; a full queue drops it with a log line
  // and a call of the installed DropReport.
  void offer(const std::string& name, const Value& value);
  // `dropped`, when given, counts the writes a full queue dropped, and
  // `highWater` keeps the most writes any installed queue held at once; both
  // must outlive the queue (they are the engine's counters). `onDrop` is
  // called only while `chan` is installed: never once retire() returned.
  void install(std::shared_ptr<Channel<StateUpdate>> chan, std::atomic<uint64_t>* dropped = nullptr,
               std::atomic<uint64_t>* highWater = nullptr, DropReport onDrop = {});
  void retire();

 private:
  std::mutex mu_;
  std::shared_ptr<Channel<StateUpdate>> chan_;  // guarded by mu_
  std::atomic<uint64_t>* dropped_ = nullptr;    // guarded by mu_
  std::atomic<uint64_t>* highWater_ = nullptr;  // guarded by mu_
  DropReport onDrop_;                           // guarded by mu_; belongs to chan_
};

class StateTriggers final : public TriggerFamily {
 public:
  explicit StateTriggers(std::shared_ptr<StateTriggerQueue> queue) : queue_(std::move(queue)) {}

  // StartStateTriggers: with at least one state trigger configured, installs
  // a new queue and starts the shared task.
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
  const std::shared_ptr<StateTriggerQueue> queue_;
  // Holds one task, "main", while the shared task runs.
  TaskSet tasks_;
};

// The state connector: the "state" trigger family and the queue that state
// writes reach it through.
class StateConnector final : public Connector {
 public:
  void install(Registry& registry) override;

 private:
  const std::shared_ptr<StateTriggerQueue> queue_ = std::make_shared<StateTriggerQueue>();
};

}  // namespace tq
