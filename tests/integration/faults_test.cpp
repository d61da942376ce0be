// Faults through the real binary: a kill in the middle of a run-as list
// update, a full disk, a missing or read-only state folder, descriptors run
// out, a broker that dies in a burst, a wall clock set back and forward.
// Each shows that nothing is lost or corrupted, that the daemon says what
// happened, and that it recovers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/ports.h"
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

namespace tq {
namespace {

using testing::exchangeAs;
using testing::freePort;

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::envelope;
using testing::kListeningLine;
using testing::TempDir;
using testing::UnixClient;
using namespace std::chrono_literals;

constexpr const char* kOk = R"({"ok":true})";
constexpr const char* kAuth = R"({"secret":"s3cret"})";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> listFolder(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A configuration folder and state folder, and the daemon on them.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users (the polkit-authorised client) must reach the socket.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    socketPath = dir.str() + "/run/trellquind.sock";
    configDir = dir.str() + "/config";
    fs::create_directory(configDir);
    fs::permissions(configDir, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    stateDir = dir.str() + "/state";
    writeConfig("data_sources.json", "[]");
    writeConfig("actions.json", "[]");
    writeConfig("flows.json", "[]");
    writeConfig("value_maps.json", "{}");
    writeConfig("secret.json", R"({"shared_secret": "s3cret"})");
  }

  void writeConfig(const std::string& name, const std::string& data) {
    std::ofstream(configDir + "/" + name) << envelope(data);
  }

  std::unique_ptr<DaemonProcess> startDaemon(std::vector<std::string> env = {},
                                             std::vector<std::string> extra = {}) {
    DaemonProcess::Options options;
    options.env = std::move(env);
    std::vector<std::string> args{"-c", configDir, "-s", socketPath, "-state", stateDir};
    args.insert(args.end(), extra.begin(), extra.end());
    auto d = std::make_unique<DaemonProcess>(args, options);
    EXPECT_TRUE(d->started()) << d->error();
    EXPECT_TRUE(d->waitForLine(kListeningLine, 20s)) << d->transcript();
    return d;
  }

  std::unique_ptr<UnixClient> authenticated() {
    auto c = std::make_unique<UnixClient>(socketPath);
    EXPECT_TRUE(c->connected()) << strerror(errno);
    c->send(std::string(kAuth) + "\n");
    EXPECT_EQ(c->line(), kOk);
    return c;
  }

  static std::string ask(UnixClient& c, const std::string& request) {
    c.send(request + "\n");
    return c.line(10s).value_or("<no answer>");
  }

  TempDir dir;
  std::string socketPath, configDir, stateDir;
};

// The answer to an update of the run-as list to `list` (JSON).
std::string updateRunAs(const std::string& socketPath, const std::string& list) {
  std::string got =
      // As nobody, whom the test polkit rules allow to update the list.
      exchangeAs(65534, 65534, socketPath,
                 std::string(kAuth) + "\n" +
                     R"({"cmd":"update_privileged_config","allowed_run_as":)" + list + "}\n",
                 2);
  if (got.starts_with(std::string(kOk) + "\n")) got.erase(0, std::strlen(kOk) + 1);
  if (got.ends_with("\n")) got.pop_back();
  return got;
}

// Mounts made here are seen by this thread and the processes it starts, and
// by nobody else: the first call moves the calling thread (every test runs
// on the main thread) into a mount namespace of its own.
bool privateMounts() {
  static const bool ok = [] {
    if (unshare(CLONE_NEWNS) != 0) return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return ok;
}

// A small tmpfs, unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, size_t bytes) : path_(path) {
    fs::create_directories(path);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Takes every free block; false when the disk did not fill.
  bool fill() {
    const std::string filler = path_ + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string chunk(65536, 'x');
    for (size_t size : {size_t{65536}, size_t{4096}, size_t{1}}) {
      while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
  }
  void release() { fs::remove(path_ + "/filler"); }

 private:
  std::string path_;
  bool mounted_ = false;
};

// --- a full disk ---------------------------------------------------------------

TEST_F(Faults, FullDiskKeepsEveryOldFileWholeAndRecovers) {
  TQ_REQUIRE_SERVICE(bus, "TQ_SYSTEM_BUS");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount and switch users";
  ASSERT_TRUE(privateMounts()) << strerror(errno);
  // The configuration folder on one small disk; the state folder, a
  // database and a command's output file on another.
  const std::string disk1 = dir.str() + "/disk1", disk2 = dir.str() + "/disk2";
  SmallDisk configDisk(disk1, 256 * 1024), dataDisk(disk2, 256 * 1024);
  ASSERT_TRUE(configDisk.mounted() && dataDisk.mounted()) << strerror(errno);
  for (const auto& name : listFolder(configDir)) fs::copy(configDir + "/" + name, disk1);
  configDir = disk1;
  stateDir = disk2 + "/state";
  fs::create_directories(disk2 + "/db");
  const std::string db = disk2 + "/db/data.sqlite", out = disk2 + "/out.txt";
  writeConfig("actions.json", R"j([
    {"id": "as_daemon", "type": "shell", "command": "id -un", "run_as": "daemon"},
    {"id": "as_bin", "type": "shell", "command": "id -un", "run_as": "bin"},
    {"id": "create", "type": "sqlite_query", "path": ")j" +
                                  db + R"j(",
     "query": "CREATE TABLE t (n INTEGER)"},
    {"id": "insert", "type": "sqlite_query", "path": ")j" +
                                  db + R"j(",
     "query": "INSERT INTO t VALUES ({{n}})"},
    {"id": "append", "type": "shell", "command": "echo line {{n}} | tee )j" +
                                  out + R"j(.{{n}}"}])j");
  writeConfig("flows.json", R"([
    {"id": "daemon", "enabled": true, "steps": [{"id": "a", "type": "action", "action": "as_daemon"}]},
    {"id": "bin", "enabled": true, "steps": [{"id": "a", "type": "action", "action": "as_bin"}]},
    {"id": "create", "enabled": true, "steps": [{"id": "a", "type": "action", "action": "create"}]},
    {"id": "write", "enabled": true, "steps": [
      {"id": "a", "type": "action", "action": "insert", "params": {"n": "{{n}}"}},
      {"id": "b", "type": "action", "action": "append", "params": {"n": "{{n}}"}}]}])");
  auto daemon = startDaemon({"DBUS_SYSTEM_BUS_ADDRESS=" + bus});
  auto c = authenticated();
  const std::string file = configDir + "/privileged.json";
  const std::string record = stateDir + "/privileged.state";
  std::map<std::string, size_t> runs;
  auto run = [&](const std::string& flow, const std::string& vars = "{}") {
    EXPECT_EQ(ask(*c, R"({"cmd":"execute_flow","flow":")" + flow + R"(","vars":)" + vars + "}"),
              kOk);
    // Wait for the run's end before looking at what it wrote.
    EXPECT_TRUE(daemon->waitForCount("Execute - Flow " + flow + " finished", ++runs[flow], 20s))
        << daemon->transcript();
  };
  // The numbers in the database, as another program reads them.
  auto rows = [&] {
    std::string got;
    FILE* p = popen(("python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1])"
                     ".execute(\"SELECT group_concat(n) FROM t\").fetchone()[0])' " +
                     db)
                        .c_str(),
                    "r");
    if (!p) return got;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) got += buf;
    pclose(p);
    return got;
  };

