/*
 * Asks the daemon one "why" question about the given trigger and prints the answer, as JSON or as
 * text made by whyText. Parsing, connecting and asking run in that order, and the first that fails
 * gives the verb's result, so nothing is printed to stdout here before a full answer has come.
 */
#include <cstdio>

#include "cli/client.h"
#include "cli/observe_format.h"
#include "cli/verb.h"
#include "core/json.h"

namespace tq::cli {

int verbWhy(Invocation& inv) {
  std::string id;
  bool json = false;
  VerbArgs args(inv);
  args.arg("TRIGGER_ID", "The trigger (data source) to explain", id)
      .flag("json", "Print the daemon's answer as JSON", json)
      .describe(
          "Why did my automation not run? Shows whether the trigger is configured,\n"
          "enabled and named by an enabled flow, its health, and what became of\n"
          "its last events: runs started, no flow, a filter that did not match\n"
          "(with the value it saw), failed transformations, or runs dropped\n"
          "because the run queue was full.");
  // A set result means parsing has already settled the outcome, so no connection is opened.
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("why", id));
  if (!answer) return answer.error();
  if (json) {
    printLine(encodeJson(Value(*answer)));
  } else {
    std::fputs(whyText(*answer, id).c_str(), stdout);
  }
  return kExitOk;
}

}  // namespace tq::cli
