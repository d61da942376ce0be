/*
 * Carries state writes from the writing thread to one shared task that fires the state triggers. A
 * listener registered by the connector passes each write to the queue's offer, which puts it on
 * the installed channel; the task receives it there and routes it to each trigger in turn. The
 * connector and the trigger family share one queue object, which holds a channel only while
 * triggers run. So start installs the channel before launching the task, and stop cancels the task
 * before retiring the channel.
 */
#include "connectors/state/state_trigger.h"

#include "core/log.h"
#include "engine/dispatch.h"
#include "shaping/transform.h"

namespace tq {

void StateTriggerQueue::offer(const std::string& name, const Value& value) {
  std::shared_ptr<Channel<StateUpdate>> chan;
  std::atomic<uint64_t>* dropped = nullptr;
  std::atomic<uint64_t>* highWater = nullptr;
  {
    // Copies what is needed so that trySend runs without mu_ held; the shared_ptr copy keeps the
    // channel alive if retire() runs meanwhile.
    std::lock_guard lock(mu_);
    chan = chan_;
    dropped = dropped_;
    highWater = highWater_;
  }
  // The channel itself excludes offers and its closing: an update racing
  // with StopStateTriggers sees Offer::Closed and is dropped without a line.
  if (!chan) return;
  const Offer offered = chan->trySend(StateUpdate{name, value});
  if (offered == Offer::Full) {
    logf("WriteState - State trigger buffer full, dropping internal trigger for {}", name);
    if (dropped) dropped->fetch_add(1, std::memory_order_relaxed);
    // Under the lock, so that nothing is reported for a retired queue.
    std::lock_guard lock(mu_);
    // The comparison also rejects a channel installed since by a restart, whose report names other
    // triggers. mu_ is not recursive, so the callback must not call back into this queue.
    if (chan_ == chan && onDrop_) onDrop_(name);
  } else if (offered == Offer::Sent && highWater) {
    const uint64_t held = chan->highWater();
    uint64_t seen = highWater->load(std::memory_order_relaxed);
    // Only ever raises the maximum. A failed exchange reloads `seen`: with held 7 and seen 5,
    // another writer's store of 9 makes seen 9, and 7 > 9 ends the loop.
    while (held > seen && !highWater->compare_exchange_weak(seen, held)) {
    }
  }
}

void StateTriggerQueue::install(std::shared_ptr<Channel<StateUpdate>> chan,
                                std::atomic<uint64_t>* dropped, std::atomic<uint64_t>* highWater,
                                DropReport onDrop) {
  std::lock_guard lock(mu_);
  chan_ = std::move(chan);
  // A null counter keeps the pointer from an earlier install, whereas the channel and its report
  // are always replaced.
  if (dropped) dropped_ = dropped;
  if (highWater) highWater_ = highWater;
  onDrop_ = std::move(onDrop);
}

void StateTriggerQueue::retire() {
  std::shared_ptr<Channel<StateUpdate>> chan;
  {
    std::lock_guard lock(mu_);
    // Detached under the lock but closed after its release. A second call finds chan_ null and
    // closes nothing.
    chan = std::move(chan_);
    chan_.reset();
    onDrop_ = nullptr;
  }
  if (chan) chan->close();
}

void StateTriggers::start(Engine& engine) {
  std::vector<DataSource> triggers;
  for (const auto& [id, source] : *engine.dataSources()) {
    if (source.Enabled && source.Trigger && source.Type == "state") triggers.push_back(source);
  }
  if (triggers.empty()) return;

  std::vector<std::string> ids;
  // Kept apart from `triggers`, which is moved into the task below while the drop report and the
  // final loop still need the IDs.
  for (const DataSource& t : triggers) ids.push_back(t.ID);
  Observer& o = engine.observer();
  auto chan = std::make_shared<Channel<StateUpdate>>(kStateTriggerQueueSize);
  queue_->install(chan, &o.counters().stateTriggerDropped, &o.counters().stateTriggerHighWater,
                  [&o, ids](const std::string& name) {
                    for (const std::string& id : ids) {
                      o.reportError(id, "buffer full, dropped the write of " + name);
                    }
                  });
  logf("StartStateTriggers - tracking {} state triggers", triggers.size());
  auto started =
      tasks_.start("main", [&engine, chan, triggers = std::move(triggers)](std::stop_token st) {
        runStateTriggers(engine, st, chan, triggers);
      });
  if (!started) {
    logf("StartStateTriggers - cannot start: {}", started.error().message);
    // Without a task to receive, the channel would only fill up and drop writes; once retired,
    // offers return at once.
    queue_->retire();
  }
  // The shared task ends only when stopped.
  for (const std::string& id : ids) {
    o.setRunning(FamilyId::State, id, started.has_value());
    if (!started) o.reportError(id, "cannot start: " + started.error().message);
  }
}

void StateTriggers::stop(Engine&) {
  tasks_.stopAll();
  queue_->retire();
}

namespace {

constexpr VariableInfo kStateVariables[] = {
    {"state_key", "the name of the state written"},
    {"state_value", "the value written, as written"},
};

}  // namespace

void StateConnector::install(Registry& registry) {
  registry.describe({.name = "state",
                     .kind = TypeKind::DataSource,
                     .trigger = true,
                     .description = "fires whenever a state is written (filters pick the state)",
                     .variables = kStateVariables});
  // The listener holds its own shared_ptr, so the queue stays valid for as long as the listener
  // exists.
  registry.addStateListener(
      [queue = queue_](const std::string& name, const Value& value) { queue->offer(name, value); });
  registry.setFamily(FamilyId::State, std::make_unique<StateTriggers>(queue_));
}

void StateTriggers::runStateTriggers(Engine& engine, std::stop_token st,
                                     const std::shared_ptr<Channel<StateUpdate>>& chan,
                                     const std::vector<DataSource>& triggers) {
  for (;;) {
    auto update = chan->receive(st);
    // After a stop, what is still queued is discarded rather than delivered.
    if (!update || st.stop_requested() || chan->closed()) break;
    const TriggerRoute route{TriggerRoute::Untransformed::Event, nullptr, nullptr,
                             [&](const DataSource& trigger, const VarMap&) {
                               logf("runStateTriggers - firing trigger '{}' for state '{}'",
                                    trigger.ID, update->key);
                             }};
    for (const DataSource& trigger : triggers) {
      // Built anew for each trigger because the map is moved into the call.
      VarMap vars;
      vars.emplace("state_key", Value(update->key));
      vars.emplace("state_value", update->value);
      routeTriggerEvent(engine, "", trigger, std::move(vars), route);
    }
  }
  logf("Shutting down state triggers...");
}

}  // namespace tq