  ASSERT_EQ(updateRunAs(socketPath, R"(["daemon"])"), kOk);
  const std::string list = readFile(file), approved = readFile(record);
  run("create");
  for (int n = 1; n <= 2; ++n) run("write", R"({"n":)" + std::to_string(n) + "}");
  ASSERT_EQ(readFile(out + ".2"), "line 2\n");
  ASSERT_EQ(rows(), "1,2\n");

  // The configuration folder is full: the list cannot be written.
  ASSERT_TRUE(configDisk.fill());
  EXPECT_EQ(updateRunAs(socketPath, R"(["bin"])"),
            R"({"ok":false,"error":"write failed: cannot write )" + file +
                R"(: No space left on device"})");
  EXPECT_TRUE(
      daemon->waitForLine("handleUnixConn - update_privileged_config - write failed: "
                          "cannot write " +
                          file + ": No space left on device"));
  EXPECT_EQ(readFile(file), list);
  EXPECT_EQ(readFile(record), approved);
  run("daemon");
  EXPECT_TRUE(daemon->waitForLine("Action_shell - output: daemon")) << daemon->transcript();
  configDisk.release();

  // The data disk is full: the record, the database and the command's
  // output cannot be written; each old file stays as it was.
  ASSERT_TRUE(dataDisk.fill());
  EXPECT_EQ(updateRunAs(socketPath, R"(["bin"])"),
            R"({"ok":false,"error":"write failed: cannot write )" + record +
                R"(: No space left on device"})");
  EXPECT_EQ(readFile(file), list);
  EXPECT_EQ(readFile(record), approved);
  run("write", R"({"n":3})");
  EXPECT_TRUE(daemon->waitForLine("[5] Action_sqlite_query - exec error: " + db +
                                  ": database or disk is full | Query: INSERT INTO t VALUES (3)"));
  EXPECT_TRUE(
      daemon->waitForLine("[5] Action_shell - error: exit status 1, output: line 3\\ntee: " + out +
                          ".3: No space left on device\\n"))
      << daemon->transcript();
  EXPECT_EQ(readFile(out + ".2"), "line 2\n");
  EXPECT_EQ(rows(), "1,2\n");
  run("daemon");
  EXPECT_EQ(daemon->count("Action_shell - output: daemon"), 2u);
  // Nothing half-written is left.
  EXPECT_EQ(listFolder(configDir),
            (std::vector<std::string>{"actions.json", "data_sources.json", "flows.json",
                                      "privileged.json", "secret.json", "value_maps.json"}));
  EXPECT_EQ(listFolder(stateDir), std::vector<std::string>{"privileged.state"});
  dataDisk.release();

  // Space is back: everything works again.
  EXPECT_EQ(updateRunAs(socketPath, R"(["bin"])"), kOk);
  run("bin");
  EXPECT_TRUE(daemon->waitForLine("Action_shell - output: bin")) << daemon->transcript();
  run("write", R"({"n":4})");
  EXPECT_EQ(readFile(out + ".4"), "line 4\n");
  EXPECT_EQ(rows(), "1,2,4\n");
}

