// Run traces, the fate of trigger events, trigger health and counters,
// through the real binary and its control socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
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
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

namespace tq {
namespace {

using testing::at;
using testing::num;
using testing::text;

using testing::DaemonProcess;
using testing::envelope;
using testing::TempDir;
using testing::UnixClient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the daemon on a small configuration, makes its triggers and flows do something, and
// compares what the control socket then reports with what must have happened. Each test calls
// configure, then start, which also logs in, and then sends requests with ask; TearDown stops the
// daemon and checks its exit status. Runs and triggers work in the background, so askUntil repeats
// a request until the expected state shows. Requests share one connection and are matched to
// answers by order alone, so a test that sends many at once must read all the answers before it
// asks again.
constexpr const char* kOk = R"({"ok":true})";

class Observe : public ::testing::Test {
 protected:
  // Has to come before start, as the daemon reads these files when it comes up. Every
  // configuration gets a log action, "say", and a shell action without a command, "broken", for
  // steps that must fail.
  void configure(const std::string& sources, const std::string& flows) {
    dir.write("data_sources.json", envelope(sources));
    dir.write("actions.json", envelope(R"([{"id": "say", "type": "log", "message": "-"},
                                          {"id": "broken", "type": "shell"}])"));
    dir.write("flows.json", envelope(flows));
    dir.write("value_maps.json", envelope("{}"));
    dir.write("secret.json", envelope(R"({"shared_secret": "s"})"));
  }

  // `configErrorsExpected`: the flows fail on purpose (DaemonProcess checks
  // the configuration first otherwise).
  void start(bool configErrorsExpected = false) {
    socketPath = dir.str() + "/sock";
    daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"-c", dir.str(), "-s", socketPath, "-state", dir.str() + "/state"},
        DaemonProcess::Options{
            .binary = TQ_BINARY, .env = {}, .configErrorsExpected = configErrorsExpected});
    ASSERT_TRUE(daemon->started()) << daemon->error();
    ASSERT_TRUE(daemon->waitForLine(testing::kListeningLine)) << daemon->transcript();
    client = std::make_unique<UnixClient>(socketPath);
    ASSERT_TRUE(client->connected());
    // The secret from secret.json goes first on the connection; the requests after it rely on this
    // login.
    client->send(R"({"secret":"s"})"
                 "\n");
    ASSERT_EQ(client->line(), kOk);
  }

  // There is no daemon when a test was skipped or failed before start. Otherwise the connection is
  // closed first and the daemon must then exit with status 0, which makes a regular stop part of
  // every test here.
  void TearDown() override {
    if (!daemon) return;
    client.reset();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->finish(30s), 0) << daemon->transcript();
  }

  // Sends a request and decodes its answer (null when none came).
  Value ask(const std::string& request) {
    // One line out and one line back. An answer left unread from before would be taken for the
    // answer to this request.
    client->send(request + "\n");
    auto line = client->line(10s);
    if (!line) return Value();
    // Counters and positions are compared exactly, so integers are kept as such.
    auto v = decodeJson(*line, {.keepIntegers = true});
    EXPECT_TRUE(v) << *line;
    return v ? *v : Value();
  }

  // Asks until `done` holds for the answer, for up to `limit`.
  template <typename F>
  Value askUntil(const std::string& request, F done, std::chrono::milliseconds limit = 5s) {
    // Gives the last answer whether or not `done` held, so callers check it again. At least one
    // request is made, and since the time is looked at only between requests, a slow answer can
    // take it past `limit`.
    const auto until = std::chrono::steady_clock::now() + limit;
    Value v = ask(request);
    while (!done(v) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      v = ask(request);
    }
    return v;
  }

  TempDir dir;
  std::string socketPath;
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<UnixClient> client;
};

// Used for failure messages, to show the whole answer beside the value that was wrong.
std::string jsonText(const Value& v) {
  std::string out;
  appendJson(out, v);
  return out;
}

