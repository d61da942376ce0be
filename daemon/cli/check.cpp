/*
 * Checks a configuration folder from the command line and turns the findings into lines or JSON
 * and an exit status. The folder comes from -c or from user discovery, and a separate Engine
 * supplies the connector types that checkConfig takes.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "cli/client.h"
#include "cli/verb.h"
#include "connectors/wiring.h"
#include "core/json.h"
#include "core/log.h"
#include "engine/config_check.h"
#include "engine/engine.h"

namespace tq::cli {

int verbCheck(Invocation& inv) {
  bool json = false;
  bool strict = false;
  VerbArgs args(inv);
  args.flag("json", "Print the findings as one JSON array", json)
      .flag("strict", "Fail on warnings too", strict)
      .describe(
          "Loads the configuration files as the daemon would, without starting\n"
          "anything and without a running daemon, and prints every problem found as\n"
          "FILE:LINE:COLUMN: error: message (or warning: message), sorted. Errors are\n"
          "what the daemon refuses or what cannot work as written; warnings what it\n"
          "runs, though likely not as meant. Exit status 1 when there are errors\n"
          "(with --strict, any finding), else 0. Without -c the folder is found as\n"
          "the daemon finds it.");
  // Has to run before configDir is read, since -c is stored there by parse().
  if (auto done = args.parse()) return *done;
  std::string dir = inv.options.configDir;
  if (dir.empty()) {
    EngineOptions eo;
    Engine engine(eo);
    // Discovery's log lines are dropped, so that a failure shows only the one line below.
    setLogSink([](std::string_view) {});
    bool found = engine.DiscoverUser().has_value();
    setLogSink({});
    if (!found) {
      std::fputs("trellquind: no configuration folder found (give one with -c)\n", stderr);
      return kExitFailed;
    }
    dir = engine.session().ConfigPath;
  }
  // The types the connectors describe; nothing is started.
  Engine types;
  // Fills the registry, so it must come before checkConfig is handed a pointer to it.
  wireConnectors(types);
  const auto findings = checkConfig(dir, &types.registry());
  // With no findings the JSON form still prints an array, while the text form prints nothing.
  if (json) {
    List list;
    for (const auto& f : findings) {
      list.push_back(Value(VarMap{{"file", Value(f.file)},
                                  {"line", Value(static_cast<double>(f.line))},
                                  {"column", Value(static_cast<double>(f.column))},
                                  {"severity", Value(std::string(severityName(f.severity)))},
                                  {"message", Value(f.message)}}));
    }
    printLine(encodeJson(Value(std::move(list))));
  } else {
    for (const auto& f : findings) printLine(formatFinding(f));
  }
  // Two warnings and no error give kExitOk, or kExitFailed with --strict. An empty list passes
  // either way.
  const bool failed = std::any_of(findings.begin(), findings.end(), [&](const ConfigFinding& f) {
    return strict || f.severity == Severity::Error;
  });
  return failed ? kExitFailed : kExitOk;
}

}  // namespace tq::cli