// --- a missing or read-only state folder -----------------------------------------

TEST_F(Faults, MissingOrReadOnlyStateFolder) {
  TQ_REQUIRE_SERVICE(bus, "TQ_SYSTEM_BUS");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount and switch users";
  ASSERT_TRUE(privateMounts()) << strerror(errno);
  writeConfig("actions.json", R"([
    {"id": "as_daemon", "type": "shell", "command": "id -un", "run_as": "daemon"},
    {"id": "as_bin", "type": "shell", "command": "id -un", "run_as": "bin"}])");
  writeConfig("flows.json", R"([
    {"id": "daemon", "enabled": true, "steps": [{"id": "a", "type": "action", "action": "as_daemon"}]},
    {"id": "bin", "enabled": true, "steps": [{"id": "a", "type": "action", "action": "as_bin"}]}])");
  // Its parent is missing too, so the daemon cannot make it.
  const std::string parent = dir.str() + "/var";
  stateDir = parent + "/state";
  const std::string file = configDir + "/privileged.json";
  const std::string record = stateDir + "/privileged.state";
  auto daemon = startDaemon({"DBUS_SYSTEM_BUS_ADDRESS=" + bus});
  auto c = authenticated();
  auto runAs = [&](const std::string& user, const std::string& want) {
    EXPECT_EQ(ask(*c, R"({"cmd":"execute_flow","flow":")" + user + "\"}"), kOk);
    EXPECT_TRUE(daemon->waitForLine(want, 10s)) << daemon->transcript();
  };
  const std::string denied = "Action_shell - run_as \"bin\" denied: ";

  EXPECT_EQ(updateRunAs(socketPath, R"(["daemon"])"),
            R"({"ok":false,"error":"write failed: mkdir )" + stateDir +
                R"(: No such file or directory"})");
  EXPECT_TRUE(
      daemon->waitForLine("handleUnixConn - update_privileged_config - write failed: mkdir " +
                          stateDir + ": No such file or directory"));
  EXPECT_FALSE(fs::exists(file));
  runAs("daemon", "Action_shell - run_as \"daemon\" denied: privileged config not found: open " +
                      file + ": No such file or directory");
  // Once the folder can be made, the list is written and trusted.
  fs::create_directory(parent);
  EXPECT_EQ(updateRunAs(socketPath, R"(["daemon"])"), kOk);
  runAs("daemon", "Action_shell - output: daemon");
  const std::string list = readFile(file), approved = readFile(record);

  // Read-only: the update is refused and the list in force stays.
  ASSERT_EQ(mount(stateDir.c_str(), stateDir.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, stateDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << strerror(errno);
  EXPECT_EQ(updateRunAs(socketPath, R"(["bin"])"),
            R"({"ok":false,"error":"write failed: cannot write )" + record +
                R"(: Read-only file system"})");
  EXPECT_EQ(readFile(file), list);
  EXPECT_EQ(listFolder(configDir),
            (std::vector<std::string>{"actions.json", "data_sources.json", "flows.json",
                                      "privileged.json", "secret.json", "value_maps.json"}));
  runAs("bin", denied + "user \"bin\" is not in privileged config's allowed_run_as list");
  // A restart on the read-only folder changes nothing.
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->finish(10s), 0);
  daemon = startDaemon({"DBUS_SYSTEM_BUS_ADDRESS=" + bus});
  EXPECT_EQ(daemon->count("recoverPrivilegedConfig - "), 0u) << daemon->transcript();
  c = authenticated();
  runAs("daemon", "Action_shell - output: daemon");
  ASSERT_EQ(umount2(stateDir.c_str(), 0), 0) << strerror(errno);
  EXPECT_EQ(updateRunAs(socketPath, R"(["bin"])"), kOk);
  runAs("bin", "Action_shell - output: bin");

  // The state folder vanishes (wiped by hand, a volume not mounted): the
  // list in place stays trusted, and the start says so.
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->finish(10s), 0);
  fs::remove_all(stateDir);
  daemon = startDaemon({"DBUS_SYSTEM_BUS_ADDRESS=" + bus});
  EXPECT_TRUE(daemon->waitForLine("recoverPrivilegedConfig - " + file + " is generation 2, but " +
                                  stateDir +
                                  " holds no record of it: it is trusted as it stands until the "
                                  "next update"))
      << daemon->transcript();
  c = authenticated();
  runAs("bin", "Action_shell - output: bin");
}

