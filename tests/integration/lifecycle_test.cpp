// The daemon's start, standby and shutdown, and its command line, through
// the real binary.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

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

size_t indexOf(const std::vector<std::string>& lines, std::string_view part) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return i;
  }
  return lines.size();
}

TEST(DaemonLifecycle, StartsWithAFixedDirectoryAndExitsCleanlyOnSignals) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string starting =
      "Reload - starting trellquin - config path: {dir}, user: " + std::string(pw->pw_name) +
      ", uid: " + std::to_string(getuid());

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
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, prefix)) << l;

    ASSERT_TRUE(d.signal(sig));
    EXPECT_EQ(d.finish(), 0) << d.transcript();
    EXPECT_EQ(d.count("Signal received, shutting down..."), 1u) << d.transcript();
  }
}

TEST(DaemonLifecycle, ExitsAtOnceWhileAFlowRunIsStillGoing) {
  TempDir dir;
  writeConfig(dir,
              R"([{"id": "go", "type": "timer", "enabled": true, "trigger": true,
                   "initial_delay": "0s"}])",
              R"([{"id": "slow", "enabled": true, "triggers": ["go"],
                   "steps": [{"type": "wait", "params": {"duration": "1h"}}]}])");
  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock"});
  ASSERT_TRUE(d.started()) << d.error();
  ASSERT_TRUE(d.waitForLine("Waiting 1h0m0s...")) << d.transcript();
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(), 0) << d.transcript();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(d.count("Execute - Flow slow finished"), 0u);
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
    ASSERT_FALSE(lines.empty());
    size_t usageAt = c.firstLine.empty() ? 0 : 1;
    if (!c.firstLine.empty()) {
      EXPECT_TRUE(lines[0].starts_with(c.firstLine)) << d.transcript();
    }
    if (c.usage) {
      ASSERT_GT(lines.size(), usageAt + 10) << d.transcript();
      EXPECT_EQ(lines[usageAt], "Usage of trellquind:");
      EXPECT_EQ(lines[usageAt + 10],
                "    \tControl socket path (default \"/run/trellquind/trellquind.sock\")");
    } else {
      EXPECT_EQ(lines.size(), 1u) << d.transcript();
    }
    EXPECT_EQ(d.output(), "");
  }
}

}  // namespace
}  // namespace tq
