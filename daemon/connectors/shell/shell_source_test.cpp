/*
 * Runs real shell commands through the runner, the fetcher and the action, and compares results,
 * error texts and log lines word for word. The runner tests call runShellCommand directly; the
 * fetch and action tests go through an Engine and a call context, with a LogCapture opened before
 * the call. Commands that must not run are written to touch a marker file, so that its absence
 * shows that no part of them ran. The run-as tests share a fixture whose engine keeps its files in
 * a temporary folder, and tests that must change owners or users skip without root.
 */
#include "connectors/shell/shell_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/log.h"
#include "core/text.h"
#include "runas/privileged.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using testing::TempDir;

TEST(ShellRunner, KeepsStreamsApartOrInWritingOrder) {
  // The writes alternate between the streams, so a runner that collected the streams apart and
  // joined them afterwards would give "acbd" in the second run, not "abcd".
  const std::string command = "printf a; printf b >&2; printf c; printf d >&2";
  CommandOutput apart = runShellCommand(command, std::nullopt, OutputCapture::Separate);
  EXPECT_FALSE(apart.failure);
  EXPECT_EQ(apart.output, "ac");
  EXPECT_EQ(apart.errorOutput, "bd");
  CommandOutput together = runShellCommand(command, std::nullopt, OutputCapture::Interleaved);
  EXPECT_FALSE(together.failure);
  EXPECT_EQ(together.output, "abcd");
  EXPECT_EQ(together.errorOutput, "");
}

TEST(ShellRunner, ReportsExitStatusAndSignalsAndGivesEmptyInput) {
  // In the kill cases $$ is the process id of the sh that the runner waits for. A signal sent to a
  // child of that shell would come back as an exit status instead, such as 137 for SIGKILL.
  struct Case {
    const char* command;
    const char* output;
    const char* failure;  // null: success
  } cases[] = {
      {"cat; echo done", "done\n", nullptr},  // standard input is empty, not inherited
      {"echo out; exit 3", "out\n", "exit status 3"}, {"kill -9 $$", "", "signal: killed"},
      {"kill -TERM $$", "", "signal: terminated"},    {"trap '' TERM; exit 0", "", nullptr},
  };
  for (const auto& c : cases) {
    CommandOutput r = runShellCommand(c.command, std::nullopt, OutputCapture::Separate);
    EXPECT_EQ(r.output, c.output) << c.command;
    if (c.failure) {
      ASSERT_TRUE(r.failure) << c.command;
      EXPECT_EQ(r.failure->message, c.failure) << c.command;
    } else {
      // The streamed message is evaluated only when the check fails, which is the only time
      // r.failure holds an error to read.
      EXPECT_FALSE(r.failure) << c.command << ": " << r.failure->message;
    }
  }
}

TEST(ShellRunner, CommandsInheritNoOtherDescriptors) {
  // As another thread might: a descriptor without O_CLOEXEC.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec off in the copy.
  // With one low and one high descriptor open, closing just the first few numbers in the child
  // would not pass.
  int high = ::fcntl(fd, F_DUPFD, 100);
  ASSERT_GE(high, 100);
  // The sort makes the order numeric and tr turns each line end into a space, which is why the
  // expected text ends in one.
  CommandOutput r = runShellCommand("ls /proc/self/fd | sort -n | tr '\\n' ' '", std::nullopt,
                                    OutputCapture::Separate);
  ::close(fd);
  ::close(high);
  ASSERT_FALSE(r.failure) << r.failure->message;
  // 3 is ls's own listing of the folder.
  EXPECT_EQ(r.output, "0 1 2 3 ");
}

