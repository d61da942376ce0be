// What the daemon takes from peers that misbehave: a publisher of huge
// messages on the broker, an HTTP server whose answer is huge or never ends,
// a bus peer sending a huge or malformed signal, a bus that never answers,
// a position service that never answers. Each input is refused within its
// budget or its time limit, logged and counted, and the daemon goes on:
// the peak of its resident memory stays within a ceiling, its threads and
// descriptors come back to where they were.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connectors/dbus/dbus_test_peers.h"
#include "core/json.h"
#include "core/text.h"
#include "testing/answers.h"
#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/process_figures.h"
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

namespace tq {
namespace {

using testing::at;
using testing::hostPort;
using testing::num;
using testing::text;

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::envelope;
using testing::HostileBus;
using testing::kMemoryFigures;
using testing::procStatus;
using testing::TempDir;
using testing::UnixClient;
using testing::WireMessage;

constexpr long kMiB = 1024;  // in the kB of /proc/PID/status

size_t entries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class BoundedNet : public ::testing::Test {
 protected:
  void configure(const std::string& sources, const std::string& actions, const std::string& flows) {
    dir.write("data_sources.json", envelope(sources));
    dir.write("actions.json", envelope(actions));
    dir.write("flows.json", envelope(flows));
    dir.write("value_maps.json", envelope("{}"));
    dir.write("secret.json", envelope(R"({"shared_secret": "s"})"));
  }
  void start(std::vector<std::string> extra = {}) {
    socket = dir.str() + "/sock";
    std::vector<std::string> args = {"-c", dir.str(), "-s", socket, "-state", dir.str() + "/state"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = std::make_unique<DaemonProcess>(args);
    ASSERT_TRUE(daemon->started()) << daemon->error();
    ASSERT_TRUE(daemon->waitForLine(testing::kListeningLine)) << daemon->transcript();
    client = std::make_unique<UnixClient>(socket);
    ASSERT_TRUE(client->connected());
    client->send(R"({"secret":"s"})"
                 "\n");
    ASSERT_EQ(client->line(), R"({"ok":true})");
  }
  void TearDown() override {
    if (!daemon) return;
    client.reset();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->finish(30s), 0) << daemon->transcript();
  }

  Value ask(const std::string& request) {
    client->send(request + "\n");
    auto line = client->line(10s);
    if (!line) return Value();
    auto v = decodeJson(*line, {.keepIntegers = true});
    return v ? *v : Value();
  }
  uint64_t refusals() {
    return num(at(at(ask(R"({"cmd":"metrics"})"), "metrics"), "inputs_over_budget"));
  }
  // A trigger's entry of the "triggers" answer once `done` holds (or after
  // `limit`).
  template <typename F>
  Value triggerUntil(const std::string& id, F done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    Value t = at(at(ask(R"({"cmd":"triggers"})"), "triggers"), id);
    while (!done(t) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      t = at(at(ask(R"({"cmd":"triggers"})"), "triggers"), id);
    }
    return t;
  }
  long peak() const { return procStatus(daemon->pid(), "VmHWM"); }
  // The peak so far, printed for the record.
  long report(const std::string& what, long idle) const {
    const long p = peak();
    std::cout << "[ figures  ] " << what << ": VmHWM " << p / 1024.0 << " MiB (idle "
              << idle / 1024.0 << " MiB)\n";
    return p;
  }
  // Runs `flow` to its end with the command-line client; its output.
  std::string run(const std::string& flow, std::chrono::milliseconds limit = 30s) {
    DaemonProcess r({"-c", dir.str(), "-s", socket, "run", flow, "--wait"});
    r.finish(limit);
    return r.output();
  }

  TempDir dir;
  std::string socket;
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<UnixClient> client;
};

// A JSON object holding a list of zeros, `size` bytes long.
std::string zerosJson(size_t size) {
  std::string s = "{\"a\":[0";
  s.reserve(size);
  while (s.size() + 4 < size) s += ",0";
  s += "]}";
  return s;
}

// --- MQTT --------------------------------------------------------------------

int publish(const std::string& address, const std::string& topic, const std::string& file) {
  auto [host, port] = hostPort(address);
  DaemonProcess p({"-h", host, "-p", port, "-t", topic, "-f", file},
                  {.binary = "/usr/bin/mosquitto_pub", .env = {}});
  return p.finish(60s).value_or(-1);
}

// A publisher's 20 MiB message is refused by the connection before it is
// read (the default budget is 1 MiB): logged with its size, counted, the
// trigger's last error, and the trigger goes on. With a budget raised to
// 8 MiB, a message within it is taken and one whose variables would take
// too much is refused, the peak staying within idle plus five budgets. A
// broker that refuses the connection is logged with the usual line.
TEST_F(BoundedNet, MqttMessagesOverTheirBudget) {
  TQ_REQUIRE_SERVICE(broker, "TQ_MQTT_ADDRESS");
  const std::string p = "tq-bn-" + std::to_string(::getpid()) + "/";
  configure(R"([{"id": "sensor", "type": "mqtt", "enabled": true, "trigger": true,
                 "address": ")" +
                broker + R"(", "topic": ")" + p + R"(default"},
                {"id": "camera", "type": "mqtt", "enabled": true, "trigger": true,
                 "address": ")" +
                broker + R"(", "topic": ")" + p + R"(raised/+",
                 "format": "raw", "max_size": 8388608},
                {"id": "nobody", "type": "mqtt", "enabled": true, "trigger": true,
                 "address": "127.0.0.1:1", "topic": "x"}])",
            "[]",
            R"([{"id": "on-sensor", "enabled": true, "triggers": ["sensor"], "steps": []},
                {"id": "on-camera", "enabled": true, "triggers": ["camera"], "steps": []}])");
  start();
  ASSERT_TRUE(daemon->waitForLine("subscribed to " + p + "raised/+", 10s)) << daemon->transcript();
  ASSERT_TRUE(daemon->waitForLine("subscribed to " + p + "default", 10s));
  EXPECT_TRUE(daemon->waitForLine(
      "startMQTTBroker - trigger '127.0.0.1:1' connect error: Connection refused", 10s));
  const long idle = peak();

  const std::string huge = dir.write("huge.json", zerosJson(20 << 20));
  ASSERT_EQ(publish(broker, p + "default", huge), 0);
  const std::string line = "refuseOverBudget - mqtt 'sensor': message of " +
                           std::to_string(std::filesystem::file_size(huge)) +
                           " bytes is over the limit of 1048576 bytes";
  ASSERT_TRUE(daemon->waitForLine(line, 30s)) << daemon->transcript();
  EXPECT_EQ(refusals(), 1u);
  EXPECT_EQ(
      text(at(triggerUntil("sensor", [](const Value& t) { return !at(t, "last_error").isNull(); }),
              "last_error")),
      line.substr(std::string("refuseOverBudget - ").size()));
  const long afterHuge = report("MQTT 20 MiB message, default budget", idle);
  if (kMemoryFigures) {
    EXPECT_LT(afterHuge, 64 * kMiB);
    EXPECT_LT(afterHuge - idle, 8 * kMiB);
  }
  ASSERT_EQ(publish(broker, p + "default", dir.write("small.json", R"({"t": 1})")), 0);
  EXPECT_TRUE(daemon->waitForLine("HandleTriggerEvent - started for trigger: sensor", 10s));

  // Raised to 8 MiB: 6 MiB come through, 9 MiB are refused.
  ASSERT_EQ(publish(broker, p + "raised/a", dir.write("six.bin", std::string(6 << 20, 'x'))), 0);
  ASSERT_TRUE(daemon->waitForLine("HandleTriggerEvent - started for trigger: camera", 30s));
  const long raised = report("MQTT 6 MiB message, budget 8 MiB", idle);
  if (kMemoryFigures) {
    EXPECT_LT(raised, idle + 5 * 8 * kMiB);
  }
  ASSERT_EQ(publish(broker, p + "raised/b", dir.write("nine.bin", std::string(9 << 20, 'x'))), 0);
  EXPECT_TRUE(daemon->waitForLine(
      "refuseOverBudget - mqtt 'camera': message of 9437184 bytes is over the limit of 8388608 "
      "bytes",
      30s));
  if (kMemoryFigures) {
    EXPECT_LT(report("MQTT 9 MiB message, budget 8 MiB", idle), idle + 5 * 8 * kMiB);
  }
}

