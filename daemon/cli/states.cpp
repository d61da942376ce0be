/*
 * Prints the daemon's states, all of them or the named ones. One request fetches the whole map and
 * the names are looked up in it here, so all printed values stem from the same answer.
 */
#include <cstdio>

#include "cli/client.h"
#include "cli/verb.h"
#include "core/json.h"

namespace tq::cli {

int verbStates(Invocation& inv) {
  std::vector<std::string> names;
  VerbArgs args(inv);
  args.rest("NAME", "A state to print", names)
      .describe(
          "Without NAMEs prints every state as one JSON object. With NAMEs prints\n"
          "the value of each, as JSON, one line each in the order given; a NAME\n"
          "that is not a state is reported and makes the exit status 1.");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("get_states"));
  if (!answer) return answer.error();
  VarMap states;
  if (auto it = answer->find("states"); it != answer->end() && it->second.isMap()) {
    states = it->second.asMap();
  }
  if (names.empty()) {
    printLine(encodeJson(Value(std::move(states))));
    return kExitOk;
  }
  int status = kExitOk;
  // A missing name does not stop the loop: for the names a and b with only b known, a is reported
  // on standard error, b is printed and the status is 1. A name given twice prints twice.
  for (const auto& name : names) {
    if (auto it = states.find(name); it != states.end()) {
      printLine(encodeJson(it->second));
    } else {
      std::fprintf(stderr, "trellquind: no state named '%s'\n", name.c_str());
      status = kExitFailed;
    }
  }
  return status;
}

}  // namespace tq::cli