// --- descriptors run out ---------------------------------------------------------

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(Faults, OutOfDescriptorsRefusesLogsAndRecovers) {
  // Ten timers run a command every 200 ms each: every run needs a pipe.
  std::string sources = "[";
  std::string triggers;
  for (int i = 0; i < 10; ++i) {
    sources += std::string(i ? "," : "") + R"({"id": "t)" + std::to_string(i) +
               R"(", "type": "timer", "enabled": true, "trigger": true, "interval": "200ms"})";
    triggers += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
  }
  writeConfig("data_sources.json", sources + "]");
  writeConfig("actions.json", R"([{"id": "echo", "type": "shell", "command": "echo ok"}])");
  writeConfig("flows.json",
              R"([{"id": "tick", "enabled": true, "triggers": [)" + triggers +
                  R"(], "steps": [{"id": "a", "type": "action", "action": "echo"}]}])");
  auto daemon = startDaemon();
  auto held = authenticated();
  ASSERT_TRUE(daemon->waitForCount("Action_shell - output: ok", 20, 20s)) << daemon->transcript();

  const size_t descriptorsBefore = openDescriptors(daemon->pid());
  // No new descriptor at all: only 0, 1 and 2 would fit under the limit.
  rlimit before{};
  ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit starved = before;
  starved.rlim_cur = 3;
  ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, &starved, nullptr), 0) << strerror(errno);
  ASSERT_TRUE(daemon->waitForLine("/dev/null: Too many open files, output: ", 10s))
      << daemon->transcript();
  // New clients wait, each with its greeting sent.
  std::vector<std::unique_ptr<UnixClient>> waiting;
  for (int i = 0; i < 30; ++i) {
    waiting.push_back(std::make_unique<UnixClient>(socketPath));
    ASSERT_TRUE(waiting.back()->connected());
    waiting.back()->send(std::string(kAuth) + "\n");
  }
  EXPECT_TRUE(daemon->waitForLine("StartUnixSocket - accept error: Too many open files", 10s))
      << daemon->transcript();
  // The client it holds is served all the while.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ask(*held, R"({"cmd":"ping"})").substr(0, 10), R"({"ok":true)");
    std::this_thread::sleep_for(200ms);
  }
  const size_t refusals = daemon->count("StartUnixSocket - accept error: Too many open files");
  const size_t failedRuns = daemon->count("/dev/null: Too many open files, output: ");
  // The refusals back off: no line per attempt in a tight loop.
  EXPECT_LT(refusals, 40u);
  const size_t ranBefore = daemon->count("Action_shell - output: ok");

  // Descriptors are back: every waiting client is answered, the commands
  // run again.
  ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  for (auto& c : waiting) EXPECT_EQ(c->line(10s), kOk);
  EXPECT_TRUE(daemon->waitForCount("Action_shell - output: ok", ranBefore + 20, 20s));
  auto late = authenticated();
  EXPECT_EQ(ask(*late, R"({"cmd":"ping"})").substr(0, 10), R"({"ok":true)");
  // Nothing of the refused work is held: with the timers gone and the runs
  // ended, the daemon is back to a few descriptors.
  waiting.clear();
  writeConfig("data_sources.json", "[]");
  EXPECT_EQ(ask(*held, R"({"cmd":"reload"})"), kOk);
  size_t after = 0;
  for (int i = 0; i < 200 && (after = openDescriptors(daemon->pid())) > 30; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(after, 30u);
  std::cout << "refused accepts logged: " << refusals << ", commands refused: " << failedRuns
            << ", descriptors before the limit: " << descriptorsBefore
            << ", once the runs ended: " << after << "\n";
}

// --- a broker killed in the middle of a burst --------------------------------------

