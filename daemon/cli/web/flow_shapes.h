// The configured flows as the page draws them: each flow's steps in order,
// with what each does and where it may go, read from "flows.json" of the
// configuration folder (the one the secret comes from). A run's trace names
// its steps by position; the page checks that the ids still match before it
// draws the steps the run did not visit.
#pragma once

#include "core/error.h"
#include "core/value.h"
#include "engine/cli.h"

namespace tq::web {

// {"FLOW_ID": {"name", "enabled", "triggers": [...], "steps": [{"id",
// "type", "action", "function", "source", "goto", "goto_alt",
// "conditions": N}, ...]}, ...}; empty fields are left out.
Result<Value> flowShapes(const CommandLine& options);

}  // namespace tq::web
