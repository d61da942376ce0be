// Running as a service: SIGHUP reloads, the service manager is told about
// readiness, reloads and the stop, and the unit file is one systemd accepts.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::envelope;
using testing::kListeningLine;
using testing::TempDir;
using namespace std::chrono_literals;

void writeConfig(const TempDir& dir, const std::string& flows) {
  dir.write("data_sources.json", envelope("[]"));
  dir.write("actions.json", envelope("[]"));
  dir.write("flows.json", envelope(flows));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "svc"})"));
}

// The receiving end of a service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  // The next notification, or nullopt after `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(Service, HangupReloadsAndTheManagerHearsOfReadinessReloadsAndTheStop) {
  TempDir dir;
  writeConfig(dir, "[]");
  NotifySocket manager(dir.str() + "/notify");
  ASSERT_TRUE(manager.ok()) << strerror(errno);
  const std::string sock = dir.str() + "/run/trellquind.sock";
  DaemonProcess::Options options;
  options.env = {"NOTIFY_SOCKET=" + dir.str() + "/notify"};
  DaemonProcess d({"-c", dir.str(), "-s", sock, "-state", dir.str() + "/state"}, options);
  ASSERT_TRUE(d.started()) << d.error();
  EXPECT_EQ(manager.next(), "READY=1");
  // Ready means the socket answers.
  DaemonProcess ping({"-s", sock, "ping"});
  EXPECT_EQ(ping.finish(), 0) << ping.transcript();
  ASSERT_TRUE(d.waitForLine(kListeningLine));
  EXPECT_EQ(d.count("Reload - starting trellquin"), 1u);

  // SIGHUP loads a changed configuration, between the two notifications.
  writeConfig(dir, R"([{"id": "added", "steps": []}])");
  ASSERT_TRUE(d.signal(SIGHUP));
  auto reloading = manager.next();
  ASSERT_TRUE(reloading);
  EXPECT_TRUE(reloading->starts_with("RELOADING=1\nMONOTONIC_USEC=")) << *reloading;
  EXPECT_EQ(manager.next(), "READY=1");
  EXPECT_TRUE(d.waitForCount("Reload - starting trellquin", 2)) << d.transcript();
  EXPECT_EQ(d.count("onHangup - reloading"), 1u);
  DaemonProcess run({"-c", dir.str(), "-s", sock, "run", "added", "--wait"});
  EXPECT_EQ(run.finish(), 0) << run.transcript();
  EXPECT_TRUE(run.output().ends_with("flow added finished\n")) << run.output();

  // The socket's reload is announced the same way.
  DaemonProcess reload({"-c", dir.str(), "-s", sock, "reload"});
  EXPECT_EQ(reload.finish(), 0) << reload.transcript();
  reloading = manager.next();
  ASSERT_TRUE(reloading);
  EXPECT_TRUE(reloading->starts_with("RELOADING=1\n")) << *reloading;
  EXPECT_EQ(manager.next(), "READY=1");

  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_EQ(d.finish(), 0) << d.transcript();
}

// The full path of program `name` found on PATH, or "".
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

#define REQUIRE_PROGRAM(var, name)                                                  \
  const std::string var = findProgram(name);                                        \
  if (var.empty()) {                                                                \
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true")              \
      FAIL() << name << " is missing (scripts/install-deps installs it)";           \
    GTEST_SKIP() << name << " is not installed (scripts/install-deps installs it)"; \
  }

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path kBuildDir = fs::path(TQ_BINARY).parent_path().parent_path();

TEST(Service, UnitPassesSystemdAnalyzeVerify) {
  REQUIRE_PROGRAM(analyze, "systemd-analyze");
  TempDir dir;
  // The unit as the build configured it, with ExecStart pointing at the
  // built binary (verify wants an executable there).
  std::string unit = readFile(kBuildDir / "packaging/trellquind.service");
  ASSERT_FALSE(unit.empty());
  const std::string installed = "ExecStart=" + std::string(TQ_INSTALL_PREFIX) + "/bin/trellquind";
  auto at = unit.find(installed);
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at, installed.size(), "ExecStart=" + std::string(TQ_BINARY));
  const std::string path = dir.write("trellquind.service", unit);
  // No manual pages are installed where the test runs.
  DaemonProcess verify({"verify", "--man=no", path}, {.binary = analyze, .env = {}});
  ASSERT_TRUE(verify.started()) << verify.error();
  EXPECT_EQ(verify.finish(30s), 0) << verify.transcript();
  // Warnings (unknown keys, values it ignores) count as failures too.
  EXPECT_TRUE(verify.lines().empty()) << verify.transcript();
  EXPECT_EQ(verify.output(), "");
}

