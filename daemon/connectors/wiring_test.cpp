// The daemon's connectors together in one engine: started, reloaded, stopped
// and destroyed while their tasks fire flows (run under ThreadSanitizer too).
#include "connectors/wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "testing/config_files.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::envelope;
using testing::TempDir;

// Polls up to 500 times with 10 ms sleeps, so it gives up with false after roughly five seconds.
bool waitForState(const Engine& engine, const std::string& name) {
  for (int i = 0; i < 500; ++i) {
    if (engine.GetState(name).second) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The flows form a chain: the timer fires flow a, which sets "ticked"; that state fires flow b,
// which sets "from_state". Flow c stands apart and waits for the file to change.
TEST(Connectors, AnEngineWithTimerStateAndFileTriggersStartsReloadsStopsAndIsDestroyed) {
  TempDir dir;
  const std::string watched = dir.write("watched.txt", "one");
  dir.write("data_sources.json", envelope(R"([
      {"id": "tick", "type": "timer", "trigger": true, "enabled": true, "interval": "20ms"},
      {"id": "st", "type": "state", "trigger": true, "enabled": true,
       "filters": {"state_key": "ticked"}},
      {"id": "fw", "type": "file", "trigger": true, "enabled": true, "format": "none",
       "path": ")" + watched + R"("}])"));
  // Builds the JSON of one flow that, when `trigger` fires, stores its run id in the state named
  // `state`.
  auto setter = [](const char* id, const char* trigger, const char* state) {
    return std::string(R"({"id": ")") + id + R"(", "enabled": true, "triggers": [")" + trigger +
           R"("], "steps": [{"type": "action", "function": "set_state",
              "params": {"name": ")" +
           state + R"(", "template": "{{_run_id}}"}}]})";
  };
  dir.write("flows.json",
            envelope("[" + setter("a", "tick", "ticked") + "," + setter("b", "st", "from_state") +
                     "," + setter("c", "fw", "from_file") + "]"));
  dir.write("actions.json", envelope("[]"));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "s"})"));

  // Declared outside the block so that it outlives the engine and also captures what is logged
  // while the engine is destroyed.
  LogCapture log;
  {
    EngineOptions options;
    options.configPathStatic = dir.str();
    Engine engine(options);
    wireConnectors(engine);
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(waitForState(engine, "ticked"));
    ASSERT_TRUE(waitForState(engine, "from_state"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine.Reload());
    std::this_thread::sleep_for(50ms);  // the watch is set up by its task
    // The temporary stream closes at the end of this statement, which flushes the appended text to
    // disk before the wait begins.
    std::ofstream(watched, std::ios::app) << "two";
    EXPECT_TRUE(waitForState(engine, "from_file"));
    engine.Stop();
  }  // joins every task and waits for the runs
  // Each start of the triggers logs its line once: one Start() plus three Reload() calls make 4.
  EXPECT_EQ(log.count("StartTimerTriggers - launching loop for: tick"), 4u);
  EXPECT_EQ(log.count("StartStateTriggers - tracking 1 state triggers"), 4u);
  EXPECT_EQ(log.count("StartFileTriggers - file_watchers: 1"), 4u);
}

}  // namespace
}  // namespace tq