// A broker of this test's own (the shared one must never be killed). With
// `verbose` it logs every message it receives and sends.
std::unique_ptr<DaemonProcess> startBroker(const TempDir& dir, int port, bool verbose) {
  const std::string conf = dir.write("mosquitto.conf", "listener " + std::to_string(port) +
                                                           " 127.0.0.1\nallow_anonymous true\n"
                                                           "persistence false\n"
                                                           "max_queued_messages 0\n");
  std::vector<std::string> args{"-c", conf};
  if (verbose) args.push_back("-v");
  auto b = std::make_unique<DaemonProcess>(
      args, DaemonProcess::Options{.binary = "/usr/sbin/mosquitto", .env = {}});
  EXPECT_TRUE(b->started()) << b->error();
  EXPECT_TRUE(b->waitForLine("Opening ipv4 listen socket on port " + std::to_string(port), 10s))
      << b->transcript();
  return b;
}

// Publishes burst/1, burst/2, ... at `rate` a second on its own thread,
// numbering only what the client library took; reconnects whenever the
// connection is lost.
class Publisher {
 public:
  Publisher(int port, int rate) : port_(port), rate_(rate) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new("tq-burst", true, nullptr);
    mosquitto_connect(mosq_, "127.0.0.1", port_, 30);
    mosquitto_loop_start(mosq_);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Publisher() {
    stop();
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  // The number of the last message published.
  int last() const { return sent_.load(); }
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  void run(std::stop_token st) {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate_);
    auto next = std::chrono::steady_clock::now();
    while (!st.stop_requested()) {
      next += period;
      std::this_thread::sleep_until(next);
      const std::string topic = "burst/" + std::to_string(sent_.load() + 1);
      int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), 1, "x", 0, false);
      if (rc == MOSQ_ERR_SUCCESS) {
        sent_.fetch_add(1);
      } else if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
        // Not taken: wait a little and try the connection again.
        std::this_thread::sleep_for(20ms);
        mosquitto_reconnect_async(mosq_);
        next = std::chrono::steady_clock::now();
      }
    }
  }

  int port_, rate_;
  mosquitto* mosq_ = nullptr;
  std::atomic<int> sent_{0};
  std::jthread thread_;
};

// The message numbers of the lines holding `prefix` followed by a number.
std::map<int, int> numbersAfter(const std::vector<std::string>& lines, const std::string& prefix) {
  std::map<int, int> seen;
  for (const auto& line : lines) {
    auto at = line.find(prefix);
    if (at != std::string::npos) ++seen[std::atoi(line.c_str() + at + prefix.size())];
  }
  return seen;
}

TEST_F(Faults, BrokerKilledInABurst) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  writeConfig("data_sources.json", R"([{"id": "b", "type": "mqtt", "enabled": true,
    "trigger": true, "address": ")" + address +
                                       R"(", "topic": "burst/#", "format": "raw"}])");
  writeConfig("flows.json", R"([{"id": "f", "enabled": true, "triggers": ["b"], "steps": []}])");
  TempDir brokerDir;
  auto broker = startBroker(brokerDir, port, false);
  auto daemon = startDaemon();
  const std::string subscribed = "startMQTTBroker - broker '" + address + "' subscribed to burst/#";
  ASSERT_TRUE(daemon->waitForLine(subscribed, 10s)) << daemon->transcript();

  // A second of the burst, then the broker dies.
  Publisher publisher(port, 5000);
  std::this_thread::sleep_for(1s);
  broker->signal(SIGKILL);
  ASSERT_TRUE(broker->waitForExit(5s));
  const int beforeKill = publisher.last();
  ASSERT_TRUE(
      daemon->waitForLine("startMQTTBroker - trigger '" + address + "' connection lost: ", 10s))
      << daemon->transcript();
  const size_t linesBefore = daemon->lines().size();
  std::this_thread::sleep_for(500ms);

  // The broker is back; the burst goes on for three seconds.
  broker = startBroker(brokerDir, port, true);
  const int firstAfter = publisher.last() + 1;
  ASSERT_TRUE(daemon->waitForCount(subscribed, 2, 15s)) << daemon->transcript();
  std::this_thread::sleep_for(3s);
  publisher.stop();
  const int published = publisher.last() - firstAfter + 1;

  // What the broker delivered to the daemon after the restart, and what
  // fired: the same messages, each once.
  std::map<int, int> delivered;
  auto sent = [&] {
    std::map<int, int> d;
    for (const auto& line : broker->lines()) {
      if (line.find("Sending PUBLISH to trellquin-") == std::string::npos) continue;
      auto at = line.find("'burst/");
      if (at != std::string::npos) ++d[std::atoi(line.c_str() + at + 7)];
    }
    return d;
  };
  auto fired = [&] {
    std::vector<std::string> lines = daemon->lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(linesBefore));
    return numbersAfter(lines, "makeMQTTHandler - trigger 'b' event from burst/");
  };
  // Wait for the broker's log and the daemon to catch up with the last
  // message.
  std::map<int, int> got;
  for (int i = 0; i < 300; ++i) {
    delivered = sent();
    got = fired();
    if (!delivered.empty() && delivered.rbegin()->first == publisher.last() && got == delivered) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(delivered.empty()) << broker->transcript();
  EXPECT_EQ(got, delivered);
  size_t started = 0;
  {
    std::vector<std::string> lines = daemon->lines();
    for (size_t i = linesBefore; i < lines.size(); ++i) {
      started += lines[i].find("HandleTriggerEvent - started for trigger: b") != std::string::npos;
    }
  }
  EXPECT_EQ(started, delivered.size());
  EXPECT_EQ(daemon->count("dropping flow"), 0u);
  // Everything published after the daemon subscribed again reached it.
  const int firstDelivered = delivered.begin()->first;
  EXPECT_EQ(delivered.rbegin()->first, publisher.last());
  EXPECT_EQ(delivered.size(), static_cast<size_t>(publisher.last() - firstDelivered + 1));
  std::cout
      << "before the kill: published " << beforeKill << ", fired "
      << numbersAfter(daemon->lines(), "makeMQTTHandler - trigger 'b' event from burst/").size() -
             got.size()
      << "; after the restart: published " << published << ", delivered to the daemon "
      << delivered.size() << " (from message " << firstDelivered << " on, "
      << firstDelivered - firstAfter << " sent before it subscribed again), fired " << got.size()
      << ", runs started " << started << "\n";
}

