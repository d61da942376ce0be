#include "cli/client.h"
#include "cli/verb.h"

namespace tq::cli {

int verbVersion(Invocation& inv) {
  VerbArgs args(inv);
  args.describe("Prints the version the running daemon reports. Needs no secret.");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options, /*authenticate=*/false);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("version"));
  if (!answer) return answer.error();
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
  printLine(version);
  return kExitOk;
}

}  // namespace tq::cli
