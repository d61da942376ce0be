// The control socket's observation commands (authenticated clients only):
//
//   "runs"      {"ok":true,"runs":[summary, ...]}, newest first; narrowed to
//               one flow by `flow` and to one trigger by `trigger` when given
//   "trace"     `run` (a run identifier): {"ok":true,"runs":[trace, ...]},
//               every run that the identifier started, each with its steps;
//               "missing run", "unknown run"
//   "why"       `trigger`: {"ok":true,"trigger":{health and "recent" events,
//               newest first},"configured":B,"enabled":B,"is_trigger":B,
//               "flows":[enabled flows naming it]}; "missing trigger"
//   "triggers"  {"ok":true,"triggers":{id: health}}: every configured trigger
//               and every identifier an event was recorded for
//   "metrics"   {"ok":true,"metrics":{name: number},"text":"..."}: the
//               counters, and the same in the Prometheus text format
//
// Responses are one compact JSON line each, "ok" first, like every other
// answer of the socket. Identifiers given by clients or peers are cut as
// cutText cuts values (core/text.h) wherever an answer names them.
#pragma once

#include <optional>
#include <string>

#include "control/protocol.h"
#include "engine/engine.h"

namespace tq {

// The response line for `request` when its command is an observation
// command, else nullopt.
std::optional<std::string> observeCommand(Engine& engine, const SocketRequest& request);

// The counters with the engine's queue figures, by name.
VarMap engineMetrics(Engine& engine);
// The same in the Prometheus text exposition format (version 0.0.4), with
// the per-trigger event and run counts.
std::string prometheusText(Engine& engine);

}  // namespace tq
