/*
 * Prints the health of the daemon's triggers as a table or as JSON, from a single "triggers"
 * request.
 */
#include <cstdio>

#include "cli/client.h"
#include "cli/observe_format.h"
#include "cli/verb.h"
#include "core/json.h"

namespace tq::cli {

int verbTriggers(Invocation& inv) {
  bool json = false;
  VerbArgs args(inv);
  args.flag("json", "Print the daemon's answer as JSON", json)
      .describe(
          "One line per trigger: its type, whether it runs, events seen and runs\n"
          "started since the daemon started, the last event, the next fire time\n"
          "of a timer, the connection state of a connection-based trigger and\n"
          "the last error. \"-\" means not known (yet).");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("triggers"));
  if (!answer) return answer.error();
  // A copy, because field() returns a reference into a temporary. If the answer has no "triggers",
  // this is null and the table shows its header alone.
  const Value triggers = field(Value(*answer), "triggers");
  if (json) {
    printLine(encodeJson(triggers));
  } else {
    std::fputs(triggersTable(triggers).c_str(), stdout);
  }
  return kExitOk;
}

}  // namespace tq::cli
