// The command-line flow client: asks the running daemon, over its control
// socket, to run one flow.
#pragma once

#include <string>

#include "control/protocol.h"
#include "core/value.h"

namespace tq {

// Runs flow `flowId` with `vars` through the daemon listening on
// `socketPath`, authenticating with `secret`. Returns the process exit
// status: 0 once the daemon started the flow's runs (their outcome shows
// only in the daemon's log; nothing is printed), 1 after printing one of
// "trellquind not running: <connection error>", "authentication failed",
// "execute_flow failed: <the daemon's error>" or "execute_flow failed:
// unknown flow" (no flow has the id) to standard error.
// Whether an "execute_flow" answer says that no run was started (no flow
// has the id).
bool startedNoRun(const SocketResponse& answer);

int execFlow(const std::string& socketPath, const std::string& secret, const std::string& flowId,
             const VarMap& vars);

}  // namespace tq