// The recent events of a "why" answer, newest first.
const List& recent(const Value& why) {
  // The function returns a reference, so the empty case needs a list that outlives the call. In
  // the other case the reference points into `why`, which must live as long as the result is used.
  static const List kNone;
  const Value& r = at(at(why, "trigger"), "recent");
  return r.isList() ? r.asList() : kNone;
}

TEST_F(Observe, TraceOfABranchingFlowWithAFailedStep) {
  // Each step shows one way through a flow: a condition that fails, a branch taken, an error with
  // a place to go on, a wait and a jump to the end. The steps at 3 and 5 must never run.
  configure("[]", R"([{"id": "branchy", "enabled": true, "steps": [
      {"type": "action", "function": "set_variable", "params": {"name": "x", "static": 5}},
      {"id": "quiet", "type": "action", "action": "say", "params": {"message": "never"},
       "if": [{"op": "==", "left_var": "x", "right_const": 0}]},
      {"type": "branch", "goto": "big", "goto_alt": "small",
       "if": [{"op": ">", "left_var": "x", "right_const": 3}]},
      {"id": "small", "type": "action", "action": "say", "params": {"message": "small"}},
      {"id": "big", "type": "get", "source": "nowhere", "goto_alt": "recover"},
      {"type": "action", "action": "say", "params": {"message": "skipped by the jump"}},
      {"id": "recover", "type": "wait", "params": {"duration": "30ms"}},
      {"type": "action", "action": "say", "params": {"message": "done {{x}}"}, "goto": "end"}]}])");
  // The source "nowhere" does not exist, which the check of the configuration would otherwise
  // report.
  start(/*configErrorsExpected=*/true);
  ASSERT_EQ(text(at(ask(R"({"cmd":"execute_flow","flow":"branchy"})"), "ok")), "true");
  ASSERT_TRUE(daemon->waitForLine("Execute - Flow branchy finished on end target"));

  // The answer is asked for until the run is no longer "running", so the checks below see its
  // final summary.
  Value runs = askUntil(R"({"cmd":"runs","flow":"branchy"})", [](const Value& v) {
    const Value& r = at(v, "runs");
    return r.isList() && !r.asList().empty() && text(at(r.asList()[0], "outcome")) != "running";
  });
  ASSERT_EQ(at(runs, "runs").asList().size(), 1u) << jsonText(runs);
  const Value& summary = at(runs, "runs").asList()[0];
  EXPECT_EQ(text(at(summary, "outcome")), "ended");
  EXPECT_EQ(text(at(summary, "origin")), "request");
  // The one error is the get step's; the run went on at "recover" and still reached its end.
  EXPECT_EQ(num(at(summary, "errors")), 1u);
  const std::string runId = text(at(summary, "run_id"));
  ASSERT_FALSE(runId.empty());

  Value trace = ask(R"({"cmd":"trace","run":")" + runId + R"("})");
  ASSERT_EQ(text(at(trace, "ok")), "true") << jsonText(trace);
  const List& all = at(trace, "runs").asList();
  ASSERT_EQ(all.size(), 1u);
  const List& steps = at(all[0], "trace").asList();
  struct Want {
    uint64_t position;
    const char* outcome;
    const char* target;
  };
  // With x = 5, step 1 (x == 0) is skipped but still recorded, and step 2 (x > 3) jumps to 4. That
  // fails and goes on at 6, then 7 ends the run. Steps 3 and 5 were jumped over and so leave no
  // entry, which makes six entries for eight steps.
  const Want want[] = {{0, "done", ""},         {1, "skipped", ""}, {2, "done", "big"},
                       {4, "error", "recover"}, {6, "done", ""},    {7, "done", "end"}};
  ASSERT_EQ(steps.size(), std::size(want)) << jsonText(trace);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(num(at(steps[i], "position")), want[i].position);
    EXPECT_EQ(text(at(steps[i], "outcome")), want[i].outcome);
    // A step that did not jump has no target; it is compared as an empty string.
    EXPECT_EQ(at(steps[i], "target").isNull() ? "" : text(at(steps[i], "target")), want[i].target);
  }
  EXPECT_EQ(text(at(steps[3], "type")), "get");
  EXPECT_FALSE(text(at(steps[3], "error")).empty());
  // The wait, by a clock of a few milliseconds' resolution.
  EXPECT_GE(num(at(steps[4], "duration_ms")), 20u) << jsonText(trace);

  // A run that is not known and a request without a run are told apart by their error texts.
  EXPECT_EQ(text(at(ask(R"({"cmd":"trace","run":"999999"})"), "error")), "unknown run");
  EXPECT_EQ(text(at(ask(R"({"cmd":"trace"})"), "error")), "missing run");
}

