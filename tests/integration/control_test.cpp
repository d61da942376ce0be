// The control socket, its broadcaster, the run-as list update through polkit
// and the command-line flow client, through the real binary.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::envelope;
using testing::exchangeAs;
using testing::kListeningLine;
using testing::TempDir;
using testing::UnixClient;
using namespace std::chrono_literals;

constexpr const char* kSecret = "s3cret<&>";
constexpr const char* kOk = R"({"ok":true})";

std::string secretFile(const std::string& secret) {
  return envelope(R"({"shared_secret": ")" + secret + R"("})");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Flows the tests fire: "t1" writes a state and logs; "big" stores a large
// state; "slow" waits for an hour; "rec" writes a data record.
const char* kFlows = R"([
  {"id": "f_state", "enabled": true, "triggers": ["t1"], "steps": [
    {"id": "s1", "type": "action", "action": "write_state", "params": {"key": "mode", "value": "{{mode}}"}},
    {"id": "s2", "type": "action", "action": "log", "params": {"message": "mode is {{mode}} <&>"}}]},
  {"id": "f_big", "enabled": true, "triggers": ["big"], "steps": [
    {"id": "b1", "type": "action", "action": "write_state", "params": {"key": "big", "value": "{{payload}}"}}]},
  {"id": "slow", "enabled": true, "triggers": [], "steps": [
    {"id": "w", "type": "wait", "params": {"duration": "1h"}}]},
  {"id": "rec", "enabled": true, "triggers": [], "steps": [
    {"id": "d1", "type": "action", "action": "write_data", "params": {"_data_record_name": "room", "temp": 21.5}}]}
])";

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users (the polkit tests' clients) must reach the socket.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    socketPath = dir.str() + "/run/tq/trellquind.sock";
    dir.write("data_sources.json", envelope("[]"));
    dir.write("actions.json", envelope("[]"));
    dir.write("flows.json", envelope(kFlows));
    dir.write("value_maps.json", envelope("{}"));
    dir.write("secret.json", secretFile(kSecret));
  }

  void start(std::vector<std::string> env = {}, std::vector<std::string> moreArgs = {}) {
    DaemonProcess::Options options;
    options.env = std::move(env);
    options.configErrorsExpected = configErrorsExpected;
    std::vector<std::string> args{"-c", dir.str(), "-s", socketPath, "-state", stateDir()};
    args.insert(args.end(), moreArgs.begin(), moreArgs.end());
    daemon = std::make_unique<DaemonProcess>(args, options);
    ASSERT_TRUE(daemon->started()) << daemon->error();
    ASSERT_TRUE(daemon->waitForLine(kListeningLine)) << daemon->transcript();
  }

  std::unique_ptr<UnixClient> connect() {
    auto c = std::make_unique<UnixClient>(socketPath);
    EXPECT_TRUE(c->connected()) << strerror(errno);
    return c;
  }

  std::unique_ptr<UnixClient> authenticated() {
    auto c = connect();
    c->send(std::string(R"({"secret":"s3cret\u003c&>"})") + "\n");
    EXPECT_EQ(c->line(), kOk);
    return c;
  }

  // Sends one request and returns its answer.
  std::string ask(UnixClient& c, const std::string& request) {
    c.send(request + "\n");
    return c.line().value_or("<no answer>");
  }

  std::string stateDir() const { return dir.str() + "/state"; }

  TempDir dir;
  std::string socketPath;
  std::unique_ptr<DaemonProcess> daemon;
  bool configErrorsExpected = false;  // set by tests that break the files on purpose
};

