// Shell and SQLite actions through the real binary: values sent with a flow
// request over the control socket reach a command line and a statement as
// literals, and a shell action runs as a listed user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::TempDir;
using namespace std::chrono_literals;
using testing::envelope;
using testing::kListeningLine;

// Yields a complete JSON string literal, quotes included, so text holding double quotes, such as a
// shell command, can be spliced into hand-written JSON.
std::string json(const std::string& s) { return encodeJson(Value(s)); }

// A missing file reads as "", because the stream just fails to open. Comparing the result with a
// non-empty value therefore also catches output that was never written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard output of a command run by the test itself.
std::string capture(const std::string& command) {
  std::string out;
  // popen hands the command to sh, so callers quote for a shell. Only standard output is
  // collected: the exit status is dropped, and a command that fails silently looks like one that
  // printed nothing.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Two uppercase digits per byte, the form SQLite's hex() prints: "it's" becomes 69742773.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

// A test calls writeConfig(), then start(), then runFlow(), since the daemon is started on the
// folder the first call fills.
class ShellSqlDaemon : public ::testing::Test {
 protected:
  void writeConfig(const std::string& actions, const std::string& flows) {
    dir.write("data_sources.json", envelope("[]"));
    dir.write("actions.json", envelope(actions));
    dir.write("flows.json", envelope(flows));
    dir.write("value_maps.json", envelope("{}"));
    dir.write("secret.json", envelope(R"({"shared_secret": "test-secret"})"));
  }

  void start() {
    // A state folder of its own: the list written below predates records.
    daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"-c", dir.str(), "-s", sock, "-state", dir.str() + "/state"});
    ASSERT_TRUE(daemon->started()) << daemon->error();
    // Clients connect to the socket, so wait until the daemon reports that it is listening.
    ASSERT_TRUE(daemon->waitForLine(kListeningLine)) << daemon->transcript();
  }

  // Asks the daemon, through the command-line client, to run `flow` with
  // `vars` (a JSON object).
  void runFlow(const std::string& flow, const std::string& vars) {
    // The client's exit status is not taken as proof of what the flow did; the tests go on to wait
    // for lines in the daemon's log.
    DaemonProcess client({"-c", dir.str(), "-s", sock, "-e", flow, "-p", vars});
    ASSERT_TRUE(client.started()) << client.error();
    ASSERT_EQ(client.finish(), 0) << client.transcript();
  }

  // A test that skips before start() leaves `daemon` null. Otherwise a clean exit on SIGTERM is
  // part of what each test checks.
  void TearDown() override {
    if (daemon) {
      daemon->signal(SIGTERM);
      EXPECT_EQ(daemon->finish(), 0) << daemon->transcript();
    }
  }

  // Declaration order matters: `sock` is built from `dir`, and `daemon` is destroyed before the
  // folder it works in.
  TempDir dir;
  std::string sock = dir.str() + "/sock";
  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(ShellSqlDaemon, HostileFlowVariablesArriveAsLiteralsInCommandsAndStatements) {
  const std::string out = dir.str() + "/out";
  fs::create_directory(out);
  // Most of the values below try to create this file, so its existence means that some value was
  // run as code.
  const std::string pwned = dir.str() + "/PWNED";
  // The command writes what arrived in each quoting context to its own file.
  const std::string command = "printf '%s' {{v}} > " + out + "/bare; printf '%s' \"{{v}}\" > " +
                              out + "/double; printf '%s' '{{v}}' > " + out + "/single";
  // The same command given as the step's parameter, for an action without one.
  const std::string paramCommand = "printf '%s' {{v}} > " + out +
                                   "/p_bare; printf '%s' \"{{v}}\" > " + out +
                                   "/p_double; printf '%s' '{{v}}' > " + out + "/p_single";
  const std::string db = dir.str() + "/db.sqlite";
  const Value actions(List{
      mapValue({{"id", "sh"}, {"type", "shell"}, {"command", command}}),
      mapValue({{"id", "shp"}, {"type", "shell"}}),
      mapValue({{"id", "mk"},
                {"type", "sqlite_query"},
                {"path", db},
                {"query",
                 "CREATE TABLE IF NOT EXISTS t(v TEXT, w TEXT); "
                 "CREATE TABLE IF NOT EXISTS canary(c TEXT)"}}),
      mapValue({{"id", "db"},
                {"type", "sqlite_query"},
                {"path", db},
                {"query", "INSERT INTO t(v, w) VALUES ('{{v}}', {{v}})"}}),
  });
  writeConfig(encodeJson(actions), R"([{"id": "hostile", "enabled": true, "steps": [
      {"id": "1", "type": "action", "action": "mk"},
      {"id": "2", "type": "action", "action": "sh", "params": {"v": "{{v}}"}},
      {"id": "2p", "type": "action", "action": "shp", "params": {"command": )" +
                                       json(paramCommand) + R"(}},
      {"id": "3", "type": "action", "action": "db", "params": {"v": "{{v}}"}}]}])");
  start();

  // Between them the values try to break out of each context: a single quote, a double quote,
  // command substitution, separators, a newline, a trailing backslash, an SQL terminator and a
  // glob that would expand if left bare.
  const std::vector<std::string> values = {
      "it's",
      "$(touch " + pwned + ")",
      "`touch " + pwned + "`",
      "a; touch " + pwned,
      "\"; touch " + pwned + "; \"",
      "x\ny && touch " + pwned,
      "back\\slash\\",
      "'); DROP TABLE canary; --",
      "*",
  };
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    SCOPED_TRACE(quote(v));
    runFlow("hostile", encodeJson(Value(VarMap{{"v", Value(v)}})));
    // Each run logs two SQLite successes, from "mk" and "db", so the first value waits for 2 and
    // the ninth for 18. "db" is the last step, so the shell steps' files are read only after it.
    ASSERT_TRUE(daemon->waitForCount("Action_sqlite_query - success", 2 * (i + 1)))
        << daemon->transcript();
    for (const char* context : {"bare", "double", "single", "p_bare", "p_double", "p_single"}) {
      EXPECT_EQ(readFile(out + "/" + context), v) << context;
    }
    // Each run inserts one row, so value i is in rowid i + 1. Comparing hex keeps newlines and
    // quotes in a value from disturbing the output; "|" is sqlite3's column separator.
    EXPECT_EQ(capture("sqlite3 -batch " + db + " \"SELECT hex(v), hex(w) FROM t WHERE rowid = " +
                      std::to_string(i + 1) + "\""),
              hex(v) + "|" + hex(v) + "\n");
    // Checked on every pass because the next run's "mk" step would recreate a dropped table. With
    // the table gone, the query prints nothing to standard output instead of "0".
    EXPECT_EQ(capture("sqlite3 -batch " + db + " \"SELECT count(*) FROM canary\""), "0\n");
  }
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_EQ(daemon->count("Action_shell - error"), 0u) << daemon->transcript();
}