TEST_F(Observe, EveryReasonATriggerEventStartedNothing) {
  // One trigger for each reason: "lonely" has no flow, the filter of "door" wants another value,
  // the transformation of "mathy" uses a variable that is not set, and "busy" floods the queue.
  // "busy" is disabled, so its events come only from the trigger command and can be counted.
  configure(R"([
      {"id": "lonely", "type": "timer", "enabled": true, "trigger": true, "interval": "100ms"},
      {"id": "door", "type": "state", "enabled": true, "trigger": true,
       "filters": {"state_key": "door", "state_value": "open"}},
      {"id": "mathy", "type": "state", "enabled": true, "trigger": true,
       "filters": {"state_key": "door"},
       "transformations": [{"type": "math", "in": "{{nothing}} + 1", "out": "n"}]},
      {"id": "busy", "type": "timer", "enabled": false, "trigger": true}])",
            R"([{"id": "opener", "enabled": true, "triggers": ["door", "mathy"], "steps": []},
                {"id": "writer", "enabled": true, "steps": [
                  {"type": "action", "function": "set_state",
                   "params": {"name": "door", "static": "closed"}}]},
                {"id": "slow", "enabled": true, "triggers": ["busy"], "steps": [
                  {"type": "wait", "params": {"duration": "10s"}}]}])");
  start();

  // No enabled flow names the timer.
  Value why = askUntil(R"({"cmd":"why","trigger":"lonely"})",
                       [](const Value& v) { return !recent(v).empty(); });
  ASSERT_FALSE(recent(why).empty()) << jsonText(why);
  EXPECT_EQ(text(at(recent(why)[0], "fate")), "no_flow");
  EXPECT_EQ(text(at(why, "configured")), "true");
  EXPECT_TRUE(at(why, "flows").asList().empty());

  // A state write that one trigger's filter refuses and whose
  // transformations fail for the other.
  ASSERT_EQ(text(at(ask(R"({"cmd":"execute_flow","flow":"writer"})"), "ok")), "true");
  // The one write of "closed" reaches both state triggers. "door" wants "open" and refuses it;
  // "mathy" filters on the key alone, lets it pass and then fails in its math.
  why = askUntil(R"({"cmd":"why","trigger":"door"})",
                 [](const Value& v) { return !recent(v).empty(); });
  ASSERT_FALSE(recent(why).empty()) << jsonText(why);
  EXPECT_EQ(text(at(recent(why)[0], "fate")), "filtered");
  EXPECT_EQ(text(at(recent(why)[0], "detail")), "filter state_value: wanted open, saw closed");
  ASSERT_EQ(at(why, "flows").asList().size(), 1u);

  why = askUntil(R"({"cmd":"why","trigger":"mathy"})",
                 [](const Value& v) { return !recent(v).empty(); });
  ASSERT_FALSE(recent(why).empty()) << jsonText(why);
  EXPECT_EQ(text(at(recent(why)[0], "fate")), "transformations_failed");
  // Transformations are counted from 0, and the type stands in brackets.
  EXPECT_TRUE(text(at(recent(why)[0], "detail")).starts_with("transformation 0 (math) failed: "))
      << jsonText(why);

  // More events than the run queue holds, faster than its runs end: the
  // last ones are dropped. The daemon runs 256 at once and queues 4096 more;
  // the runs wait long enough that a slow build (ThreadSanitizer) still fills
  // the queue before they end.
  constexpr uint64_t kBurst = 5000;
  // 5000 events meet 256 + 4096 = 4352 places, so 648 find none as long as no run has ended.
  std::string burst;
  // The requests follow each other without line breaks, with a single one at the very end; the
  // daemon still has to answer each of them.
  for (uint64_t i = 0; i < kBurst; ++i) burst += R"({"cmd":"trigger","trigger":"busy"})";
  client->send(burst + "\n");
  // A request is answered with ok even when its run is dropped. All 5000 answers are read here so
  // that the next ask gets its own.
  for (uint64_t i = 0; i < kBurst; ++i) ASSERT_EQ(client->line(10s), kOk) << i;
  ASSERT_TRUE(daemon->waitForLine("startRun - too many runs waiting, dropping flow slow", 10s));
  // Waits until the event counter has caught up, so the newest recent event is the last of the
  // burst.
  why = askUntil(R"({"cmd":"why","trigger":"busy"})",
                 [&](const Value& v) { return num(at(at(v, "trigger"), "events")) == kBurst; });
  ASSERT_FALSE(recent(why).empty());
  EXPECT_EQ(text(at(recent(why)[0], "fate")), "dropped") << jsonText(why);
  // One flow names the trigger, so each event asks for one run, and here that one was dropped.
  EXPECT_EQ(text(at(recent(why)[0], "detail")), "run queue full: 1 of 1 runs dropped");
  EXPECT_EQ(num(at(at(why, "trigger"), "events")), kBurst);
  EXPECT_EQ(recent(why).size(), 10u);  // only the last few are kept

  Value metrics = ask(R"({"cmd":"metrics"})");
  // Each event either starts its one run or has it dropped, so the two add up to the burst. The
  // number is worked out from the answer, not fixed at 648, because a run that ends during the
  // burst frees a place.
  EXPECT_EQ(num(at(at(metrics, "metrics"), "run_queue_dropped")),
            kBurst - num(at(at(why, "trigger"), "runs_started")));
  // The high-water mark counts running and waiting runs together.
  EXPECT_EQ(num(at(at(metrics, "metrics"), "run_queue_high_water")), 256u + 4096u);

  EXPECT_EQ(text(at(ask(R"({"cmd":"why"})"), "error")), "missing trigger");
}