TEST_F(ControlSocket, SocketOwnerGroupModeAndItsFolder) {
  // A folder the daemon makes goes to the socket group.
  start();
  EXPECT_TRUE(daemon->waitForLine("StartUnixSocket - listening on " + socketPath));
  struct stat sb {};
  ASSERT_EQ(stat(socketPath.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0660u);
  EXPECT_EQ(sb.st_uid, getuid());
  EXPECT_EQ(sb.st_gid, 100u);
  const std::string folder = fs::path(socketPath).parent_path().string();
  ASSERT_EQ(stat(folder.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_gid, 100u);
  EXPECT_EQ(sb.st_mode & 0022, 0u);
  auto c = connect();
  EXPECT_EQ(ask(*c, R"({"cmd":"ping"})"), R"({"ok":true,"data":{"system":{"pong":true}}})");
}

TEST_F(ControlSocket, StaleSocketOrLinkIsReplacedAndAnExistingFolderKeepsItsGroup) {
  const std::string folder = fs::path(socketPath).parent_path().string();
  fs::create_directories(folder);
  ASSERT_EQ(chown(folder.c_str(), getuid(), getgid()), 0);
  // A socket left by an earlier run.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  start();
  auto c = connect();
  EXPECT_EQ(ask(*c, R"({"cmd":"ping"})"), R"({"ok":true,"data":{"system":{"pong":true}}})");
  struct stat sb {};
  ASSERT_EQ(stat(folder.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_gid, getgid());
  daemon.reset();

  // A link is removed, never what it points to; no temporary name is left.
  const std::string target = dir.write("elsewhere", "keep me");
  ASSERT_TRUE(fs::remove(socketPath));
  fs::create_symlink(target, socketPath);
  start();
  auto d = connect();
  EXPECT_EQ(ask(*d, R"({"cmd":"ping"})"), R"({"ok":true,"data":{"system":{"pong":true}}})");
  EXPECT_EQ(readFile(target), "keep me");
  ASSERT_EQ(lstat(socketPath.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0660u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ControlSocket, AnythingButASocketOrLinkAtTheSocketPathIsLeftAloneAndRefused) {
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a directory",
       [&] {
         fs::create_directories(socketPath);
         dir.write("run/tq/trellquind.sock/data", "precious");
       }},
      {"a regular file", [&] { dir.write("run/tq/trellquind.sock", "precious"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(socketPath).parent_path());
    c.plant();
    DaemonProcess d({"-c", dir.str(), "-s", socketPath});
    ASSERT_TRUE(d.started()) << d.error();
    EXPECT_EQ(d.finish(), 1) << d.transcript();
    EXPECT_EQ(d.count(socketPath + " is " + c.what + ", not a socket: refusing to remove it"), 1u)
        << d.transcript();
    const std::string kept = fs::is_directory(socketPath) ? socketPath + "/data" : socketPath;
    EXPECT_EQ(readFile(kept), "precious");
  }
}

TEST_F(ControlSocket, UnusableSocketFolderEndsTheDaemon) {
  dir.write("blocker", "a file where a folder should be");
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/blocker/run/tq.sock"});
  ASSERT_TRUE(d.started()) << d.error();
  EXPECT_EQ(d.finish(), 1) << d.transcript();
  EXPECT_EQ(d.count("StartUnixSocket - Failed to create socket dir: mkdir " + dir.str() +
                    "/blocker/run: Not a directory"),
            1u)
      << d.transcript();
}

TEST_F(ControlSocket, PingAndVersionNeedNoSecretOtherCommandsDo) {
  start();
  auto c = connect();
  EXPECT_EQ(ask(*c, R"({"cmd":"ping"})"), R"({"ok":true,"data":{"system":{"pong":true}}})");
  EXPECT_EQ(ask(*c, R"({"cmd":"version"})"),
            R"({"ok":true,"data":{"system":{"version":")" TQ_VERSION R"("}}})");
  EXPECT_EQ(ask(*c, R"({"cmd":"get_states"})"), R"({"ok":false,"error":"unauthenticated"})");
  EXPECT_TRUE(c->closedWithoutMore());

  // No command at all counts as one that needs the secret.
  auto d = connect();
  EXPECT_EQ(ask(*d, R"({"vars":{}})"), R"({"ok":false,"error":"unauthenticated"})");
  EXPECT_TRUE(d->closedWithoutMore());
}

TEST_F(ControlSocket, SecretsAreCheckedAndReloadedFromDisk) {
  start();
  // A wrong secret closes the connection, also one that had authenticated.
  auto wrong = connect();
  EXPECT_EQ(ask(*wrong, R"({"secret":"guess"})"), R"({"ok":false,"error":"unauthorized"})");
  EXPECT_TRUE(wrong->closedWithoutMore());
  auto later = authenticated();
  EXPECT_EQ(ask(*later, R"({"secret":5})"), R"({"ok":false,"error":"unauthorized"})");
  EXPECT_TRUE(later->closedWithoutMore());

  // A message holding a secret only authenticates: its command is not run.
  auto both = connect();
  EXPECT_EQ(ask(*both, R"({"secret":"s3cret<&>","cmd":"reload"})"), kOk);
  EXPECT_TRUE(both->silent());
  EXPECT_EQ(daemon->count("handleUnixConn - reloading"), 0u);

  // A secret written after start is accepted at once.
  dir.write("secret.json", secretFile("fresh"));
  auto fresh = connect();
  EXPECT_EQ(ask(*fresh, R"({"secret":"fresh"})"), kOk);
  EXPECT_EQ(ask(*fresh, R"({"cmd":"get_states"})"), kOk);

  // With an empty secret configured nothing matches, the empty text included.
  dir.write("secret.json", secretFile(""));
  auto empty = connect();
  EXPECT_EQ(ask(*empty, R"({"secret":""})"), R"({"ok":false,"error":"unauthorized"})");
  EXPECT_TRUE(empty->closedWithoutMore());

  // The secret never shows in the log.
  daemon->signal(SIGTERM);
  daemon->finish();
  for (const auto& l : daemon->lines()) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    EXPECT_EQ(l.find("fresh"), std::string::npos) << l;
  }
}

TEST_F(ControlSocket, FramingAnswersEveryObjectOnceAndClosesOnBadJson) {
  start();
  auto c = connect();
  // Two requests on one line, then one spread over several lines.
  c->send(R"({"cmd":"ping"}{"cmd":"version"})"
          "\n");
  EXPECT_EQ(c->line(), R"({"ok":true,"data":{"system":{"pong":true}}})");
  EXPECT_EQ(c->line(), R"({"ok":true,"data":{"system":{"version":")" TQ_VERSION R"("}}})");
  c->send("{\n  \"cmd\":\n");
  EXPECT_TRUE(c->silent(100ms));
  c->send("  \"ping\"\n}\n");
  EXPECT_EQ(c->line(), R"({"ok":true,"data":{"system":{"pong":true}}})");

  // Values that are not objects are ignored, as is a request field of the
  // wrong kind; the connection stays usable.
  c->send(R"([1,2] 7 "text" null {"cmd":"ping","trigger":[1]})"
          "\n");
  EXPECT_TRUE(c->silent());
  EXPECT_EQ(ask(*c, R"({"cmd":"version"})"),
            R"({"ok":true,"data":{"system":{"version":")" TQ_VERSION R"("}}})");

  // Malformed JSON ends the connection without an answer.
  c->send("{\"cmd\": ping}\n");
  EXPECT_TRUE(c->closedWithoutMore());
  auto d = connect();
  d->send("}{\"cmd\":\"ping\"}\n");
  EXPECT_TRUE(d->closedWithoutMore());
}

// A figure from the daemon's /proc/PID/status, such as "VmHWM" (kB) or
// "Threads".
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST_F(ControlSocket, OversizedRequestsAreRefusedWithoutBufferingThem) {
  start();
  const long before = procStatus(daemon->pid(), "VmHWM");
  ASSERT_GT(before, 0);
  // Before authentication a value may hold 64 KiB: a 20 MiB one is refused
  // early, without the daemon growing.
  auto c = connect();
  std::string huge = R"({"cmd":"ping","pad":")" + std::string(20 << 20, 'x') + "\"}\n";
  c->send(huge);  // may break off once the daemon has closed
  EXPECT_EQ(c->line(), R"({"ok":false,"error":"request too large"})");
  EXPECT_TRUE(c->closedWithoutMore());
  EXPECT_LT(procStatus(daemon->pid(), "VmHWM") - before, 8 * 1024) << "kB";
  // Just under the limit is fine.
  auto ok = connect();
  EXPECT_EQ(ask(*ok, R"({"cmd":"ping","pad":")" + std::string(60 << 10, 'x') + "\"}"),
            R"({"ok":true,"data":{"system":{"pong":true}}})");

  // After authentication the limit is 16 MiB.
  auto a = authenticated();
  std::string large =
      R"({"cmd":"get_states","pad":")" + std::string((16 << 20) + 10, 'x') + "\"}\n";
  a->send(large);
  EXPECT_EQ(a->line(), R"({"ok":false,"error":"request too large"})");
  EXPECT_TRUE(a->closedWithoutMore());

  // A number the decoder cannot hold is a bad request, not a broken stream;
  // a long integer is merely imprecise.
  for (auto* client : {connect().release(), authenticated().release()}) {
    std::unique_ptr<UnixClient> owned(client);
    EXPECT_EQ(ask(*owned, R"({"cmd":"ping","x":1e400})"),
              R"({"ok":false,"error":"invalid request: number out of range"})");
    EXPECT_EQ(ask(*owned, R"({"cmd":"ping","x":123456789012345678901234567890})"),
              R"({"ok":true,"data":{"system":{"pong":true}}})");
  }
}

TEST_F(ControlSocket, IdleClientsCostNoThreadsAndAreClosedInTime) {
  start();
  const long threadsBefore = procStatus(daemon->pid(), "Threads");
  auto early = connect();
  EXPECT_EQ(ask(*early, R"({"cmd":"ping"})"), R"({"ok":true,"data":{"system":{"pong":true}}})");
  std::vector<std::unique_ptr<UnixClient>> idle;
  for (int i = 0; i < 3000; ++i) {
    idle.push_back(std::make_unique<UnixClient>(socketPath));
    ASSERT_TRUE(idle.back()->connected()) << i << ": " << strerror(errno);
  }
  std::this_thread::sleep_for(300ms);
  // A little room for the engine's own tasks; a thread per client would be
  // thousands.
  EXPECT_LE(procStatus(daemon->pid(), "Threads"), threadsBefore + 8) << daemon->transcript();
  // A user holds at most 64 connections that have not authenticated: each
  // new one closed the one silent longest (the early client first), and the
  // newest are served at once.
  EXPECT_TRUE(early->closedWithoutMore(1ms));
  size_t closed = 0;
  for (auto& c : idle) closed += c->closedWithoutMore(1ms) ? 1 : 0;
  EXPECT_EQ(closed, idle.size() - 64) << daemon->transcript();
  EXPECT_EQ(ask(*idle.back(), R"({"cmd":"ping"})"),
            R"({"ok":true,"data":{"system":{"pong":true}}})");
  EXPECT_EQ(daemon->count("handleUnixConn - uid 0 holds 64 connections that have not "
                          "authenticated, closing the one silent longest"),
            1u)
      << daemon->transcript();
  idle.clear();

  // A client that has not authenticated within 10 s is closed.
  auto silent = connect();
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent->closedWithoutMore(12s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s);

  // So is one that starts with anything but an object.
  auto odd = connect();
  odd->send("[1]\n");
  EXPECT_TRUE(odd->closedWithoutMore());
}

TEST_F(ControlSocket, WrongSecretsAreAnsweredSlowlyWithoutHoldingUpOthers) {
  start();
  using SteadyClock = std::chrono::steady_clock;
  auto wrongAnswerTime = [&] {
    auto c = connect();
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(ask(*c, R"({"secret":"guess"})"), R"({"ok":false,"error":"unauthorized"})");
    return SteadyClock::now() - t0;
  };
  // 50 ms, then doubling.
  EXPECT_GE(wrongAnswerTime(), 50ms);
  EXPECT_GE(wrongAnswerTime(), 100ms);
  EXPECT_GE(wrongAnswerTime(), 200ms);
  EXPECT_GE(wrongAnswerTime(), 400ms);

  // While a guess waits for its answer, other clients are served at once.
  auto guesser = connect();
  guesser->send(R"({"secret":"guess"})"
                "\n");
  auto other = connect();
  const auto t0 = SteadyClock::now();
  EXPECT_EQ(ask(*other, R"({"cmd":"ping"})"), R"({"ok":true,"data":{"system":{"pong":true}}})");
  EXPECT_LT(SteadyClock::now() - t0, 300ms);
  EXPECT_EQ(guesser->line(), R"({"ok":false,"error":"unauthorized"})");
  EXPECT_GE(SteadyClock::now() - t0, 700ms);

  // A success starts the count again; an authenticated connection's wrong
  // secret waits too.
  auto good = authenticated();
  EXPECT_LT(wrongAnswerTime(), 500ms);
  const auto t1 = SteadyClock::now();
  EXPECT_EQ(ask(*good, R"({"secret":"guess"})"), R"({"ok":false,"error":"unauthorized"})");
  EXPECT_GE(SteadyClock::now() - t1, 100ms);

  // The failures are reported once a minute per user with a count.
  EXPECT_TRUE(daemon->waitForLine("wrong secret(s) from uid"));
  EXPECT_EQ(daemon->count("handleUnixConn - 1 wrong secret(s) from uid 0 since the last report"),
            1u)
      << daemon->transcript();
  EXPECT_EQ(daemon->count("wrong secret(s) from uid"), 1u) << daemon->transcript();
}

TEST_F(ControlSocket, SecretFileMustBeARegularFileOfSaneSize) {
  configErrorsExpected = true;
  // None of these may hang the start or exhaust memory; the daemon starts
  // without a secret, and a signal still ends it.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::string error;
  };
  const std::string secret = dir.str() + "/secret.json";
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       secret + " is not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "open " + secret + ": Too many levels of symbolic links"},
      {"large",
       [&](const std::string&) {
         dir.write("secret.json", std::string(1 << 20, ' ') + secretFile(kSecret));
       },
       secret + " is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(secret);
    c.plant(secret);
    start();
    EXPECT_EQ(daemon->count("LoadSecret - error loading " + secret + ": " + c.error), 1u)
        << daemon->transcript();
    auto client = connect();
    EXPECT_EQ(ask(*client, R"({"secret":"s3cret<&>"})"), R"({"ok":false,"error":"unauthorized"})");
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->finish(), 0);
  }
}

