/*
 * Asks the daemon to reload its configuration and turns the report in the answer into an exit
 * status. A failed request ends with the client's own error status. After that the verb fails only
 * on an explicit statement that nothing was loaded, which it prints with the daemon's reason.
 */
#include <fmt/format.h>

#include <cstdio>

#include "cli/client.h"
#include "cli/verb.h"

namespace tq::cli {

int verbReload(Invocation& inv) {
  VerbArgs args(inv);
  args.describe(
      "Returns once the daemon has stopped its triggers, loaded the configuration\n"
      "files again and started the triggers anew. Problems in the files show in\n"
      "the daemon's log; 'trellquind check' lists them beforehand. Exit status 1\n"
      "when the daemon could not load the configuration (the one in force before\n"
      "goes on) or found none (it stands by).");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("reload"));
  if (!answer) return answer.error();
  // Whether the daemon loaded the configuration; when it did not, the one in
  // force before goes on.
  auto response = decodeSocketResponse(Value(*answer));
  // The request itself succeeded by now, so an answer that cannot be decoded counts as success.
  if (!response) return kExitOk;
  auto report = response->data.find("reload");
  if (report == response->data.end()) return kExitOk;  // a daemon that does not say
  auto loaded = report->second.find("loaded");
  // The kind is tested before asBool() reads the value. A missing or non-boolean "loaded" is
  // treated like true.
  if (loaded == report->second.end() || loaded->second.kind() != Kind::Bool ||
      loaded->second.asBool()) {
    return kExitOk;
  }
  auto error = report->second.find("error");
  // A missing reason, or one that is not a string, is replaced by a general sentence.
  std::fputs(fmt::format("trellquind: reload refused: {}\n",
                         error != report->second.end() && error->second.isString()
                             ? error->second.asString()
                             : std::string("the configuration was not loaded"))
                 .c_str(),
             stderr);
  return kExitFailed;
}

}  // namespace tq::cli
