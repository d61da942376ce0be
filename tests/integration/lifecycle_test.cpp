// The daemon's start, standby and shutdown, and its command line, through
// the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

// Starts the built daemon as a child process on a throwaway configuration directory and judges it
// by its log lines, its exit status and what it leaves behind. The usual path is that writeConfig
// fills the directory, DaemonProcess starts the binary, waitForLine shows how far it has come, and
// then a signal goes out and finish gives the status. The wait comes before the signal so that the
// daemon is known to have reached the state under test. Where that helper does not fit, a test
// spawns the binary itself or looks through /proc. The command line test needs no signal, as each
// of its cases ends by itself.
extern char** environ;

namespace tq {
namespace {

using testing::DaemonProcess;
using testing::TempDir;
using namespace std::chrono_literals;
using testing::envelope;
using testing::kListeningLine;

void writeConfig(const TempDir& dir, const std::string& sources, const std::string& flows) {
  dir.write("data_sources.json", envelope(sources));
  dir.write("actions.json", envelope("[]"));
  dir.write("flows.json", envelope(flows));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "test-secret"})"));
}

// Gives lines.size() when nothing matches, so EXPECT_LT(indexOf(a), indexOf(b)) fails if a is
// missing. It would pass if only b were missing, so callers wait for b first.
size_t indexOf(const std::vector<std::string>& lines, std::string_view part) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return i;
  }
  return lines.size();
}

TEST(DaemonLifecycle, StartsWithAFixedDirectoryAndExitsCleanlyOnSignals) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // The directory differs for each signal, so {dir} holds its place here and is replaced in the
  // loop; the 5 there is the length of "{dir}".
  const std::string starting =
      "Reload - starting trellquin - config path: {dir}, user: " + std::string(pw->pw_name) +
      ", uid: " + std::to_string(getuid());

  // Each signal gets a fresh directory and a fresh daemon, since the first one ends its daemon.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    writeConfig(dir, "[]", "[]");
    DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock"});
    ASSERT_TRUE(d.started()) << d.error();
    ASSERT_TRUE(d.waitForLine(kListeningLine)) << d.transcript();

    std::string want = starting;
    want.replace(want.find("{dir}"), 5, dir.str());
    auto lines = d.lines();
    EXPECT_LT(indexOf(lines, want), indexOf(lines, kListeningLine)) << d.transcript();
    EXPECT_EQ(d.count("error"), 0u) << d.transcript();
    // Every line starts with the local date and time.
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
    // regex_match must cover the whole line, which is why the pattern ends in ".*".
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, prefix)) << l;

    ASSERT_TRUE(d.signal(sig));
    EXPECT_EQ(d.finish(), 0) << d.transcript();
    EXPECT_EQ(d.count("Signal received, shutting down..."), 1u) << d.transcript();
  }
}

TEST(DaemonLifecycle, ExitsAtOnceWhileAFlowRunIsStillGoing) {
  TempDir dir;
  // The timer fires at once and its flow then waits an hour, so the run cannot end by itself
  // during the test.
  writeConfig(dir,
              R"([{"id": "go", "type": "timer", "enabled": true, "trigger": true,
                   "initial_delay": "0s"}])",
              R"([{"id": "slow", "enabled": true, "triggers": ["go"],
                   "steps": [{"type": "wait", "params": {"duration": "1h"}}]}])");
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock"});
  ASSERT_TRUE(d.started()) << d.error();
  // Shows that the run is inside its wait; a signal sent earlier could stop the daemon before
  // there was any run to leave behind.
  ASSERT_TRUE(d.waitForLine("Waiting 1h0m0s...")) << d.transcript();
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(), 0) << d.transcript();
  // Two seconds against a wait of one hour: the exit cannot have waited for the run. The missing
  // "finished" line below shows that the run was dropped and not completed.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(d.count("Execute - Flow slow finished"), 0u);
}

