/*
 * Checks that a daemon answers on the control socket: the connection is opened without
 * authentication, and a successful reply is enough for "pong", whatever it contains.
 */
#include "cli/client.h"
#include "cli/verb.h"

namespace tq::cli {

int verbPing(Invocation& inv) {
  VerbArgs args(inv);
  args.describe("Prints \"pong\" when the daemon answers. Needs no secret.");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options, /*authenticate=*/false);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("ping"));
  if (!answer) return answer.error();
  printLine("pong");
  return kExitOk;
}

}  // namespace tq::cli
