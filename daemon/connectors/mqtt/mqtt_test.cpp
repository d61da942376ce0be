#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connectors/mqtt/mqtt_client.h"
#include "connectors/mqtt/mqtt_connector.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"
#include "testing/daemon_process.h"
#include "testing/ports.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using testing::freePort;

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::TempDir;

class MosquittoLibrary : public ::testing::Environment {
 public:
  void SetUp() override { mosquitto_lib_init(); }
  void TearDown() override { mosquitto_lib_cleanup(); }
};
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new MosquittoLibrary);

// ---------------------------------------------------------------------------
// Peers: the shared broker's listeners, a private broker a test may stop,
// restart and reconfigure, and the broker's own command-line clients.

struct HostPort {
  std::string host;
  std::string port;
};

HostPort hostPort(const std::string& address) {
  auto url = parseBrokerUrl(address);
  EXPECT_TRUE(url) << address;
  return {url->host, std::to_string(url->port)};
}

// Runs mosquitto_pub; true when it exited with 0.
bool mqttPub(const std::string& address, const std::string& topic, const std::string& payload,
             std::vector<std::string> extra = {}) {
  auto hp = hostPort(address);
  std::vector<std::string> args = {"-h",  hp.host, "-p",    hp.port, "-t",
                                   topic, "-m",    payload, "-q",    "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  DaemonProcess p(args, {.binary = "/usr/bin/mosquitto_pub"});
  return p.started() && p.finish(10s) == 0;
}

// A mosquitto_sub that prints "MSG topic qos retained payload" per message;
// ready once it has subscribed (its output is line-buffered for that).
class Subscriber {
 public:
  Subscriber(const std::string& address, const std::string& topic, int count = 1)
      : proc_({"-oL", "/usr/bin/mosquitto_sub", "-d", "-h", hostPort(address).host, "-p",
               hostPort(address).port, "-t", topic, "-q", "2", "-C", std::to_string(count), "-F",
               "MSG %t %q %r %p"},
              {.binary = "/usr/bin/stdbuf"}) {}
  bool ready() { return proc_.started() && proc_.waitForOutput("Subscribed", 10s); }
  bool got(const std::string& line) { return proc_.waitForOutput(line, 10s); }
  std::string output() const { return proc_.output(); }

 private:
  DaemonProcess proc_;
};

// A broker of the test's own on a free loopback port, plain, optionally
// with a password file.
class PrivateBroker {
 public:
  explicit PrivateBroker(bool withPasswords = false)
      : port_(freePort()), withPasswords_(withPasswords) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sets the one account of the password file (applied on start or reload).
  void setAccount(const std::string& user, const std::string& password) {
    dir_.write("passwd", "");
    DaemonProcess p({"-b", (dir_.path() / "passwd").string(), user, password},
                    {.binary = "/usr/bin/mosquitto_passwd"});
    ASSERT_EQ(p.finish(10s), 0) << p.transcript();
  }

  void start() {
    std::string conf = "user root\npersistence false\nlog_dest stderr\nlistener " +
                       std::to_string(port_) + " 127.0.0.1\n";
    conf += withPasswords_
                ? "allow_anonymous false\npassword_file " + (dir_.path() / "passwd").string() + "\n"
                : "allow_anonymous true\n";
    const std::string file = dir_.write("mosquitto.conf", conf);
    proc_ =
        std::make_unique<DaemonProcess>(std::vector<std::string>{"-c", file},
                                        DaemonProcess::Options{.binary = "/usr/sbin/mosquitto"});
    ASSERT_TRUE(proc_->waitForLine("running", 10s)) << proc_->transcript();
  }
  void stop() {
    proc_->signal(SIGTERM);
    proc_->finish(10s);
    proc_.reset();
  }
  // Reads the password file again.
  void reload() { proc_->signal(SIGHUP); }
  size_t count(std::string_view part) const { return proc_ ? proc_->count(part) : 0; }

 private:
  TempDir dir_;
  int port_;
  bool withPasswords_;
  std::unique_ptr<DaemonProcess> proc_;
};

// ---------------------------------------------------------------------------

TEST(ParseBrokerUrl, SchemesHostsAndPorts) {
  struct Case {
    const char* address;
    const char* host;
    int port;
    bool tls;
  } cases[] = {
      {"192.0.2.10:1883", "192.0.2.10", 1883, false},
      {"tcp://broker.lan:1884", "broker.lan", 1884, false},
      {"mqtt://broker.lan", "broker.lan", 1883, false},
      {"ssl://192.0.2.10:8883", "192.0.2.10", 8883, true},
      {"tls://broker.lan", "broker.lan", 8883, true},
      {"tcp://[::1]:1885", "::1", 1885, false},
      {"ssl://[fe80::1]", "fe80::1", 8883, true},
      {"broker.lan", "broker.lan", 1883, false},
      {"tcp://broker.lan:1883/", "broker.lan", 1883, false},
  };
  for (const auto& c : cases) {
    auto url = parseBrokerUrl(c.address);
    ASSERT_TRUE(url) << c.address << ": " << url.error().message;
    EXPECT_EQ(url->host, c.host) << c.address;
    EXPECT_EQ(url->port, c.port) << c.address;
    EXPECT_EQ(url->tls, c.tls) << c.address;
  }
  struct Bad {
    const char* address;
    const char* error;
  } bad[] = {
      // The scheme is case-sensitive: an upper-case one is refused, never
      // taken as plain TCP.
      {"SSL://192.0.2.10:8883",
       R"(unsupported scheme "SSL" in broker address "SSL://192.0.2.10:8883")"},
      {"ws://broker:80", R"(unsupported scheme "ws" in broker address "ws://broker:80")"},
      {"tcp://:1883", R"(missing host in broker address "tcp://:1883")"},
      {"", R"(missing host in broker address "")"},
      {"broker:port", R"(invalid port in broker address "broker:port")"},
      {"broker:70000", R"(invalid port in broker address "broker:70000")"},
      {"broker:", R"(invalid port in broker address "broker:")"},
      {"[::1", R"(invalid host in broker address "[::1")"},
  };
  for (const auto& b : bad) {
    auto url = parseBrokerUrl(b.address);
    ASSERT_FALSE(url) << b.address;
    EXPECT_EQ(url.error().message, b.error);
  }
}

DataSource mqttTrigger(std::string id, std::string address, std::string topic,
                       std::string format = "json") {
  return {.ID = std::move(id),
          .Type = "mqtt",
          .Enabled = true,
          .Address = std::move(address),
          .Topic = std::move(topic),
          .Format = std::move(format),
          .Trigger = true};
}

void install(Engine& engine, std::vector<DataSource> sources, ActionTable actions = {}) {
  DataSourceTable table;
  for (auto& s : sources) table.emplace(s.ID, std::move(s));
  engine.setTables(std::move(table), std::move(actions), {}, {});
}

TEST(MqttGrouping, OneGroupPerAddressUserAndPassword) {
  LogCapture log;
  Engine engine;
  MqttTriggers family;
  const std::string addr = "127.0.0.1:1";  // refused at once: nothing connects
  auto with = [&](std::string id, std::string user, std::string password, bool insecure) {
    DataSource s = mqttTrigger(std::move(id), addr, "t/" + user);
    s.Username = std::move(user);
    s.Password = std::move(password);
    s.Insecure = insecure;
    return s;
  };
  DataSource disabled = with("off", "u", "p1", false);
  disabled.Enabled = false;
  DataSource notTrigger = with("poll", "u", "p1", false);
  notTrigger.Trigger = false;
  DataSource otherType = with("timer", "u", "p1", false);
  otherType.Type = "MQTT";
  install(engine, {with("a", "u", "p1", true), with("b", "u", "p1", false),
                   with("c", "u", "p2", true), with("d", "u", "p2", true),
                   with("e", "v", "p1", true), disabled, notTrigger, otherType});
  family.start(engine);
  auto groups = family.brokers();
  ASSERT_EQ(groups.size(), 3u);

  auto groupOf = [&](const std::string& id) -> std::shared_ptr<const MQTTBroker> {
    for (const auto& [key, b] : groups) {
      for (const auto& t : b->Triggers) {
        if (t.ID == id) return b;
      }
    }
    return nullptr;
  };
  // Same address, user and password share a group whatever `insecure` says,
  // and the group verifies unless every trigger asks not to.
  ASSERT_NE(groupOf("a"), nullptr);
  EXPECT_EQ(groupOf("a"), groupOf("b"));
  EXPECT_FALSE(groupOf("a")->Insecure);
  EXPECT_EQ(groupOf("c"), groupOf("d"));
  EXPECT_TRUE(groupOf("c")->Insecure);
  EXPECT_NE(groupOf("a"), groupOf("c"));
  EXPECT_NE(groupOf("a"), groupOf("e"));
  for (const char* id : {"off", "poll", "timer"}) EXPECT_EQ(groupOf(id), nullptr) << id;

  // The key names address and user; the password is only a keyed digest.
  for (const auto& [key, b] : groups) {
    EXPECT_EQ(key, family.groupingKey(b->Triggers.front()));
    EXPECT_TRUE(key.starts_with(addr + "|" + b->Username + "|")) << key;
    const std::string tag = key.substr(key.rfind('|') + 1);
    EXPECT_EQ(tag.size(), 16u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
  // Another family (another daemon) draws another key.
  MqttTriggers other;
  EXPECT_NE(other.groupingKey(with("a", "u", "p1", true)),
            family.groupingKey(with("a", "u", "p1", true)));
  EXPECT_EQ(log.count("StartMQTTTriggers - broker: 127.0.0.1:1, triggers: 2"), 2u);
  EXPECT_EQ(log.count("StartMQTTTriggers - broker: 127.0.0.1:1, triggers: 1"), 1u);

  family.stop(engine);
  EXPECT_TRUE(family.brokers().empty());
  EXPECT_EQ(log.count("Signaling broker 127.0.0.1:1|"), 3u);
}

TEST(MqttGrouping, UnsupportedSchemeEndsTheTaskWithAClearError) {
  LogCapture log;
  Engine engine;
  MqttTriggers family;
  install(engine, {mqttTrigger("a", "SSL://127.0.0.1:1", "x")});
  family.start(engine);
  EXPECT_TRUE(log.waitFor(
      R"(startMQTTBroker - trigger 'SSL://127.0.0.1:1' connect error: unsupported scheme "SSL")",
      5s));
  family.stop(engine);
}

Transformation copy(std::string in, std::string out) {
  return {.Type = "copy", .In = std::move(in), .Out = std::move(out)};
}

TEST(MqttTriggers, RoutesEveryMessageToEachMatchingTriggerOnce) {
  TQ_REQUIRE_SERVICE(addr, "TQ_MQTT_ADDRESS");
  LogCapture log;
  Engine engine;
  MqttTriggers family;
  // A unique prefix keeps runs of this test apart on the shared broker.
  const std::string p = "tq-" + std::to_string(::getpid()) + "/";
  DataSource all = mqttTrigger("all", addr, p + "home/#");
  DataSource kitchen = mqttTrigger("kitchen", addr, p + "home/kitchen");
  kitchen.Transformations = {copy("t", "temp"), copy("_topic", "from")};
  DataSource raw = mqttTrigger("raw", addr, p + "home/+", "raw");
  raw.Transformations = {copy("arg0", "text")};
  DataSource hot = mqttTrigger("hot", addr, p + "home/#");
  hot.Filters = {{"level", Value("hot")}};
  DataSource failing = mqttTrigger("failing", addr, p + "home/kitchen");
  failing.Transformations = {{.Type = "copy", .In = "absent", .Out = "x"}};
  DataSource noTopic = mqttTrigger("none", addr, "");
  install(engine, {all, kitchen, raw, hot, failing, noTopic});
  family.start(engine);
  ASSERT_TRUE(log.waitFor("startMQTTBroker - broker '" + addr + "' connected", 10s));
  for (const std::string filter : {"home/#", "home/kitchen", "home/+"}) {
    ASSERT_TRUE(
        log.waitFor("startMQTTBroker - broker '" + addr + "' subscribed to " + p + filter, 10s));
  }

  ASSERT_TRUE(mqttPub(addr, p + "home/kitchen", R"({"t": 21.5, "_topic": "spoofed"})"));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: raw", 10s));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: kitchen", 10s));
  EXPECT_TRUE(
      log.waitFor("makeMQTTHandler - trigger 'failing' transformations failed - ending "
                  "execution.",
                  10s));
  // Overlapping filters of one connection: one delivery, one firing each.
  EXPECT_EQ(log.count("HandleTriggerEvent - started for trigger: all"), 1u);
  EXPECT_EQ(log.count("HandleTriggerEvent - started for trigger: kitchen"), 1u);
  EXPECT_EQ(log.count("makeMQTTHandler - trigger 'all' event from " + p + "home/kitchen"), 1u);
  // Without transformations the flows get nothing; `_topic` is the real topic.
  EXPECT_TRUE(log.contains("makeMQTTHandler - trigger 'all' output variables: map[]"));
  EXPECT_TRUE(log.contains("makeMQTTHandler - trigger 'kitchen' output variables: map[from:" + p +
                           "home/kitchen temp:21.5]"));
  EXPECT_TRUE(log.contains(
      R"(makeMQTTHandler - trigger 'raw' output variables: map[text:{"t": 21.5, "_topic": "spoofed"}])"));
  EXPECT_FALSE(log.contains("trigger 'hot'"));
  EXPECT_FALSE(log.contains("HandleTriggerEvent - started for trigger: failing"));
  EXPECT_FALSE(log.contains("trigger: none"));

  // The run identifier logged for a trigger is the one its flows get.
  for (const auto& line : log.lines()) {
    if (line.find("HandleTriggerEvent - started for trigger: kitchen") == std::string::npos)
      continue;
    EXPECT_TRUE(line.starts_with("[")) << line;
  }

  log.clear();
  // A payload that is not JSON: the JSON triggers log and skip it, the raw
  // one still fires; the filter picks its messages.
  ASSERT_TRUE(mqttPub(addr, p + "home/hall", "level=hot"));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: raw", 10s));
  EXPECT_TRUE(log.waitFor("makeMQTTHandler - trigger 'all' payload parsing error: ", 10s));
  EXPECT_TRUE(log.contains("makeMQTTHandler - trigger 'hot' payload parsing error: "));
  ASSERT_TRUE(mqttPub(addr, p + "home/hall", R"({"level": "hot"})"));
  EXPECT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: hot", 10s));
  ASSERT_TRUE(mqttPub(addr, p + "home/hall", R"({"level": "cold"})"));
  ASSERT_TRUE(log.waitFor(R"(trigger 'raw' output variables: map[text:{"level": "cold"}])", 10s));
  EXPECT_EQ(log.count("HandleTriggerEvent - started for trigger: hot"), 1u);

  family.stop(engine);
  EXPECT_TRUE(
      log.waitFor("startMQTTBroker - shutting down connection to broker '" + addr + "'", 5s));
}

// Publishes through the action with `params`; the error text or "".
std::string publish(Engine& engine, const Action& action, const VarMap& params = {},
                    const std::string& runId = "7") {
  auto fn = engine.registry().action("mqtt_publish");
  EXPECT_NE(fn, nullptr);
  auto st = fn->fn(callFor(engine, runId), action, params);
  return st ? "" : st.error().message;
}

Action pubAction(std::string address, std::string topic, std::string payload = "hello") {
  return {.ID = "pub",
          .Type = "mqtt_publish",
          .Address = std::move(address),
          .Payload = std::move(payload),
          .Topic = std::move(topic)};
}

class MqttPublish : public ::testing::Test {
 protected:
  MqttPublish() { engine_.addConnector(std::make_unique<MqttConnector>()); }
  std::string topic(const std::string& name) {
    return "tq-pub-" + std::to_string(::getpid()) + "/" + name;
  }
  Engine engine_;
};

TEST_F(MqttPublish, ParametersOverrideTheConfiguredMessage) {
  TQ_REQUIRE_SERVICE(addr, "TQ_MQTT_ADDRESS");
  LogCapture log;
  Action a = pubAction(addr, topic("configured"), "configured payload");
  a.Qos = 0;
  const std::string t = topic("a/b");
  {
    Subscriber sub(addr, t);
    ASSERT_TRUE(sub.ready());
    // Parameters of other kinds are ignored: the text "true" is no boolean.
    ASSERT_EQ(publish(engine_, a,
                      {{"topic", Value(t)},
                       {"payload", Value("")},
                       {"qos", Value(1.0)},
                       {"retained", Value("true")}}),
              "");
    EXPECT_TRUE(sub.got("MSG " + t + " 1 0 \n")) << sub.output();
  }
  EXPECT_TRUE(log.contains("[7] Action_mqtt_publish - addr: " + addr + ", [" + t + "] "));
  EXPECT_TRUE(log.contains("[7] Action_mqtt_publish - success [" + t + "] "));

  // Retained at qos 1: a later subscriber gets it from the broker's store.
  ASSERT_EQ(publish(engine_, a,
                    {{"topic", Value(t)},
                     {"payload", Value("kept")},
                     {"qos", Value::uint8(1)},
                     {"retained", Value(true)}}),
            "");
  {
    Subscriber late(addr, t);
    EXPECT_TRUE(late.got("MSG " + t + " 1 1 kept")) << late.output();
  }
  ASSERT_TRUE(mqttPub(addr, t, "", {"-r"}));  // clears the retained message

  // Without parameters the configured fields apply.
  {
    Subscriber sub(addr, a.Topic);
    ASSERT_TRUE(sub.ready());
    ASSERT_EQ(publish(engine_, a, {{"topic", Value(42.0)}}), "");
    EXPECT_TRUE(sub.got("MSG " + a.Topic + " 0 0 configured payload")) << sub.output();
  }
}

TEST_F(MqttPublish, RefusesMissingFieldsAndQosOutOfRange) {
  LogCapture log;
  EXPECT_EQ(publish(engine_, pubAction("127.0.0.1:1", "")), "missing address or topic");
  EXPECT_TRUE(log.contains("[7] Action_mqtt_publish - missing address or topic"));
  EXPECT_EQ(publish(engine_, pubAction("", "t")), "missing address or topic");
  // An empty topic parameter still overrides.
  EXPECT_EQ(publish(engine_, pubAction("127.0.0.1:1", "t"), {{"topic", Value("")}}),
            "missing address or topic");

  Action five = pubAction("127.0.0.1:1", "t");
  five.Qos = 5;
  EXPECT_EQ(publish(engine_, five), "invalid qos 5: must be 0, 1 or 2");
  EXPECT_TRUE(log.contains("[7] Action_mqtt_publish - invalid qos 5: must be 0, 1 or 2"));
  for (const Value& q : {Value(3.0), Value(-1.0), Value(1.5), Value::int64(7)}) {
    EXPECT_EQ(publish(engine_, pubAction("127.0.0.1:1", "t"), {{"qos", q}}),
              "invalid qos " + defaultText(q) + ": must be 0, 1 or 2");
  }
  EXPECT_EQ(publish(engine_, pubAction("SSL://127.0.0.1:1", "t")),
            R"(unsupported scheme "SSL" in broker address "SSL://127.0.0.1:1")");
  EXPECT_TRUE(
      log.contains(R"([7] Action_mqtt_publish - connection error: unsupported scheme "SSL")"));
  EXPECT_EQ(publish(engine_, pubAction("127.0.0.1:1", "t")), "Connection refused");
}

TEST_F(MqttPublish, CredentialsAreCheckedByTheBroker) {
  TQ_REQUIRE_SERVICE(addr, "TQ_MQTT_AUTH_ADDRESS");
  TQ_REQUIRE_SERVICE(user, "TQ_MQTT_USER");
  TQ_REQUIRE_SERVICE(password, "TQ_MQTT_PASSWORD");
  LogCapture log;
  Action a = pubAction(addr, topic("auth"));
  a.Username = user;
  a.Password = password + "-wrong";
  EXPECT_EQ(publish(engine_, a), "Connection Refused: not authorised.");
  EXPECT_TRUE(log.contains(
      "[7] Action_mqtt_publish - connection error: Connection Refused: not authorised."));
  EXPECT_FALSE(log.contains(password));
  a.Password = password;
  EXPECT_EQ(publish(engine_, a), "");
  // A password without a user name is not sent.
  a.Username.clear();
  EXPECT_EQ(publish(engine_, a), "Connection Refused: not authorised.");
}

TEST_F(MqttPublish, TlsIsVerifiedUnlessInsecure) {
  TQ_REQUIRE_SERVICE(addr, "TQ_MQTT_TLS_ADDRESS");
  TQ_REQUIRE_SERVICE(ca, "TQ_TEST_CA");
  // Without the test CA the broker's certificate is not trusted.
  std::string refused = publish(engine_, pubAction(addr, topic("tls")));
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
  Action insecure = pubAction(addr, topic("tls"));
  insecure.Insecure = true;
  EXPECT_EQ(publish(engine_, insecure), "");

  Engine trusting(EngineOptions{.extraCaFile = ca});
  trusting.addConnector(std::make_unique<MqttConnector>());
  EXPECT_EQ(publish(trusting, pubAction(addr, topic("tls"))), "");
  // The host name is checked too: "127.1" reaches the broker, but the
  // certificate does not name it.
  const std::string otherName = "ssl://127.1:" + std::to_string(parseBrokerUrl(addr)->port);
  std::string wrongHost = publish(trusting, pubAction(otherName, topic("tls")));
  EXPECT_TRUE(wrongHost.starts_with("TLS error")) << wrongHost;
  Action insecureName = pubAction(otherName, topic("tls"));
  insecureName.Insecure = true;
  EXPECT_EQ(publish(trusting, insecureName), "");
}

TEST_F(MqttPublish, ConcurrentCallsUseDistinctClientsAndKeptConnectionsAreReused) {
  TQ_REQUIRE_SERVICE(addr, "TQ_MQTT_ADDRESS");
  const std::string t = topic("many");
  Subscriber sub(addr, t, 8);
  ASSERT_TRUE(sub.ready());
  // One run publishing several messages at once: a shared client identifier
  // would make the broker drop all but one connection.
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      errors[i] =
          publish(engine_, pubAction(addr, t, "m" + std::to_string(i)), {{"qos", Value(1.0)}}, "5");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(sub.got(" m" + std::to_string(i) + "\n")) << sub.output();

  // A kept connection is driven only during calls: each message, at quality
  // 0 too, reaches the broker before its call returns.
  MqttPublisher publisher;
  Action kept = pubAction(addr, topic("kept"));
  kept.KeepaliveConnection = true;
  Subscriber keptSub(addr, kept.Topic, 3);
  ASSERT_TRUE(keptSub.ready());
  for (int i = 0; i < 3; ++i) {
    auto st = publisher.publish(
        callFor(engine_, "9"), kept,
        {{"qos", Value(i == 1 ? 1.0 : 0.0)}, {"payload", Value("k" + std::to_string(i))}});
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(keptSub.got(" k" + std::to_string(i) + "\n")) << keptSub.output();
  }
  EXPECT_EQ(publisher.keptConnections(), 1u);
}

TEST(MqttTriggers, TlsBrokerVerifiedWithTheExtraCa) {
  TQ_REQUIRE_SERVICE(addr, "TQ_MQTT_TLS_ADDRESS");
  TQ_REQUIRE_SERVICE(ca, "TQ_TEST_CA");
  LogCapture log;
  Engine untrusting;
  MqttTriggers family;
  DataSource s = mqttTrigger("tls", addr, "tq-tls/#");
  install(untrusting, {s});
  family.start(untrusting);
  EXPECT_TRUE(
      log.waitFor("startMQTTBroker - trigger '" + addr + "' connect error: TLS error: ", 10s));
  EXPECT_TRUE(log.contains("certificate verify failed"));
  family.stop(untrusting);

  log.clear();
  Engine trusting(EngineOptions{.extraCaFile = ca});
  MqttTriggers family2;
  install(trusting, {s});
  family2.start(trusting);
  EXPECT_TRUE(log.waitFor("startMQTTBroker - broker '" + addr + "' subscribed to tq-tls/#", 10s));
  family2.stop(trusting);
}

// A message over a trigger's budget (`max_size`) is refused for that
// trigger, logged with its exact size and counted, while a trigger of the
// same connection with a larger budget still gets it; one over every budget
// of the connection is read past by the relay; one whose variables would
// take more than three times the budget is refused before extraction. The
// connection stays up throughout.
TEST(MqttTriggers, MessagesOverTheirBudgetAreRefusedAndTheConnectionStays) {
  TQ_REQUIRE_SERVICE(addr, "TQ_MQTT_ADDRESS");
  LogCapture log;
  Engine engine;
  MqttTriggers family;
  const std::string topic = "tq-" + std::to_string(::getpid()) + "/budget";
  DataSource small = mqttTrigger("small", addr, topic, "raw");
  small.MaxSize = 4096;
  DataSource large = mqttTrigger("large", addr, topic, "raw");
  large.MaxSize = 16384;
  DataSource json = mqttTrigger("json", addr, topic + "/json");
  json.MaxSize = 4096;
  install(engine, {small, large, json});
  family.start(engine);
  ASSERT_TRUE(log.waitFor("subscribed to " + topic + "/json", 10s));
  auto refusals = [&] { return engine.observer().counters().inputsOverBudget.load(); };

  ASSERT_TRUE(mqttPub(addr, topic, std::string(8000, 'x')));
  ASSERT_TRUE(log.waitFor(
      "refuseOverBudget - mqtt 'small': message of 8000 bytes is over the limit of 4096 bytes",
      5s));
  EXPECT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: large", 5s));
  EXPECT_FALSE(log.contains("HandleTriggerEvent - started for trigger: small"));

  // Over both: the relay reads past it and refuses it for both.
  ASSERT_TRUE(mqttPub(addr, topic, std::string(100000, 'x')));
  ASSERT_TRUE(log.waitFor(
      "refuseOverBudget - mqtt 'large': message of 100000 bytes is over the limit of 16384 bytes",
      5s));
  EXPECT_TRUE(log.waitFor(
      "refuseOverBudget - mqtt 'small': message of 100000 bytes is over the limit of 4096 bytes",
      5s));

  // 2000 zeros in a JSON list fit in 4096 bytes, not their variables.
  std::string zeros = "{\"a\":[0";
  while (zeros.size() < 4000) zeros += ",0";
  zeros += "]}";
  ASSERT_TRUE(mqttPub(addr, topic + "/json", zeros));
  ASSERT_TRUE(log.waitFor("refuseOverBudget - mqtt 'json': decoded message of ", 5s));
  EXPECT_TRUE(log.contains(" bytes is over the limit of 12288 bytes"));
  // Logged first, then recorded and counted.
  for (int i = 0; i < 250 && refusals() < 4; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(refusals(), 4u);
  EXPECT_TRUE(
      engine.observer().trigger("json")->lastError.starts_with("mqtt 'json': decoded message of "));

  ASSERT_TRUE(mqttPub(addr, topic, "fits"));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: small", 5s));
  EXPECT_FALSE(log.contains("connection lost"));
  family.stop(engine);
}

// A broker that sends what no broker sends: a control packet far over any
// size such a packet has ends the connection with that reason, before it
// is read, and the task tries again.
TEST(MqttBrokerTask, APacketNoBrokerSendsEndsTheConnection) {
  LogCapture log;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // A CONNACK whose remaining length says 100 MiB, then a stream of zeros.
  std::thread broker([listener] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    const unsigned char head[] = {0x20, 0x80, 0x80, 0x80, 0x32};
    std::string zeros(65536, '\0');
    bool open = ::send(fd, head, sizeof head, MSG_NOSIGNAL) > 0;
    for (int i = 0; open && i < 1600; ++i)
      open = ::send(fd, zeros.data(), zeros.size(), MSG_NOSIGNAL) > 0;
    ::close(fd);
  });
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Engine engine;
  MqttTriggers family;
  install(engine, {mqttTrigger("t", addr, "x/#")});
  family.start(engine);
  EXPECT_TRUE(log.waitFor("startMQTTBroker - trigger '" + addr +
                              "' connect error: the broker sent a packet of 104857600 bytes",
                          5s));
  family.stop(engine);
  ::shutdown(listener, SHUT_RDWR);
  broker.join();
  ::close(listener);
}

// Waits until `log` has `part` at least `n` times.
bool waitCount(const LogCapture& log, std::string_view part, size_t n,
               std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (log.count(part) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(MqttBrokerTask, BrokerDownAtStartThenRestartedThenStopped) {
  LogCapture log;
  PrivateBroker broker;
  const std::string addr = broker.address();
  Engine engine;
  MqttTriggers family;
  install(engine, {mqttTrigger("t", addr, "x/#", "raw")});
  family.start(engine);
  // The first connection is retried until the broker is there.
  ASSERT_TRUE(log.waitFor("startMQTTBroker - trigger '" + addr + "' connect error: ", 5s));
  broker.start();
  ASSERT_TRUE(log.waitFor("startMQTTBroker - broker '" + addr + "' subscribed to x/#", 10s));
  ASSERT_TRUE(mqttPub(addr, "x/1", "one"));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: t", 5s));

  // A restart: the loss is logged once, the connection comes back and
  // subscribes again, and messages flow.
  broker.stop();
  ASSERT_TRUE(log.waitFor("startMQTTBroker - trigger '" + addr + "' connection lost: ", 5s));
  broker.start();
  ASSERT_TRUE(waitCount(log, "startMQTTBroker - broker '" + addr + "' subscribed to x/#", 2, 15s));
  ASSERT_TRUE(mqttPub(addr, "x/2", "two"));
  ASSERT_TRUE(waitCount(log, "HandleTriggerEvent - started for trigger: t", 2, 5s));
  EXPECT_EQ(log.count("connection lost"), 1u);

  family.stop(engine);
  ASSERT_TRUE(
      log.waitFor("startMQTTBroker - shutting down connection to broker '" + addr + "'", 5s));
  EXPECT_TRUE(log.contains("Signaling broker " + addr + "|"));
}

TEST(MqttBrokerTask, StoppedWhileRetryingTheFirstConnectionNeverConnects) {
  LogCapture log;
  PrivateBroker broker;
  const std::string addr = broker.address();
  Engine engine;
  MqttTriggers family;
  install(engine, {mqttTrigger("t", addr, "x/#", "raw")});
  family.start(engine);
  ASSERT_TRUE(log.waitFor("connect error", 5s));
  const auto before = std::chrono::steady_clock::now();
  family.stop(engine);
  ASSERT_TRUE(
      log.waitFor("startMQTTBroker - shutting down connection to broker '" + addr + "'", 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // Past the next retry: nobody connects to the broker now.
  broker.start();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(broker.count("New client connected"), 0u);
  EXPECT_FALSE(log.contains("connected"));
}

TEST(MqttBrokerTask, BadCredentialsAreLoggedOnceAndHealWhenTheBrokerIsFixed) {
  LogCapture log;
  PrivateBroker broker(true);
  broker.setAccount("dev", "old-secret");
  broker.start();
  const std::string addr = broker.address();
  Engine engine;
  MqttTriggers family;
  DataSource s = mqttTrigger("t", addr, "x/#", "raw");
  s.Username = "dev";
  s.Password = "new-secret";
  install(engine, {s});
  family.start(engine);
  ASSERT_TRUE(log.waitFor(
      "startMQTTBroker - trigger '" + addr + "' connect error: Connection Refused: not authorised.",
      5s));
  // Retried every 5 s; the same refusal is not logged again.
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(log.count("connect error"), 1u);
  EXPECT_FALSE(log.contains("new-secret"));

  broker.setAccount("dev", "new-secret");
  broker.reload();
  EXPECT_TRUE(log.waitFor("startMQTTBroker - broker '" + addr + "' subscribed to x/#", 10s));
  family.stop(engine);
}

}  // namespace
}  // namespace tq
