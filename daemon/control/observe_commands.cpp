/*
 * Answers the control socket's questions about what the engine has been doing. observeCommand
 * picks a handler by the command's name; the handler gathers records from the engine and its
 * observer, turns them into Values and has okLine write them as one line, or returns errorLine
 * when the request lacks its argument or names an unlisted run. engineMetrics gathers the figures
 * for both forms of the metrics answer: the JSON map is sent as it stands, and prometheusText
 * looks up its samples in such a map by name through number().
 */
#include "control/observe_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "core/version.h"

namespace tq {

namespace {

// {"ok":true,"k1":v1,...} with its line feed; keys in the order given.
std::string okLine(std::initializer_list<std::pair<std::string_view, Value>> fields) {
  std::string out = "{\"ok\":true";
  for (const auto& [key, value] : fields) {
    // The comma can come before each field because "ok" is already written; with no fields the
    // result is {"ok":true}.
    out += ',';
    appendJsonString(out, key);
    out += ':';
    appendJson(out, value);
  }
  out += "}\n";
  return out;
}

// errorLine("missing run") gives {"ok":false,"error":"missing run"} and a line feed, the
// counterpart of okLine.
std::string errorLine(std::string_view error) {
  std::string out = "{\"ok\":false,\"error\":";
  appendJsonString(out, error);
  out += "}\n";
  return out;
}

// An empty filter lets every run pass, and two given filters must both match. When nothing matches
// the answer is still ok, with an empty list.
std::string runsCommand(Engine& engine, const SocketRequest& request) {
  List runs;
  for (const RunTrace& run : engine.observer().runs()) {
    if (!request.flow.empty() && run.flowId != request.flow) continue;
    // The kind is tested along with the identifier, so a run of another origin whose id happens to
    // read the same is not taken for one the trigger started.
    if (!request.trigger.empty() &&
        (run.origin.kind != RunOrigin::Kind::Trigger || run.origin.id != request.trigger)) {
      continue;
    }
    runs.push_back(runSummaryValue(run));
  }
  return okLine({{"runs", Value(std::move(runs))}});
}

std::string traceCommand(Engine& engine, const SocketRequest& request) {
  if (request.run.empty()) return errorLine("missing run");
  List runs;
  for (const RunTrace& run : engine.observer().runs()) {
    // The loop goes on after a match, since one identifier may have started several runs.
    if (run.runId == request.run) runs.push_back(runTraceValue(run));
  }
  if (runs.empty()) return errorLine("unknown run");
  // Oldest first: the order the runs were started in.
  std::reverse(runs.begin(), runs.end());
  return okLine({{"runs", Value(std::move(runs))}});
}

// An identifier nobody knows is not an error here: it gets "configured":false, default health and
// whatever enabled flows name it, which is itself the explanation.
std::string whyCommand(Engine& engine, const SocketRequest& request) {
  const std::string& id = request.trigger;
  if (id.empty()) return errorLine("missing trigger");
  auto sources = engine.dataSources();
  const auto source = sources ? sources->find(id) : DataSourceTable::const_iterator();
  // Without a table, source is an empty iterator that must be neither compared nor followed.
  // Testing sources first keeps it from being compared, and testing configured first below keeps
  // it from being followed.
  const bool configured = sources && source != sources->end();
  List flows;
  if (auto list = engine.flows()) {
    for (const Flow& flow : *list) {
      // find stops at the first match, so a flow that names the trigger twice is still listed
      // once.
      if (flow.Enabled &&
          std::find(flow.Triggers.begin(), flow.Triggers.end(), id) != flow.Triggers.end()) {
        flows.emplace_back(flow.ID);
      }
    }
  }
  // A trigger without recorded events gets default health, so the answer has the same fields
  // either way.
  TriggerHealth health = engine.observer().trigger(id).value_or(TriggerHealth{});
  return okLine({{"trigger", triggerHealthValue(health, true)},
                 {"configured", Value(configured)},
                 {"enabled", Value(configured && source->second.Enabled)},
                 {"is_trigger", Value(configured && source->second.Trigger)},
                 {"flows", Value(std::move(flows))}});
}

// Works in two passes: configured triggers first, with their type and enabled flag, then recorded
// identifiers the first pass did not write, which carry health alone. A configured source that is
// not a trigger but has recorded events therefore shows up in the second form.
std::string triggersCommand(Engine& engine) {
  VarMap out;
  auto recorded = engine.observer().triggers();
  if (auto sources = engine.dataSources()) {
    for (const auto& [id, source] : *sources) {
      if (!source.Trigger) continue;
      // Records are looked up by the full identifier; the cut form serves only as the key in the
      // answer.
      auto it = recorded.find(id);
      VarMap h =
          triggerHealthValue(it != recorded.end() ? it->second : TriggerHealth{}, false).asMap();
      h.insert_or_assign("type", Value(source.Type));
      h.insert_or_assign("enabled", Value(source.Enabled));
      out.insert_or_assign(cutText(id), Value(std::move(h)));
    }
  }
  for (const auto& [id, health] : recorded) {
    // The keys of out are cut, so the test has to use the cut name too; with the full one, a long
    // identifier already written would not be recognised.
    if (!out.contains(cutText(id))) out.emplace(cutText(id), triggerHealthValue(health, false));
  }
  return okLine({{"triggers", Value(std::move(out))}});
}

// A label value as the text format wants it: backslash, quote and line feed
// escaped.
std::string labelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input means an added backslash is never escaped again: a"b becomes a\"b.
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Reads a figure as an unsigned sample. A missing key gives 0, so a name misspelt in
// prometheusText prints 0 instead of failing. A negative value also gives 0: cast directly, -1
// would become 18446744073709551615.
uint64_t number(const VarMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  if (auto u = it->second.unsignedInteger()) return *u;
  if (auto i = it->second.signedInteger()) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  return 0;
}

}  // namespace

VarMap engineMetrics(Engine& engine) {
  // The emplace calls below do not overwrite, so a name already present among the counters would
  // keep the counter's value.
  VarMap m = countersMap(engine.observer().counters());
  m.emplace("runs_in_progress", Value::uint64(engine.runsInProgress()));
  m.emplace("run_queue_dropped", Value::uint64(engine.runsDropped()));
  m.emplace("run_queue_high_water", Value::uint64(engine.runsHighWater()));
  m.emplace("broadcast_queue_high_water", Value::uint64(engine.broadcastChan().highWater()));
  m.emplace("traces_kept_max", Value::uint64(engine.observer().traceCapacity()));
  m.emplace("version", Value(std::string(buildVersion())));
  return m;
}

std::string prometheusText(Engine& engine) {
  const VarMap m = engineMetrics(engine);
  std::string out;
  // Writes HELP and TYPE once, then the samples, since the format wants a metric's lines together.
  // The labels come complete with braces or empty: {queue="runs"} with 3 gives
  // trellquind_queue_dropped_total{queue="runs"} 3.
  auto metric = [&](std::string_view name, std::string_view type, std::string_view help,
                    std::initializer_list<std::pair<std::string_view, uint64_t>> samples) {
    out +=
        fmt::format("# HELP trellquind_{} {}\n# TYPE trellquind_{} {}\n", name, help, name, type);
    for (const auto& [labels, value] : samples) {
      out += fmt::format("trellquind_{}{} {}\n", name, labels, value);
    }
  };
  auto one = [&](std::string_view name, std::string_view type, std::string_view help,
                 std::string_view key) {
    metric(name, type, help, {{"", number(m, key)}});
  };
  // The doubled braces are fmt's escape for a single one, needed here because the labels stand in
  // the format string itself.
  out += fmt::format(
      "# HELP trellquind_build_info The running daemon's version.\n"
      "# TYPE trellquind_build_info gauge\n"
      "trellquind_build_info{{version=\"{}\"}} 1\n",
      labelValue(buildVersion()));
  one("runs_started_total", "counter", "Flow runs started.", "runs_started");
  one("runs_finished_total", "counter", "Flow runs ended (finished, ended or aborted).",
      "runs_finished");
  one("runs_failed_total", "counter", "Flow runs that had a failed step or were aborted.",
      "runs_failed");
  one("runs_in_progress", "gauge", "Flow runs under way or waiting for a thread.",
      "runs_in_progress");
  one("steps_executed_total", "counter", "Flow steps carried out.", "steps_executed");
  one("actions_failed_total", "counter", "Actions that returned an error.", "actions_failed");
  one("trigger_events_total", "counter", "Trigger events seen, whatever became of them.",
      "trigger_events");
  // Three queues share one metric and differ by label. The runs figure is added by engineMetrics;
  // the other two come from the observer's counters.
  metric("queue_dropped_total", "counter", "Items a full queue refused.",
         {{"{queue=\"runs\"}", number(m, "run_queue_dropped")},
          {"{queue=\"broadcast\"}", number(m, "broadcast_dropped")},
          {"{queue=\"state_triggers\"}", number(m, "state_trigger_dropped")}});
  metric("queue_high_water", "gauge", "The most items a queue has held at once.",
         {{"{queue=\"runs\"}", number(m, "run_queue_high_water")},
          {"{queue=\"broadcast\"}", number(m, "broadcast_queue_high_water")},
          {"{queue=\"state_triggers\"}", number(m, "state_trigger_queue_high_water")}});
  one("socket_clients", "gauge", "Authenticated control socket clients connected.",
      "socket_clients");
  one("socket_clients_accepted_total", "counter", "Control socket clients that authenticated.",
      "socket_clients_accepted");
  one("reloads_total", "counter", "Configuration reloads.", "reloads");
  one("inputs_over_budget_total", "counter",
      "Outside inputs (messages, bodies, replies) refused as larger than their budget.",
      "inputs_over_budget");

  // Fetched once for both loops, so the two metrics cover the same triggers and agree with each
  // other.
  const auto triggers = engine.observer().triggers();
  out +=
      "# HELP trellquind_trigger_events_by_trigger_total Events seen per trigger.\n"
      "# TYPE trellquind_trigger_events_by_trigger_total counter\n";
  for (const auto& [id, h] : triggers) {
    // The identifier is cut before it is escaped; the other way round, the cut could fall between
    // a backslash and the character it escapes.
    out += fmt::format("trellquind_trigger_events_by_trigger_total{{trigger=\"{}\"}} {}\n",
                       labelValue(cutText(id)), h.events);
  }
  out +=
      "# HELP trellquind_trigger_runs_started_total Flow runs started per trigger.\n"
      "# TYPE trellquind_trigger_runs_started_total counter\n";
  for (const auto& [id, h] : triggers) {
    out += fmt::format("trellquind_trigger_runs_started_total{{trigger=\"{}\"}} {}\n",
                       labelValue(cutText(id)), h.runsStarted);
  }
  return out;
}

std::optional<std::string> observeCommand(Engine& engine, const SocketRequest& request) {
  const std::string& cmd = request.cmd;
  if (cmd == "runs") return runsCommand(engine, request);
  if (cmd == "trace") return traceCommand(engine, request);
  if (cmd == "why") return whyCommand(engine, request);
  if (cmd == "triggers") return triggersCommand(engine);
  if (cmd == "metrics") {
    // prometheusText gathers the figures anew, so the text may differ slightly from the map beside
    // it while runs are going on.
    return okLine(
        {{"metrics", Value(engineMetrics(engine))}, {"text", Value(prometheusText(engine))}});
  }
  return std::nullopt;
}

}  // namespace tq
