// Dispatch helpers shared by every trigger family.
#pragma once

#include <functional>
#include <string>

#include "config/records.h"
#include "core/value.h"

namespace tq {

// Whether an event passes a data source's "filters". Empty filters pass
// everything. Every filter name must be present in the event; the wanted
// value "*" (a text) accepts any value, any other wanted value must have the
// same default text as the event's value (so the text 1, the float 1 and an
// integer 1 are all equal here).
bool matchFilters(const VarMap& filters, const VarMap& event);
// The same rule, explained: the first filter of `filters` that `event` does
// not pass, as "NAME: wanted W, saw V" (or "NAME: missing"), W and V cut as
// cutText cuts them; empty when all pass.
std::string filterMismatch(const VarMap& filters, const VarMap& event);

class Engine;

// How a family's trigger event goes on to the flows; the family's own log
// lines hook in at fixed points.
struct TriggerRoute {
  // What the flows receive when the trigger has no transformations: the
  // event itself, or an empty map.
  enum class Untransformed { Event, Empty };
  Untransformed untransformed = Untransformed::Event;
  std::function<void(const DataSource&)> onPassed;                            // the filters passed
  std::function<void(const std::string& runId, const DataSource&)> onFailed;  // transformations
  // Right before HandleTriggerEvent, with the variables the flows get.
  std::function<void(const DataSource&, const VarMap&)> onDispatch;
};

struct TransformFailure;

// Records, for the trigger's health, an event that its filters stopped (the
// first filter that failed and the value it saw) or whose transformations
// failed. For families that do not go through routeTriggerEvent.
void recordFiltered(Engine& engine, const DataSource& trigger, const VarMap& event);
void recordTransformFailure(Engine& engine, const DataSource& trigger, const std::string& runId,
                            const TransformFailure& failure);

// The one path of a trigger event: filters, then transformations (a failure
// drops the event), then HandleTriggerEvent. `runId` is the event's run
// identifier; empty takes a new one at dispatch, so an event that goes
// nowhere uses none. True when the event was dispatched.
bool routeTriggerEvent(Engine& engine, std::string runId, const DataSource& trigger, VarMap event,
                       const TriggerRoute& route);

}  // namespace tq
