// The command-line flow client: asks the running daemon, over its control
// socket, to run one flow.
#pragma once

#include <string>

#include "core/value.h"

namespace tq {

// Runs flow `flowId` with `vars` through the daemon listening on
// `socketPath`, authenticating with `secret`. Prints what the user needs to
// see and returns the process exit status.
int execFlow(const std::string& socketPath, const std::string& secret, const std::string& flowId,
             const VarMap& vars);

}  // namespace tq
