// What the daemon keeps of hostile outside input, through the real binary:
// large payloads that miss a filter or cannot be read are recorded and
// logged as summaries, the answers about them stay small and the peak
// resident size stays under a ceiling; a value holding a NUL byte fails the
// shell and SQL steps it would have cut short; trigger requests naming ever
// new identifiers keep no record of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "core/value.h"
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

using testing::DaemonProcess;
using testing::envelope;
using testing::kMemoryFigures;
using testing::procStatus;
using testing::TempDir;
using testing::UnixClient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The most the daemon may hold resident at its peak while it takes any one
// of the inputs below (it idles well under half of this).
constexpr long kCeilingKb = 64 * 1024;

class BoundedCore : public ::testing::Test {
 protected:
  void configure(const std::string& sources, const std::string& actions, const std::string& flows) {
    dir.write("data_sources.json", envelope(sources));
    dir.write("actions.json", envelope(actions));
    dir.write("flows.json", envelope(flows));
    dir.write("value_maps.json", envelope("{}"));
    dir.write("secret.json", envelope(R"({"shared_secret": "s"})"));
  }

  void start() {
    const std::string socketPath = dir.str() + "/sock";
    daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{
        "-c", dir.str(), "-s", socketPath, "-state", dir.str() + "/state"});
    ASSERT_TRUE(daemon->started()) << daemon->error();
    ASSERT_TRUE(daemon->waitForLine(testing::kListeningLine)) << daemon->transcript();
    client = std::make_unique<UnixClient>(socketPath);
    ASSERT_TRUE(client->connected());
    client->send(R"({"secret":"s"})"
                 "\n");
    ASSERT_EQ(client->line(), R"({"ok":true})");
  }

  void TearDown() override {
    if (!daemon) return;
    client.reset();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->finish(30s), 0) << daemon->transcript().substr(0, 4096);
  }

  // The answer line to `request`, empty when none came.
  std::string askLine(const std::string& request) {
    client->send(request + "\n");
    return client->line(10s).value_or("");
  }

  Value ask(const std::string& request) {
    const std::string line = askLine(request);
    auto v = decodeJson(line, {.keepIntegers = true});
    EXPECT_TRUE(v) << line.substr(0, 512);
    return v ? *v : Value();
  }

  template <typename F>
  Value askUntil(const std::string& request, F done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    Value v = ask(request);
    while (!done(v) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      v = ask(request);
    }
    return v;
  }

  // Publishes the contents of `payload` (through a file: it may be large or
  // hold any byte) to `topic`.
  void publish(const std::string& broker, const std::string& topic, const std::string& payload) {
    const std::string file = dir.str() + "/payload";
    dir.write("payload", payload);
    const auto [host, port] = hostPort(broker);
    DaemonProcess pub({"-h", host, "-p", port, "-t", topic, "-f", file},
                      {.binary = "/usr/bin/mosquitto_pub", .env = {}});
    ASSERT_EQ(pub.finish(30s), 0) << pub.transcript();
  }

  long peakKb() const { return procStatus(daemon->pid(), "VmHWM"); }

  TempDir dir;
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<UnixClient> client;
};