TEST_F(ControlSocket, SecretFileIsReadAgainOnlyWhenItChanged) {
  start();
  // Spoil the file in place, keeping its size and modification time: wrong
  // secrets do not read it again, so nothing is reported.
  const std::string path = dir.str() + "/secret.json";
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('#');
  }
  const timespec times[2] = {sb.st_atim, sb.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  for (int i = 0; i < 3; ++i) {
    auto c = connect();
    EXPECT_EQ(ask(*c, R"({"secret":"guess"})"), R"({"ok":false,"error":"unauthorized"})");
  }
  EXPECT_EQ(daemon->count("LoadSecret - error loading"), 0u) << daemon->transcript();
  auto ok = authenticated();
  // A new modification time is noticed.
  dir.write("secret.json", secretFile("fresh"));
  auto fresh = connect();
  EXPECT_EQ(ask(*fresh, R"({"secret":"fresh"})"), kOk);
}

TEST_F(ControlSocket, EveryCommand) {
  start();
  auto c = authenticated();
  EXPECT_EQ(ask(*c, R"({"cmd":"get_states"})"), kOk);
  EXPECT_EQ(ask(*c, R"({"cmd":"get_data"})"), kOk);
  EXPECT_EQ(ask(*c, R"({"cmd":"dance"})"), R"({"ok":false,"error":"unknown command"})");
  EXPECT_EQ(ask(*c, R"({"cmd":"trigger"})"), R"({"ok":false,"error":"missing trigger"})");
  EXPECT_EQ(ask(*c, R"({"cmd":"execute_flow","flow":""})"),
            R"({"ok":false,"error":"missing flow"})");

  // An unknown trigger is accepted; no flow runs.
  EXPECT_EQ(ask(*c, R"({"cmd":"trigger","trigger":"nobody-listens"})"), kOk);
  EXPECT_TRUE(daemon->waitForLine("HandleTriggerEvent - started for trigger: nobody-listens"));
  EXPECT_TRUE(daemon->waitForLine("handleUnixConn - executing trigger nobody-listens"));

  EXPECT_EQ(ask(*c, R"({"cmd":"trigger","trigger":"t1","vars":{"mode":"on"}})"), kOk);
  EXPECT_TRUE(daemon->waitForLine("Action_log - (flow: f_state, step: s2): mode is on <&>"));
  EXPECT_EQ(ask(*c, R"({"cmd":"execute_flow","flow":"rec"})"), kOk);
  EXPECT_TRUE(daemon->waitForLine("handleUnixConn - executing flow rec"));
  EXPECT_TRUE(daemon->waitForLine("ExecuteFlow - Executing flow rec from API"));
  for (int i = 0; i < 100 && ask(*c, R"({"cmd":"get_data"})") == kOk; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ask(*c, R"({"cmd":"get_states"})"), R"({"ok":true,"states":{"mode":"on"}})");
  EXPECT_EQ(ask(*c, R"({"cmd":"get_data"})"), R"({"ok":true,"data":{"room":{"temp":21.5}}})");

  EXPECT_EQ(ask(*c, R"({"cmd":"reload"})"), kOk);
  EXPECT_TRUE(daemon->waitForCount("Reload - starting trellquin", 2));
  EXPECT_EQ(daemon->count("handleUnixConn - reloading"), 1u);
  // States survive the reload.
  EXPECT_EQ(ask(*c, R"({"cmd":"get_states"})"), R"({"ok":true,"states":{"mode":"on"}})");
}

