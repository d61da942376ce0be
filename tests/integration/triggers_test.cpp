// Timer, state-change and file triggers through the real binary: each test
// writes a configuration, starts the daemon and reads what the flows log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

namespace tq {
namespace {

using testing::DaemonProcess;
using testing::TempDir;
using testing::UnixClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::envelope;

// A configuration whose flows report through the "say" action, which logs
// the step's "message" parameter after template expansion.
void writeConfig(const TempDir& dir, const std::string& sources, const std::string& flows) {
  // Both arguments are pasted in as raw JSON, so callers pass complete arrays, brackets included.
  // The files have to be in place before the DaemonProcess is constructed.
  dir.write("data_sources.json", envelope(sources));
  // The action's own message is only a filler: the flows pass "message" in the step's params, and
  // that is the text the tests look for in the log.
  dir.write("actions.json", envelope(R"([{"id": "say", "type": "log", "message": "-"}])"));
  dir.write("flows.json", envelope(flows));
  dir.write("value_maps.json", envelope("{}"));
  // command() sends this same secret, so the two literals have to change together.
  dir.write("secret.json", envelope(R"({"shared_secret": "test-secret"})"));
}

// A flow on `trigger` that logs `message` once.
std::string sayFlow(const std::string& id, const std::string& trigger, const std::string& message) {
  // Nothing is escaped: a quote or backslash in an argument would end up in the JSON as it stands.
  // The step gets no id, which is why the expected log lines read "step: )" with nothing before
  // the bracket.
  return R"({"id": ")" + id + R"(", "enabled": true, "triggers": [")" + trigger +
         R"("], "steps": [{"type": "action", "action": "say", "params": {"message": ")" + message +
         R"("}}]})";
}

// Stops the daemon and expects a clean exit.
void finish(DaemonProcess& d) {
  // A failed ASSERT returns from this helper only, not from the calling test, so the caller's
  // later checks still run.
  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(), 0) << d.transcript();
}

// Runs four timers in one daemon: one with an interval, one with only an initial delay, one on a
// schedule and one disabled. The interval timer is measured first, and the time this takes lets
// the other two fire before they are checked.
TEST(TimerTriggers, IntervalScheduleAndOneShotTimers) {
  TempDir dir;
  std::string everySecond;
  // Builds "0,1,2,...,59", so the schedule matches each second of a minute and the test need not
  // wait for a particular one. The comma is left out before the first number.
  for (int s = 0; s < 60; ++s) everySecond += std::string(s ? "," : "") + std::to_string(s);
  writeConfig(dir,
              R"([{"id": "fast", "type": "timer", "enabled": true, "trigger": true,
                   "interval": "300ms"},
                  {"id": "once", "type": "timer", "enabled": true, "trigger": true,
                   "initial_delay": "200ms"},
                  {"id": "seconds", "type": "timer", "enabled": true, "trigger": true,
                   "schedule_seconds": [)" +
                  everySecond + R"(]},
                  {"id": "off", "type": "timer", "enabled": false, "trigger": true,
                   "interval": "100ms"}])",
              "[" + sayFlow("f1", "fast", "FAST {{trigger_source}} {{date}} {{time}} {{epoch}}") +
                  "," + sayFlow("f2", "once", "ONCE {{weekday_name}} {{month_name}}") + "," +
                  sayFlow("f3", "seconds", "SECOND {{second}}") + "]");
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock"});
  ASSERT_TRUE(d.started()) << d.error();
  // Waits until the loop runs, so that the daemon's start-up time does not eat into the deadline
  // below.
  ASSERT_TRUE(d.waitForLine("startTimerLoop - listening for timer: fast (every 300ms)"))
      << d.transcript();

  // Watch the interval timer's runs arrive and keep their times.
  std::vector<Clock::time_point> ticks;
  // Six ticks at 300ms take about 1.8 seconds, so five seconds leave room for a loaded machine
  // without letting a dead timer hang the test.
  const auto deadline = Clock::now() + 5s;
  while (ticks.size() < 6 && Clock::now() < deadline) {
    // One pass records at most one tick. If two lines show up together, the second gets its time
    // on the next pass, about 2ms later, which bounds how exact the times are.
    if (d.count("Action_log - (flow: f1,") > ticks.size()) ticks.push_back(Clock::now());
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(ticks.size(), 6u) << d.transcript();
  // Six times enclose five intervals, hence the division by 5. An ideal run spans 1500ms and gives
  // 300ms; the limits below accept a span between 1250ms and 1750ms. Averaging keeps one late
  // wake-up from failing the test.
  const auto mean = (ticks.back() - ticks.front()) / 5;
  EXPECT_GT(mean, 250ms);
  EXPECT_LT(mean, 350ms);

  // Checks the expanded variables by shape, since their values depend on the clock: the trigger's
  // id, a date, a time and an epoch in seconds, which has ten digits.
  static const std::regex fast(
      R"(Action_log - \(flow: f1, step: \): FAST fast \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \d{10})");
  size_t matched = 0;
  for (const auto& l : d.lines()) matched += std::regex_search(l, fast);
  EXPECT_GE(matched, 6u) << d.transcript();

  // The one-shot timer ran once, then ended.
  EXPECT_EQ(d.count("Action_log - (flow: f2, step: ): ONCE "), 1u) << d.transcript();
  // Having neither interval nor schedule is what makes a timer one-shot: its loop ends by itself
  // after the delayed run.
  EXPECT_TRUE(
      d.waitForLine("startTimerLoop - timer 'once' has no interval and no schedule configured. "
                    "Exiting loop."));
  // The schedule timer woke at whole seconds, one run each.
  EXPECT_TRUE(d.waitForLine("startTimerLoop - listening for schedule on timer: seconds"));
  // Only a lower bound is possible, as the number of whole seconds passed depends on how long the
  // test took. Ticks more than 1.25 seconds apart in all have at least one whole second between
  // them.
  EXPECT_GE(d.count("Action_log - (flow: f3, step: ): SECOND "), 1u) << d.transcript();
  EXPECT_EQ(d.count("timer: off"), 0u);
  // The disabled timer is among the 4 checked sources, although no line about a loop for it may
  // appear.
  EXPECT_EQ(d.count("StartTimerTriggers - checking 4 data sources"), 1u);

  // The stop lines are written during shutdown, so they can be counted only after this returns.
  // The three are fast, once and seconds: the one-shot timer is counted too, although its loop has
  // already ended.
  finish(d);
  EXPECT_EQ(d.count("Stopping timer '"), 3u) << d.transcript();
}

