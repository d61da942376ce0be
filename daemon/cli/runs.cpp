/*
 * Lists the runs the daemon has kept, as a table or as the answer's JSON.
 */
#include <cstdio>

#include "cli/client.h"
#include "cli/observe_format.h"
#include "cli/verb.h"
#include "core/json.h"

namespace tq::cli {

int verbRuns(Invocation& inv) {
  std::string flow, trigger;
  bool json = false;
  VerbArgs args(inv);
  args.option("flow", "ID", "Only the runs of this flow", flow)
      .option("trigger", "ID", "Only the runs this trigger started", trigger)
      .flag("json", "Print the daemon's answer as JSON", json)
      .describe(
          "Lists the flow runs the daemon keeps a trace of, newest first: the run\n"
          "identifier, the flow, what started it, when, how it ended, its failed\n"
          "steps and the steps visited. \"trellquind trace RUN\" shows one.");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  // The trigger comes before the flow here. Both filters go to the daemon, empty when not given;
  // nothing is filtered on this side.
  auto answer = (*client)->ask(request("runs", trigger, flow));
  if (!answer) return answer.error();
  // Held by value on purpose: field() returns a reference into the temporary Value, which is gone
  // after this statement.
  const Value runs = field(Value(*answer), "runs");
  if (json) {
    printLine(encodeJson(runs));
  } else {
    std::fputs(runsTable(runs).c_str(), stdout);
  }
  return kExitOk;
}

}  // namespace tq::cli