TEST(Service, InstallPutsEverythingWhereAPackageWould) {
  REQUIRE_PROGRAM(cmake, "cmake");
  TempDir dest;
  DaemonProcess install({"--install", kBuildDir.string()},
                        {.binary = cmake, .env = {"DESTDIR=" + dest.str()}});
  ASSERT_TRUE(install.started()) << install.error();
  ASSERT_EQ(install.finish(60s), 0) << install.transcript();
  const fs::path root = dest.path() / fs::path(TQ_INSTALL_PREFIX).relative_path();
  for (const char* file : {
           "bin/trellquind",
           "lib/systemd/system/trellquind.service",
           "lib/tmpfiles.d/trellquind.conf",
           "share/polkit-1/actions/vokmerel.trellquin.update-privileged-config.policy",
           "share/man/man8/trellquind.8.gz",
           "share/trellquind/schema/flows.schema.json",
           "share/trellquind/schema/secret.schema.json",
           "share/doc/trellquind/examples/config/flows.json",
           "share/doc/trellquind/examples/config/secret.json",
           "share/doc/trellquind/changelog.gz",
           "share/doc/trellquind/copyright",
       }) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  }
  // The example's watched folder comes along, the repository's ignore file
  // does not.
  EXPECT_TRUE(fs::is_directory(root / "share/doc/trellquind/examples/config/inbox"));
  EXPECT_FALSE(fs::exists(root / "share/doc/trellquind/examples/config/inbox/.gitignore"));
  EXPECT_NE(readFile(root / "lib/systemd/system/trellquind.service")
                .find("\nExecStart=" + std::string(TQ_INSTALL_PREFIX) + "/bin/trellquind\n"),
            std::string::npos);
  EXPECT_EQ(fs::status(root / "bin/trellquind").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

// Every documented feature works under the unit: the daemon writes
// privileged.json into the owner's configuration folder, and flows keep SQLite
// files and command output in the owner's home (commands and SQL run in the
// service's mount namespace). The rest of the sandbox stays.
TEST(Service, UnitLeavesHomeWritableAndKeepsTheSandbox) {
  const std::string unit = readFile(kBuildDir / "packaging/trellquind.service");
  ASSERT_FALSE(unit.empty());
  std::map<std::string, std::vector<std::string>> settings;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    std::istringstream words(line.substr(eq + 1));
    for (std::string w; words >> w;) settings[line.substr(0, eq)].push_back(w);
  }
  auto value = [&](const std::string& key) {
    auto it = settings.find(key);
    return it == settings.end() || it->second.empty() ? std::string() : it->second.back();
  };
  // Whether `path` is writable: with ProtectSystem=strict only what
  // ReadWritePaths= names (a "-" prefix only makes a missing path no error).
  auto writable = [&](const fs::path& path) {
    if (value("ProtectHome") != "" && value("ProtectHome") != "no" &&
        path.string().starts_with("/home/")) {
      return false;
    }
    if (value("ProtectSystem") != "strict") return true;
    for (std::string p : settings["ReadWritePaths"]) {
      if (p.starts_with("-")) p = p.substr(1);
      if (path.string() == p || path.string().starts_with(p + "/")) return true;
    }
    return false;
  };
  for (const char* path :
       {"/home/owner/.config/vokmerel/trellquin/privileged.json", "/home/owner/data/readings.db",
        "/home/owner/out.txt", "/run/trellquind/trellquind.sock"}) {
    EXPECT_TRUE(writable(path)) << path;
  }
  EXPECT_EQ(value("ProtectSystem"), "strict");
  EXPECT_FALSE(writable("/usr/bin/x"));
  EXPECT_EQ(value("StateDirectory"), "trellquind");
  EXPECT_EQ(value("NoNewPrivileges"), "yes");
  EXPECT_EQ(value("PrivateTmp"), "yes");
  EXPECT_EQ(value("ProtectKernelModules"), "yes");
  // What an owner can tighten is said in the unit.
  EXPECT_NE(unit.find("ProtectHome=read-only"), std::string::npos);
}

}  // namespace
}  // namespace tq