// Twelve large payloads: 4 MiB texts that miss the trigger's filter, 4 MiB
// that are not JSON (an unterminated string, whose error quotes the rest of
// the payload) and 1 MiB lists of objects that miss the filter. A record
// keeps a summary of each, the log line quotes the error cut, the memory
// they took is given back and the daemon goes on serving.
TEST_F(BoundedCore, LargePayloadsThatMissAFilterOrFailToParseAreKeptAsSummaries) {
  TQ_REQUIRE_SERVICE(broker, "TQ_MQTT_ADDRESS");
  const std::string topic = "tq-bounded-" + std::to_string(::getpid()) + "/in";
  configure(R"([{"id": "sensor", "type": "mqtt", "enabled": true, "trigger": true,
                 "format": "json", "max_size": 67108864, "address": ")" +
                broker + R"(", "topic": ")" + topic + R"(", "filters": {"t": "hot"},
                 "transformations": [{"type": "copy", "in": "big", "out": "big", "optional": true}]}])",
            R"([{"id": "say", "type": "log", "message": "hot"}])",
            R"([{"id": "f", "enabled": true, "triggers": ["sensor"], "steps": [
                  {"type": "action", "action": "say"}]}])");
  start();
  ASSERT_TRUE(daemon->waitForLine("subscribed to " + topic, 10s)) << daemon->transcript();
  const long idleKb = peakKb();

  const std::string big(4 << 20, 'a');
  const std::string unparsed = "{\"t\": \"" + big;
  const std::string parseError =
      "parse error at line 1, column " + std::to_string(unparsed.size() + 1) +
      ": syntax error while parsing value - invalid string: missing closing quote; last read: '" +
      cutText("\"" + big) + "'";
  std::string objects = "{\"t\": [{\"id\": 7, \"name\": \"kitchen\", \"t\": 21.5}";
  while (objects.size() < (1 << 20)) objects += ", {\"id\": 7, \"name\": \"kitchen\", \"t\": 21.5}";
  objects += "]}";
  const std::string objectsSeen =
      "filter t: wanted hot, saw " + cutValueText(decodeJson(objects)->asMap().at("t"));
  constexpr int kEach = 5;
  for (int i = 0; i < kEach; ++i) {
    publish(broker, topic, "{\"t\": \"" + big + "\"}");
    publish(broker, topic, unparsed);
  }
  publish(broker, topic, objects);
  publish(broker, topic, objects);
  constexpr uint64_t kEvents = 2 * kEach + 2;
  // A debug build on a busy machine reads a payload in a few seconds.
  Value why =
      askUntil(R"({"cmd":"why","trigger":"sensor"})",
               [](const Value& v) { return num(at(at(v, "trigger"), "events")) == kEvents; }, 120s);
  ASSERT_EQ(num(at(at(why, "trigger"), "events")), kEvents) << encodeJson(why).substr(0, 2048);
  const Value& recent = at(at(why, "trigger"), "recent");
  ASSERT_TRUE(recent.isList());
  ASSERT_EQ(recent.asList().size(), 10u);
  EXPECT_EQ(text(at(recent.asList()[0], "detail")), objectsSeen);
  for (const Value& e : recent.asList()) {
    const std::string detail = text(at(e, "detail"));
    if (text(at(e, "fate")) == "filtered") {
      if (detail != objectsSeen) {
        EXPECT_EQ(detail, "filter t: wanted hot, saw " + cutText(big));
      }
    } else {
      EXPECT_EQ(text(at(e, "fate")), "payload_error");
      EXPECT_EQ(detail, parseError);
    }
  }
  EXPECT_EQ(num(at(at(ask(R"({"cmd":"metrics"})"), "metrics"), "trigger_events")), kEvents);
  EXPECT_LT(askLine(R"({"cmd":"why","trigger":"sensor"})").size(), 16u * 1024);
  EXPECT_LT(askLine(R"({"cmd":"triggers"})").size(), 4u * 1024);
  ASSERT_TRUE(
      daemon->waitForCount("makeMQTTHandler - trigger 'sensor' payload parsing error: ", kEach));
  EXPECT_EQ(
      daemon->count("makeMQTTHandler - trigger 'sensor' payload parsing error: " + parseError),
      static_cast<size_t>(kEach));
  for (const std::string& line : daemon->lines()) EXPECT_LT(line.size(), 4u * 1024);

  // Still serving; a large value that passes is logged cut wherever a line
  // quotes it (it used to be written whole three times: twice by the copy,
  // once with the trigger's variables).
  publish(broker, topic, "{\"t\": \"hot\", \"big\": \"" + big + "\"}");
  ASSERT_TRUE(daemon->waitForLine("Action_log - (flow: f, step: ): hot", 60s))
      << daemon->transcript().substr(0, 4096);
  EXPECT_EQ(daemon->count("applyTransformations - copy: big = " + cutText(big) +
                          " -> big = " + cutText(big)),
            1u);
  EXPECT_EQ(daemon->count("makeMQTTHandler - trigger 'sensor' output variables: " +
                          cutValueText(mapValue({{"big", Value(big)}}))),
            1u);
  const long peak = peakKb();
  if (kMemoryFigures) {
    EXPECT_LT(peak, kCeilingKb) << "idle " << idleKb << " kB";
  }
  // What the payloads took is given back, once the last one has been let go
  // (the log line above comes while it is still held).
  long resident = procStatus(daemon->pid(), "VmRSS");
  for (int i = 0; kMemoryFigures && i < 100 && resident >= idleKb + 8 * 1024; ++i) {
    std::this_thread::sleep_for(100ms);
    resident = procStatus(daemon->pid(), "VmRSS");
  }
  if (kMemoryFigures) {
    EXPECT_LT(resident, idleKb + 8 * 1024) << "idle " << idleKb << " kB";
  }
  RecordProperty("idle_kb", std::to_string(idleKb));
  RecordProperty("peak_kb", std::to_string(peak));
  RecordProperty("resident_after_kb", std::to_string(resident));
}