TEST_F(ControlSocket, FollowFlowWritesTheRunsLinesAndEndThenTakesRequestsAgain) {
  start();
  auto c = authenticated();
  EXPECT_EQ(ask(*c, R"({"cmd":"follow_flow"})"), R"({"ok":false,"error":"missing flow"})");
  EXPECT_EQ(ask(*c, R"({"cmd":"follow_flow","flow":"nope"})"),
            R"({"ok":false,"error":"unknown flow"})");

  const std::string answer =
      ask(*c, R"({"cmd":"follow_flow","flow":"f_state","vars":{"mode":"x"}})");
  std::smatch m;
  static const std::regex accepted(
      R"re(\{"ok":true,"data":\{"run":\{"run_id":"(\d+)","runs":1\}\}\})re");
  ASSERT_TRUE(std::regex_match(answer, m, accepted)) << answer;
  const std::string runId = m[1];
  std::vector<std::string> lines;
  for (;;) {
    auto line = c->line();
    ASSERT_TRUE(line) << "no run_end";
    lines.push_back(*line);
    if (line->find(R"("type":"run_end")") != std::string::npos) break;
  }
  const std::string logLine = R"({"line":"[)" + runId + R"(] )";
  EXPECT_EQ(lines.front(), logLine +
                               R"(ExecuteFlow - Executing flow f_state from API","run_id":")" +
                               runId + R"(","type":"run_log"})");
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          logLine +
              R"(Action_log - (flow: f_state, step: s2): mode is x \u003c\u0026\u003e","run_id":")" +
              runId + R"(","type":"run_log"})"),
      lines.end());
  EXPECT_EQ(lines.back(), R"({"errors":0,"flow_id":"f_state","outcome":"finished","run_id":")" +
                              runId + R"(","type":"run_end","unrecovered":0})");
  // Back to requests; the run's state was written.
  EXPECT_EQ(ask(*c, R"({"cmd":"get_states"})"), R"({"ok":true,"states":{"mode":"x"}})");
}