TEST_F(Observe, HealthOfATimerAndOfAFileTriggerWhoseFolderIsRemoved) {
  const fs::path watched = dir.path() / "inbox";
  fs::create_directory(watched);
  configure(R"([
      {"id": "hourly", "type": "timer", "enabled": true, "trigger": true, "interval": "1h"},
      {"id": "inbox", "type": "file", "enabled": true, "trigger": true, "path": ")" +
                watched.string() + R"("}])",
            R"([{"id": "f", "enabled": true, "triggers": ["inbox"], "steps": []}])");
  // Taken before the start, so that the expected time of the first tick can be worked out from it.
  const auto before = std::chrono::system_clock::now();
  start();
  ASSERT_TRUE(daemon->waitForLine("StartFileTriggers - file_watcher: " + watched.string()));

  auto health = [&](const std::string& id) {
    return at(at(ask(R"({"cmd":"triggers"})"), "triggers"), id);
  };
  // The time of the next tick is missing until the timer has been set up.
  Value timer = askUntil(R"({"cmd":"triggers"})", [](const Value& v) {
    return !at(at(at(v, "triggers"), "hourly"), "next_fire").isNull();
  });
  timer = at(at(timer, "triggers"), "hourly");
  EXPECT_EQ(text(at(timer, "running")), "true") << jsonText(timer);
  EXPECT_EQ(text(at(timer, "family")), "timer");
  // About an hour from the start, in UTC.
  const std::string next = text(at(timer, "next_fire"));
  const std::time_t soon = std::chrono::system_clock::to_time_t(before + 1h);
  std::tm utc{};
  gmtime_r(&soon, &utc);
  char hour[32];
  // The comparison covers 13 characters, from the year to the hour (YYYY-MM-DDTHH), and leaves out
  // minutes and seconds.
  std::strftime(hour, sizeof hour, "%Y-%m-%dT%H", &utc);
  EXPECT_EQ(next.substr(0, 13), std::string(hour).substr(0, 13)) << next;

  // The folder has to be watched before the file is written, or its event could be missed.
  Value file = askUntil(R"({"cmd":"triggers"})", [](const Value& v) {
    return text(at(at(at(v, "triggers"), "inbox"), "running")) == "true";
  });
  EXPECT_EQ(text(at(at(at(file, "triggers"), "inbox"), "running")), "true");

  // An event in the folder counts, then the folder goes.
  dir.write("inbox/a", "x");
  // The run must be over before the folder goes, so that the counters below have an event and a
  // run to show.
  ASSERT_TRUE(daemon->waitForLine("Execute - Flow f finished"));
  fs::remove_all(watched);
  file = askUntil(R"({"cmd":"triggers"})", [](const Value& v) {
    return !at(at(at(v, "triggers"), "inbox"), "last_error").isNull();
  });
  file = at(at(file, "triggers"), "inbox");
  // A removed folder stops its trigger for good until a reload, unlike a lost connection, which is
  // tried again.
  EXPECT_EQ(text(at(file, "running")), "false") << jsonText(file);
  EXPECT_EQ(text(at(file, "last_error")),
            watched.string() + " was removed; not watched until the next reload");
  EXPECT_FALSE(at(file, "last_error_at").isNull());
  // Writing one file can raise more than one event, so only a lower bound is checked.
  EXPECT_GE(num(at(file, "events")), 1u);
  EXPECT_GE(num(at(file, "runs_started")), 1u);
  EXPECT_FALSE(at(file, "last_event").isNull());
  // The failure of one trigger leaves the entry of the other in place.
  EXPECT_FALSE(health("hourly").isNull());
}

