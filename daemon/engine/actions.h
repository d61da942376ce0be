// The core actions. The engine installs them in its registry when it is
// made; Engine::RunAction looks the configured action's type up there.
#pragma once

#include <string>

#include "engine/engine.h"

namespace tq {

// Adds "log", "write_state" and "write_data" to `registry`.
void registerCoreActions(Registry& registry);

// "log": the "message" parameter when it is a text, else the action's
// "message", expanded against the parameters; logged and offered to the
// broadcast queue as {"type": "log", "run_id", "flow_id", "step_id",
// "message"}. Never fails.
Status Action_log(const CallContext& call, const Action& action, const VarMap& params);

// "write_state": stores the parameter "value" (a text expanded against the
// parameters, any other value as it is) under the text parameter "key".
// Error: "missing key or value".
Status Action_write_state(const CallContext& call, const Action& action, const VarMap& params);

// "write_data": merges the parameters into the data record named by the
// text parameter "_data_record_name". Error: "missing record name".
Status Action_write_data(const CallContext& call, const Action& action, const VarMap& params);

}  // namespace tq