// With the budget raised to 8 MiB on a JSON trigger, 8 MiB of zeros (whose
// variables would take 20 times as much) are refused before extraction.
TEST_F(BoundedNet, MqttVariablesOverTheirBudget) {
  TQ_REQUIRE_SERVICE(broker, "TQ_MQTT_ADDRESS");
  const std::string p = "tq-bn-" + std::to_string(::getpid()) + "/";
  configure(R"([{"id": "sensor", "type": "mqtt", "enabled": true, "trigger": true,
                 "address": ")" +
                broker + R"(", "topic": ")" + p + R"(json",
                 "max_size": 8388608}])",
            "[]", R"([{"id": "f", "enabled": true, "triggers": ["sensor"], "steps": []}])");
  start();
  ASSERT_TRUE(daemon->waitForLine("subscribed to " + p + "json", 10s)) << daemon->transcript();
  const long idle = peak();
  ASSERT_EQ(publish(broker, p + "json", dir.write("zeros.json", zerosJson(8 << 20))), 0);
  ASSERT_TRUE(daemon->waitForLine("refuseOverBudget - mqtt 'sensor': decoded message of ", 30s));
  EXPECT_TRUE(daemon->waitForLine(" bytes is over the limit of 25165824 bytes"));
  if (kMemoryFigures) {
    EXPECT_LT(report("MQTT 8 MiB of zeros as JSON, budget 8 MiB", idle), idle + 5 * 8 * kMiB);
  }
  EXPECT_EQ(refusals(), 1u);
}