TEST(ShellRunner, UserEnvironmentReplacesTheFiveVariables) {
  const UserAccount alice{.uid = 1234, .gid = 99, .name = "alice", .home = "/home/alice"};
  // HOMEY and PATHS begin with the names of replaced variables. They would be lost if entries were
  // matched by prefix without the equals sign.
  const std::vector<std::string> inherited = {"HOME=/root", "LANG=C.UTF-8",
                                              "USER=root",  "LOGNAME=root",
                                              "PATH=/sbin", "DBUS_SESSION_BUS_ADDRESS=unix:path=/x",
                                              "HOMEY=kept", "PATHS=kept"};
  // Order is part of the check: the kept entries come first in their inherited order, then the
  // five new ones. The uid 1234 shows up again in the bus path.
  const std::vector<std::string> want = {
      "LANG=C.UTF-8",
      "HOMEY=kept",
      "PATHS=kept",
      "HOME=/home/alice",
      "USER=alice",
      "LOGNAME=alice",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1234/dbus/user_bus_socket",
      "PATH=/usr/local/bin:/bin:/usr/bin:/usr/local/sbin:/usr/sbin"};
  EXPECT_EQ(userEnvironment(inherited, alice), want);
}

// The fixed ID is what the error texts below quote as 's'. RunAs stays unset, and tests that need
// it assign it afterwards.
DataSource shellSource(std::string command, std::string format = "", std::string pattern = "") {
  return {.ID = "s",
          .Type = "shell",
          .Format = std::move(format),
          .Pattern = std::move(pattern),
          .Command = std::move(command)};
}

TEST(ShellFetch, ParsesTheOutputByFormat) {
  Engine engine;
  // The three kinds of expansion meet in the second case: "a b" is quoted because of its space,
  // 21.0 is written as 21, and a name with no entry becomes null.
  const VarMap params = {{"name", Value("a b")}, {"n", Value(21.0)}};
  struct Case {
    DataSource source;
    VarMap want;
    const char* executed;
  } cases[] = {
      {shellSource("echo 21"), {{"body", Value("21\n")}, {"arg0", Value("21")}}, "echo 21"},
      {shellSource("echo {{name}} {{n}} {{missing}}"),
       {{"body", Value("a b 21 null\n")}, {"arg0", Value("a b 21 null")}},
       "echo 'a b' 21 null"},
      {shellSource(R"(printf '{"a": 1, "b": "x"}')", "json"),
       {{"a", Value(1.0)}, {"b", Value("x")}},
       R"(printf '{"a": 1, "b": "x"}')"},
      {shellSource("echo 42 kg", "regex", R"((\d+)\s+(?P<unit>\w+))"),
       {{"arg1", Value("42")}, {"unit", Value("kg")}},
       "echo 42 kg"},
  };
  // Maps are compared whole, so an extra key fails too. Raw output keeps its line end in body and
  // loses it in arg0. In the regex case "42 kg" fills arg1 from the unnamed group, while the named
  // group appears only as unit.
  for (const auto& c : cases) {
    LogCapture logs;
    auto got = fetchShell(callFor(engine, "7"), c.source, params);
    ASSERT_TRUE(got) << c.source.Command << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.source.Command;
    // The exact list also shows that a successful run without standard error logs nothing beyond
    // the expanded command.
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{std::string("[7] fetchShell - executing: ") + c.executed});
  }
}

TEST(ShellFetch, ErrorsAndStandardError) {
  Engine engine;
  // Standard error is logged whether the command succeeds or fails, with its line end escaped. The
  // last case shows that format names are matched with their case: "JSON" is refused where "json"
  // is known.
  struct Case {
    DataSource source;
    const char* error;       // null: success
    const char* stderrLine;  // null: none logged
  } cases[] = {
      {shellSource(""), "shell source 's' requires a command", nullptr},
      {shellSource("echo warn >&2; echo ok"), nullptr, "[1] fetchShell - stderr: warn\\n"},
      {shellSource("echo out; echo failed >&2; exit 3"), "shell command failed: exit status 3",
       "[1] fetchShell - stderr: failed\\n"},
      {shellSource("echo '[1, 2]'", "json"),
       "parse error from shell source 's': json: top-level value must be an object, not an array",
       nullptr},
      {shellSource("echo x", "JSON"), "parse error from shell source 's': unsupported format: JSON",
       nullptr},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto got = fetchShell(callFor(engine, "1"), c.source, {});
    if (c.error) {
      ASSERT_FALSE(got) << c.source.Command;
      EXPECT_EQ(got.error().message, c.error);
    } else {
      EXPECT_TRUE(got) << c.source.Command << ": " << got.error().message;
    }
    // The count is checked apart from the text, so that an unexpected or repeated line is caught
    // even when the expected one is there.
    EXPECT_EQ(logs.count("fetchShell - stderr:"), c.stderrLine ? 1u : 0u) << c.source.Command;
    if (c.stderrLine) {
      EXPECT_TRUE(logs.contains(c.stderrLine)) << c.source.Command;
    }
  }
}

