/*
 * Prints the general help text, or the usage of one verb by running that verb's own handler with
 * "-h" as its only word.
 */
#include <fmt/format.h>

#include <cstdio>

#include "cli/verb.h"

namespace tq::cli {

int verbHelp(Invocation& inv) {
  std::string verb;
  VerbArgs args(inv);
  args.arg("VERB", "The verb whose usage to show", verb, false);
  if (auto done = args.parse()) return *done;
  if (verb.empty()) {
    std::fputs(helpText().c_str(), stdout);
    return kExitOk;
  }
  const Verb* found = findVerb(verb);
  if (!found) return usageError(fmt::format("unknown verb '{}'", verb));
  // The handler's parse() prints the usage and returns 0 on "-h", so the verb ends before it
  // contacts the daemon.
  Invocation shown{found, inv.options, {"-h"}};
  return found->run(shown);
}

}  // namespace tq::cli
