// The command-line client's verbs through the real binary, against a running
// daemon: answers, output and exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using testing::DaemonProcess;
using testing::envelope;
using testing::kListeningLine;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Held as a std::string so that the tests can join it to literals with +.
const std::string kVersion = TQ_VERSION;

// "t1" stores the mode and logs it; "rec" writes a data record; "slow"
// waits for an hour; the rest end in each way a run can end.
const char* kFlows = R"([
  {"id": "f_state", "enabled": true, "triggers": ["t1"], "steps": [
    {"id": "s1", "type": "action", "action": "write_state", "params": {"key": "mode", "value": "{{mode}}"}},
    {"id": "s2", "type": "action", "action": "log", "params": {"message": "mode is {{mode}}"}}]},
  {"id": "rec", "enabled": true, "triggers": [], "steps": [
    {"id": "d1", "type": "action", "action": "write_data", "params": {"_data_record_name": "room", "temp": "{{t}}"}}]},
  {"id": "slow", "enabled": true, "triggers": [], "steps": [
    {"id": "w", "type": "wait", "params": {"duration": "1h"}}]},
  {"id": "stop", "enabled": false, "steps": [
    {"id": "l", "type": "action", "action": "log", "params": {"message": "hello {{who}}"}, "goto": "end"},
    {"id": "never", "type": "action", "action": "log", "params": {"message": "not reached"}}]},
  {"id": "broken", "steps": [
    {"id": "a", "type": "wait"},
    {"id": "b", "type": "wait", "goto_alt": "end"}]},
  {"id": "handled", "steps": [
    {"id": "b", "type": "wait", "goto_alt": "end"}]},
  {"id": "loop", "steps": [{"id": "a", "type": "branch", "goto": "a"}]}
])";

// The result of one client run: `out` is the output as one text, `err` the lines the client
// reports errors on. A status of -1 means that the process did not end in time.
struct Outcome {
  int status = -1;
  std::string out;
  std::vector<std::string> err;
};

// Each test gets its own folder, socket path and configuration. SetUp starts no daemon, since some
// tests need there to be none; the others call startDaemon first.
class Verbs : public ::testing::Test {
 protected:
  void SetUp() override {
    socketPath = dir.str() + "/run/trellquind.sock";
    // No sources or actions are defined. The flows use write_state, write_data and log directly
    // and start only when a verb asks for it, so nothing runs behind a test's back.
    dir.write("data_sources.json", envelope("[]"));
    dir.write("actions.json", envelope("[]"));
    dir.write("flows.json", envelope(kFlows));
    dir.write("value_maps.json", envelope("{}"));
    dir.write("secret.json", envelope(R"({"shared_secret": "verb-secret"})"));
  }

  void startDaemon() {
    // The state folder lies inside the test's own folder, so stored states do not carry over from
    // one test to another.
    daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{
        "-c", dir.str(), "-s", socketPath, "-state", dir.str() + "/state"});
    // Waiting for the listening line lets a verb connect as soon as this returns. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(daemon->started()) << daemon->error();
    ASSERT_TRUE(daemon->waitForLine(kListeningLine)) << daemon->transcript();
  }

  // Runs `trellquind -c DIR -s SOCKET ARGS...` to its end.
  Outcome verb(std::vector<std::string> args, const std::string& configDir = {}) {
    // The socket stays the same when configDir differs, so a test can reach the running daemon
    // with another secret or with none.
    std::vector<std::string> all{"-c", configDir.empty() ? dir.str() : configDir, "-s", socketPath};
    all.insert(all.end(), args.begin(), args.end());
    // DaemonProcess runs the client here: the verbs belong to the same binary, and the arguments
    // decide which role it takes.
    DaemonProcess p(all);
    Outcome o;
    o.status = p.finish(10s).value_or(-1);
    o.out = p.output();
    o.err = p.lines();
    return o;
  }

  TempDir dir;
  std::string socketPath;
  // Declared last and so destroyed first: the process object goes before the folder that holds its
  // socket and state.
  std::unique_ptr<DaemonProcess> daemon;
};

