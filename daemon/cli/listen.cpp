/*
 * Subscribes to the daemon's pushed messages and prints them as they arrive. verbListen sends one
 * "listen" request, then reads from the same client until next() yields nothing; readable() and
 * text() shape a message when the output goes to a person.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "cli/client.h"
#include "cli/verb.h"
#include "core/json.h"
#include "core/value.h"

namespace tq::cli {

namespace {

// A string comes back without quotes and other kinds as JSON; an absent key gives an empty string.
std::string text(const VarMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  return it->second.isString() ? it->second.asString() : encodeJson(it->second);
}

// A pushed message as a person reads it.
std::string readable(const Value& message) {
  if (!message.isMap()) return encodeJson(message);
  const VarMap& m = message.asMap();
  const std::string type = text(m, "type");
  // The key is printed bare but the value as JSON, so the string on for the key mode reads: state
  // mode = "on".
  if (type == "state_update") {
    auto v = m.find("value");
    return fmt::format("state {} = {}", text(m, "key"),
                       v == m.end() ? std::string("null") : encodeJson(v->second));
  }
  if (type == "log") {
    return fmt::format("[{}] {}/{}: {}", text(m, "run_id"), text(m, "flow_id"), text(m, "step_id"),
                       text(m, "message"));
  }
  return encodeJson(message);
}

}  // namespace

int verbListen(Invocation& inv) {
  bool json = false;
  VerbArgs args(inv);
  args.flag("json", "One JSON object per line even on a terminal", json)
      .describe(
          "Prints every message the daemon pushes (state changes and the log\n"
          "actions' messages) until interrupted: one JSON object per line, or on a\n"
          "terminal a readable line each. Exit status 1 when the daemon ends the\n"
          "connection.");
  if (auto done = args.parse()) return *done;
  auto client = ControlClient::open(inv.options);
  if (!client) return client.error();
  auto answer = (*client)->ask(request("listen"));
  if (!answer) return answer.error();
  // Output to a pipe or a file gets JSON even without --json, so scripts need no flag.
  const bool forPeople = !json && ::isatty(STDOUT_FILENO) == 1;
  while (auto message = (*client)->next()) {
    printLine(forPeople ? readable(*message) : encodeJson(*message));
  }
  std::fputs("trellquind: the daemon closed the connection\n", stderr);
  return kExitFailed;
}

}  // namespace tq::cli
