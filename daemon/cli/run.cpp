/*
 * Starts a flow and either returns at once or follows its runs to their end. verbRun parses the
 * words and the variables before it opens the connection, then sends "follow_flow" or
 * "execute_flow" depending on --wait. With --wait, follow() keeps reading from the same client,
 * because the runs' messages arrive on the connection that made the request. The small helpers
 * read fields of loosely typed messages and give neutral values when one is missing.
 */
#include <fmt/format.h>

#include <cstdio>

#include "cli/client.h"
#include "cli/verb.h"
#include "control/flow_client.h"
#include "core/json.h"

namespace tq::cli {

namespace {

// Null means the key is absent. Otherwise the pointer leads into m and is valid only while m lives
// unchanged.
const Value* field(const VarMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string textOf(const VarMap& m, std::string_view key) {
  const Value* v = field(m, key);
  return v && v->isString() ? v->asString() : std::string();
}

// Only a Float64 is read; an absent field or another kind counts as 0.
double numberOf(const VarMap& m, std::string_view key) {
  const Value* v = field(m, key);
  return v && v->kind() == Kind::Float64 ? v->asFloat64() : 0;
}

// Prints the runs' log lines and their ends; the exit status.
int follow(ControlClient& client, const VarMap& answer) {
  // One run is assumed when the answer holds no "run" map under "data".
  size_t runs = 1;
  if (const Value* data = field(answer, "data"); data && data->isMap()) {
    if (const Value* run = field(data->asMap(), "run"); run && run->isMap()) {
      runs = static_cast<size_t>(numberOf(run->asMap(), "runs"));
    }
  }
  int status = kExitOk;
  // Only a "run_end" message advances the count, so with 2 runs the loop goes on through the first
  // end and any log lines until the second end arrives.
  for (size_t ended = 0; ended < runs;) {
    auto message = client.next();
    if (!message) {
      std::fputs("trellquind: the daemon closed the connection before the run ended\n", stderr);
      return kExitFailed;
    }
    if (!message->isMap()) continue;
    const VarMap& m = message->asMap();
    const std::string type = textOf(m, "type");
    if (type == "run_log") {
      printLine(textOf(m, "line"));
    } else if (type == "run_end") {
      ++ended;
      const std::string outcome = textOf(m, "outcome");
      const auto errors = static_cast<size_t>(numberOf(m, "errors"));
      const auto unrecovered = static_cast<size_t>(numberOf(m, "unrecovered"));
      std::string line = fmt::format("flow {} {}", textOf(m, "flow_id"), outcome);
      // With 3 errors of which 1 is unrecovered the line reads "flow F finished with 3 step errors
      // (1 without goto_alt)".
      if (errors > 0) {
        line += fmt::format(" with {} step error{}", errors, errors == 1 ? "" : "s");
        if (unrecovered > 0) line += fmt::format(" ({} without goto_alt)", unrecovered);
      }
      if (const auto lost = static_cast<size_t>(numberOf(m, "dropped_lines")); lost > 0) {
        line += fmt::format("; {} log lines not shown", lost);
      }
      printLine(line);
      // Errors that were all recovered do not fail the verb. The status is not set back, so one
      // bad run among several decides it even when later ones end well.
      if ((outcome != "finished" && outcome != "ended") || unrecovered > 0) status = kExitFailed;
    }
  }
  return status;
}

}  // namespace

int verbRun(Invocation& inv) {
  std::string flow;
  bool wait = false;
  VerbArgs args(inv);
  // The -p option writes to the same string that holds a -p given before the verb, so parseVars()
  // sees one source for both.
  args.arg("FLOW", "The id of the flow to start", flow)
      .option("p", "JSON", "The flow's variables, a JSON object", inv.options.vars)
      .flag("wait", "Follow the run: print its log lines and its outcome", wait)
      .describe(
          "The flow runs whether or not it is enabled. Without --wait returns once\n"
          "the daemon has started the flow's runs. With\n"
          "--wait prints the run's log lines as the daemon logs them and ends with\n"
          "a line \"flow FLOW OUTCOME\": finished, ended (an \"end\" target), aborted\n"
          "(the loop guard) or dropped (too many runs waiting). Exit status 1 when\n"
          "FLOW does not exist, or a run was aborted or dropped or had a step error\n"
          "without goto_alt.");
  if (auto done = args.parse()) return *done;
  // Variables that do not parse end the verb with a usage status before the daemon is contacted,
  // so no run starts.
  auto vars = parseVars(inv.options.vars, inv.verb->name);
  if (!vars) return kExitUsage;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(
      request(wait ? "follow_flow" : "execute_flow", {}, flow, std::move(*vars)), "run");
  if (!answer) return answer.error();
  if (wait) return follow(**client, *answer);
  // The daemon says how many runs it started: none when no flow has the id.
  if (auto response = decodeSocketResponse(Value(*answer)); response && startedNoRun(*response)) {
    std::fputs("trellquind: run refused: unknown flow\n", stderr);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace tq::cli