TEST_F(ShellSqlDaemon, AShellActionRunsAsAListedUser) {
  TQ_REQUIRE_SERVICE(user, "TQ_RUNAS_USER");
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  // printf reuses its format for each argument, giving eight fields that each end in "|". `id -G`
  // lists all groups, so it equals the single gid expected below only for an account without
  // supplementary groups.
  const std::string command =
      "printf '%s|' \"$(id -un)\" \"$(id -G)\" \"$HOME\" \"$USER\" \"$LOGNAME\" \"$PATH\" "
      "\"$DBUS_SESSION_BUS_ADDRESS\" {{v}}";
  writeConfig(encodeJson(Value(List{mapValue(
                  {{"id", "who"}, {"type", "shell"}, {"run_as", user}, {"command", command}})})),
              R"([{"id": "as_user", "enabled": true, "steps": [
                   {"id": "1", "type": "action", "action": "who", "params": {"v": "{{v}}"}}]}])");
  const std::string list =
      dir.write("privileged.json", R"({"version": 1, "allowed_run_as": [)" + json(user) + "]}");
  ASSERT_EQ(::chmod(list.c_str(), 0644), 0);
  start();

  // If the value were expanded, the last field would show the user's name instead of this text.
  runFlow("as_user", encodeJson(mapValue({{"v", "$(id -un)"}})));
  const std::string uid(trimSpace(capture("id -u " + user)));
  const std::string gid(trimSpace(capture("id -g " + user)));
  // The account's home must be /home/ plus its name. With uid 1001 the bus field would be
  // unix:path=/run/user/1001/dbus/user_bus_socket.
  const std::string want = "Action_shell - output: " + user + "|" + gid + "|/home/" + user + "|" +
                           user + "|" + user +
                           "|/usr/local/bin:/bin:/usr/bin:/usr/local/sbin:/usr/sbin|"
                           "unix:path=/run/user/" +
                           uid + "/dbus/user_bus_socket|$(id -un)|";
  EXPECT_TRUE(daemon->waitForLine(want)) << daemon->transcript();
}

}  // namespace
}  // namespace tq
