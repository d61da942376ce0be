// Every thread of the daemon has one owner that joins it: an engine with the
// control socket and every connector, started, used and destroyed again and
// again, leaves the process with the threads it had.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connectors/wiring.h"
#include "control/unix_socket.h"
#include "core/log.h"
#include "testing/config_files.h"
#include "testing/process_figures.h"
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::envelope;
using testing::TempDir;
using testing::UnixClient;

using testing::processThreads;

// Polls up to 500 times with 10 ms between, about 5 s in all, and returns as soon as the state
// exists.
bool waitForState(const Engine& engine, const std::string& name) {
  for (int i = 0; i < 500; ++i) {
    if (engine.GetState(name).second) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Ownership, EnginesWithTheSocketServerAndEveryConnectorLeaveNoThreadBehind) {
  if (!testing::kThreadFigures) GTEST_SKIP() << "the emulator runs threads of its own";
  TQ_REQUIRE_SERVICE(broker, "TQ_MQTT_ADDRESS");
  TQ_REQUIRE_SERVICE(bus, "TQ_SYSTEM_BUS_NO_POLKIT");
  TQ_REQUIRE_SERVICE(http, "TQ_HTTP_URL");
  TempDir dir;
  const std::string watched = dir.write("watched.txt", "one");
  // A trigger of most families, with connections to real peers.
  dir.write(
      "data_sources.json", envelope(R"([
      {"id": "tick", "type": "timer", "trigger": true, "enabled": true, "interval": "20ms"},
      {"id": "st", "type": "state", "trigger": true, "enabled": true,
       "filters": {"state_key": "ticked"}},
      {"id": "fw", "type": "file", "trigger": true, "enabled": true, "format": "none",
       "path": ")" + watched + R"("},
      {"id": "mq", "type": "mqtt", "trigger": true, "enabled": true, "address": ")" +
                                    broker +
                                    R"(", "topic": "tq/ownership/#"},
      {"id": "bus", "type": "dbus", "trigger": true, "enabled": true, "address": ")" +
                                    bus +
                                    R"(", "interface": "org.example.Door", "member": "Opened"},
      {"id": "poll", "type": "http", "trigger": true, "enabled": true, "address": ")" +
                                    http + R"(/json", "format": "json", "interval": "1h"}])"));
  // The flows form a chain: the timer "tick" runs "a", which sets "ticked"; the state trigger "st"
  // watches that key and runs "b", which sets "from_state". Once "from_state" exists, both
  // triggers and both flows have worked.
  dir.write("flows.json", envelope(R"([
      {"id": "a", "enabled": true, "triggers": ["tick"], "steps": [{"type": "action",
       "function": "set_state", "params": {"name": "ticked", "template": "{{_run_id}}"}}]},
      {"id": "b", "enabled": true, "triggers": ["st"], "steps": [{"type": "action",
       "function": "set_state", "params": {"name": "from_state", "template": "{{_run_id}}"}}]},
      {"id": "quick", "steps": [{"type": "action", "action": "say"}]},
      {"id": "lingering", "steps": [{"type": "wait", "params": {"duration": "30ms"}}]}])"));
  dir.write("actions.json", envelope(R"([{"id": "say", "type": "log", "message": "followed"}])"));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "s"})"));

  // Lives outside the loop, so it gathers the log lines of all 100 engines for the count at the
  // end.
  LogCapture log;
  // Taken before the first engine exists, as the figure the process has to come back to.
  const size_t before = processThreads();
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    EngineOptions options;
    options.configPathStatic = dir.str();
    options.socketPath = dir.str() + "/tq.sock";
    // Declared inside the loop, so each round destroys its engine. The clients are declared later
    // and thus go first, but Stop() below still finds both connected.
    Engine engine(options);
    wireConnectors(engine);
    engine.setControlSurface(std::make_unique<UnixSocketServer>());
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(waitForState(engine, "from_state"));

    UnixClient listener(options.socketPath);
    // Secret and command go out in one write, so the server has to split the lines itself. This
    // client then stays subscribed, its lines unread, until the engine stops.
    listener.send("{\"secret\":\"s\"}\n{\"cmd\":\"listen\"}\n");
    UnixClient c(options.socketPath);
    c.send("{\"secret\":\"s\"}\n{\"cmd\":\"follow_flow\",\"flow\":\"quick\"}\n");
    bool ended = false;
    // The loop also ends when no line comes; ended then stays false and the assertion below fails.
    while (auto line = c.line()) {
      if (line->find("\"type\":\"run_end\"") != std::string::npos) {
        ended = true;
        break;
      }
    }
    ASSERT_TRUE(ended);
    c.send("{\"cmd\":\"reload\"}\n");
    // The next line can be the reload's answer only because the followed run was read up to its
    // end.
    ASSERT_EQ(c.line(), R"({"ok":true})");
    // A run still under way when the engine goes: destroying it waits.
    c.send("{\"cmd\":\"execute_flow\",\"flow\":\"lingering\"}\n");
    ASSERT_TRUE(c.line());
    engine.Stop();
  }
  // Compared once, after the last engine is gone: a single thread left behind per round would show
  // as 100 too many.
  EXPECT_EQ(processThreads(), before);
  // Each round starts one lingering run, so 100 lines mean that none was cut short by its engine's
  // end.
  EXPECT_EQ(log.count("Execute - Flow lingering finished"), 100u);
}

}  // namespace
}  // namespace tq
