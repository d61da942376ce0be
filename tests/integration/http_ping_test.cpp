// HTTP polling over TLS, the HTTP action and the ping trigger through the
// real binary, against the HTTP peer and the loopback interface.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using testing::DaemonProcess;
using testing::envelope;
using testing::TempDir;
using namespace std::chrono_literals;

// Polls a JSON document over TLS, hands its values through a flow to a log action and an HTTP
// POST, and follows it all through the daemon's log lines. The ping half needs root, so the "loop"
// source is enabled, and its lines awaited, only when the effective user id is 0.
TEST(HttpAndPing, TlsPollFiresAFlowThatPostsAndPingReportsUp) {
  TQ_REQUIRE_SERVICE(https, "TQ_HTTPS_URL");
  TQ_REQUIRE_SERVICE(http, "TQ_HTTP_URL");
  TQ_REQUIRE_SERVICE(ca, "TQ_TEST_CA");
  const bool root = ::geteuid() == 0;

  // Declared before the daemon, so the folder is removed after the DaemonProcess is destroyed. The
  // 1h interval means the lines awaited below come from the first poll and the first ping.
  TempDir dir;
  dir.write("data_sources.json", envelope(R"([
      {"id": "weather", "type": "http", "enabled": true, "trigger": true,
       "address": ")" + https + R"(/json", "format": "json", "interval": "1h"},
      {"id": "loop", "type": "ping", "enabled": )" +
                                          (root ? "true" : "false") +
                                          R"(, "trigger": true,
       "address": "127.0.0.1", "timeout": "500ms", "interval": "1h"}])"));
  dir.write("actions.json", envelope(R"([
      {"id": "say", "type": "log", "message": "-"},
      {"id": "post", "type": "http", "address": ")" +
                                     http + R"(/echo/integration",
       "method": "POST", "content_type": "text/plain", "payload": "t={{temp}}"}])"));
  // The temperature is substituted twice: "{{temp}}" in the step's params becomes 21.5, and that
  // parameter then fills "t={{temp}}" in the action's payload, giving "t=21.5".
  dir.write("flows.json", envelope(R"([
      {"id": "w", "enabled": true, "triggers": ["weather"], "steps": [
        {"type": "action", "action": "say", "params": {"message": "TEMP {{temp}} {{name}}"}},
        {"type": "action", "action": "post", "params": {"temp": "{{temp}}"}}]},
      {"id": "p", "enabled": true, "triggers": ["loop"], "steps": [
        {"type": "action", "action": "say",
         "params": {"message": "PING {{previous_state}} {{current_state}} {{packet_loss}}"}}]}])"));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "test-secret"})"));

  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock", "-ca-file", ca});
  ASSERT_TRUE(d.started()) << d.error();
  ASSERT_TRUE(d.waitForLine("StartHTTPTriggers - launching loop for: weather")) << d.transcript();
  // The source sets no timeout, method or content type, so this line pins the defaults, among them
  // GET and an empty content type.
  ASSERT_TRUE(d.waitForLine(
      "fetchHTTP - timeout 10000000000, method: GET, content-type: , url: " + https + "/json"))
      << d.transcript();
  ASSERT_TRUE(d.waitForLine("TEMP 21.5 probe")) << d.transcript();
  ASSERT_TRUE(d.waitForLine("] Action_http - payload: t=21.5")) << d.transcript();
  ASSERT_TRUE(d.waitForLine("] Action_http - POST " + http + "/echo/integration -> 200"))
      << d.transcript();
  if (root) {
    ASSERT_TRUE(d.waitForLine("startPingTriggerLoop - 'loop' state change: unknown -> up"))
        << d.transcript();
    // The first result has no earlier state to compare with, so the previous state reads
    // "unknown"; the last field is the packet loss, 0.
    ASSERT_TRUE(d.waitForLine("PING unknown up 0")) << d.transcript();
  }
  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(), 0) << d.transcript();
  // Counted after finish(), so that the lines written during shutdown are included.
  EXPECT_EQ(d.count("StopHTTPTriggers - stopping 'weather'"), 1u) << d.transcript();
}

}  // namespace
}  // namespace tq