// `count` timers that fire once an hour (so never during a test).
std::string hourlyTimers(int count) {
  // For a count of 2 this gives timers t0 and t1 in one array; for 0 it gives "[]". The ids start
  // with "t", which the search for refused timers relies on.
  std::string sources = "[";
  for (int i = 0; i < count; ++i) {
    sources += std::string(i ? "," : "") + R"({"id": "t)" + std::to_string(i) +
               R"(", "type": "timer", "enabled": true, "trigger": true, "interval": "1h"})";
  }
  return sources + "]";
}

// Sends the secret and one command; the answer, or "" when the connection
// ended without one.
std::string command(const std::string& sock, const std::string& cmd) {
  // Each call opens its own connection and authenticates anew. The command is sent only after the
  // secret has been answered with exactly {"ok":true}.
  UnixClient c(sock);
  if (!c.connected()) return "";
  c.send(R"({"secret": "test-secret"})"
         "\n");
  // A timeout, a closed connection and a refused secret all come back as "", so a caller cannot
  // tell them apart.
  if (c.line(30s).value_or("") != R"({"ok":true})") return "";
  c.send(R"({"cmd": ")" + cmd + "\"}\n");
  // The long limit is for a reload, which has to stop and start thousands of timers before it
  // answers.
  return c.line(120s).value_or("");
}

