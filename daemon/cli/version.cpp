/*
 * Prints the client's version and, if a daemon answers, the daemon's. The client's line comes
 * first and needs no connection, so later failures only leave out the second line and do not
 * change the exit status.
 */
#include "core/version.h"

#include <fmt/format.h>

#include "cli/client.h"
#include "cli/verb.h"

namespace tq::cli {

int verbVersion(Invocation& inv) {
  VerbArgs args(inv);
  args.describe(
      "Prints this client's version (\"client VERSION\") and, when a daemon answers on\n"
      "the socket, the version it reports (\"daemon VERSION\"). Needs no secret. The\n"
      "status is 0 once the client's version was printed, with or without a daemon.");
  if (auto done = args.parse()) return *done;
  printLine(fmt::format("client {}", buildVersion()));
  // Without a daemon the reason went to standard error; the answer stands.
  auto client = ControlClient::open(inv.options, /*authenticate=*/false);
  if (!client) return kExitOk;
  auto answer = (*client)->ask(request("version"));
  if (!answer) return kExitOk;
  // Stays in place unless data, system and version are all found in turn, the first two as maps
  // and the last as a string.
  std::string version = "unknown";
  if (auto d = answer->find("data"); d != answer->end() && d->second.isMap()) {
    const VarMap& data = d->second.asMap();
    if (auto s = data.find("system"); s != data.end() && s->second.isMap()) {
      const VarMap& system = s->second.asMap();
      if (auto v = system.find("version"); v != system.end() && v->second.isString()) {
        version = v->second.asString();
      }
    }
  }
  printLine(fmt::format("daemon {}", version));
  return kExitOk;
}

}  // namespace tq::cli