// A raw payload "evil\0tail": a command line and a statement are C strings,
// which would end at the NUL. The shell step (a here-document) and the SQL
// steps fail with the placeholder named, and nothing of them runs; a clean
// payload then runs them all.
TEST_F(BoundedCore, APayloadWithANulByteFailsTheShellAndSqlStepsWithoutRunningThem) {
  TQ_REQUIRE_SERVICE(broker, "TQ_MQTT_ADDRESS");
  TQ_REQUIRE_SERVICE(mysqlAddress, "TQ_MYSQL_ADDRESS");
  TQ_REQUIRE_SERVICE(mysqlUser, "TQ_MYSQL_USER");
  TQ_REQUIRE_SERVICE(mysqlPassword, "TQ_MYSQL_PASSWORD");
  TQ_REQUIRE_SERVICE(mysqlDatabase, "TQ_MYSQL_DATABASE");
  const std::string topic = "tq-nul-" + std::to_string(::getpid()) + "/in";
  const std::string table = "tq_nul_" + std::to_string(::getpid());
  const std::string before = dir.str() + "/before";
  const std::string doc = dir.str() + "/doc";
  const std::string after = dir.str() + "/after";
  const std::string db = dir.str() + "/db.sqlite";
  auto mysql = [&](const char* id, const std::string& query) {
    return mapValue({{"id", Value(id)},
                     {"type", Value("mysql_query")},
                     {"address", Value(mysqlAddress)},
                     {"username", Value(mysqlUser)},
                     {"password", Value(mysqlPassword)},
                     {"database", Value(mysqlDatabase)},
                     {"query", Value(query)}});
  };
  auto sqlite = [&](const char* id, const std::string& query) {
    return mapValue({{"id", Value(id)},
                     {"type", Value("sqlite_query")},
                     {"path", Value(db)},
                     {"query", Value(query)}});
  };
  const Value actions(List{
      mapValue({{"id", Value("sh")},
                {"type", Value("shell")},
                {"command", Value("touch " + before + "\ncat <<EOF > " + doc +
                                  "\n{{body}}\nEOF\ntouch " + after)}}),
      sqlite("mk", "CREATE TABLE IF NOT EXISTS t(v BLOB)"),
      sqlite("lite", "INSERT INTO t VALUES ('{{body}}')"),
      mysql("mkmy", "CREATE TABLE IF NOT EXISTS " + table + " (v VARCHAR(64))"),
      mysql("my", "INSERT INTO " + table + " VALUES ('x') -- {{body}}"),
      mysql("drop", "DROP TABLE " + table),
  });
  configure(R"([{"id": "raw", "type": "mqtt", "enabled": true, "trigger": true,
                 "format": "raw", "address": ")" +
                broker + R"(", "topic": ")" + topic + R"(",
                 "transformations": [{"type": "copy", "in": "body", "out": "body"}]}])",
            encodeJson(actions),
            R"([{"id": "f", "enabled": true, "triggers": ["raw"], "steps": [
                  {"type": "action", "action": "mk"},
                  {"type": "action", "action": "mkmy"},
                  {"id": "shell", "type": "action", "action": "sh", "params": {"body": "{{body}}"}},
                  {"id": "sqlite", "type": "action", "action": "lite",
                   "params": {"body": "{{body}}"}},
                  {"id": "mysql", "type": "action", "action": "my", "params": {"body": "{{body}}"}}]},
                {"id": "cleanup", "enabled": true, "steps": [
                  {"type": "action", "action": "drop"}]}])");
  start();
  ASSERT_TRUE(daemon->waitForLine("subscribed to " + topic, 10s)) << daemon->transcript();

  publish(broker, topic, std::string("evil\0tail", 9));
  ASSERT_TRUE(daemon->waitForLine("Execute - Flow f finished", 20s)) << daemon->transcript();
  const std::string refusal = "placeholder {{body}} holds a NUL byte";
  for (const char* action : {"Action_shell", "Action_sqlite_query", "Action_mysql_query"}) {
    EXPECT_EQ(daemon->count(std::string("] ") + action + " - " + refusal), 1u)
        << daemon->transcript();
  }
  EXPECT_EQ(daemon->count("): " + refusal), 3u) << daemon->transcript();  // "Error in step"
  EXPECT_FALSE(fs::exists(before));
  EXPECT_FALSE(fs::exists(doc));
  EXPECT_FALSE(fs::exists(after));
  const Value metrics = ask(R"({"cmd":"metrics"})");
  EXPECT_EQ(num(at(at(metrics, "metrics"), "actions_failed")), 3u);
  EXPECT_EQ(num(at(at(metrics, "metrics"), "runs_failed")), 1u);

  Value runs = ask(R"({"cmd":"runs","flow":"f"})");
  ASSERT_TRUE(at(runs, "runs").isList() && !at(runs, "runs").asList().empty());
  const std::string runId = text(at(at(runs, "runs").asList()[0], "run_id"));
  Value trace = ask(R"({"cmd":"trace","run":")" + runId + R"("})");
  const Value& steps = at(at(trace, "runs").asList().at(0), "trace");
  ASSERT_EQ(steps.asList().size(), 5u) << encodeJson(trace);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(text(at(steps.asList()[i], "outcome")), "error");
    EXPECT_EQ(text(at(steps.asList()[i], "error")), refusal);
  }

  // A clean payload runs every step.
  publish(broker, topic, "fine");
  ASSERT_TRUE(daemon->waitForCount("Execute - Flow f finished", 2, 20s)) << daemon->transcript();
  EXPECT_TRUE(fs::exists(before));
  EXPECT_TRUE(fs::exists(after));
  std::ifstream written(doc);
  std::string line;
  std::getline(written, line);
  EXPECT_EQ(line, "fine");
  EXPECT_EQ(daemon->count("Action_mysql_query - success"), 2u + 1u) << daemon->transcript();

  ASSERT_EQ(text(at(ask(R"({"cmd":"execute_flow","flow":"cleanup"})"), "ok")), "true");
  ASSERT_TRUE(daemon->waitForLine("Execute - Flow cleanup finished", 20s));
}