// Each case is a wrong command line with the exact first line it must produce. All of them have to
// end with status 2, print nothing on the output and add a pointer to the help.
TEST_F(Verbs, UsageErrorsNameTheWordAndStartNoDaemon) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  // Options are reported with a single dash however they were typed: --json=yes is named as -json.
  const Case cases[] = {
      {{"stat"}, "trellquind: unknown verb 'stat'"},
      {{"-"}, "trellquind: unknown verb '-'"},
      {{"states", "-x"}, "trellquind: unknown option '-x' for states"},
      {{"ping", "extra"}, "trellquind: unexpected argument 'extra' for ping"},
      {{"data", "a", "b"}, "trellquind: unexpected argument 'b' for data"},
      {{"trigger"}, "trellquind: trigger needs ID"},
      {{"run", "f", "-p"}, "trellquind: option -p needs a value"},
      {{"run", "f", "-p", "[1]"}, "trellquind: -p needs a JSON object: got [1]"},
      {{"listen", "--json=yes"}, "trellquind: option -json takes no value"},
      {{"help", "nope"}, "trellquind: unknown verb 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome o = verb(c.args);
    EXPECT_EQ(o.status, 2);
    // Fatal, because the checks below index both lines.
    ASSERT_EQ(o.err.size(), 2u);
    EXPECT_EQ(o.err[0], c.firstLine);
    EXPECT_TRUE(o.err[1].starts_with("See 'trellquind ")) << o.err[1];
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(Verbs, HelpListsEveryVerbAndEachHasItsOwnUsage) {
  Outcome help = verb({"help"});
  EXPECT_EQ(help.status, 0);
  for (const char* name :
       {"states", "data", "listen", "trigger", "run", "reload", "ping", "version", "help"}) {
    SCOPED_TRACE(name);
    // The line break, two spaces and trailing space tie the match to an entry of the list, so a
    // verb's name inside another verb's description does not count.
    EXPECT_NE(help.out.find(std::string("\n  ") + name + " "), std::string::npos) << help.out;
    Outcome usage = verb({name, "-h"});
    EXPECT_EQ(usage.status, 0);
    EXPECT_TRUE(usage.out.starts_with(std::string("Usage: trellquind ") + name)) << usage.out;
    EXPECT_NE(usage.out.find("-s PATH"), std::string::npos) << usage.out;
    // Both ways of asking for a verb's usage must print the same text.
    EXPECT_EQ(verb({"help", name}).out, usage.out);
  }
  EXPECT_NE(verb({"run", "--help"}).out.find("-p JSON"), std::string::npos);
}

// Keeps the failures apart for scripts: status 3 when nothing listens on the socket, 4 when the
// secret is refused or cannot be read. The first check therefore has to come before startDaemon.
TEST_F(Verbs, NotRunningAndAuthenticationFailuresHaveTheirOwnStatus) {
  Outcome none = verb({"ping"});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.err, std::vector<std::string>{"trellquind not running: connect " + socketPath +
                                               ": No such file or directory"});

  startDaemon();
  // This folder holds nothing but a different secret. The client takes its secret from there while
  // the daemon keeps the one from SetUp.
  TempDir wrong;
  wrong.write("secret.json", envelope(R"({"shared_secret": "guess"})"));
  Outcome refused = verb({"states"}, wrong.str());
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err,
            std::vector<std::string>{"authentication failed: the daemon refused the secret"});

  TempDir empty;
  Outcome missing = verb({"reload"}, empty.str());
  EXPECT_EQ(missing.status, 4);
  ASSERT_EQ(missing.err.size(), 1u);
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(missing.err[0].starts_with("authentication failed: no secret read from " +
                                         empty.str() + "/secret.json: "))
      << missing.err[0];

  // Ping and version need no secret.
  EXPECT_EQ(verb({"ping"}, empty.str()).out, "pong\n");
  // Both lines carry the same version because one binary plays both roles in this test.
  Outcome version = verb({"version"}, empty.str());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "client " + kVersion + "\ndaemon " + kVersion + "\n");
  EXPECT_TRUE(version.err.empty());
}