// Checks the timer threads in bulk by counting log lines: as many loops have to start as there are
// timers, a reload has to replace them all, and the stop has to end the second set.
TEST(TimerTriggers, FourThousandTimersStartReloadAndStop) {
  TempDir dir;
  writeConfig(dir, hourlyTimers(4000), "[]");
  const std::string sock = dir.str() + "/sock";
  DaemonProcess d({"-c", dir.str(), "-s", sock});
  ASSERT_TRUE(d.started()) << d.error();
  ASSERT_TRUE(d.waitForCount("startTimerLoop - listening for timer: ", 4000, 120s));
  ASSERT_TRUE(d.waitForLine(testing::kListeningLine, 60s));

  EXPECT_EQ(command(sock, "reload"), R"({"ok":true})");
  // The count runs over the whole log: 4000 lines from the start plus 4000 from the reload make
  // 8000.
  EXPECT_TRUE(d.waitForCount("startTimerLoop - listening for timer: ", 8000, 120s));
  EXPECT_EQ(d.count("StartTimerTriggers - cannot start"), 0u);
  EXPECT_EQ(command(sock, "ping"), R"({"ok":true,"data":{"system":{"pong":true}}})");

  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(120s), 0);
  // The reload shuts down the first 4000 loops and the stop the other 4000. A smaller number would
  // mean loops that ended without being told to or were left behind.
  EXPECT_EQ(d.count("startTimerLoop - shutting down timer: "), 8000u);
}

// With its address space capped the daemon cannot reserve a stack for every
// timer: the ones that cannot start are logged, the rest run, and the daemon
// still answers, reloads and stops cleanly. (The sanitizers reserve far more
// address space than any cap that leaves room for a few threads.)
TEST(TimerTriggers, TimersWhoseThreadCannotStartAreLoggedAndTheDaemonKeepsRunning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address space cap does not fit the sanitizers' shadow memory";
#endif
  TempDir dir;
  writeConfig(dir, hourlyTimers(4000), "[]");
  const std::string sock = dir.str() + "/sock";
  // prlimit sets the limit and then executes the daemon in its own process, so signals and the
  // exit status are still the daemon's. 2ull << 30 is 2147483648 bytes, about 537 KB for each of
  // the 4000 timers, before the daemon's other memory is counted.
  DaemonProcess d(
      {"--as=" + std::to_string(2ull << 30), "--", TQ_BINARY, "-c", dir.str(), "-s", sock},
      DaemonProcess::Options{.binary = "/usr/bin/prlimit", .env = {}});
  ASSERT_TRUE(d.started()) << d.error();
  ASSERT_TRUE(d.waitForLine(testing::kListeningLine, 120s)) << d.transcript();
  // How many timers fit depends on the machine, so the test asks only that some were refused and
  // some run.
  const size_t refused = d.count("StartTimerTriggers - cannot start 't");
  const size_t listening = d.count("startTimerLoop - listening for timer: ");
  EXPECT_GT(refused, 0u);
  EXPECT_GT(listening, 0u);
  // The launching line is expected for all 4000 timers, the refused ones included: one failure
  // must not keep the loop from trying the rest.
  EXPECT_TRUE(d.waitForCount("StartTimerTriggers - launching loop for: ", 4000, 10s));

  // Still serving: a connection is answered, or closed when it cannot be
  // served, and the daemon goes on either way.
  for (const char* cmd : {"ping", "reload", "ping"}) {
    // Three results are accepted: no answer, an answer saying that no thread could be started, or
    // success. Any other answer fails the test.
    const std::string answer = command(sock, cmd);
    if (!answer.empty() && !answer.contains("no thread could be started")) {
      EXPECT_TRUE(answer.starts_with(R"({"ok":true)")) << cmd << ": " << answer;
    }
  }
  // No value after a second means that the process is still running.
  EXPECT_FALSE(d.waitForExit(1s).has_value()) << d.transcript();
  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(120s), 0);
  // The C++ runtime prints this text when an exception goes uncaught, as the one std::thread
  // throws when it cannot start would be.
  EXPECT_EQ(d.count("terminate called"), 0u);
}

// The writers start after a short delay: a reload starts the timers before
// the state triggers.
TEST(StateTriggers, AWriteFiresTheMatchingTrigger) {
  TempDir dir;
  writeConfig(dir,
              R"([{"id": "start", "type": "timer", "enabled": true, "trigger": true,
                   "initial_delay": "300ms"},
                  {"id": "battery", "type": "state", "enabled": true, "trigger": true,
                   "filters": {"state_key": "battery"}}])",
              R"([{"id": "writer", "enabled": true, "triggers": ["start"], "steps": [
                    {"type": "action", "function": "set_state",
                     "params": {"name": "other", "static": 1}},
                    {"type": "action", "function": "set_state",
                     "params": {"name": "battery", "static": {"level": 5}}}]},)" +
                  sayFlow("report", "battery", "BATTERY {{state_key}} = {{state_value}}") + "]");
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock"});
  ASSERT_TRUE(d.started()) << d.error();
  // The stored object appears in the template as map[level:5], not as JSON.
  ASSERT_TRUE(d.waitForLine("BATTERY battery = map[level:5]")) << d.transcript();
  EXPECT_EQ(d.count("StartStateTriggers - tracking 1 state triggers"), 1u);
  EXPECT_EQ(d.count("runStateTriggers - firing trigger 'battery' for state 'battery'"), 1u);
  // The writer stores 'other' before 'battery', so by the time the battery line is seen a wrong
  // match has had its chance to show.
  EXPECT_EQ(d.count("for state 'other'"), 0u) << d.transcript();
  finish(d);
}