TEST(DaemonLifecycle, ASecondDaemonWhereOneAnswersIsRefusedAndTheSocketGoesAtExit) {
  TempDir dir;
  writeConfig(dir, "[]", "[]");
  const std::string sock = dir.str() + "/sock";
  DaemonProcess first({"-c", dir.str(), "-s", sock});
  ASSERT_TRUE(first.started()) << first.error();
  ASSERT_TRUE(first.waitForLine(kListeningLine)) << first.transcript();

  // Started only once the first one listens, so it is settled which of the two is refused.
  DaemonProcess second({"-c", dir.str(), "-s", sock});
  ASSERT_TRUE(second.started()) << second.error();
  // No signal is sent to the second daemon; it has to give up by itself, with status 1.
  EXPECT_EQ(second.finish(), 1) << second.transcript();
  EXPECT_EQ(second.count("Failed to start engine: another daemon answers on " + sock), 1u)
      << second.transcript();
  // The first daemon keeps its socket and answers on it.
  testing::UnixClient c(sock);
  ASSERT_TRUE(c.connected());
  c.send("{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(c.line(), R"({"ok":true,"data":{"system":{"pong":true}}})");

  ASSERT_TRUE(first.signal(SIGTERM));
  EXPECT_EQ(first.finish(), 0) << first.transcript();
  // Checked after finish, because the socket file has to be gone only once the daemon has exited.
  EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST(DaemonLifecycle, OtherSignalsDoNotEndTheDaemon) {
  TempDir dir;
  writeConfig(dir, "[]", "[]");
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock"});
  ASSERT_TRUE(d.started()) << d.error();
  ASSERT_TRUE(d.waitForLine(kListeningLine)) << d.transcript();
  // The default action of all four signals ends a process, so the daemon survives only by handling
  // or ignoring them. Waiting after each one lets a failure name the signal that caused it.
  for (int sig : {SIGHUP, SIGUSR1, SIGQUIT, SIGPIPE}) {
    ASSERT_TRUE(d.signal(sig));
    EXPECT_EQ(d.waitForExit(300ms), std::nullopt) << strsignal(sig) << "\n" << d.transcript();
  }
  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(), 0) << d.transcript();
}

TEST(DaemonLifecycle, KeepsRunningWhenItsStandardErrorIsClosed) {
  TempDir dir;
  const std::string ran = dir.str() + "/ran";
  writeConfig(dir,
              R"([{"id": "tick", "type": "timer", "enabled": true, "trigger": true,
                   "initial_delay": "300ms", "interval": "100ms"}])",
              R"([{"id": "log", "enabled": true, "triggers": ["tick"],
                   "steps": [{"type": "action", "action": "touch"}]}])");
  // Replaces the empty list from writeConfig. The command both prints and touches a file, because
  // the file still shows that the flow runs once the log can no longer be read.
  dir.write("actions.json",
            envelope(R"([{"id": "touch", "type": "shell", "command": "echo one; touch )" + ran +
                     R"("}])"));
  // With O_CLOEXEC the daemon gets neither end of the pipe except as descriptor 2, since dup2
  // clears the flag on the copy. If it inherited the read end, the pipe would still have a reader
  // and its writes would not fail.
  int errPipe[2];
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // argv needs writable char pointers, so every argument lives in a named string that stays in
  // place until the spawn.
  std::string binary = TQ_BINARY, c = "-c", path = dir.str(), s = "-s", sock = path + "/sock";
  std::vector<char*> argv = {binary.data(), c.data(), path.data(), s.data(), sock.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  // Read up to the first line, then nobody reads any more.
  char ch;
  // Reads one byte at a time to stop right after the newline; the loop also ends if the daemon
  // closes the pipe.
  while (::read(errPipe[0], &ch, 1) == 1 && ch != '\n') {
  }
  ::close(errPipe[0]);
  // The flow runs and logs into the closed pipe, again and again.
  std::filesystem::remove(ran);
  // Waits up to 100 * 20 ms = 2 s for the file to come back. A command already under way at the
  // removal could bring it back, so the same is done again after three more timer intervals.
  for (int i = 0; i < 100 && !std::filesystem::exists(ran); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  std::filesystem::remove(ran);
  for (int i = 0; i < 100 && !std::filesystem::exists(ran); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(ran));
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child is still running and its pid once it has ended.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "ended with wait status " << status;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by a signal fails WIFEXITED, so this tells a regular exit from a death by
  // SIGTERM.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// Processes whose command line is exactly `args` (NUL-separated).
std::vector<pid_t> processesRunning(const std::string& args) {
  std::vector<pid_t> found;
  std::error_code ec;
  // An error on opening the directory gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the entries of /proc with purely numeric names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has gone in the meantime reads as an empty string, which does not match.
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline != args) continue;
    // A zombie has ended already.
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state ...", and the name may hold parentheses itself, so the last
    // one counts. In "42 (sleep) Z" it is at 9 and the state at 11.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

TEST(DaemonLifecycle, StoppingEndsShellCommandsWithWhatTheyStarted) {
  TempDir dir;
  // A duration no other test uses, to find exactly these processes.
  const std::string duration = "300." + std::to_string(::getpid());
  // /proc ends each argument with a NUL. The lengths are given because a string built from the
  // bare literal would stop at the first NUL.
  const std::string sleepArgs = std::string("sleep\0", 6) + duration + std::string("\0", 1);
  writeConfig(dir,
              R"([{"id": "go", "type": "timer", "enabled": true, "trigger": true,
                   "initial_delay": "0s"}])",
              R"([{"id": "sleepy", "enabled": true, "triggers": ["go"],
                   "steps": [{"type": "action", "action": "sleeps"}]}])");
  // The command starts a further shell with two sleeps, one of them in the background, so ending
  // only the direct child would leave processes behind.
  dir.write("actions.json", envelope(R"([{"id": "sleeps", "type": "shell",
      "command": "sh -c 'sleep )" + duration +
                                     " & sleep " + duration + R"('"}])"));
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock"});
  ASSERT_TRUE(d.started()) << d.error();
  std::vector<pid_t> sleeps;
  // Polls for up to 250 * 20 ms = 5 s until both sleeps are there; a signal before that would
  // prove nothing about them.
  for (int i = 0; i < 250 && sleeps.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    sleeps = processesRunning(sleepArgs);
  }
  ASSERT_EQ(sleeps.size(), 2u) << d.transcript();
  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(), 0) << d.transcript();
  // Killed processes may take a moment to disappear from /proc after the daemon has exited, hence
  // up to 2 s more.
  for (int i = 0; i < 100 && !processesRunning(sleepArgs).empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(processesRunning(sleepArgs).empty());
  for (pid_t p : processesRunning(sleepArgs)) ::kill(p, SIGKILL);  // never left behind
}