TEST_F(Observe, ADBusTriggerWhoseBusCannotBeReachedShowsTheConnectError) {
  // A path in the test's own new directory, where nothing creates a socket, so connecting has to
  // fail.
  const std::string bus = "unix:path=" + dir.str() + "/no-bus";
  configure(R"([{"id": "door", "type": "dbus", "enabled": true, "trigger": true, "address": ")" +
                bus + R"(", "interface": "org.example.Door", "member": "Opened"}])",
            R"([{"id": "f", "enabled": true, "triggers": ["door"], "steps": []}])");
  start();
  Value door = askUntil(R"({"cmd":"triggers"})", [](const Value& v) {
    return !at(at(at(v, "triggers"), "door"), "last_error").isNull();
  });
  door = at(at(door, "triggers"), "door");
  EXPECT_EQ(text(at(door, "family")), "dbus") << jsonText(door);
  // The listener tries again later.
  EXPECT_EQ(text(at(door, "running")), "true");
  // A failed connection does not count as stopped: the trigger stays "running" and the trouble
  // shows in its connection state and last error.
  EXPECT_EQ(text(at(door, "connection")), "reconnecting");
  EXPECT_EQ(text(at(door, "last_error")).rfind("connect failed: ", 0), 0u) << jsonText(door);
}