// --- the wall clock stepped back and forward ---------------------------------------

// The daemon's wall clock, moved by the preloaded shim (the machine's own
// clock cannot be set here, and time namespaces do not move it).
class SteppedClock {
 public:
  explicit SteppedClock(const TempDir& dir) : path_(dir.str() + "/wall-clock-offset") {
    int64_t zero = 0;
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(pwrite(fd_, &zero, sizeof zero, 0), static_cast<ssize_t>(sizeof zero));
  }
  ~SteppedClock() { close(fd_); }
  std::vector<std::string> env() const {
    return {"LD_PRELOAD=" TQ_WALL_CLOCK_SHIM, "TQ_WALL_CLOCK_FILE=" + path_,
            // The shim comes before the sanitizer runtimes in those builds.
            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1"};
  }
  void step(std::chrono::seconds by) {
    offset_ += std::chrono::nanoseconds(by).count();
    EXPECT_EQ(pwrite(fd_, &offset_, sizeof offset_, 0), static_cast<ssize_t>(sizeof offset_));
  }
  // The daemon's wall time now, in whole seconds.
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           offset_ / 1000000000;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int64_t offset_ = 0;
};

TEST_F(Faults, WallClockSteppedBackAndForward) {
  // A ticker every second, and a schedule on every even second.
  std::string even;
  for (int sec = 0; sec < 60; sec += 2) even += (sec ? "," : "") + std::to_string(sec);
  writeConfig("data_sources.json", R"([
    {"id": "tick", "type": "timer", "enabled": true, "trigger": true, "interval": "1s"},
    {"id": "sched", "type": "timer", "enabled": true, "trigger": true, "schedule_seconds": [)" +
                                       even + "]}]");
  writeConfig("actions.json", R"([{"id": "say", "type": "log"}])");
  writeConfig("flows.json", R"([
    {"id": "ft", "enabled": true, "triggers": ["tick"], "steps": [
      {"id": "a", "type": "action", "action": "say", "params": {"message": "{{epoch}}"}}]},
    {"id": "fs", "enabled": true, "triggers": ["sched"], "steps": [
      {"id": "a", "type": "action", "action": "say", "params": {"message": "{{epoch}}"}}]}])");
  SteppedClock clock(dir);
  auto daemon = startDaemon(clock.env());
  auto fires = [&](const std::string& flow) {
    std::vector<int64_t> at;
    const std::string part = "Action_log - (flow: " + flow + ", step: a): ";
    for (const auto& line : daemon->lines()) {
      if (auto p = line.find(part); p != std::string::npos) {
        at.push_back(std::atoll(line.c_str() + p + part.size()));
      }
    }
    return at;
  };
  constexpr auto kPhase = 7s;
  struct Phase {
    const char* name;
    int64_t from, to;  // the daemon's wall time at its start and end
    size_t ticks = 0;  // the ticker's fires during it
  };
  std::vector<Phase> phases;
  auto runPhase = [&](const char* name, std::chrono::seconds step) {
    const size_t ticksBefore = fires("ft").size();
    clock.step(step);
    Phase p{name, clock.now(), 0};
    std::this_thread::sleep_for(kPhase);
    p.to = clock.now();
    p.ticks = fires("ft").size() - ticksBefore;
    phases.push_back(p);
  };
  ASSERT_TRUE(daemon->waitForLine("startTimerLoop - listening for schedule on timer: sched"))
      << daemon->transcript();
  runPhase("as set", 0s);
  runPhase("an hour back", -3600s);
  runPhase("back to where it was", 3600s);
  runPhase("an hour ahead", 3600s);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->finish(10s), 0);