TEST(DaemonLifecycle, EntersStandbyWithoutAUserConfiguration) {
  // Without -c the daemon looks under /home of this machine.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/home", ec)) {
    if (std::filesystem::exists(e.path() / ".config/vokmerel/trellquin")) {
      GTEST_SKIP() << "this machine has a configuration under " << e.path();
    }
  }
  TempDir dir;
  DaemonProcess d({"-s", dir.str() + "/sock"});
  ASSERT_TRUE(d.started()) << d.error();
  ASSERT_TRUE(d.waitForLine(kListeningLine)) << d.transcript();
  auto lines = d.lines();
  // The listening line is known to be there, so this fails both when the standby line is missing
  // and when it comes too late.
  EXPECT_LT(indexOf(lines, "Reload - user discovery failed, entering standby mode"),
            indexOf(lines, kListeningLine))
      << d.transcript();
  EXPECT_EQ(d.count("Reload - starting trellquin"), 0u);
  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(), 0) << d.transcript();
}

TEST(DaemonCommandLine, UsageAndExitStatus) {
  TempDir dir;
  const std::string sock = dir.str() + "/sock";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // "" when the usage comes first
    bool usage;
  };
  // Mistakes in the options give status 2 and the usage, bad variables status 1 and a single line.
  // An unknown long option is named with one dash and without its value, so "--bogus=1" shows as
  // "-bogus".
  const Case cases[] = {
      {{"-h"}, 0, "", true},
      {{"--help"}, 0, "", true},
      {{"-x"}, 2, "unknown option: -x", true},
      {{"-c"}, 2, "option needs a value: -c", true},
      {{"-c", dir.str(), "--bogus=1"}, 2, "unknown option: -bogus", true},
      // The variables are checked before any daemon is contacted.
      {{"-s", sock, "-e", "f", "-p", "[1, 2]"},
       1,
       "invalid variables JSON: expected a JSON object, got array",
       false},
      {{"-s", sock, "-e", "f", "-p=null"},
       1,
       "invalid variables JSON: expected a JSON object, got null",
       false},
      {{"-s", sock, "-e", "f", "-p", "{"}, 1, "invalid variables JSON: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
    DaemonProcess d(c.args);
    ASSERT_TRUE(d.started()) << d.error();
    EXPECT_EQ(d.finish(), c.status) << d.transcript();
    auto lines = d.lines();
    if (c.status == 0) {
      // A request for help is answered on standard output.
      EXPECT_TRUE(lines.empty()) << d.transcript();
      std::istringstream out(d.output());
      lines.clear();
      for (std::string line; std::getline(out, line);) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    size_t usageAt = c.firstLine.empty() ? 0 : 1;
    if (!c.firstLine.empty()) {
      // Only the beginning is compared, as the case with "{" goes on with the parser's own words.
      EXPECT_TRUE(lines[0].starts_with(c.firstLine)) << d.transcript();
    }
    if (c.usage) {
      ASSERT_GT(lines.size(), usageAt) << d.transcript();
      EXPECT_EQ(lines[usageAt], "Usage of trellquind:");
      auto s = std::find(lines.begin() + usageAt, lines.end(), "  -s string");
      ASSERT_TRUE(s != lines.end() && s + 1 != lines.end()) << d.transcript();
      EXPECT_EQ(*(s + 1),
                "    \tControl socket path (default \"/run/trellquind/trellquind.sock\")");
    } else {
      EXPECT_EQ(lines.size(), 1u) << d.transcript();
    }
    if (c.status != 0) {
      EXPECT_EQ(d.output(), "");
    }
  }
}

}  // namespace
}  // namespace tq