// --- HTTP --------------------------------------------------------------------

// An HTTP server on loopback: the first answer is `status` with `first`,
// streamed without a length (and `endless`: never ending), every later one
// 200 with `later`.
class HttpPeer {
 public:
  HttpPeer(std::string status, std::string first, bool endless, std::string later)
      : status_(std::move(status)),
        first_(std::move(first)),
        later_(std::move(later)),
        endless_(endless) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpPeer() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  const std::string& url() const { return url_; }
  int answered() const { return answered_; }

 private:
  void serve() {
    while (!done_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const bool isFirst = answered_++ == 0;
      const std::string& body = isFirst ? first_ : later_;
      std::string head = "HTTP/1.1 " + (isFirst ? status_ : std::string("200 OK")) +
                         "\r\nContent-Type: application/json\r\nConnection: close\r\n";
      if (!isFirst) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      head += "\r\n";
      bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) >= 0;
      for (size_t at = 0; open && at < body.size() && !done_; at += 65536) {
        open = ::send(fd, body.data() + at, std::min<size_t>(65536, body.size() - at),
                      MSG_NOSIGNAL) >= 0;
      }
      const std::string fill(65536, ' ');
      while (open && isFirst && endless_ && !done_) {
        open = ::send(fd, fill.data(), fill.size(), MSG_NOSIGNAL) >= 0;
      }
      ::close(fd);
    }
  }

  std::string status_, first_, later_;
  bool endless_;
  int listener_ = -1;
  std::string url_;
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A 31 MiB answer to a polling trigger stops at the budget (4 MiB): logged,
// counted, the poll's error, and the next poll is served; an action whose
// answer (a redirect's body, drained unread) never ends stops at its budget
// long before its time limit.
TEST_F(BoundedNet, HttpAnswersOverTheirBudget) {
  HttpPeer big("200 OK", zerosJson(31 << 20), false, R"({"t": 1})");
  HttpPeer endless("302 Found\r\nLocation: /elsewhere", "", true, "");
  configure(R"([{"id": "web", "type": "http", "enabled": true, "trigger": true,
                 "address": ")" +
                big.url() + R"(/x", "interval": "6s"}])",
            R"([{"id": "hook", "type": "http", "address": ")" + endless.url() +
                R"(/y", "timeout": "60s"}])",
            R"([{"id": "on-web", "enabled": true, "triggers": ["web"], "steps": []},
                {"id": "call", "steps": [{"id": "1", "type": "action", "action": "hook"}]}])");
  const auto began = std::chrono::steady_clock::now();
  start();
  const long idle = peak();
  ASSERT_TRUE(daemon->waitForLine("refuseOverBudget - http 'web': body of ", 30s))
      << daemon->transcript();
  EXPECT_TRUE(daemon->waitForLine(" bytes is over the limit of 4194304 bytes"));
  const long afterBig = report("HTTP 31 MiB body, default budget", idle);
  if (kMemoryFigures) {
    EXPECT_LT(afterBig, 64 * kMiB);
    EXPECT_LT(afterBig - idle, 16 * kMiB);
  }
  EXPECT_TRUE(daemon->waitForLine("startHTTPTriggerLoop - 'web' request failed: GET \"" +
                                  big.url() + "/x\": body of "));
  // The trigger polls again after its back-off and fires.
  EXPECT_TRUE(daemon->waitForLine("HandleTriggerEvent - started for trigger: web", 20s))
      << daemon->transcript();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);

  const auto before = std::chrono::steady_clock::now();
  const std::string out = run("call", 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << out;
  EXPECT_NE(out.find("Action_http - error: GET \"" + endless.url() + "/y\": body of "),
            std::string::npos)
      << out;
  EXPECT_TRUE(daemon->waitForLine("refuseOverBudget - http 'hook': body of "));
  if (kMemoryFigures) {
    EXPECT_LT(report("HTTP endless answer to an action", idle) - idle, 16 * kMiB);
  }
  EXPECT_EQ(refusals(), 2u);
}