  // The schedule fires on even seconds only, each at most once, in order:
  // after the step back nothing (those seconds had their turn an hour
  // before), and after each step forward every even second from the first
  // one after the step on (the skipped hour's are lost with it).
  const std::vector<int64_t> sched = fires("fs");
  std::map<int64_t, int> seen;
  for (int64_t t : sched) {
    EXPECT_EQ(t % 2, 0) << t;
    EXPECT_EQ(++seen[t], 1) << "fired twice: " << t;
  }
  EXPECT_TRUE(std::is_sorted(sched.begin(), sched.end()));
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    std::vector<int64_t> within;
    for (int64_t t : sched) {
      if (t >= p.from && t <= p.to) within.push_back(t);
    }
    if (std::string(p.name) == "an hour back") {
      EXPECT_EQ(within, std::vector<int64_t>{});
    } else {
      // Every even second strictly inside the phase (its edges may fall
      // either side of a step).
      for (int64_t t = p.from + 1; t < p.to; ++t) {
        if (t % 2 == 0) {
          EXPECT_EQ(seen.count(t), 1u) << t;
        }
      }
    }
    // The ticker keeps its period whatever the wall clock does: one fire a
    // second, no burst after a step, no pause after one.
    EXPECT_GE(p.ticks, 6u);
    EXPECT_LE(p.ticks, 8u);
  }
  std::cout << "schedule fires: " << sched.size() << ", ticker fires by phase:";
  for (const Phase& p : phases) std::cout << " " << p.name << " " << p.ticks << ";";
  std::cout << "\n";
}

// --- a kill in the middle of a run-as list update ----------------------------

constexpr uid_t kNobody = 65534;  // the test polkit rules grant it the update

// The list of update number `n`: even ones let "daemon" run commands, odd
// ones "bin"; the second name tells the update apart.
std::string listOf(uint64_t n) {
  return std::string(R"([")") + (n % 2 == 0 ? "daemon" : "bin") + R"(","update-)" +
         std::to_string(n) + R"("])";
}

// A client that runs as nobody and sends updates 1, 2, 3, ... back to back
// over one connection until the daemon goes away. After each answer it
// writes the update's number to `acks` when it succeeded. System calls
// only: it is forked from a program with threads.
pid_t startUpdater(const std::string& socketPath, uint64_t first, int acks) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  // Built before fork: the child allocates nothing.
  std::vector<std::string> requests;
  for (uint64_t n = first; n < first + 2000; ++n) {
    requests.push_back(R"({"cmd":"update_privileged_config","allowed_run_as":)" + listOf(n) +
                       "}\n");
  }
  const std::string auth = std::string(kAuth) + "\n";
  pid_t pid = fork();
  if (pid != 0) return pid;
  gid_t groups[] = {100};
  if (setgroups(1, groups) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0) {
    _exit(10);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
  char buf[256];
  auto answer = [&](char* line, size_t cap) -> ssize_t {
    size_t len = 0;
    while (len < cap) {
      ssize_t n = read(fd, line + len, 1);
      if (n <= 0) return -1;
      if (line[len] == '\n') return static_cast<ssize_t>(len);
      ++len;
    }
    return -1;
  };
  if (send(fd, auth.data(), auth.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(auth.size())) {
    _exit(12);
  }
  if (answer(buf, sizeof buf) < 0) _exit(13);
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string& r = requests[i];
    if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) _exit(0);
    ssize_t len = answer(buf, sizeof buf);
    if (len < 0) _exit(0);
    if (std::string_view(buf, static_cast<size_t>(len)) == kOk) {
      uint64_t n = first + i;
      (void)!write(acks, &n, sizeof n);
    }
  }
  _exit(0);
}

