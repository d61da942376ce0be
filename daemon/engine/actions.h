// The action registry and the core actions.
//
// The registry maps an action type to its function. It is filled once at
// program start (registerCoreActions and each connector's registration, all
// from wireConnectors) and only read afterwards; Engine::RunAction looks the
// configured action's type up in it.
#pragma once

#include <string>

#include "engine/engine.h"

namespace tq {

// Registers "log", "write_state" and "write_data". Calling it again changes
// nothing.
void registerCoreActions();

// The function registered for `type`; empty when there is none.
ActionFunc findAction(const std::string& type);

// "log": the "message" parameter when it is a text, else the action's
// "message", expanded against the parameters; logged and offered to the
// broadcast queue as {"type": "log", "run_id", "flow_id", "step_id",
// "message"}. Never fails.
Status Action_log(const std::string& runId, Engine& engine, const Action& action,
                  const VarMap& params, const std::string& stepId, const std::string& flowId);

// "write_state": stores the parameter "value" (a text expanded against the
// parameters, any other value as it is) under the text parameter "key".
// Error: "missing key or value".
Status Action_write_state(const std::string& runId, Engine& engine, const Action& action,
                          const VarMap& params, const std::string& stepId,
                          const std::string& flowId);

// "write_data": merges the parameters into the data record named by the
// text parameter "_data_record_name". Error: "missing record name".
Status Action_write_data(const std::string& runId, Engine& engine, const Action& action,
                         const VarMap& params, const std::string& stepId,
                         const std::string& flowId);

}  // namespace tq