TEST_F(ControlSocket, ListenersReceiveStateUpdatesAndLogLinesBetweenResponses) {
  start();
  auto listener = authenticated();
  EXPECT_EQ(ask(*listener, R"({"cmd":"listen"})"), kOk);
  auto other = authenticated();
  EXPECT_EQ(ask(*other, R"({"cmd":"trigger","trigger":"t1","vars":{"mode":"<on>"}})"), kOk);

  EXPECT_EQ(listener->line(), R"({"key":"mode","type":"state_update","value":"\u003con\u003e"})");
  auto log = listener->line();
  ASSERT_TRUE(log);
  static const std::regex want(
      R"(\{"flow_id":"f_state","message":"mode is \\u003con\\u003e \\u003c\\u0026\\u003e","run_id":"\d+","step_id":"s2","type":"log"\})");
  EXPECT_TRUE(std::regex_match(*log, want)) << *log;

  // The subscribed connection still gets answers to its own requests.
  EXPECT_EQ(ask(*listener, R"({"cmd":"get_states"})"),
            R"({"ok":true,"states":{"mode":"\u003con\u003e"}})");
  // A connection that did not ask to listen gets nothing pushed.
  EXPECT_TRUE(other->silent());
}

TEST_F(ControlSocket, StalledSubscriberIsDroppedOthersKeepReceiving) {
  start();
  auto stalled = authenticated();
  EXPECT_EQ(ask(*stalled, R"({"cmd":"listen"})"), kOk);
  auto reader = authenticated();
  EXPECT_EQ(ask(*reader, R"({"cmd":"listen"})"), kOk);

  // The reader takes every line as it comes; the stalled one reads nothing.
  constexpr int kMessages = 20;
  std::vector<std::string> received;
  std::thread readLoop([&] {
    while (received.size() < kMessages) {
      auto l = reader->line(10s);
      if (!l) break;
      received.push_back(*l);
    }
  });
  auto control = authenticated();
  const std::string payload(64 * 1024, 'x');
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(ask(*control, R"({"cmd":"trigger","trigger":"big","vars":{"payload":")" +
                                std::to_string(i) + payload + "\"}}"),
              kOk);
    // One state write at a time keeps the broadcast queue from filling.
    ASSERT_TRUE(daemon->waitForCount("Action_write_state - 'big'", i + 1)) << daemon->transcript();
  }
  readLoop.join();
  EXPECT_EQ(received.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(daemon->count("Broadcast buffer full"), 0u);

  // The stalled subscriber got what fitted into its socket, then was closed.
  std::vector<std::string> got;
  EXPECT_TRUE(stalled->drainUntilClosed(got));
  EXPECT_LT(got.size(), static_cast<size_t>(kMessages));
}