// --- D-Bus -------------------------------------------------------------------

// Signals of 30 and 60 MiB on the session bus are read past (the default
// budget is 4 MiB): logged with their size, counted, every trigger's last
// error of that bus, and the next signal fires.
TEST_F(BoundedNet, DBusSignalsOverTheirBudget) {
  testing::TestBus bus;
  ASSERT_TRUE(bus.running());
  configure(R"([{"id": "door", "type": "dbus", "enabled": true, "trigger": true,
                 "address": "session", "interface": "org.example.Door"}])",
            "[]", R"([{"id": "f", "enabled": true, "triggers": ["door"], "steps": []}])");
  start({"-session-bus", bus.address()});
  ASSERT_TRUE(daemon->waitForLine("startDBusConnection - listening on bus: session", 10s))
      << daemon->transcript();
  const long idle = peak();
  auto bytes = [&](size_t n) {
    return testing::emitSignal(bus.address(), "/door", "org.example.Door", "Data",
                               [n](sd_bus_message* m) {
                                 std::vector<uint8_t> v(n, 7);
                                 return sd_bus_message_append_array(m, 'y', v.data(), v.size());
                               });
  };
  for (size_t mib : {30, 60}) {
    SCOPED_TRACE(mib);
    ASSERT_TRUE(bytes(mib << 20));
    ASSERT_TRUE(daemon->waitForCount("refuseOverBudget - dbus 'session': signal of ",
                                     mib == 30 ? 1 : 2, 30s))
        << daemon->transcript();
    const long p = report("D-Bus " + std::to_string(mib) + " MiB signal, default budget", idle);
    if (kMemoryFigures) {
      EXPECT_LT(p, 64 * kMiB);
      EXPECT_LT(p - idle, 8 * kMiB);
    }
  }
  EXPECT_TRUE(daemon->waitForLine(" bytes is over the limit of 4194304 bytes"));
  EXPECT_EQ(refusals(), 2u);
  EXPECT_TRUE(
      text(at(triggerUntil("door", [](const Value& t) { return !at(t, "last_error").isNull(); }),
              "last_error"))
          .starts_with("dbus 'session': signal of "));
  ASSERT_TRUE(bytes(16));
  EXPECT_TRUE(daemon->waitForLine("HandleTriggerEvent - started for trigger: door", 10s));
}

// A dbus_method action's time limit (2 s) covers connecting: a bus that
// never answers the authentication, or Hello, holds it no longer.
TEST_F(BoundedNet, DBusMethodTimeoutCoversConnecting) {
  HostileBus noAuth(HostileBus::Mode::SilentAuthentication);
  HostileBus noHello(HostileBus::Mode::SilentHello);
  auto action = [](const std::string& id, const std::string& address) {
    return R"({"id": ")" + id + R"(", "type": "dbus_method", "address": ")" + address +
           R"(", "destination": "org.example.Test", "path": "/test",
               "interface": "org.example.Test", "method": "One", "timeout": "2s"})";
  };
  configure("[]",
            "[" + action("auth", noAuth.address()) + "," + action("hello", noHello.address()) + "]",
            R"([{"id": "auth", "steps": [{"id": "1", "type": "action", "action": "auth"}]},
                {"id": "hello", "steps": [{"id": "1", "type": "action", "action": "hello"}]}])");
  start();
  for (const auto& [flow, error] :
       {std::pair{"auth", "bus authentication timed out"}, {"hello", "bus Hello timed out"}}) {
    SCOPED_TRACE(flow);
    const auto before = std::chrono::steady_clock::now();
    const std::string out = run(flow);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 4s) << out;
    EXPECT_NE(out.find(std::string("Action_dbus_method - connect error: ") + error),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(noAuth.open(), 0u);
  EXPECT_EQ(noHello.open(), 0u);
}

