#include "control/polkit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testing/services.h"

namespace tq {
namespace {

// 52 fields as the kernel writes them; field 22 (start time) is 4242.
std::string statRecord(std::string_view comm) {
  std::string s =
      "1234 (" + std::string(comm) + ") S 1 1234 1234 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 4242";
  for (int i = 23; i <= 52; ++i) s += " 0";
  return s + "\n";
}

TEST(ProcessStartTime, ParsesFieldTwentyTwoAfterTheLastParenthesis) {
  struct Case {
    std::string stat;
    std::string want;  // the start time, or the error text
  } cases[] = {
      {statRecord("sleep"), "4242"},
      // A name holding ") " and parentheses of its own.
      {statRecord("a) S 9 9 9 (b"), "4242"},
      {statRecord("x) 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21"), "4242"},
      {"1234 (cut) S 1 2 3", "unexpected /proc/1234/stat field count"},
      {"1234 no parenthesis at all", "unexpected /proc/1234/stat format"},
      {"1234 (name)", "unexpected /proc/1234/stat format"},
      {"1234 (name) ", "unexpected /proc/1234/stat format"},
      {"1234 (n) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 12x4 0",
       "parsing \"12x4\": invalid syntax"},
      {"1234 (n) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 -5 0", "parsing \"-5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = parseProcessStartTime(1234, c.stat);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message, c.want) << c.stat;
  }
}

TEST(ProcessStartTime, ReadsLiveProcessesAndFailsForGoneOnes) {
  std::ifstream in("/proc/self/stat");
  std::stringstream text;
  text << in.rdbuf();
  auto want = parseProcessStartTime(getpid(), text.str());
  ASSERT_TRUE(want);
  EXPECT_EQ(getProcessStartTime(getpid()), want);

  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  auto gone = getProcessStartTime(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message,
            "open /proc/" + std::to_string(child) + "/stat: No such file or directory");
}

TEST(PeerCredentials, ComeFromTheKernelForUnixSocketsOnly) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto peer = getPeerCredentials(sv[0]);
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_EQ(peer->pid, getpid());
  EXPECT_EQ(peer->uid, getuid());
  close(sv[0]);
  close(sv[1]);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(getPeerCredentials(fds[0]).error().message, "connection is not a unix socket");
  close(fds[0]);
  close(fds[1]);

  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_EQ(getPeerCredentials(tcp).error().message, "connection is not a unix socket");
  close(tcp);
}

TEST(PolkitCheck, GoneProcessIsAnErrorBeforeAnyBusIsAsked) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  PolkitAuthority polkit("unix:path=/nonexistent/bus");
  auto r = polkit.checkPolkitAuthorization(kUpdatePrivilegedConfigAction, child, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not determine process start time: open /proc/" +
                                   std::to_string(child) + "/stat: No such file or directory");
}

// The bus is the one the authority was built with, whatever the environment
// names: one pointed at a bus without polkit gets polkit's absence as its
// error, one pointed at nothing cannot connect.
TEST(PolkitCheck, AsksOverTheBusItWasBuiltWith) {
#ifdef TQ_TESTS_EMULATED
  // The emulator writes /proc/self/stat itself, with a start time of its own
  // that polkit, reading the real one, cannot match.
  GTEST_SKIP() << "the emulated process's start time is not the kernel's";
#endif
  TQ_REQUIRE_SERVICE(polkitBus, "TQ_SYSTEM_BUS");
  TQ_REQUIRE_SERVICE(bareBus, "TQ_SYSTEM_BUS_NO_POLKIT");
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", polkitBus.c_str(), 1), 0);
  PolkitAuthority bare(bareBus);
  auto r = bare.checkPolkitAuthorization(kUpdatePrivilegedConfigAction, getpid(), getuid());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("CheckAuthorization failed: ")) << r.error().message;

  PolkitAuthority nowhere("unix:path=/nonexistent/bus");
  r = nowhere.checkPolkitAuthorization(kUpdatePrivilegedConfigAction, getpid(), getuid());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not connect to system bus: No such file or directory");

  // Through the checker the control socket owns, on the bus with polkit: an
  // answer (the test rules refuse or grant by user id), not an error.
  auto check = polkitChecker(polkitBus);
  auto answer = check(kUpdatePrivilegedConfigAction, getpid(), getuid());
  EXPECT_TRUE(answer.has_value()) << answer.error().message;
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace tq