// --- update_privileged_config ------------------------------------------------

constexpr uid_t kNobody = 65534;  // granted by the test rules
constexpr uid_t kDaemonUser = 1;  // refused
constexpr uid_t kBinUser = 2;     // would have to authenticate as an administrator

std::string updateRequest(const std::string& list) {
  return std::string(R"({"secret":"s3cret<&>"})") + "\n" +
         R"({"cmd":"update_privileged_config","allowed_run_as":)" + list + "}\n";
}

TEST_F(ControlSocket, PrivilegedListUpdateGrantedAndDeniedByPolkit) {
  TQ_REQUIRE_SERVICE(bus, "TQ_SYSTEM_BUS");
  // polkit is asked on the bus the option names, whatever the environment says.
  start({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir.str() + "/no-bus.sock"}, {"-system-bus", bus});
  const std::string file = dir.str() + "/privileged.json";

  // A plain "no" and a "yes after authenticating" (no agent can ask here)
  // are both refusals.
  for (uid_t uid : {kDaemonUser, kBinUser}) {
    SCOPED_TRACE(uid);
    pid_t pid = 0;
    EXPECT_EQ(exchangeAs(uid, uid, socketPath, updateRequest(R"(["daemon"])"), 2, &pid),
              std::string(kOk) + "\n" + R"({"ok":false,"error":"not authorized"})" + "\n");
    EXPECT_TRUE(daemon->waitForLine(
        "handleUnixConn - update_privileged_config requested by pid=" + std::to_string(pid) +
        " uid=" + std::to_string(uid) + ", checking polkit authorization"));
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_TRUE(
      daemon->waitForCount("handleUnixConn - update_privileged_config - denied by polkit", 2));

  pid_t pid = 0;
  EXPECT_EQ(exchangeAs(kNobody, kNobody, socketPath, updateRequest(R"(["daemon","bin"])"), 2, &pid),
            std::string(kOk) + "\n" + kOk + "\n");
  EXPECT_TRUE(daemon->waitForLine(
      "handleUnixConn - update_privileged_config requested by pid=" + std::to_string(pid) +
      " uid=65534, checking polkit authorization"));
  EXPECT_TRUE(daemon->waitForLine(
      "handleUnixConn - update_privileged_config - success, allowed_run_as=[daemon bin]"));
  EXPECT_EQ(readFile(file),
            "{\n  \"version\": 1,\n  \"generation\": 1,\n  \"allowed_run_as\": [\n    "
            "\"daemon\",\n    \"bin\"\n  ]\n}");
  struct stat sb {};
  ASSERT_EQ(stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  EXPECT_EQ(sb.st_uid, 0u);

  // Without a list the file holds null.
  EXPECT_EQ(exchangeAs(kNobody, kNobody, socketPath,
                       std::string(R"({"secret":"s3cret<&>"})") + "\n" +
                           R"({"cmd":"update_privileged_config"})" + "\n",
                       2, nullptr),
            std::string(kOk) + "\n" + kOk + "\n");
  EXPECT_EQ(readFile(file),
            "{\n  \"version\": 1,\n  \"generation\": 2,\n  \"allowed_run_as\": null\n}");
  // The approved list is recorded where only root can look.
  ASSERT_EQ(stat(stateDir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((stateDir() + "/privileged.state").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
}

TEST_F(ControlSocket, OnlyTheListApprovedLastIsTrusted) {
  TQ_REQUIRE_SERVICE(bus, "TQ_SYSTEM_BUS");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the list and switch users";
  dir.write("actions.json", envelope(R"([{"id": "as_daemon", "type": "shell",
                                          "command": "id -un", "run_as": "daemon"}])"));
  dir.write("flows.json", envelope(R"([{"id": "runas", "enabled": true, "steps": [
                                        {"id": "a", "type": "action", "action": "as_daemon"}]}])"));
  start({"DBUS_SYSTEM_BUS_ADDRESS=" + bus});
  auto c = authenticated();
  const std::string file = dir.str() + "/privileged.json";
  auto update = [&](const std::string& list) {
    EXPECT_EQ(exchangeAs(kNobody, kNobody, socketPath, updateRequest(list), 2, nullptr),
              std::string(kOk) + "\n" + kOk + "\n");
  };
  const std::string denied = "Action_shell - run_as \"daemon\" denied: ";
  auto runsAs = [&](const std::string& want) {
    EXPECT_EQ(ask(*c, R"({"cmd":"execute_flow","flow":"runas"})"), kOk);
    EXPECT_TRUE(daemon->waitForLine(want)) << daemon->transcript();
  };

  update(R"(["daemon"])");
  const std::string first = readFile(file);
  runsAs("Action_shell - output: daemon");
  update(R"(["bin"])");
  runsAs(denied + "user \"daemon\" is not in privileged config's allowed_run_as list");

  // What the folder's owner might put back: each is root's and 0644, as the
  // daemon once wrote it.
  auto plant = [&](const std::string& content) {
    fs::remove(file);
    dir.write("privileged.json", content);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  };
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"the list approved before", first,
       denied + "privileged config " + file +
           " is an older generation (1) than the approved one (2) - refusing"},
      {"a list from before generations", R"({"version": 1, "allowed_run_as": ["daemon"]})",
       denied + "privileged config " + file +
           " is an older generation (0) than the approved one (2) - refusing"},
      {"the current generation, altered",
       "{\n  \"version\": 1,\n  \"generation\": 2,\n  \"allowed_run_as\": [\"daemon\"]\n}",
       denied + "privileged config " + file +
           " does not match the approved generation 2 - refusing"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    plant(tc.content);
    runsAs(tc.want);
  }
}

// The polkit check asks on the system bus of -system-bus, which defaults to
// DBUS_SYSTEM_BUS_ADDRESS: the option wins over the environment.
TEST_F(ControlSocket, PrivilegedListUpdateWithoutPolkitLeavesTheFileAlone) {
  TQ_REQUIRE_SERVICE(bareBus, "TQ_SYSTEM_BUS_NO_POLKIT");
  TQ_REQUIRE_SERVICE(polkitBus, "TQ_SYSTEM_BUS");
  const std::string file = dir.write("privileged.json", "untouched");
  const std::string nowhere = "unix:path=" + dir.str() + "/no-bus.sock";
  struct Case {
    std::string bus;
    std::vector<std::string> args;
    std::string errorStart;
  } cases[] = {
      {bareBus, {}, "authorization check failed: CheckAuthorization failed: "},
      {nowhere,
       {},
       "authorization check failed: could not connect to system bus: No such file or directory"},
      {polkitBus,
       {"-system-bus", nowhere},
       "authorization check failed: could not connect to system bus: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus);
    start({"DBUS_SYSTEM_BUS_ADDRESS=" + c.bus}, c.args);
    auto client = authenticated();
    std::string answer =
        ask(*client, R"({"cmd":"update_privileged_config","allowed_run_as":["daemon"]})");
    EXPECT_TRUE(answer.starts_with(R"({"ok":false,"error":")" + c.errorStart)) << answer;
    EXPECT_TRUE(daemon->waitForLine(
        "handleUnixConn - update_privileged_config - authorization check failed: "));
    EXPECT_EQ(readFile(file), "untouched");
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->finish(), 0);
  }
}

TEST_F(ControlSocket, RunAsListIsTrustedOnlyWhenRootOwnedAndNotAWritableOrLinkedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the list and switch users";
  dir.write("actions.json", envelope(R"([{"id": "as_daemon", "type": "shell",
                                          "command": "id -un", "run_as": "daemon"}])"));
  dir.write("flows.json", envelope(R"([{"id": "runas", "enabled": true, "steps": [
                                        {"id": "a", "type": "action", "action": "as_daemon"}]}])"));
  start();
  auto c = authenticated();
  const std::string file = dir.str() + "/privileged.json";
  const std::string listed = R"({"version": 1, "allowed_run_as": ["daemon"]})";
  auto plant = [&](const std::string& content, mode_t mode, uid_t owner) {
    fs::remove(file);
    dir.write("privileged.json", content);
    chmod(file.c_str(), mode);
    chown(file.c_str(), owner, static_cast<gid_t>(-1));
  };
  const std::string denied = "Action_shell - run_as \"daemon\" denied: ";
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string want;
  } cases[] = {
      {"no file", [&] { fs::remove(file); },
       denied + "privileged config not found: open " + file + ": No such file or directory"},
      {"owned by the user", [&] { plant(listed, 0644, 65534); },
       denied + "privileged config " + file +
           " is not owned by root (owned by uid 65534) - refusing"},
      {"group-writable", [&] { plant(listed, 0664, 0); },
       denied + "privileged config " + file +
           " is writable by group or other (mode -rw-rw-r--) - refusing"},
      {"a link to a trusted list",
       [&] {
         const std::string target = dir.write("elsewhere.json", listed);
         chmod(target.c_str(), 0644);
         fs::remove(file);
         fs::create_symlink(target, file);
       },
       denied + "privileged config not found: open " + file +
           ": Too many levels of symbolic links"},
      {"name not listed", [&] { plant(R"({"allowed_run_as": ["Daemon", "bin"]})", 0644, 0); },
       denied + "user \"daemon\" is not in privileged config's allowed_run_as list"},
      {"listed", [&] { plant(listed, 0644, 0); }, "Action_shell - output: daemon"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.setUp();
    EXPECT_EQ(ask(*c, R"({"cmd":"execute_flow","flow":"runas"})"), kOk);
    EXPECT_TRUE(daemon->waitForLine(tc.want)) << daemon->transcript();
  }
}

