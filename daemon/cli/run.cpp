#include "cli/client.h"
#include "cli/verb.h"

namespace tq::cli {

int verbRun(Invocation& inv) {
  std::string flow;
  VerbArgs args(inv);
  args.arg("FLOW", "The id of the flow to start", flow)
      .option("p", "JSON", "The flow's variables, a JSON object", inv.options.vars)
      .describe(
          "The flow runs whether or not it is enabled. Returns once the daemon has\n"
          "accepted the request.");
  if (auto done = args.parse()) return *done;
  auto vars = parseVars(inv.options.vars, inv.verb->name);
  if (!vars) return kExitUsage;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("execute_flow", {}, flow, std::move(*vars)));
  return answer ? kExitOk : answer.error();
}

}  // namespace tq::cli