// The version, the options and every verb's usage need no daemon; the
// version verb prints the client's and, without a daemon, says why there is
// no other, still succeeding.
TEST_F(Verbs, VersionAndHelpNeedNoDaemon) {
  // Run without verb(), so without -c and -s: these flags have to work with no configuration or
  // socket named.
  for (const char* flag : {"--version", "-version"}) {
    DaemonProcess p({flag});
    EXPECT_EQ(p.finish(10s), 0);
    EXPECT_EQ(p.output(), "trellquind " + kVersion + "\n");
    EXPECT_TRUE(p.lines().empty());
  }
  for (const char* flag : {"-h", "--help"}) {
    DaemonProcess p({flag});
    EXPECT_EQ(p.finish(10s), 0);
    EXPECT_TRUE(p.output().starts_with("Usage of trellquind:\n")) << p.output();
    EXPECT_NE(p.output().find("  -version\n"), std::string::npos);
    EXPECT_TRUE(p.lines().empty());
  }
  // The misspelling is deliberate. As with the verbs' options, the message shows one dash where
  // two were typed.
  DaemonProcess bad({"--verison"});
  EXPECT_EQ(bad.finish(10s), 2);
  EXPECT_EQ(bad.output(), "");
  ASSERT_FALSE(bad.lines().empty());
  EXPECT_EQ(bad.lines()[0], "unknown option: -verison");

  // The missing daemon gives the same message as for ping, but here the status stays 0, because
  // the client's own version could be printed.
  Outcome version = verb({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "client " + kVersion + "\n");
  EXPECT_EQ(version.err, std::vector<std::string>{"trellquind not running: connect " + socketPath +
                                                  ": No such file or directory"});
  for (const char* name : {"check", "states", "version", "metrics", "help"}) {
    Outcome usage = verb({name, "--help"});
    EXPECT_EQ(usage.status, 0) << name;
    EXPECT_TRUE(usage.out.starts_with(std::string("Usage: trellquind ") + name)) << usage.out;
  }
}

// Goes through the verbs against one daemon, each step building on what the earlier ones stored.
// The states must be read before anything is triggered, and the refused reload comes near the end
// because it leaves a broken flows.json on disk.
TEST_F(Verbs, AnswersOfARunningDaemon) {
  startDaemon();
  Outcome nothing = verb({"states"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "{}\n");

  Outcome fired = verb({"trigger", "t1", "-p", R"({"mode":"on"})"});
  EXPECT_EQ(fired.status, 0) << fired.err.size();
  EXPECT_EQ(fired.out, "");
  // The flow stores the mode in step s1 and logs in s2, so once this line is there the state can
  // be read without polling.
  ASSERT_TRUE(daemon->waitForLine("Action_log - (flow: f_state, step: s2): mode is on"));
  EXPECT_EQ(verb({"states"}).out, "{\"mode\":\"on\"}\n");
  // Named states print their values; a missing one fails after the others.
  Outcome named = verb({"states", "mode", "nope", "mode"});
  // Asked for mode, nope and mode, the client prints the value twice, reports the missing name and
  // ends with 1: one missing name does not cut the others short.
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, "\"on\"\n\"on\"\n");
  EXPECT_EQ(named.err, std::vector<std::string>{"trellquind: no state named 'nope'"});

  // Options may follow the arguments.
  Outcome run = verb({"run", "rec", "-p", R"({"t":"21"})"});
  EXPECT_EQ(run.status, 0);
  // This line marks the start of the run, not its end, so the record may not be written yet and
  // has to be polled for.
  ASSERT_TRUE(daemon->waitForLine("ExecuteFlow - Executing flow rec from API"));
  Outcome data;
  // Gives the flow at least two seconds, 100 tries with 20ms between them. A record that does not
  // exist yet shows as a non-zero status.
  for (int i = 0; i < 100; ++i) {
    data = verb({"data", "room"});
    if (data.status == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(data.status, 0);
  EXPECT_EQ(data.out, "{\"temp\":\"21\"}\n");
  // Without a name the verb prints an object of records keyed by name; with one, just that record.
  EXPECT_EQ(verb({"data"}).out, "{\"room\":{\"temp\":\"21\"}}\n");
  Outcome noRecord = verb({"data", "cellar"});
  EXPECT_EQ(noRecord.status, 1);
  EXPECT_EQ(noRecord.err, std::vector<std::string>{"trellquind: no data record named 'cellar'"});

  // The daemon refuses an empty trigger id.
  Outcome empty = verb({"trigger", ""});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, std::vector<std::string>{"trellquind: trigger refused: missing trigger"});

  Outcome reload = verb({"reload"});
  EXPECT_EQ(reload.status, 0);
  // The log is written a few milliseconds late.
  EXPECT_TRUE(daemon->waitForCount("Reload - starting trellquin", 2));
  EXPECT_EQ(daemon->count("handleUnixConn - reloading"), 1u);
  // The line is logged at the first start too, so one reload makes two. The wait above lets the
  // late line arrive, and this check makes sure there is no third.
  EXPECT_EQ(daemon->count("Reload - starting trellquin"), 2u);

  // A configuration the daemon refuses fails the reload; the one in force
  // goes on.
  const std::string flows = dir.str() + "/flows.json";
  dir.write("flows.json", "{\"version\": 1, \"data\": [");
  Outcome refused = verb({"reload"});
  EXPECT_EQ(refused.status, 1);
  ASSERT_EQ(refused.err.size(), 1u);
  EXPECT_TRUE(refused.err[0].starts_with("trellquind: reload refused: " + flows + ":1:24: "))
      << refused.err[0];
  // The broken file is still on disk, so an accepted run shows that the daemon kept the flows it
  // had loaded.
  EXPECT_EQ(verb({"run", "rec"}).status, 0);
}

// Follows a listening client from its subscription to the end of the daemon, whose closing of the
// connection must be reported as a failure.
TEST_F(Verbs, ListenPrintsPushedMessagesUntilTheDaemonGoes) {
  startDaemon();
  // Started directly and not through verb(), which would wait for the process to end, while this
  // one has to stay up during the triggers.
  DaemonProcess listen({"-c", dir.str(), "-s", socketPath, "listen"});
  ASSERT_TRUE(listen.started());
  // The subscription is in place once the daemon answered it: poll with
  // triggers until a line arrives.
  bool seen = false;
  // Up to 50 tries of 200ms each, about ten seconds. Each sends a different mode, m0, m1 and so
  // on, so the stored value changes each time.
  for (int i = 0; i < 50 && !seen; ++i) {
    EXPECT_EQ(verb({"trigger", "t1", "-p", R"({"mode":"m)" + std::to_string(i) + "\"}"}).status, 0);
    seen = listen.waitForOutput("\"type\":\"log\"", 200ms);
  }
  ASSERT_TRUE(seen) << listen.transcript();
  // The expected text stops after "m" because it is not known which try was the first to reach the
  // listener.
  EXPECT_TRUE(listen.waitForOutput(R"({"key":"mode","type":"state_update","value":"m)"));
  ASSERT_TRUE(daemon->signal(SIGTERM));
  EXPECT_EQ(daemon->finish(), 0);
  EXPECT_EQ(listen.finish(), 1) << listen.transcript();
  // Comparing the whole list also shows that nothing was reported before the daemon went.
  EXPECT_EQ(listen.lines(),
            std::vector<std::string>{"trellquind: the daemon closed the connection"});
}

TEST_F(Verbs, RunWaitFollowsTheRunToItsOutcome) {
  startDaemon();
  struct Case {
    std::string flow;
    int status;
    std::string lastLine;
  };
  // "stop" ends early through its goto, though it is disabled. In "broken" both waits fail for
  // want of a duration, and only the second has a goto_alt: two errors, one of them without. An
  // error with a goto_alt, as in "handled", leaves the status at 0. "loop" branches to itself
  // until it is aborted.
  const Case cases[] = {
      {"rec", 0, "flow rec finished"},
      {"stop", 0, "flow stop ended"},
      {"handled", 0, "flow handled ended with 1 step error"},
      {"broken", 1, "flow broken ended with 2 step errors (1 without goto_alt)"},
      {"loop", 1, "flow loop aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    // The same parameters go to all the flows; "who" is used by stop and "t" by rec.
    Outcome o = verb({"run", c.flow, "--wait", "-p", R"({"who":"<you>","t":"1"})"});
    EXPECT_EQ(o.status, c.status) << o.out;
    // The message is evaluated only when the check fails, that is when err has an entry, so
    // front() is not called on an empty list.
    EXPECT_TRUE(o.err.empty()) << o.err.front();
    // The leading line break makes sure that the outcome is a whole line of its own and that
    // something came before it.
    ASSERT_TRUE(o.out.ends_with("\n" + c.lastLine + "\n")) << o.out;
    // Every other line is one of the run's log lines, first the request's.
    std::vector<std::string> lines;
    // Splits at line breaks, with `at` the start of a line and `nl` its end. Text after the last
    // break would be dropped, but the check above has shown that the output ends with one.
    for (size_t at = 0, nl; (nl = o.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(o.out.substr(at, nl - at));
    }
    ASSERT_GE(lines.size(), 3u);
    // The prefix is the first line's text up to and including its first space. The run's log lines
    // must share it; the loop below leaves out the last line, which is the client's own.
    const std::string prefix = lines[0].substr(0, lines[0].find(' ') + 1);
    EXPECT_EQ(lines[0], prefix + "ExecuteFlow - Executing flow " + c.flow + " from API");
    EXPECT_EQ(lines[1], prefix + "Execute - Flow " + c.flow + " started");
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(prefix));
  }
  Outcome hello = verb({"run", "stop", "--wait", "-p", R"({"who":"<you>"})"});
  // The angle brackets have to come through as typed, not as escape sequences, on their way
  // through JSON and back.
  EXPECT_NE(hello.out.find("Action_log - (flow: stop, step: l): hello <you>\n"), std::string::npos)
      << hello.out;
  // The goto "end" of the first step skips the second, whose message must not show up.
  EXPECT_EQ(hello.out.find("not reached"), std::string::npos);

  Outcome unknown = verb({"run", "nope", "--wait"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, std::vector<std::string>{"trellquind: run refused: unknown flow"});
  // Without --wait too, as with -e.
  Outcome notWaiting = verb({"run", "nope"});
  EXPECT_EQ(notWaiting.status, 1);
  EXPECT_EQ(notWaiting.err, std::vector<std::string>{"trellquind: run refused: unknown flow"});
}

// The commands the README and the manual page show, on the example
// configuration, answer as they show.
TEST_F(Verbs, TheExampleAnswersAsTheDocumentationShows) {
  // Replaces the files SetUp wrote, hence overwrite_existing, and has to happen before the daemon
  // starts and reads them.
  fs::copy(fs::path(TQ_SOURCE_DIR) / "examples/config", dir.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // The copy takes over the permissions of the source file, which depend on how the tree was
  // checked out, so they are set here to owner only.
  ASSERT_EQ(chmod((dir.str() + "/secret.json").c_str(), 0600), 0);
  // The inbox watch is relative to the working folder: the check's warning.
  Outcome check = verb({"check"});
  // A warning alone leaves the check's status at 0.
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("warning: path: \"examples/config/inbox\" is relative"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find(": error: "), std::string::npos) << check.out;

  startDaemon();
  // The first heartbeat (two seconds in) and the battery flow it sets off.
  ASSERT_TRUE(daemon->waitForLine("Action_log - (flow: heartbeat_flow, step: say): Heartbeat at "));
  // Waiting for the end of the battery flow makes sure that power_mode is stored as well; the
  // pattern below needs all three states.
  ASSERT_TRUE(daemon->waitForLine("Execute - Flow battery_flow finished", 10s))
      << daemon->transcript();
  // README: trellquind states
  const std::string states = verb({"states"}).out;
  // The delimiter "re" is needed because the pattern itself contains )", which would end a plain
  // raw string. regex_match covers the whole output, so an additional state would fail the test
  // too.
  const std::regex statesForm(
      R"re(\{"battery_level":[0-9]+,"last_heartbeat":"[0-9]{4}-[0-9]{2}-[0-9]{2} )re"
      R"re([0-9]{2}:[0-9]{2}:[0-9]{2}","power_mode":"(normal|saver)"\}\n)re");
  EXPECT_TRUE(std::regex_match(states, statesForm)) << states;

  // README: trellquind run battery_flow --wait -p '{"state_value": 30}'
  Outcome run = verb({"run", "battery_flow", "--wait", "-p", R"({"state_value": 30})"});
  EXPECT_EQ(run.status, 0);
  // Fatal, because npos + 1 wraps to 0: without a space the prefix would be empty and the
  // comparison below would check less than it seems to.
  ASSERT_NE(run.out.find(' '), std::string::npos);
  const std::string prefix = run.out.substr(0, run.out.find(' ') + 1);
  EXPECT_TRUE(run.out.starts_with(prefix + "ExecuteFlow - Executing flow battery_flow from API\n" +
                                  prefix + "Execute - Flow battery_flow started\n"))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\nflow battery_flow finished\n")) << run.out;
  // The flow run by hand with 30 must have replaced the stored mode with "saver".
  EXPECT_EQ(verb({"states", "power_mode"}).out, "\"saver\"\n");
  // README: the level is a text, as the template made it.
  EXPECT_EQ(verb({"data", "battery"}).out, "{\"level\":\"30\"}\n");
  Outcome data = verb({"data"});
  EXPECT_EQ(data.out, "{\"battery\":{\"level\":\"30\"}}\n");

  // The manual: the heartbeat flow with a tick's variables logs them, no null.
  Outcome beat = verb({"run", "heartbeat_flow", "--wait", "-p",
                       R"({"date": "2026-05-01", "time": "08:05:00", "minute": 5})"});
  EXPECT_EQ(beat.status, 0) << beat.out;
  EXPECT_NE(beat.out.find("): Heartbeat at 08:05:00\n"), std::string::npos) << beat.out;
  // A template variable without a value would show up as null, so this checks that the three
  // parameters are all the flow needs.
  EXPECT_EQ(beat.out.find("null"), std::string::npos) << beat.out;
  EXPECT_EQ(verb({"states", "battery_level"}).out, "95\n");
  EXPECT_EQ(verb({"states", "last_heartbeat"}).out, "\"2026-05-01 08:05:00\"\n");

  Outcome metrics = verb({"metrics"});
  // The line break in front ties the match to the start of a line, so the name inside a comment
  // line of the metrics would not do.
  EXPECT_NE(metrics.out.find("\ntrellquind_build_info{version=\"" + kVersion + "\"} 1\n"),
            std::string::npos)
      << metrics.out;
  EXPECT_EQ(verb({"ping"}).out, "pong\n");
}

}  // namespace
}  // namespace tq
