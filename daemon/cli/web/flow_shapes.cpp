/*
 * Turns the configured flows into a map from flow ID to a description the page can draw.
 * flowShapes finds the folder through configFolder, loads the flow list from it and copies the
 * fields of each step in order; a failure in either of the first two steps is returned as the
 * error.
 */
#include "cli/web/flow_shapes.h"

#include "cli/web/daemon_link.h"
#include "config/loader.h"
#include "core/log.h"
#include "engine/engine.h"

namespace tq::web {

namespace {

Result<std::string> configFolder(const CommandLine& options) {
  if (!options.configDir.empty()) return options.configDir;
  // The log sink belongs to the whole process, so the lock is held from silencing it until it is
  // reset.
  std::lock_guard lock(clientSetupMutex());
  EngineOptions eo;
  Engine engine(eo);
  setLogSink([](std::string_view) {});
  Status found = engine.DiscoverUser();
  setLogSink({});
  if (!found) return fail("no configuration folder found (give one with -c)");
  return engine.session().ConfigPath;
}

void put(VarMap& m, std::string_view key, const std::string& text) {
  if (!text.empty()) m.emplace(key, Value(text));
}

}  // namespace

Result<Value> flowShapes(const CommandLine& options) {
  auto folder = configFolder(options);
  if (!folder) return std::unexpected(folder.error());
  FlowList flows;
  if (Status st = loadVersioned(*folder + "/flows.json", flows); !st) {
    return std::unexpected(st.error());
  }
  VarMap out;
  for (const Flow& flow : flows) {
    List steps;
    for (const Step& step : flow.Steps) {
      VarMap s;
      put(s, "id", step.ID);
      put(s, "type", step.Type);
      put(s, "action", step.Action);
      put(s, "function", step.Function);
      put(s, "source", step.Source);
      put(s, "goto", step.Goto);
      put(s, "goto_alt", step.GotoAlt);
      // Only the number of conditions is passed on, not the conditions themselves.
      if (!step.If.empty()) s.emplace("conditions", Value::uint64(step.If.size()));
      steps.emplace_back(std::move(s));
    }
    List triggers(flow.Triggers.begin(), flow.Triggers.end());
    VarMap f{{"enabled", Value(flow.Enabled)},
             {"triggers", Value(std::move(triggers))},
             {"steps", Value(std::move(steps))}};
    put(f, "name", flow.Name);
    // If two flows share an ID, the later one replaces the earlier.
    out.insert_or_assign(flow.ID, Value(std::move(f)));
  }
  return Value(std::move(out));
}

}  // namespace tq::web
