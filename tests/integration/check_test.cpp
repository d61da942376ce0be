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
  // The target folder already exists, so overwrite_existing lets files be replaced, and recursive
  // brings the subfolders along. This overload throws on failure, which ends the calling test.
  fs::copy(fs::path(TQ_SOURCE_DIR) / "examples/config", dir.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // The tests below compare whole outputs, so the secret must not add a warning of its own. A
  // failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(chmod((dir.str() + "/secret.json").c_str(), 0600), 0);
}

// The example has no error, only the warning that its inbox path is
// relative (a fresh clone's secret, which git leaves readable, is another);
// warnings fail only with --strict.
TEST(Check, TheExampleHasWarningsOnly) {
  TempDir dir;
  copyExample(dir);
  // Position 27:15 is tied to the example file: adding or removing a line above it there breaks
  // this text. The resolved path uses the test's own working folder, so it matches only if the
  // child runs in the same one.
  const std::string relative =
      dir.str() +
      "/data_sources.json:27:15: warning: path: \"examples/config/inbox\" is relative: "
      "it resolves against the daemon's working folder, " +
      (fs::current_path() / "examples/config/inbox").string() + " for one started in " +
      fs::current_path().string() + " (a service starts in /)\n";
  DaemonProcess check({"check", "-c", dir.str()});
  EXPECT_EQ(check.finish(10s), 0) << check.transcript();
  EXPECT_EQ(check.output(), relative);
  // Findings arrive in output(), while lines() stays empty; a usage error takes the other way, as
  // the last test shows.
  EXPECT_TRUE(check.lines().empty()) << check.transcript();

  ASSERT_EQ(chmod((dir.str() + "/secret.json").c_str(), 0644), 0);
  DaemonProcess fresh({"check", "-c", dir.str()});
  EXPECT_EQ(fresh.finish(10s), 0) << fresh.transcript();
  EXPECT_EQ(fresh.output(), relative + dir.str() +
                                "/secret.json:1:1: warning: readable by group or others (mode "
                                "0644); make it the owner's alone: chmod 600\n");
  // Same folder and same two warnings as the run before, which ended with 0: only the flag turns
  // the status into 1.
  DaemonProcess strict({"check", "--strict", "-c", dir.str()});
  EXPECT_EQ(strict.finish(10s), 1) << strict.transcript();
}

// What the issue tracker met: an editor's key is a warning, a typo of a key
// an error; a step naming an action type is no finding at all.
TEST(Check, StatusFollowsTheWorstFinding) {
  TempDir dir;
  copyExample(dir);
  dir.write("flows.json", envelope(R"([{"id": "f", "enabled": true, "ui_layout": {"x": 1},
    "steps": [{"id": "a", "type": "action", "action": "log", "params": {"message": "hi"}}]}])"));
  // Without sources the relative inbox path is gone, leaving the unknown key as the sole finding
  // for the exact comparison.
  dir.write("data_sources.json", envelope("[]"));
  DaemonProcess editor({"check", "-c", dir.str()});
  EXPECT_EQ(editor.finish(10s), 0) << editor.transcript();
  // Columns count from 1 and point at the key's opening quote: 23 characters of envelope, then the
  // quote as the 31st character of the flow list, give 54.
  EXPECT_EQ(editor.output(), dir.str() +
                                 "/flows.json:1:54: warning: unknown key \"ui_layout\" in a flow, "
                                 "ignored\n");

  dir.write("flows.json", envelope(R"([{"id": "f", "enabled": true, "stpes": []}])"));
  DaemonProcess typo({"check", "--json", "-c", dir.str()});
  EXPECT_EQ(typo.finish(10s), 1) << typo.transcript();
  // The x delimiter is needed because the expected JSON itself contains a parenthesis followed by
  // a quote, which would end a plain raw string.
  EXPECT_EQ(typo.output(), R"x([{"column":54,"file":")x" + dir.str() +
                               R"x(/flows.json","line":1,"message":"unknown key \"stpes\" in a )x"
                               R"x(flow, ignored (did you mean \"steps\"?)","severity":"error"}])x"
                               "\n");
}

// One broken configuration is read three ways: as text, as JSON and by a starting daemon, which
// still gets as far as listening.
TEST(Check, ReportsFindingsAsTextOrJsonAndTheDaemonLogsThemAtLoad) {
  TempDir dir;
  copyExample(dir);
  // The misspelt key yields two errors, one at the action's brace (2:3) and one at the key (2:15).
  // In the second action 3:41 is the opening quote of the message value, and byte 4 counts within
  // that value, after "at ".
  dir.write("actions.json",
            "{\"version\": 1, \"data\": [\n  {\"id\": \"a\", \"tpye\": \"log\"},\n"
            "  {\"id\": \"b\", \"type\": \"log\", \"message\": \"at {{time}\"}\n]}");
  ASSERT_EQ(chmod((dir.str() + "/secret.json").c_str(), 0640), 0);
  // Kept without line ends, since the same strings are looked up both in the text output and
  // behind the log's prefix.
  const std::vector<std::string> want = {
      dir.str() + "/actions.json:2:3: error: action without a type",
      dir.str() +
          "/actions.json:2:15: error: unknown key \"tpye\" in an action, ignored (did you "
          "mean \"type\"?)",
      dir.str() +
          "/actions.json:3:41: warning: message: the \"{{\" at byte 4 opens no placeholder (a "
          "placeholder is {{name}}): it stays in the text as written",
  };
  DaemonProcess text({"check", "-c", dir.str()});
  EXPECT_EQ(text.finish(10s), 1) << text.transcript();
  const std::string out = text.output();
  for (const auto& line : want) EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find(dir.str() + "/secret.json:1:1: warning: readable by group or others (mode 0640)"),
      std::string::npos)
      << out;
  // Flows name actions of the example that are gone now.
  EXPECT_NE(out.find("error: action \"log_heartbeat\" is neither a configured action nor an "
                     "action type"),
            std::string::npos)
      << out;

  DaemonProcess json({"check", "--json", "-c", dir.str()});
  EXPECT_EQ(json.finish(10s), 1);
  // Only the start is compared: the trailing comma shows that further findings follow this one.
  EXPECT_TRUE(json.output().starts_with(
      R"([{"column":3,"file":")" + dir.str() +
      R"(/actions.json","line":2,"message":"action without a type","severity":"error"},)"))
      << json.output();

  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock", "-state", dir.str() + "/state"},
                  {.binary = TQ_BINARY, .env = {}, .configErrorsExpected = true});
  ASSERT_TRUE(d.waitForLine(kListeningLine)) << d.transcript();
  // Counted once the daemon listens, so the findings must be logged before that line, and exactly
  // once each.
  for (const auto& line : want) EXPECT_EQ(d.count("Reload - check: " + line), 1u) << line;
}

TEST(Check, UsageErrors) {
  DaemonProcess stray({"check", "extra"});
  // Status 2 keeps a wrong command line apart from 1, the status for findings.
  EXPECT_EQ(stray.finish(10s), 2);
  ASSERT_FALSE(stray.lines().empty());
  EXPECT_EQ(stray.lines()[0], "trellquind: unexpected argument 'extra' for check");
}

}  // namespace
}  // namespace tq
