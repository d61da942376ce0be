/*
 * Shows the traces stored under one run identifier, as JSON or as one text block per flow run.
 */
#include <cstdio>

#include "cli/client.h"
#include "cli/observe_format.h"
#include "cli/verb.h"
#include "core/json.h"

namespace tq::cli {

int verbTrace(Invocation& inv) {
  std::string run;
  bool json = false;
  VerbArgs args(inv);
  args.arg("RUN_ID", "The run identifier (see \"trellquind runs\")", run)
      .flag("json", "Print the daemon's answer as JSON", json)
      .describe(
          "Shows every flow run the identifier started (one event may start\n"
          "several flows): each step visited, in order, with its outcome (done,\n"
          "skipped by its conditions, branch to goto_alt, throttled, error),\n"
          "where it went next and how long it took; a run no longer kept is\n"
          "reported and makes the exit status 1.");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  SocketRequest r = request("trace");
  // The identifier has a field of its own in the request and is set after request() has built the
  // rest.
  r.run = run;
  auto answer = (*client)->ask(r);
  if (!answer) return answer.error();
  // Copies the list, since the Value that field() refers into ends with this statement.
  const Value runs = field(Value(*answer), "runs");
  if (json) {
    printLine(encodeJson(runs));
    return kExitOk;
  }
  if (runs.isList()) {
    for (size_t i = 0; i < runs.asList().size(); ++i) {
      // The blank line goes between blocks only: three runs give two of them, and none follows the
      // last.
      if (i > 0) std::fputs("\n", stdout);
      std::fputs(traceText(runs.asList()[i]).c_str(), stdout);
    }
  }
  return kExitOk;
}

}  // namespace tq::cli
