#include "cli/client.h"
#include "cli/verb.h"

namespace tq::cli {

int verbReload(Invocation& inv) {
  VerbArgs args(inv);
  args.describe(
      "Returns once the daemon has stopped its triggers, loaded the configuration\n"
      "files again and started the triggers anew. Problems in the files show in\n"
      "the daemon's log; 'trellquind check' lists them beforehand.");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("reload"));
  return answer ? kExitOk : answer.error();
}

}  // namespace tq::cli
