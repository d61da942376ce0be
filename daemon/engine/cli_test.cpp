/*
 * Pins down what parseCommandLine accepts, what it refuses and the exact text it prints, through
 * tables of argument lists with the expected fields or exit. The usage is compared byte for byte,
 * so a change to an option's name, help, default or place in the table needs the same change here.
 * The last test sets and clears process environment variables, which the parser reads at each
 * call.
 */
#include "engine/cli.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/version.h"

namespace tq {
namespace {

// Lets a case write its arguments as a braced list. The result holds its own strings, so it stays
// valid after the vector is gone.
std::expected<CommandLine, EarlyExit> parse(std::vector<std::string_view> args) {
  return parseCommandLine(args);
}

// The system bus is not compared here, because its value depends on the environment of the test
// run.
TEST(CommandLine, Defaults) {
  auto cl = parse({});
  ASSERT_TRUE(cl.has_value());
  EXPECT_EQ(cl->configDir, "");
  EXPECT_EQ(cl->flowId, "");
  EXPECT_EQ(cl->vars, "{}");
  EXPECT_EQ(cl->socketPath, "/run/trellquind/trellquind.sock");
}

TEST(CommandLine, ValueForms) {
  struct Case {
    std::vector<std::string_view> args;
    std::string configDir, flowId, vars, socketPath;
    // Defaulted, so that cases without trailing words can leave it out and still assert that none
    // were collected.
    std::vector<std::string> words = {};
  };
  const Case cases[] = {
      {{"-c", "/cfg", "-e", "f1", "-p", R"({"a":1})", "-s", "/tmp/s"},
       "/cfg",
       "f1",
       R"({"a":1})",
       "/tmp/s"},
      {{"--c=/cfg", "-e=f1", "--p", "[]", "--s=/x=y"}, "/cfg", "f1", "[]", "/x=y"},
      // A value may start with a dash or be empty.
      {{"-e", "-c", "-c="}, "", "-c", "{}", "/run/trellquind/trellquind.sock"},
      // The last of a repeated option wins; options end at the first
      // argument that is not an option, and after "--": the rest are words.
      {{"-c", "a", "-c", "b", "rest", "-x"},
       "b",
       "",
       "{}",
       "/run/trellquind/trellquind.sock",
       {"rest", "-x"}},
      {{"-c", "a", "--", "-x"}, "a", "", "{}", "/run/trellquind/trellquind.sock", {"-x"}},
      {{"-e", "f", "-"}, "", "f", "{}", "/run/trellquind/trellquind.sock", {"-"}},
  };
  for (const auto& c : cases) {
    auto cl = parse(c.args);
    // The message after the assertion is evaluated only on failure, when error() exists. It also
    // reads the first argument, so a case in this table needs at least one.
    ASSERT_TRUE(cl.has_value()) << c.args.front() << ": " << cl.error().text;
    EXPECT_EQ(cl->configDir, c.configDir);
    EXPECT_EQ(cl->flowId, c.flowId);
    EXPECT_EQ(cl->vars, c.vars);
    EXPECT_EQ(cl->socketPath, c.socketPath);
    EXPECT_EQ(cl->words, c.words);
  }
}

TEST(CommandLine, UsageAndExitStatus) {
  const std::string usage =
      "Usage of trellquind:\n"
      "  -c string\n"
      "    \tConfiguration directory\n"
      "  -ca-file string\n"
      "    \tCA certificates (PEM) trusted beside the system store for TLS\n"
      "  -e string\n"
      "    \tExecute a flow and exit\n"
      "  -input-devices string\n"
      "    \tFolder of input device links (default \"/dev/input/by-path/\")\n"
      "  -p string\n"
      "    \tFlow variables as JSON object (default \"{}\")\n"
      "  -s string\n"
      "    \tControl socket path (default \"/run/trellquind/trellquind.sock\")\n"
      "  -session-bus string\n"
      "    \tAddress of the device user's session bus (%s: the user id) (default "
      "\"unix:path=/run/user/%s/dbus/user_bus_socket\")\n"
      "  -state string\n"
      "    \tFolder for the daemon's own state (root only) (default \"/var/lib/trellquind\")\n"
      "  -system-bus string\n"
      "    \tAddress of the system bus (default $DBUS_SYSTEM_BUS_ADDRESS, else "
      "\"unix:path=/run/dbus/system_bus_socket\")\n"
      "  -h\n"
      "    \tPrint this help and exit\n"
      "  -version\n"
      "    \tPrint the version and exit\n"
      "With a verb it talks to the running daemon: 'trellquind help' lists them.\n";
  EXPECT_EQ(usageText(), usage);

  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string text;
  };
  // Help and version end the parse where they stand: "-c x -help" still sees the option before it,
  // while in "-version -x" the unknown -x is not reached. Errors name the option with one dash
  // however it was typed, so "--config=/x" is reported as "-config". Text that follows the
  // complaint is the same usage as above.
  const Case cases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-c", "x", "-help"}, 0, usage},
      {{"--version"}, 0, "trellquind " + std::string(buildVersion()) + "\n"},
      {{"-version", "-x"}, 0, "trellquind " + std::string(buildVersion()) + "\n"},
      {{"-x"}, 2, "unknown option: -x\n" + usage},
      {{"--config=/x"}, 2, "unknown option: -config\n" + usage},
      {{"-c"}, 2, "option needs a value: -c\n" + usage},
      {{"-e", "f", "-p"}, 2, "option needs a value: -p\n" + usage},
      {{"---c", "x"}, 2, "bad option syntax: ---c\n" + usage},
      {{"-=x"}, 2, "bad option syntax: -=x\n" + usage},
  };
  for (const auto& c : cases) {
    auto cl = parse(c.args);
    ASSERT_FALSE(cl.has_value()) << c.args.front();
    EXPECT_EQ(cl.error().status, c.status) << c.args.front();
    EXPECT_EQ(cl.error().text, c.text) << c.args.front();
  }
}

// The system bus follows DBUS_SYSTEM_BUS_ADDRESS, as every D-Bus client
// does, unless -system-bus names one; the session bus keeps its own rule.
TEST(CommandLine, SystemBusDefaultsToTheEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<std::string_view> args;
    std::string want;
  };
  // An empty variable counts as unset, and the option wins over a variable that is set.
  const Case cases[] = {
      {nullptr, {}, "unix:path=/run/dbus/system_bus_socket"},
      {"", {}, "unix:path=/run/dbus/system_bus_socket"},
      {"unix:path=/tmp/env.sock", {}, "unix:path=/tmp/env.sock"},
      {"unix:path=/tmp/env.sock",
       {"-system-bus", "unix:path=/tmp/opt.sock"},
       "unix:path=/tmp/opt.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", c.env, 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // Set in each case to show that the session bus default does not follow its variable, as the
    // system bus does.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/session.sock", 1);
    auto cl = parse(c.args);
    ASSERT_TRUE(cl.has_value());
    EXPECT_EQ(cl->systemBus, c.want);
    EXPECT_EQ(cl->sessionBus, "unix:path=/run/user/%s/dbus/user_bus_socket");
  }
  // The environment belongs to the whole process, so leftovers would reach tests that run later in
  // it.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tq