TEST_F(Observe, ConnectionStateOfMqttTriggersAndTheirFilteredMessages) {
  TQ_REQUIRE_SERVICE(broker, "TQ_MQTT_ADDRESS");
  // The process id keeps messages of other users of the broker away from this trigger.
  const std::string topic = "tq-obs-" + std::to_string(::getpid()) + "/in";
  // "sensor" lets only {"t": "hot"} pass. "nobody" points at a local port where no broker is
  // expected, to get a failing connection beside a working one.
  configure(R"([{"id": "sensor", "type": "mqtt", "enabled": true, "trigger": true,
                 "format": "json", "address": ")" +
                broker + R"(", "topic": ")" + topic + R"(", "filters": {"t": "hot"}},
                {"id": "nobody", "type": "mqtt", "enabled": true, "trigger": true,
                 "address": "tcp://127.0.0.1:1", "topic": "x"}])",
            R"([{"id": "f", "enabled": true, "triggers": ["sensor"], "steps": []}])");
  start();
  ASSERT_TRUE(daemon->waitForLine("subscribed to " + topic, 10s)) << daemon->transcript();

  // Waits until both states show in the same answer, as the checks below all read from that one.
  Value all = askUntil(R"({"cmd":"triggers"})", [](const Value& v) {
    return text(at(at(at(v, "triggers"), "sensor"), "connection")) == "connected" &&
           !at(at(at(v, "triggers"), "nobody"), "last_error").isNull();
  });
  // A reference into `all`, which must stay as it is while `sensor` and `nobody` are in use.
  const Value& sensor = at(at(all, "triggers"), "sensor");
  EXPECT_EQ(text(at(sensor, "connection")), "connected") << jsonText(all);
  EXPECT_EQ(text(at(sensor, "running")), "true");
  EXPECT_EQ(text(at(sensor, "family")), "mqtt");
  const Value& nobody = at(at(all, "triggers"), "nobody");
  EXPECT_EQ(text(at(nobody, "connection")), "reconnecting") << jsonText(all);
  EXPECT_TRUE(text(at(nobody, "last_error")).starts_with("connect failed: ")) << jsonText(all);

  const auto [host, port] = [&] {
    std::string a = broker;
    if (auto scheme = a.find("://"); scheme != std::string::npos) a = a.substr(scheme + 3);
    return std::pair(a.substr(0, a.rfind(':')), a.substr(a.rfind(':') + 1));
  }();
  // The value "cold" does not match the filter's "hot", so the message counts as an event but
  // starts no run.
  DaemonProcess pub({"-h", host, "-p", port, "-t", topic, "-m", R"({"t": "cold"})"},
                    {.binary = "/usr/bin/mosquitto_pub", .env = {}});
  ASSERT_EQ(pub.finish(10s), 0) << pub.transcript();
  Value why = askUntil(R"({"cmd":"why","trigger":"sensor"})",
                       [](const Value& v) { return !recent(v).empty(); });
  ASSERT_FALSE(recent(why).empty()) << jsonText(why);
  EXPECT_EQ(text(at(recent(why)[0], "fate")), "filtered");
  EXPECT_EQ(text(at(recent(why)[0], "detail")), "filter t: wanted hot, saw cold");
}

TEST_F(Observe, CountersAddUpAcrossABurst) {
  // The timer is disabled and fires only through the trigger command, so no tick of its own can
  // disturb the exact counts.
  configure(R"([{"id": "go", "type": "timer", "trigger": true, "enabled": false}])",
            R"([{"id": "pair", "enabled": true, "triggers": ["go"], "steps": [
                  {"type": "action", "action": "say", "params": {"message": "one"}},
                  {"type": "action", "action": "broken", "params": {}}]},
                {"id": "solo", "enabled": true, "triggers": ["go"], "steps": [
                  {"type": "math", "params": {"in": "1 + 1", "out": "y"}},
                  {"type": "branch", "goto": "end"}]}])");
  start(/*configErrorsExpected=*/true);
  constexpr int kEvents = 25;
  std::string burst;
  for (int i = 0; i < kEvents; ++i) burst += R"({"cmd":"trigger","trigger":"go"})";
  // All requests go out in one write, and their answers are read before the first metrics request.
  client->send(burst + "\n");
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(client->line(), kOk);

  // An event is recorded once its runs are started, so it may come after
  // they finished.
  Value m = askUntil(R"({"cmd":"metrics"})", [&](const Value& v) {
    return num(at(at(v, "metrics"), "runs_finished")) == 2 * kEvents &&
           num(at(at(v, "metrics"), "trigger_events")) == kEvents;
  });
  const Value& c = at(m, "metrics");
  EXPECT_EQ(num(at(c, "runs_started")), 2u * kEvents) << jsonText(m);
  EXPECT_EQ(num(at(c, "runs_finished")), 2u * kEvents);
  // Both flows fail a step in every run: "pair" its shell action without a
  // command, "solo" its math without a placeholder.
  EXPECT_EQ(num(at(c, "runs_failed")), 2u * kEvents);
  // Only the shell action in "pair" counts as a failed action; the failing math step in "solo"
  // makes its run failed but is no action. That gives 25 here against 50 failed runs.
  EXPECT_EQ(num(at(c, "actions_failed")), 1u * kEvents);
  // Two flows of two steps each over 25 events make 100. The count includes the failed steps, and
  // the branch after the failed math, so an error alone does not end a run.
  EXPECT_EQ(num(at(c, "steps_executed")), 4u * kEvents);
  EXPECT_EQ(num(at(c, "trigger_events")), 1u * kEvents);
  EXPECT_EQ(num(at(c, "runs_in_progress")), 0u);
  // The one client is the test's own connection.
  EXPECT_EQ(num(at(c, "socket_clients")), 1u);
  // Loading the configuration at the start counts as the first reload, so the request further down
  // makes it 2.
  EXPECT_EQ(num(at(c, "reloads")), 1u);

  // The same counters as text in the Prometheus format; the 50 in it is 2 * kEvents written out.
  const std::string prom = text(at(m, "text"));
  EXPECT_NE(prom.find("# TYPE trellquind_runs_started_total counter\n"
                      "trellquind_runs_started_total 50\n"),
            std::string::npos)
      << prom;
  EXPECT_NE(prom.find("trellquind_queue_dropped_total{queue=\"runs\"} 0\n"), std::string::npos);
  // Counted for each trigger by name: "go" started both flows 25 times.
  EXPECT_NE(prom.find("trellquind_trigger_runs_started_total{trigger=\"go\"} 50\n"),
            std::string::npos);

  ASSERT_EQ(text(at(ask(R"({"cmd":"reload"})"), "ok")), "true");
  EXPECT_EQ(num(at(at(ask(R"({"cmd":"metrics"})"), "metrics"), "reloads")), 2u);
}

