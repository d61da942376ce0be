// MQTT triggers and the publish action through the real binary and a real
// broker: a message in, a flow, a message out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/answers.h"
#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using testing::hostPort;

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::envelope;
using testing::TempDir;

// mosquitto_sub for one message on `topic`, printing "MSG topic payload",
// line-buffered so that its "Subscribed" shows when it is ready.
DaemonProcess subscriber(const std::string& address, const std::string& topic,
                         std::vector<std::string> extra = {}) {
  auto [host, port] = hostPort(address);
  std::vector<std::string> args = {"-oL",      "/usr/bin/mosquitto_sub",
                                   "-d",       "-h",
                                   host,       "-p",
                                   port,       "-t",
                                   topic,      "-C",
                                   "1",        "-F",
                                   "MSG %t %p"};
  args.insert(args.end(), extra.begin(), extra.end());
  return DaemonProcess(args, {.binary = "/usr/bin/stdbuf", .env = {}});
}

int mqttPub(const std::string& address, const std::string& topic, const std::string& payload,
            std::vector<std::string> extra = {}) {
  auto [host, port] = hostPort(address);
  std::vector<std::string> args = {"-h", host, "-p", port, "-t", topic, "-m", payload};
  args.insert(args.end(), extra.begin(), extra.end());
  DaemonProcess p(args, {.binary = "/usr/bin/mosquitto_pub", .env = {}});
  return p.finish(10s).value_or(-1);
}

void writeConfig(const TempDir& dir, const std::string& sources, const std::string& actions,
                 const std::string& flows) {
  dir.write("data_sources.json", envelope(sources));
  dir.write("actions.json", envelope(actions));
  dir.write("flows.json", envelope(flows));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "test-secret"})"));
}

TEST(MqttDaemon, MessageInFlowMessageOut) {
  TQ_REQUIRE_SERVICE(plain, "TQ_MQTT_ADDRESS");
  TQ_REQUIRE_SERVICE(tls, "TQ_MQTT_TLS_ADDRESS");
  TQ_REQUIRE_SERVICE(ca, "TQ_TEST_CA");
  const std::string p = "tq-it-" + std::to_string(::getpid()) + "/";
  TempDir dir;
  // The trigger listens on the TLS listener (trusted through -ca-file); the
  // flow answers on the plain one with a templated payload.
  writeConfig(dir,
              R"([{"id": "sensor", "type": "mqtt", "enabled": true, "trigger": true,
                   "address": ")" +
                  tls + R"(", "topic": ")" + p + R"(in/+",
                   "transformations": [{"type": "copy", "in": "t", "out": "temp"},
                                       {"type": "copy", "in": "_topic", "out": "from"}]}])",
              R"([{"id": "answer", "type": "mqtt_publish", "address": ")" + plain +
                  R"(", "topic": ")" + p + R"(unused", "qos": 1}])",
              R"([{"id": "relay", "enabled": true, "triggers": ["sensor"], "steps": [
                   {"type": "action", "action": "answer",
                    "params": {"topic": ")" +
                  p + R"(out", "payload": "{{from}}={{temp}}"}}]}])");
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock", "-ca-file", ca});
  ASSERT_TRUE(d.started()) << d.error();
  ASSERT_TRUE(
      d.waitForLine("startMQTTBroker - broker '" + tls + "' subscribed to " + p + "in/+", 10s))
      << d.transcript();

  auto out = subscriber(plain, p + "out");
  ASSERT_TRUE(out.waitForOutput("Subscribed", 10s)) << out.transcript();
  ASSERT_EQ(mqttPub(tls, p + "in/kitchen", R"({"t": 21})", {"--cafile", ca}), 0);
  EXPECT_TRUE(out.waitForOutput("MSG " + p + "out " + p + "in/kitchen=21", 10s))
      << out.transcript() << d.transcript();
  EXPECT_TRUE(d.waitForLine("Action_mqtt_publish - success [" + p + "out] " + p + "in/kitchen=21"))
      << d.transcript();

  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(), 0) << d.transcript();
  // The stop asks each broker task to end and does not wait for it.
  EXPECT_EQ(d.count("Signaling broker " + tls + "||"), 1u) << d.transcript();
}

}  // namespace
}  // namespace tq