// A listener whose bus never answers AddMatch shows it in `triggers` and
// tries again; reloads meanwhile leave no thread or descriptor behind.
TEST_F(BoundedNet, DBusListenerOfASilentBusLeavesNothingBehind) {
  HostileBus silent(HostileBus::Mode::SilentCalls);
  configure(R"([{"id": "door", "type": "dbus", "enabled": true, "trigger": true,
                 "address": ")" +
                silent.address() + R"(", "interface": "org.example.Door"}])",
            "[]", R"([{"id": "f", "enabled": true, "triggers": ["door"], "steps": []}])");
  start();
  ASSERT_TRUE(
      daemon->waitForLine("Registering match: type='signal',interface='org.example.Door'", 10s))
      << daemon->transcript();
  const size_t threads = entries("/proc/" + std::to_string(daemon->pid()) + "/task");
  const size_t fds = entries("/proc/" + std::to_string(daemon->pid()) + "/fd");
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(text(at(ask(R"({"cmd":"reload"})"), "ok")), "true");
  }
  // Back where it was: one listener waiting for AddMatch, one connection.
  for (int i = 0; i < 100; ++i) {
    if (entries("/proc/" + std::to_string(daemon->pid()) + "/task") <= threads &&
        entries("/proc/" + std::to_string(daemon->pid()) + "/fd") <= fds && silent.open() <= 1) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(entries("/proc/" + std::to_string(daemon->pid()) + "/task"), threads);
  EXPECT_LE(entries("/proc/" + std::to_string(daemon->pid()) + "/fd"), fds);
  EXPECT_LE(silent.open(), 1u);
  EXPECT_GE(silent.accepted(), 50);

  // The listener's calls have 10 s: then the reason shows, and it tries again.
  const Value door = triggerUntil(
      "door", [](const Value& t) { return text(at(t, "connection")) == "reconnecting"; }, 20s);
  EXPECT_EQ(text(at(door, "connection")), "reconnecting");
  EXPECT_EQ(text(at(door, "last_error")), "match not added: Connection timed out");
  EXPECT_TRUE(daemon->waitForLine(
      "startDBusConnection - failed to add match for org.example.Door: Connection timed out"));
}

// A signal whose body does not read is logged and not dispatched; the next
// one fires.
TEST_F(BoundedNet, DBusMalformedSignalIsLoggedNotDispatched) {
  HostileBus bus(HostileBus::Mode::Answering);
  configure(R"([{"id": "m", "type": "dbus", "enabled": true, "trigger": true,
                 "address": ")" +
                bus.address() + R"(", "interface": "org.example.M"}])",
            "[]", R"([{"id": "f", "enabled": true, "triggers": ["m"], "steps": []}])");
  start();
  ASSERT_TRUE(daemon->waitForLine("startDBusConnection - listening on bus: " + bus.address(), 10s))
      << daemon->transcript();
  bus.send(HostileBus::signal("/m", "org.example.M", "Bad", "s", WireMessage::text("a\xff")));
  bus.send(HostileBus::signal("/m", "org.example.M", "Good", "s", WireMessage::text("ok")));
  ASSERT_TRUE(
      daemon->waitForLine("handleDBusSignal - trigger 'm' event from org.example.M.Good", 10s))
      << daemon->transcript();
  EXPECT_EQ(daemon->count("startDBusConnection - unreadable signal org.example.M.Bad on bus " +
                          bus.address() + ": Bad message"),
            1u)
      << daemon->transcript();
  EXPECT_EQ(daemon->count("event from org.example.M.Bad"), 0u);
}

// --- Location ------------------------------------------------------------------

// A location source with a 3 s time limit, whose position service never
// answers Create, ends within its limit.
TEST_F(BoundedNet, LocationSourceEndsWithinItsTimeout) {
  testing::TestBus bus;
  ASSERT_TRUE(bus.running());
  // The service owns its name and never answers.
  auto service = testing::openPeerBus(bus.address());
  ASSERT_TRUE(service);
  ASSERT_GE(sd_bus_request_name(service->get(), "org.freedesktop.Geoclue.Master", 0), 0);
  ASSERT_GE(sd_bus_add_fallback(
                service->get(), nullptr, "/org/freedesktop/Geoclue",
                [](sd_bus_message*, void*, sd_bus_error*) { return 1; }, nullptr),
            0);
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) {
      if (sd_bus_process(service->get(), nullptr) == 0) sd_bus_wait(service->get(), 50000);
    }
  });
  configure(R"([{"id": "pos", "type": "location", "timeout": "3s"}])", "[]",
            R"([{"id": "where", "steps": [{"id": "1", "type": "get", "source": "pos"}]}])");
  start({"-session-bus", bus.address()});
  const auto before = std::chrono::steady_clock::now();
  const std::string out = run("where");
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 5s) << out;
  EXPECT_NE(out.find("geoclue master create error: Connection timed out"), std::string::npos)
      << out << daemon->transcript();
  done = true;
  loop.join();
}

}  // namespace
}  // namespace tq