// An authenticated client fires 100 identifiers of 1 MiB each that no
// configuration names: none is kept, each is counted, the answers and the
// log name them cut.
TEST_F(BoundedCore, TriggerRequestsNamingNewIdentifiersKeepNoRecords) {
  configure(R"([{"id": "door", "type": "timer", "trigger": true, "enabled": false}])", "[]",
            R"([{"id": "f", "enabled": true, "triggers": ["door"], "steps": []}])");
  start();
  const long idleKb = peakKb();
  constexpr int kRequests = 100;
  const std::string id(1 << 20, 'i');
  for (int i = 0; i < kRequests; ++i) {
    const std::string request = R"({"cmd":"trigger","trigger":")" + std::to_string(i) + id + "\"}";
    ASSERT_EQ(askLine(request), R"({"ok":true})") << i;
  }
  Value metrics = askUntil(R"({"cmd":"metrics"})", [](const Value& v) {
    return num(at(at(v, "metrics"), "trigger_events")) == kRequests;
  });
  EXPECT_EQ(num(at(at(metrics, "metrics"), "trigger_events")), static_cast<uint64_t>(kRequests));
  const std::string triggers = askLine(R"({"cmd":"triggers"})");
  EXPECT_LT(triggers.size(), 1024u) << triggers.substr(0, 1024);
  const Value all = *decodeJson(triggers);
  EXPECT_EQ(at(all, "triggers").asMap().size(), 1u) << triggers.substr(0, 1024);
  EXPECT_TRUE(at(all, "triggers").asMap().contains("door"));
  const std::string why = askLine(R"({"cmd":"why","trigger":"7)" + id + "\"}");
  EXPECT_LT(why.size(), 1024u);
  EXPECT_EQ(text(at(*decodeJson(why), "configured")), "false");

  ASSERT_TRUE(daemon->waitForCount("HandleTriggerEvent - started for trigger: ", kRequests));
  EXPECT_EQ(daemon->count("HandleTriggerEvent - started for trigger: " + cutText("99" + id)), 1u);
  for (const std::string& line : daemon->lines()) EXPECT_LE(line.size(), 65u * 1024);
  const long peak = peakKb();
  if (kMemoryFigures) {
    EXPECT_LT(peak, kCeilingKb) << "idle " << idleKb << " kB";
  }
  RecordProperty("idle_kb", std::to_string(idleKb));
  RecordProperty("peak_kb", std::to_string(peak));
}

}  // namespace
}  // namespace tq
