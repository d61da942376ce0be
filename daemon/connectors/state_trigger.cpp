/*
 * Copies the enabled state triggers out of the configuration, then lets one task check each queued
 * state write against all of them and start a separate run for each match. The engine and the task
 * share the channel: writes enter on the engine's side and the task drains it. The trigger list is
 * fixed when the task starts, so changed data sources take effect only after another start.
 */
#include "connectors/state_trigger.h"

#include "core/log.h"
#include "engine/dispatch.h"
#include "shaping/transform.h"

namespace tq {

void StateTriggers::start(Engine& engine) {
  std::vector<DataSource> triggers;
  for (const auto& [id, source] : *engine.dataSources()) {
    if (source.Enabled && source.Trigger && source.Type == "state") triggers.push_back(source);
  }
  if (triggers.empty()) return;

  if (!state_trigger_cancels) state_trigger_cancels.emplace();
  auto chan = std::make_shared<Channel<StateUpdate>>(kStateTriggerQueueSize);
  // Installed before the task starts, so writes made in between wait in the channel instead of
  // being missed.
  engine.setStateTriggerChan(chan);
  logf("StartStateTriggers - tracking {} state triggers", triggers.size());
  (*state_trigger_cancels)["main"] =
      startTask([&engine, chan, triggers = std::move(triggers)](std::stop_token st) {
        runStateTriggers(engine, st, chan, triggers);
      });
}

void StateTriggers::stop(Engine& engine) {
  if (state_trigger_cancels) {
    for (auto& [name, cancel] : *state_trigger_cancels) cancel();
    state_trigger_cancels.reset();
  }
  engine.retireStateTriggerChan();
}

void StateTriggers::runStateTriggers(Engine& engine, std::stop_token st,
                                     const std::shared_ptr<Channel<StateUpdate>>& chan,
                                     const std::vector<DataSource>& triggers) {
  for (;;) {
    auto update = chan->receive(st);
    // After a stop, what is still queued is discarded rather than delivered.
    if (!update || st.stop_requested() || chan->closed()) break;
    for (const DataSource& trigger : triggers) {
      // Rebuilt for each trigger, because the map is moved into the run or replaced by transformed
      // output, and the next trigger must see the original update.
      VarMap vars;
      vars.emplace("state_key", Value(update->Key));
      vars.emplace("state_value", update->Value_);
      if (!matchFilters(trigger.Filters, vars)) continue;
      if (!trigger.Transformations.empty()) {
        VarMap out;
        if (!applyTransformations(trigger.Transformations, *engine.valueMaps(), vars, out)) {
          continue;
        }
        vars = std::move(out);
      }
      logf("runStateTriggers - firing trigger '{}' for state '{}'", trigger.ID, update->Key);
      // The run can outlast this iteration and the trigger list, so it owns its id and variables.
      // The engine is held by reference and must outlive it.
      startDetached(
          [&engine, runId = Engine::NewRunID(), id = trigger.ID, vars = std::move(vars)]() mutable {
            engine.HandleTriggerEvent(runId, id, std::move(vars));
          });
    }
  }
  logf("Shutting down state triggers...");
}

}  // namespace tq
