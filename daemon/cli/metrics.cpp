/*
 * Asks the daemon for its counters and prints one of two forms found in the same answer: the
 * ready-made "text" field, or the "metrics" field as JSON.
 */
#include <cstdio>

#include "cli/client.h"
#include "cli/observe_format.h"
#include "cli/verb.h"
#include "core/json.h"

namespace tq::cli {

int verbMetrics(Invocation& inv) {
  bool json = false;
  VerbArgs args(inv);
  args.flag("json", "Print the counters as one JSON object instead", json)
      .describe(
          "Prints the daemon's counters since it started in the Prometheus text\n"
          "exposition format, so that a collector can scrape them through any\n"
          "exporter that runs a command (for instance a textfile collector fed\n"
          "by \"trellquind metrics > FILE\").");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("metrics"));
  if (!answer) return answer.error();
  const Value a(*answer);
  if (json) {
    printLine(encodeJson(field(a, "metrics")));
  } else {
    // The text is written as it came, with no newline added; an answer without "text" prints
    // nothing, since the fallback here is empty instead of "-".
    std::fputs(fieldText(a, "text", "").c_str(), stdout);
  }
  return kExitOk;
}

}  // namespace tq::cli