TEST(ShellAction, RunsTheParameterOrTheConfiguredCommandAndLogsItsOutput) {
  Engine engine;
  // This command runs in the cases below where the parameter is absent, an empty text or not a
  // text, such as the number 3.
  const Action action{.ID = "a", .Type = "shell", .Command = "echo configured {{x}}"};
  struct Case {
    VarMap params;
    const char* logLine;
  } cases[] = {
      {{{"x", Value("1; echo no")}}, "[2] Action_shell - output: configured 1; echo no"},
      {{{"command", Value("echo from-param {{x}}")}, {"x", Value("$(id)")}},
       "[2] Action_shell - output: from-param $(id)"},
      {{{"command", Value("")}, {"x", Value(5.0)}}, "[2] Action_shell - output: configured 5"},
      {{{"command", Value(3.0)}}, "[2] Action_shell - output: configured null"},
      {{{"command", Value("printf ' a'; printf 'b\\n' >&2; printf 'c\\n\\n'")}},
       "[2] Action_shell - output: ab\\nc"},
  };
  // The last case traces the success log: the streams interleave to " ab", a line end, "c" and two
  // more line ends. Blanks at both ends are trimmed and the inner line end is escaped, which
  // leaves "ab\nc". The first two cases show values with shell syntax printed as they are, not
  // executed.
  for (const auto& c : cases) {
    LogCapture logs;
    auto st = Action_shell(callFor(engine, "2", "flow", "step"), action, c.params);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_EQ(logs.lines(), std::vector<std::string>{c.logLine});
  }

  // Nothing to run.
  LogCapture logs;
  // With an empty parameter and no configured command there is no fallback left, so the action has
  // to fail by itself before a shell is started.
  auto st = Action_shell(callFor(engine, "2", "flow", "step"), Action{.ID = "a", .Type = "shell"},
                         {{"command", Value("")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no command provided");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[2] Action_shell - no command provided"});

  // A failure: the output goes to the log, the status is the error; a
  // command without output logs nothing.
  logs.clear();
  st = Action_shell(callFor(engine, "2"), Action{.Command = "echo out; echo err >&2; exit 3"}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 3");
  // Unlike the success line, the failure line keeps the final line end of the output. Both streams
  // are in it, in the order written.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "[2] Action_shell - error: exit status 3, output: out\\nerr\\n"});
  logs.clear();
  EXPECT_TRUE(Action_shell(callFor(engine, "2"), Action{.Command = "true"}, {}));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ShellAction, NonNumbersInArithmeticContextsFailWithoutRunning) {
  Engine engine;
  TempDir dir;
  const std::string mark = dir.str() + "/ran";
  const std::string refusal =
      "placeholder {{n}} in an arithmetic context must be a number, got \"a[$(touch " + mark +
      ")]\"";
  // Quoting does not help in arithmetic: some shells evaluate the subscript of a[...] there and
  // run the command substitution inside it. Hence a value that is not a number is refused instead
  // of being quoted.
  const VarMap params = {{"n", Value("a[$(touch " + mark + ")]")}};
  LogCapture logs;
  // The touch comes before the placeholder, so a missing marker means the whole line was refused
  // up front, not that the shell stopped halfway.
  auto st = Action_shell(callFor(engine, "2"),
                         Action{.Command = "touch " + mark + "; echo $(( {{n}} ))"}, params);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, refusal);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[2] Action_shell - " + refusal});

  logs.clear();
  // The argument of let is an arithmetic context too, although it has no $(( )) around it.
  auto got =
      fetchShell(callFor(engine, "1"), shellSource("touch " + mark + "; let x={{n}}"), params);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, refusal);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[1] fetchShell - " + refusal});
  // One check at the end serves both calls, as they would create the same marker.
  EXPECT_FALSE(std::filesystem::exists(mark));

  // Numbers run.
  logs.clear();
  // The same kind of placeholder is accepted once its value is a number: 21 * 2 gives 42.
  EXPECT_TRUE(Action_shell(callFor(engine, "2"), Action{.Command = "echo $(( {{n}} * 2 ))"},
                           {{"n", Value(21.0)}}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[2] Action_shell - output: 42"});
}

// A value with a NUL byte used to end the script there: the rest of a
// here-document and every command after it were lost, and the action
// reported success. Now nothing runs and the step fails.
TEST(ShellAction, AValueWithANulByteFailsWithoutRunning) {
  Engine engine;
  TempDir dir;
  const std::string mark = dir.str() + "/ran";
  // The length is given because the constructor would otherwise stop at the NUL and make the value
  // just "evil". Four letters, the NUL and four letters are 9 bytes.
  const VarMap params = {{"v", Value(std::string("evil\0tail", 9))}};
  LogCapture logs;
  // One marker is touched ahead of the here-document and another after it, so a script cut off at
  // the NUL would show by the first file alone.
  auto st = Action_shell(
      callFor(engine, "4"),
      Action{.Command = "touch " + mark + "\ncat <<EOF\n{{v}}\nEOF\ntouch " + mark + ".next"},
      params);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "placeholder {{v}} holds a NUL byte");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"[4] Action_shell - placeholder {{v}} holds a NUL byte"});
  logs.clear();
  // Here the placeholder stands inside single quotes, which must not change the refusal.
  auto got =
      fetchShell(callFor(engine, "5"), shellSource("touch " + mark + "; echo '{{v}}'"), params);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "placeholder {{v}} holds a NUL byte");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"[5] fetchShell - placeholder {{v}} holds a NUL byte"});
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_FALSE(std::filesystem::exists(mark + ".next"));
}