TEST_F(Observe, StoredRunsAreBoundedByTheSetting) {
  configure("[]", R"([{"id": "tiny", "enabled": true, "steps": []}])");
  // Written before start, so the bound holds from the first run on.
  dir.write("settings.json", envelope(R"({"trace_runs": 5})"));
  start();
  // One after another, so that the ring's order is the order of the run ids.
  Value m;
  for (uint64_t i = 1; i <= 12; ++i) {
    ASSERT_EQ(text(at(ask(R"({"cmd":"execute_flow","flow":"tiny"})"), "ok")), "true");
    // The next request waits until exactly i runs have finished, so two runs never overlap.
    m = askUntil(R"({"cmd":"metrics"})",
                 [&](const Value& v) { return num(at(at(v, "metrics"), "runs_finished")) == i; });
  }
  EXPECT_EQ(num(at(at(m, "metrics"), "traces_kept_max")), 5u);
  Value runs = ask(R"({"cmd":"runs"})");
  const List& kept = at(runs, "runs").asList();
  // Twelve runs against a bound of five: the seven oldest are gone.
  ASSERT_EQ(kept.size(), 5u) << jsonText(runs);
  // The newest, newest first: the run ids of the last five requests.
  for (size_t i = 1; i < kept.size(); ++i) {
    // Compared as numbers, because as text "9" would come after "10".
    EXPECT_GT(std::stoul(text(at(kept[i - 1], "run_id"))), std::stoul(text(at(kept[i], "run_id"))));
  }

  // Without the file the default comes back on reload, keeping what is there.
  fs::remove(dir.path() / "settings.json");
  ASSERT_EQ(text(at(ask(R"({"cmd":"reload"})"), "ok")), "true");
  m = ask(R"({"cmd":"metrics"})");
  // Raising the bound from 5 to 200 does not bring back runs already dropped, so the list below
  // still has five.
  EXPECT_EQ(num(at(at(m, "metrics"), "traces_kept_max")), 200u);
  EXPECT_EQ(at(ask(R"({"cmd":"runs"})"), "runs").asList().size(), 5u);

  // A broken setting is logged and leaves the bound as it is.
  dir.write("settings.json", envelope(R"({"trace_runs": -1})"));
  // The reload as a whole still succeeds; only the settings file is left aside.
  ASSERT_EQ(text(at(ask(R"({"cmd":"reload"})"), "ok")), "true");
  EXPECT_TRUE(daemon->waitForLine("Reload - settings ignored: "));
  EXPECT_EQ(num(at(at(ask(R"({"cmd":"metrics"})"), "metrics"), "traces_kept_max")), 200u);
}