// Another user's silent connections keep nobody waiting: a client of user
// nobody holds 300 of them, and the owner's ping, states and followed run
// are answered at once. (The time each takes is measured in
// bench/control_fairness_bench; the bound here is generous.)
TEST_F(ControlSocket, AnotherUsersIdleConnectionsKeepNoOneWaiting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  int ready[2], hold[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  const pid_t pid = fork();
  if (pid == 0) {
    // System calls only: the test program has other threads.
    close(ready[0]);
    close(hold[1]);
    gid_t groups[] = {100};
    if (setgroups(1, groups) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(10);
    }
    int opened = 0;
    for (int i = 0; i < 300; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++opened;
    }
    (void)!write(ready[1], &opened, sizeof opened);
    char c;
    (void)!read(hold[0], &c, 1);  // until the test is done
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  int opened = 0;
  EXPECT_EQ(read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  close(ready[0]);
  EXPECT_EQ(opened, 300);
  EXPECT_TRUE(
      daemon->waitForLine("handleUnixConn - uid 65534 holds 64 connections that have not "
                          "authenticated, closing the one silent longest"))
      << daemon->transcript();

  using SteadyClock = std::chrono::steady_clock;
  auto timed = [](const std::function<void()>& fn) {
    const auto t0 = SteadyClock::now();
    fn();
    return SteadyClock::now() - t0;
  };
  EXPECT_LT(timed([&] {
              auto c = connect();
              EXPECT_EQ(ask(*c, R"({"cmd":"ping"})"),
                        R"({"ok":true,"data":{"system":{"pong":true}}})");
            }),
            1s);
  EXPECT_LT(timed([&] {
              auto c = authenticated();
              EXPECT_EQ(ask(*c, R"({"cmd":"get_states"})"), kOk);
            }),
            1s);
  EXPECT_LT(timed([&] {
              auto c = authenticated();
              c->send(R"({"cmd":"follow_flow","flow":"rec"})"
                      "\n");
              bool ended = false;
              while (auto line = c->line()) {
                if ((ended = line->find(R"("type":"run_end")") != std::string::npos)) break;
              }
              EXPECT_TRUE(ended);
            }),
            1s);
  close(hold[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// --- the command-line flow client -------------------------------------------

TEST_F(ControlSocket, FlowClientExitStatusesAndMessages) {
  auto client = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"-c", dir.str(), "-s", socketPath};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<DaemonProcess>(args);
  };

  // No daemon: the connection error.
  auto none = client({"-e", "slow"});
  EXPECT_EQ(none->finish(), 1);
  EXPECT_EQ(none->lines(), std::vector<std::string>{"trellquind not running: connect " +
                                                    socketPath + ": No such file or directory"});

  start();
  // Accepted at once, although the flow waits an hour.
  auto started = std::chrono::steady_clock::now();
  auto ok = client({"-e", "slow", "-p", "{}"});
  EXPECT_EQ(ok->finish(), 0) << ok->transcript();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(ok->transcript().find("failed"), std::string::npos) << ok->transcript();
  EXPECT_TRUE(daemon->waitForLine("ExecuteFlow - Executing flow slow from API"));
  EXPECT_TRUE(daemon->waitForLine("Waiting 1h0m0s..."));

  // Variables reach the flow.
  auto vars = client({"-e", "rec", "-p", R"({"unused": 1})"});
  EXPECT_EQ(vars->finish(), 0) << vars->transcript();
  EXPECT_TRUE(daemon->waitForLine("handleUnixConn - executing flow rec"));

  // A flow that does not exist starts nothing: a failure.
  auto unknown = client({"-e", "nope"});
  EXPECT_EQ(unknown->finish(), 1);
  EXPECT_EQ(unknown->lines(), std::vector<std::string>{"execute_flow failed: unknown flow"});

  // A wrong secret in the client's secret file.
  TempDir other;
  other.write("secret.json", secretFile("wrong"));
  auto refused = std::make_unique<DaemonProcess>(
      std::vector<std::string>{"-c", other.str(), "-s", socketPath, "-e", "slow"});
  EXPECT_EQ(refused->finish(), 1);
  EXPECT_EQ(refused->lines(), std::vector<std::string>{"authentication failed"});
}

}  // namespace
}  // namespace tq