TEST(StateTriggers, ABurstBeyondTheQueueDropsWithALine) {
  // Twenty triggers make the consumer slow; two flows write 128 times each.
  TempDir dir;
  // The array stays open here; the loop appends to it and the closing bracket is added in the
  // writeConfig call.
  std::string sources = R"([{"id": "start", "type": "timer", "enabled": true, "trigger": true,
                             "initial_delay": "300ms"})";
  for (int i = 0; i < 20; ++i) {
    sources += R"(, {"id": "s)" + std::to_string(i) +
               R"(", "type": "state", "enabled": true, "trigger": true})";
  }
  // This is the tail of a flow object, completed below by an opening with the id. The step's goto
  // names the step itself, so the flow repeats its write until the daemon aborts the run.
  const std::string writer = R"("enabled": true, "triggers": ["start"], "steps": [
      {"id": "w", "type": "action", "function": "set_state",
       "params": {"name": "burst", "static": 1}, "goto": "w"}]})";
  writeConfig(dir, sources + "]",
              R"([{"id": "w1", )" + writer + R"(, {"id": "w2", )" + writer + "]");
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock"});
  ASSERT_TRUE(d.started()) << d.error();
  ASSERT_TRUE(
      d.waitForLine("WriteState - State trigger buffer full, dropping internal trigger for burst"))
      << d.transcript();
  // The store keeps working and the daemon stays up.
  ASSERT_TRUE(d.waitForLine("ABORTED - Flow w2")) << d.transcript();
  finish(d);
}

// Report lines of the file flows: every event variable, copied through the
// trigger's transformations.
constexpr const char* kFlags =
    "file={{file}} path={{path}} write={{write}} create={{create}} remove={{remove}} "
    "rename={{rename}} chmod={{chmod}}";

// For {"level"} this gives one transformation that copies "level" to "level". An empty list gives
// "[]".
std::string copies(std::vector<std::string> names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    out += std::string(i ? "," : "") + R"({"type": "copy", "in": ")" + names[i] + R"(", "out": ")" +
           names[i] + R"("})";
  }
  return out + "]";
}

// Builds the text that kFlags expands to, so the two must keep the same words in the same order.
// Only the flag named by `op` is true. `file` is the entry the event is about and `path` the
// watched path; they differ for entries inside a watched directory.
std::string fileLine(const std::string& tag, const std::string& file, const std::string& path,
                     const std::string& op) {
  auto flag = [&](const char* name) { return std::string(op == name ? "true" : "false"); };
  return tag + " file=" + file + " path=" + path + " write=" + flag("write") +
         " create=" + flag("create") + " remove=" + flag("remove") + " rename=" + flag("rename") +
         " chmod=" + flag("chmod");
}

