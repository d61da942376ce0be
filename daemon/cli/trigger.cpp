/*
 * Fires a trigger by hand with optional variables. It prints nothing on success; the exit status
 * alone tells the outcome.
 */
#include "cli/client.h"
#include "cli/verb.h"

namespace tq::cli {

int verbTrigger(Invocation& inv) {
  std::string id;
  VerbArgs args(inv);
  args.arg("ID", "The trigger (data source) to fire", id)
      .option("p", "JSON", "The event's variables, a JSON object", inv.options.vars)
      .describe(
          "Every enabled flow that names the trigger runs, as if the trigger had\n"
          "fired. The daemon accepts any ID; an ID that no flow names runs nothing.");
  if (auto done = args.parse()) return *done;
  // Checked before connecting, so malformed variables fire nothing. The string may also come from
  // a -p given before the verb.
  auto vars = parseVars(inv.options.vars, inv.verb->name);
  if (!vars) return kExitUsage;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("trigger", id, {}, std::move(*vars)));
  return answer ? kExitOk : answer.error();
}

}  // namespace tq::cli
