#include "control/unix_socket.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

namespace tq {
namespace {

// Up to `lines` lines arriving within two seconds each, and "<end>" when the
// stream ends first.
std::string readLines(int fd, size_t lines = 1) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (std::count(got.begin(), got.end(), '\n') < static_cast<long>(lines) &&
         poll(&p, 1, 2000) > 0) {
    char c;
    if (read(fd, &c, 1) <= 0) return got + "<end>";
    got += c;
  }
  return got;
}

// The server is owned by the engine for the life of the daemon; tests build
// and drop it, so dropping it must end every connection and every thread.
TEST(UnixSocketServer, DroppingItEndsConnectionsAndStopsListening) {
  LogCapture log;
  testing::TempDir dir;
  EngineOptions options;
  options.socketPath = dir.str() + "/run/tq.sock";
  Engine engine(options);
  int idle = -1;
  int listening = -1;
  {
    UnixSocketServer server;
    ASSERT_TRUE(server.StartUnixSocket(engine));
    server.StartBroadcaster(engine);
    idle = testing::connectUnix(options.socketPath);
    ASSERT_GE(idle, 0);
    const std::string ping = "{\"cmd\":\"ping\"}\n";
    ASSERT_EQ(write(idle, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    EXPECT_EQ(readLines(idle), "{\"ok\":true,\"data\":{\"system\":{\"pong\":true}}}\n");

    engine.setSharedSecret("k");
    listening = testing::connectUnix(options.socketPath);
    const std::string listen = "{\"secret\":\"k\"}{\"cmd\":\"listen\"}";
    ASSERT_EQ(write(listening, listen.data(), listen.size()), static_cast<ssize_t>(listen.size()));
    EXPECT_EQ(readLines(listening, 2), "{\"ok\":true}\n{\"ok\":true}\n");
  }
  EXPECT_EQ(readLines(idle), "<end>");
  EXPECT_EQ(readLines(listening), "<end>");
  EXPECT_EQ(testing::connectUnix(options.socketPath), -1);
  EXPECT_TRUE(log.contains("StartUnixSocket - listening on " + options.socketPath));
  close(idle);
  close(listening);
}

// Each authenticated client has a thread of its own, so their number is
// capped: one more than the cap is refused after its secret, and a place
// freed is taken again.
TEST(UnixSocketServer, AuthenticatedClientsAreCapped) {
  LogCapture log;
  testing::TempDir dir;
  EngineOptions options;
  options.socketPath = dir.str() + "/tq.sock";
  Engine engine(options);
  engine.setSharedSecret("k");
  // A small cap: emulated 32-bit targets cannot start 512 threads.
  constexpr size_t kCap = 8;
  UnixSocketServer server({}, kCap);
  ASSERT_TRUE(server.StartUnixSocket(engine));
  const std::string hello = "{\"secret\":\"k\"}\n";
  auto authenticate = [&] {
    int fd = testing::connectUnix(options.socketPath);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    return fd;
  };
  std::vector<int> clients;
  for (size_t i = 0; i < kCap; ++i) {
    clients.push_back(authenticate());
    ASSERT_EQ(readLines(clients.back()), "{\"ok\":true}\n") << "client " << i;
  }
  int refused = authenticate();
  EXPECT_EQ(readLines(refused, 2), "{\"ok\":false,\"error\":\"too many connections\"}\n<end>");
  close(refused);
  EXPECT_TRUE(
      log.contains(fmt::format("handleUnixConn - {} clients connected, refusing more", kCap)));

  close(clients.back());
  clients.pop_back();
  std::string answer;
  for (int attempt = 0; attempt < 50 && answer != "{\"ok\":true}\n"; ++attempt) {
    usleep(20'000);
    int fd = authenticate();
    answer = readLines(fd);
    clients.push_back(fd);
  }
  EXPECT_EQ(answer, "{\"ok\":true}\n");
  for (int fd : clients) close(fd);
}

}  // namespace
}  // namespace tq