TEST_F(Faults, KilledInTheMiddleOfRunAsUpdates) {
  TQ_REQUIRE_SERVICE(bus, "TQ_SYSTEM_BUS");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the list and switch users";
  writeConfig("actions.json", R"([
    {"id": "as_daemon", "type": "shell", "command": "id -un", "run_as": "daemon"},
    {"id": "as_bin", "type": "shell", "command": "id -un", "run_as": "bin"}])");
  writeConfig("flows.json", R"([
    {"id": "daemon", "enabled": true, "steps": [{"id": "a", "type": "action", "action": "as_daemon"}]},
    {"id": "bin", "enabled": true, "steps": [{"id": "a", "type": "action", "action": "as_bin"}]}])");
  const std::string file = configDir + "/privileged.json";
  const std::vector<std::string> env{"DBUS_SYSTEM_BUS_ADDRESS=" + bus};
  const int kKills = 200;
  std::mt19937 rng(std::random_device{}());
  // The delay between the first acknowledged update and the kill: several
  // updates' time, so the kill falls anywhere in one.
  std::uniform_int_distribution<int> delayUs(0, 40000);

  uint64_t acked = 0;                // the last update the client heard succeed
  std::map<std::string, int> found;  // what the starts found, by kind
  int newInForce = 0;
  auto daemon = startDaemon(env);
  for (int kill = 0; kill <= kKills; ++kill) {
    SCOPED_TRACE("after kill " + std::to_string(kill));
    // The list in force is the last acknowledged one or the one in flight,
    // and commands run as it says.
    const std::string content = readFile(file);
    uint64_t inForce = 0;
    if (acked > 0 || !content.empty()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(content, m, std::regex(R"re("update-(\d+)")re"))) << content;
      inForce = std::stoull(m[1]);
      ASSERT_TRUE(inForce == acked || inForce == acked + 1) << inForce << " after " << acked;
      newInForce += inForce == acked + 1;
      // Whole: exactly what the daemon writes for that list.
      std::smatch g;
      ASSERT_TRUE(std::regex_search(content, g, std::regex(R"re("generation": (\d+))re")));
      const std::string user = inForce % 2 == 0 ? "daemon" : "bin";
      EXPECT_EQ(content, "{\n  \"version\": 1,\n  \"generation\": " + g[1].str() +
                             ",\n  \"allowed_run_as\": [\n    \"" + user + "\",\n    \"update-" +
                             std::to_string(inForce) + "\"\n  ]\n}");
      auto c = authenticated();
      const std::string other = user == "daemon" ? "bin" : "daemon";
      EXPECT_EQ(ask(*c, R"({"cmd":"execute_flow","flow":")" + user + "\"}"), kOk);
      EXPECT_EQ(ask(*c, R"({"cmd":"execute_flow","flow":")" + other + "\"}"), kOk);
      EXPECT_TRUE(daemon->waitForLine("Action_shell - output: " + user, 10s))
          << daemon->transcript();
      EXPECT_TRUE(daemon->waitForLine("Action_shell - run_as \"" + other + "\" denied: user \"" +
                                          other +
                                          "\" is not in privileged config's allowed_run_as list",
                                      10s))
          << daemon->transcript();
      acked = inForce;
    }
    // Nothing of the interrupted writes is left.
    for (const auto& name : listFolder(configDir)) {
      EXPECT_FALSE(name.starts_with("privileged.json.")) << name;
    }
    for (const auto& name : listFolder(stateDir)) {
      EXPECT_FALSE(name.starts_with("privileged.state.")) << name;
    }
    if (::testing::Test::HasFailure()) return;
    if (kill == kKills) break;

    int acks[2];
    ASSERT_EQ(pipe2(acks, O_CLOEXEC), 0);
    pid_t updater = startUpdater(socketPath, acked + 1, acks[1]);
    close(acks[1]);
    // Kill at a random moment once the updates flow.
    uint64_t n = 0;
    pollfd p{acks[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << daemon->transcript();
    ASSERT_EQ(read(acks[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    daemon->signal(SIGKILL);
    EXPECT_EQ(daemon->waitForExit(10s), 128 + SIGKILL);
    int status = 0;
    waitpid(updater, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    while (read(acks[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
    }
    close(acks[0]);
    acked = n;

    daemon = startDaemon(env);
    for (const auto& line : daemon->lines()) {
      if (line.find("recoverPrivilegedConfig - ") == std::string::npos) continue;
      if (line.find("update finished") != std::string::npos) ++found["finished"];
      if (line.find("update rolled back") != std::string::npos) ++found["rolled back"];
      if (line.find("left by an interrupted write") != std::string::npos) ++found["temp removed"];
      // Nothing else: the list is never left refused.
      EXPECT_TRUE(line.find("update finished") != std::string::npos ||
                  line.find("update rolled back") != std::string::npos ||
                  line.find("removed ") != std::string::npos)
          << line;
    }
  }
  std::cout << "kills: " << kKills << ", updates acknowledged: " << acked
            << ", the update in flight found in force after a kill: " << newInForce
            << ", starts that finished an update: " << found["finished"]
            << ", rolled one back: " << found["rolled back"]
            << ", temporary files removed: " << found["temp removed"] << "\n";
}

}  // namespace
}  // namespace tq
