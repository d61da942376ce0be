// MQTT triggers and the publish action through the real binary and a real
// broker: a message in, a flow, a message out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::envelope;
using testing::TempDir;

std::pair<std::string, std::string> hostPort(std::string address) {
  if (auto p = address.find("://"); p != std::string::npos) address = address.substr(p + 3);
  auto colon = address.rfind(':');
  return {address.substr(0, colon), address.substr(colon + 1)};
}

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

// A relay in front of the broker that counts the connections made through it.
class CountingRelay {
 public:
  explicit CountingRelay(const std::string& upstream) {
    auto [host, port] = hostPort(upstream);
    up_.sin_family = AF_INET;
    up_.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    ::inet_pton(AF_INET, host.c_str(), &up_.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CountingRelay() {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listener_);
    ::close(stop_);
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  const std::string& address() const { return address_; }
  size_t connections() const { return connections_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      const int down = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (down < 0) continue;
      connections_.fetch_add(1);
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(up, reinterpret_cast<const sockaddr*>(&up_), sizeof up_) != 0) {
        ::close(up);
        ::close(down);
        continue;
      }
      pumps_.emplace_back([this, down, up] { pump(down, up); });
    }
  }
  void pump(int a, int b) {
    char buf[4096];
    for (;;) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 || p[2].revents) break;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!p[i].revents) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(a);
    ::close(b);
  }

  sockaddr_in up_{};
  int listener_ = -1;
  const int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::string address_;
  std::atomic<size_t> connections_{0};
  std::vector<std::thread> pumps_;  // touched by the acceptor alone until it is joined
  std::thread acceptor_;
};

// With the daemon's setting on, an action that does not say keeps one broker
// connection for all its publications; an action's own false still connects
// for each one.
TEST(MqttDaemon, TheSettingKeepsTheConnectionOfActionsThatDoNotSay) {
  TQ_REQUIRE_SERVICE(plain, "TQ_MQTT_ADDRESS");
  const std::string p = "tq-it-" + std::to_string(::getpid()) + "/";
  CountingRelay kept(plain), each(plain);
  ASSERT_FALSE(kept.address().empty());
  ASSERT_FALSE(each.address().empty());
  TempDir dir;
  writeConfig(dir, R"([{"id": "tick", "type": "timer", "enabled": true, "trigger": true,
                "interval": "1h", "initial_delay": "10ms"}])",
              R"([{"id": "unsaid", "type": "mqtt_publish", "address": ")" + kept.address() +
                  R"(", "topic": ")" + p + R"(kept", "qos": 1},
          {"id": "own", "type": "mqtt_publish", "address": ")" +
                  each.address() + R"(", "topic": ")" + p +
                  R"(each", "qos": 1, "keepalive_connection": false}])",
              R"([{"id": "twice", "enabled": true, "triggers": ["tick"], "steps": [
            {"type": "action", "action": "unsaid"}, {"type": "action", "action": "unsaid"},
            {"type": "action", "action": "own"}, {"type": "action", "action": "own"}]}])");
  dir.write("settings.json", envelope(R"({"keepalive_connection": true})"));
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock"});
  ASSERT_TRUE(d.started()) << d.error();
  ASSERT_TRUE(d.waitForCount("Action_mqtt_publish - success [" + p + "kept]", 2, 10s))
      << d.transcript();
  ASSERT_TRUE(d.waitForCount("Action_mqtt_publish - success [" + p + "each]", 2, 10s))
      << d.transcript();
  EXPECT_EQ(kept.connections(), 1u);
  EXPECT_EQ(each.connections(), 2u);
  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(), 0) << d.transcript();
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
