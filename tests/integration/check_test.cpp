// "trellquind check" through the real binary, and the same findings in the
// daemon's log at load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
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

// The example configuration with its secret made private, as its README
// asks.
void copyExample(const TempDir& dir) {
  fs::copy(fs::path(TQ_SOURCE_DIR) / "examples/config", dir.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_EQ(chmod((dir.str() + "/secret.json").c_str(), 0600), 0);
}

TEST(Check, SilentOnTheExampleConfiguration) {
  TempDir dir;
  copyExample(dir);
  DaemonProcess check({"check", "-c", dir.str()});
  EXPECT_EQ(check.finish(10s), 0) << check.transcript();
  EXPECT_EQ(check.output(), "");
  EXPECT_TRUE(check.lines().empty()) << check.transcript();
}

TEST(Check, ReportsFindingsAsTextOrJsonAndTheDaemonLogsThemAtLoad) {
  TempDir dir;
  copyExample(dir);
  dir.write("actions.json",
            "{\"version\": 1, \"data\": [\n  {\"id\": \"a\", \"tpye\": \"log\"},\n"
            "  {\"id\": \"b\", \"type\": \"log\", \"message\": \"at {{time}\"}\n]}");
  ASSERT_EQ(chmod((dir.str() + "/secret.json").c_str(), 0640), 0);
  const std::vector<std::string> want = {
      dir.str() + "/actions.json:2:3: action without a type",
      dir.str() +
          "/actions.json:2:15: unknown key \"tpye\" in an action, ignored (did you mean \"type\"?)",
      dir.str() +
          "/actions.json:3:41: message: the \"{{\" at byte 4 opens no placeholder (a placeholder "
          "is {{name}}): it stays in the text as written",
  };
  DaemonProcess text({"check", "-c", dir.str()});
  EXPECT_EQ(text.finish(10s), 1) << text.transcript();
  const std::string out = text.output();
  for (const auto& line : want) EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(dir.str() + "/secret.json:1:1: readable by group or others (mode 0640)"),
            std::string::npos)
      << out;
  // Flows name actions of the example that are gone now.
  EXPECT_NE(out.find("action \"log_heartbeat\" does not exist"), std::string::npos) << out;

  DaemonProcess json({"check", "--json", "-c", dir.str()});
  EXPECT_EQ(json.finish(10s), 1);
  EXPECT_TRUE(
      json.output().starts_with(R"([{"column":3,"file":")" + dir.str() +
                                R"(/actions.json","line":2,"message":"action without a type"},)"))
      << json.output();

  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock", "-state", dir.str() + "/state"});
  ASSERT_TRUE(d.waitForLine(kListeningLine)) << d.transcript();
  for (const auto& line : want) EXPECT_EQ(d.count("Reload - check: " + line), 1u) << line;
}

TEST(Check, UsageErrors) {
  DaemonProcess stray({"check", "extra"});
  EXPECT_EQ(stray.finish(10s), 2);
  ASSERT_FALSE(stray.lines().empty());
  EXPECT_EQ(stray.lines()[0], "trellquind: unexpected argument 'extra' for check");
}

}  // namespace
}  // namespace tq