// An engine whose device user is the test's own account, with its
// configuration folder in a temporary folder.
class ShellRunAs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.SetUser(dir.str())); }

  std::string privilegedFile() const { return dir.str() + "/privileged.json"; }

  // Static because it is called from the initialiser of engine, while the fixture is still being
  // constructed.
  static EngineOptions withStateIn(const TempDir& d) {
    EngineOptions o;
    o.stateDir = d.str() + "/state";
    return o;
  }

  // Must stay declared before engine: members are initialised in this order, and engine's
  // initialiser reads the folder's path. In the reverse order of destruction the folder also
  // outlasts the engine.
  TempDir dir;
  Engine engine{withStateIn(dir)};
};

TEST_F(ShellRunAs, RefusalsNameTheReasonAndRunNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own privileged.json";
  const std::string marker = dir.str() + "/ran";
  const std::string file = privilegedFile();
  // The cases run in order on one file and build on each other: no file yet, then a file given
  // away, then the same file back with root but with a loose mode, then a rewritten list. Moving a
  // case changes what the later ones start from.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string reason;
  } cases[] = {
      {"no list", [] {},
       "privileged config not found: open " + file + ": No such file or directory"},
      {"not root's",
       [&] {
         // A failed ASSERT inside a lambda leaves only the lambda, and the loop goes on to the
         // checks below.
         ASSERT_TRUE(writePrivilegedConfig(engine, std::vector<std::string>{"nobody"}));
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       "privileged config " + file + " is not owned by root (owned by uid 65534) - refusing"},
      {"group-writable",
       [&] {
         // Root gets the file back first, so that only the mode is left to refuse. 0664 is what
         // the message spells as -rw-rw-r--.
         ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
       },
       "privileged config " + file + " is writable by group or other (mode -rw-rw-r--) - refusing"},
      {"not listed",
       [&] { ASSERT_TRUE(writePrivilegedConfig(engine, std::vector<std::string>{"Nobody"})); },
       "user \"nobody\" is not in privileged config's allowed_run_as list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const std::string command = "touch " + marker;
    // The file lists "Nobody" in the last case while the command asks for "nobody", so that
    // refusal also shows that names are compared with their case.
    const std::string error = "run_as \"nobody\" denied: " + c.reason;

    LogCapture logs;
    DataSource source = shellSource(command);
    source.RunAs = "nobody";
    auto got = fetchShell(callFor(engine, "4"), source, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, error);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[4] fetchShell - " + error});

    logs.clear();
    auto st = Action_shell(callFor(engine, "4"), Action{.Command = command, .RunAs = "nobody"}, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, error);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[4] Action_shell - " + error});
    // Fetcher and action use the same marker, so this covers both refusals of the case.
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// The identity and environment a command sees.
constexpr char kWhoAmI[] =
    "id -u; id -g; id -G; printf '%s\\n' \"$HOME\" \"$USER\" \"$LOGNAME\" \"$PATH\" "
    "\"$DBUS_SESSION_BUS_ADDRESS\"";

std::string identityOf(const UserAccount& a) {
  return fmt::format(
      "{0}\n{1}\n{1}\n{2}\n{3}\n{3}\n/usr/local/bin:/bin:/usr/bin:/usr/local/sbin:/usr/sbin\n"
      "unix:path=/run/user/{0}/dbus/user_bus_socket\n",
      a.uid, a.gid, a.home, a.name);
}

TEST_F(ShellRunAs, TheDeviceUserNeedsNoList) {
  const Session session = engine.session();
  ASSERT_TRUE(session.SessionUser);
  DataSource source = shellSource(kWhoAmI);
  // Naming the device user tests the comparison of names, which an empty RunAs would bypass.
  source.RunAs = session.Username;
  auto got = fetchShell(callFor(engine, "5"), source, {});
  ASSERT_TRUE(got) << got.error().message;
  // Without root the command keeps the supplementary groups of the test's account, so id -G may
  // list more than the one gid that identityOf expects.
  if (::geteuid() == 0) {
    EXPECT_EQ(got->at("body").asString(), identityOf(*session.SessionUser));
  }
  // The list was neither needed nor created on the way.
  EXPECT_FALSE(std::filesystem::exists(privilegedFile()));
}

TEST_F(ShellRunAs, SwitchesToAListedUser) {
  TQ_REQUIRE_SERVICE(name, "TQ_RUNAS_USER");
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  auto account = userByName(name);
  ASSERT_TRUE(account) << account.error().message;
  // If both homes were the same, a HOME that was never replaced would go unnoticed. An unset HOME
  // is compared as an empty text.
  ASSERT_NE(account->home, std::getenv("HOME") ? std::getenv("HOME") : "");
  ASSERT_TRUE(writePrivilegedConfig(engine, std::vector<std::string>{"root", name}));

  DataSource source = shellSource(kWhoAmI);
  source.RunAs = name;
  auto got = fetchShell(callFor(engine, "6"), source, {});
  ASSERT_TRUE(got) << got.error().message;
  // Only the primary group: the supplementary groups were cleared.
  EXPECT_EQ(got->at("body").asString(), identityOf(*account));

  LogCapture logs;
  // The action chooses its user separately from the fetcher, so the switch is checked here as
  // well. The line end that id prints is trimmed in the log.
  EXPECT_TRUE(Action_shell(callFor(engine, "6"), Action{.Command = "id -un", .RunAs = name}, {}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[6] Action_shell - output: " + name});
}

}  // namespace
}  // namespace tq
