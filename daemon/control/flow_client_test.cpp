/*
 * Runs execFlow() against a scripted daemon on a real Unix socket in a temporary directory,
 * checking exit status, standard error and the exact lines sent. The fake daemon plays its script
 * on its own thread, while the client runs on the test's thread. Each test that uses it joins that
 * thread before looking at what was received.
 */
#include "control/flow_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace tq {
namespace {

// A one-connection stand-in for the daemon: for each scripted answer it reads
// one line and writes the answer; an empty answer closes the connection.
class FakeDaemon {
 public:
  // Binding and listening come before the thread starts, so a client can connect as soon as the
  // constructor returns; the backlog holds it until accept().
  FakeDaemon(const std::string& path, std::vector<std::string> answers) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    thread_ = std::thread([this, answers = std::move(answers)] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buf;
      for (const auto& answer : answers) {
        size_t nl;
        while ((nl = buf.find('\n')) == std::string::npos) {
          char chunk[256];
          ssize_t n = read(c, chunk, sizeof chunk);
          if (n <= 0) break;
          buf.append(chunk, static_cast<size_t>(n));
        }
        // No newline here means the client closed or the read failed, so the rest of the script is
        // skipped.
        if (nl == std::string::npos) break;
        received.push_back(buf.substr(0, nl));
        // Bytes after the newline stay in the buffer for the next answer's turn, since one read
        // may bring more than one line.
        buf.erase(0, nl + 1);
        // The line is recorded before this check, so a request that gets no answer still shows in
        // `received`.
        if (answer.empty()) break;
        EXPECT_EQ(write(c, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      }
      close(c);
    });
  }
  ~FakeDaemon() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // Waits for the script to end, which needs a client to have connected; afterwards the destructor
  // finds nothing left to join.
  void join() { thread_.join(); }

  // Filled by the thread without a lock, so read it only after join().
  std::vector<std::string> received;

 private:
  int fd_;
  std::thread thread_;
};

TEST(ExecFlow, ExitStatusesAndMessages) {
  // This answer carries no "run" data, so startedNoRun() is false and the client exits with 0.
  const std::string ok = "{\"ok\":true}\n";
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    int status;
    std::string stderrText;
  } cases[] = {
      {"accepted", {ok, ok}, 0, ""},
      // The answer may arrive in any JSON layout.
      {"spread answer", {"{\n\"ok\":\ntrue}", " {\"ok\":true}"}, 0, ""},
      {"secret refused",
       {"{\"ok\":false,\"error\":\"unauthorized\"}\n"},
       1,
       "authentication failed\n"},
      {"closed before answering", {""}, 1, "authentication failed\n"},
      {"garbled answer", {"{\"ok\":1}\n"}, 1, "authentication failed\n"},
      {"request refused",
       {ok, "{\"ok\":false,\"error\":\"missing flow\"}\n"},
       1,
       "execute_flow failed: missing flow\n"},
      {"no answer to the request", {ok, ""}, 1, "execute_flow failed: \n"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.str() + "/tq.sock";
    FakeDaemon daemon(path, c.answers);
    ::testing::internal::CaptureStderr();
    int status = execFlow(path, "s<3>", "flow-1", {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    daemon.join();
    ASSERT_FALSE(daemon.received.empty()) << c.name;
    EXPECT_EQ(daemon.received[0], "{\"secret\":\"s\\u003c3\\u003e\"}") << c.name;
    // When the secret is refused the client returns before sending its request, so only one line
    // arrives.
    if (daemon.received.size() > 1) {
      EXPECT_EQ(daemon.received[1], "{\"cmd\":\"execute_flow\",\"flow\":\"flow-1\"}") << c.name;
    }
  }
}

TEST(ExecFlow, SendsVariablesWhenThereAreAny) {
  testing::TempDir dir;
  const std::string path = dir.str() + "/tq.sock";
  FakeDaemon daemon(path, {"{\"ok\":true}\n", "{\"ok\":true}\n"});
  // "temp" is given first, but the expected request has "room" first: the keys go out sorted.
  VarMap vars{{"temp", Value(21.5)}, {"room", Value("kitchen")}};
  EXPECT_EQ(execFlow(path, "", "f", vars), 0);
  daemon.join();
  ASSERT_EQ(daemon.received.size(), 2u);
  EXPECT_EQ(daemon.received[0], "{\"secret\":\"\"}");
  EXPECT_EQ(
      daemon.received[1],
      "{\"cmd\":\"execute_flow\",\"flow\":\"f\",\"vars\":{\"room\":\"kitchen\",\"temp\":21.5}}");
}

TEST(ExecFlow, NoDaemonListening) {
  testing::TempDir dir;
  // The directory exists but nothing is bound at this path, so connect() fails with ENOENT, and
  // the message must still carry that error after the socket is closed.
  const std::string path = dir.str() + "/missing.sock";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(execFlow(path, "s", "f", {}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "trellquind not running: connect " + path + ": No such file or directory\n");
}

}  // namespace
}  // namespace tq