TEST_F(Observe, ClientVerbsShowTheAnswersReadably) {
  // The timer ticks once after 10 ms and then not for an hour, which gives "why" an event to show.
  // No flow names it, so that event ends as "no_flow".
  configure(R"([{"id": "lonely", "type": "timer", "enabled": true, "trigger": true,
                 "interval": "1h", "initial_delay": "10ms"}])",
            R"([{"id": "shaky", "enabled": true, "steps": [
                  {"id": "bad", "type": "math", "params": {"in": "1", "out": "x"}},
                  {"id": "fin", "type": "branch", "goto": "end"}]}])");
  // The math step has no placeholder in its input and fails on purpose.
  start(/*configErrorsExpected=*/true);
  ASSERT_EQ(text(at(ask(R"({"cmd":"execute_flow","flow":"shaky"})"), "ok")), "true");
  ASSERT_TRUE(daemon->waitForLine("Execute - Flow shaky finished on end target"));
  Value runs = askUntil(R"({"cmd":"runs"})", [](const Value& v) {
    const Value& r = at(v, "runs");
    return r.isList() && !r.asList().empty() && text(at(r.asList()[0], "outcome")) == "ended";
  });
  const std::string runId = text(at(at(runs, "runs").asList().at(0), "run_id"));

  struct Out {
    int status;
    std::string out;
  };
  // Runs the binary as a client of the test's daemon and joins its output with its transcript, so
  // a case need not say where a text appears. A status of -1 means it did not exit within 10 s.
  auto verb = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"-c", dir.str(), "-s", socketPath};
    all.insert(all.end(), args.begin(), args.end());
    DaemonProcess p(all);
    Out o;
    o.status = p.finish(10s).value_or(-1);
    o.out = p.output() + p.transcript();
    return o;
  };
  // A run that is not known gives status 1, while a trigger that is not known gives 0, since
  // saying so is a valid answer to "why". A list without entries still prints its heading. The
  // line breaks in the "help" case tie each verb to the start of a line.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shown;
  } cases[] = {
      {{"runs"}, 0, {"RUN", "shaky", "request", "ended"}},
      {{"runs", "--flow", "other"}, 0, {"RUN  FLOW"}},
      {{"trace", runId},
       0,
       {"of flow shaky (request)", "ended, 1 error(s)", "bad", "math variables not found", "fin",
        "end"}},
      {{"trace", "999999"}, 1, {"trace refused: unknown run"}},
      {{"why", "lonely"}, 0, {"trigger lonely: enabled, a trigger", "naming it: none", "no_flow"}},
      {{"why", "ghost"}, 0, {"no data source has this id", "no events recorded"}},
      {{"triggers"}, 0, {"lonely", "timer", "true"}},
      {{"metrics"},
       0,
       {"# TYPE trellquind_runs_started_total counter", "trellquind_reloads_total 1"}},
      {{"help"}, 0, {"\n  runs ", "\n  trace ", "\n  why ", "\n  triggers ", "\n  metrics "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The event must be recorded before the client asks, since the client asks only once.
    if (c.args.front() == "why" && c.args.back() == "lonely") {
      // The timer's first tick comes after 10 ms.
      askUntil(R"({"cmd":"why","trigger":"lonely"})",
               [](const Value& v) { return !recent(v).empty(); });
    }
    Out o = verb(c.args);
    EXPECT_EQ(o.status, c.status) << o.out;
    // The parts are looked for one by one, so neither their order nor the width of the columns
    // matters.
    for (const auto& part : c.shown)
      EXPECT_NE(o.out.find(part), std::string::npos) << part << "\n" << o.out;
  }
  // The table can only name texts that must appear, so that the filter leaves out the other flow
  // is checked here.
  EXPECT_EQ(verb({"runs", "--flow", "other"}).out.find("shaky"), std::string::npos);
}

}  // namespace
}  // namespace tq