TEST(FileTriggers, EventsOnAWatchedFileAndDirectoryReachTheFlows) {
  TempDir dir;
  const std::string file = dir.write("watched.txt", "one\n");
  const std::string inbox = dir.str() + "/inbox";
  std::filesystem::create_directory(inbox);
  // The file is not created, so adding its watch has to fail while the other watchers go on.
  const std::string missing = dir.str() + "/missing.txt";
  const std::string settings = dir.write("settings.conf", "level = 7\n");
  const std::string flags =
      copies({"file", "path", "write", "create", "remove", "rename", "chmod"});
  const std::string fileCopies =
      copies({"file", "path", "write", "create", "remove", "rename", "chmod", "exists"});
  // Only on_file copies "exists". read_file has no "trigger" and serves the get step alone, and
  // on_missing is used by no flow.
  writeConfig(
      dir,
      R"([{"id": "on_file", "type": "file", "enabled": true, "trigger": true, "format": "none",
           "path": ")" +
          file + R"(", "transformations": )" + fileCopies + R"(},
          {"id": "on_inbox", "type": "file", "enabled": true, "trigger": true,
           "path": ")" +
          inbox + R"(", "transformations": )" + flags + R"(},
          {"id": "on_missing", "type": "file", "enabled": true, "trigger": true,
           "path": ")" +
          missing + R"("},
          {"id": "read_file", "type": "file", "enabled": true, "format": "conf",
           "path": ")" +
          settings + R"(", "transformations": )" + copies({"level"}) + R"(}])",
      "[" + sayFlow("file_flow", "on_file", std::string("FILE ") + kFlags + " exists={{exists}}") +
          "," + sayFlow("inbox_flow", "on_inbox", std::string("INBOX ") + kFlags) +
          R"(, {"id": "fetch_flow", "enabled": true, "triggers": ["on_inbox"], "steps": [
               {"type": "get", "source": "read_file", "mapping": {"level": "content"}},
               {"type": "action", "action": "say",
                "params": {"message": "CONTENT {{content}}"}}]}])");
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock"});
  ASSERT_TRUE(d.started()) << d.error();
  ASSERT_TRUE(
      d.waitForLine("startFileTrigger add error for " + missing + ": No such file or directory"))
      << d.transcript();
  // The three are on_file, on_inbox and on_missing: the watcher whose path is absent counts,
  // read_file does not.
  EXPECT_EQ(d.count("StartFileTriggers - file_watchers: 3"), 1u) << d.transcript();

  // Touch both paths until the watches report them.
  const auto deadline = Clock::now() + 5s;
  // A change made before a watch is in place would go unreported, so it is repeated. chmod leaves
  // the contents alone and can be. The space after the inbox path keeps entries below it from
  // matching.
  while (Clock::now() < deadline &&
         (d.count("FILE file=" + file) == 0 || d.count("INBOX file=" + inbox + " ") == 0)) {
    chmod(file.c_str(), 0644);
    chmod(inbox.c_str(), 0755);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(d.waitForLine(fileLine("FILE", file, file, "chmod") + " exists=true"))
      << d.transcript();
  ASSERT_TRUE(d.waitForLine(fileLine("INBOX", inbox, inbox, "chmod"))) << d.transcript();

  // Uses EXPECT, so a missing line is reported and the later events are still tried.
  auto expect = [&](const std::string& line) {
    EXPECT_TRUE(d.waitForLine(line)) << "missing: " << line << "\n" << d.transcript();
  };
  { std::ofstream(file, std::ios::app) << "two\n"; }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the wait begins.
  expect(fileLine("FILE", file, file, "write") + " exists=true");

  const std::string entry = inbox + "/note.txt";
  const std::string moved = inbox + "/renamed.txt";
  { std::ofstream(entry) << "hello"; }
  expect(fileLine("INBOX", entry, inbox, "create"));
  expect(fileLine("INBOX", entry, inbox, "write"));
  // The inbox events start fetch_flow as well. Its get step reads "level = 7" from settings.conf
  // and maps level to content.
  expect("CONTENT 7");  // a "get" step read a file source
  chmod(entry.c_str(), 0600);
  expect(fileLine("INBOX", entry, inbox, "chmod"));
  std::filesystem::rename(entry, moved);
  // One rename inside the directory gives two events: a rename under the old name and a create
  // under the new one.
  expect(fileLine("INBOX", entry, inbox, "rename"));
  expect(fileLine("INBOX", moved, inbox, "create"));
  std::filesystem::remove(moved);
  expect(fileLine("INBOX", moved, inbox, "remove"));

  // Renaming and removing the watched file: the watch follows the file and
  // reports under the watched path, where the file no longer exists.
  const std::string aside = dir.str() + "/aside.txt";
  std::filesystem::rename(file, aside);
  expect(fileLine("FILE", file, file, "rename") + " exists=false");
  std::filesystem::remove(aside);
  expect(fileLine("FILE", file, file, "remove") + " exists=false");

  EXPECT_EQ(d.count("HandleTriggerEvent - started for trigger: on_missing"), 0u);
  finish(d);
  EXPECT_EQ(d.count("Signaling file watcher to shut down: "), 3u) << d.transcript();
}

}  // namespace
}  // namespace tq
