#include "control/unix_socket.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "config/loader.h"
#include "core/json.h"
#include "core/log.h"
#include "core/version.h"
#include "testing/config_files.h"
#include "testing/process_figures.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::envelope;
using testing::TempDir;
using testing::UnixClient;

constexpr const char* kOk = R"({"ok":true})";
constexpr const char* kPong = R"({"ok":true,"data":{"system":{"pong":true}}})";

using testing::processThreads;

std::string ask(UnixClient& c, const std::string& request) {
  c.send(request + "\n");
  return c.line().value_or("<no answer>");
}

std::unique_ptr<UnixClient> authenticated(const std::string& path) {
  auto c = std::make_unique<UnixClient>(path);
  EXPECT_EQ(ask(*c, R"({"secret":"k"})"), kOk);
  return c;
}

FlowList flowsOf(const std::string& json) {
  auto flows = decodeFlows(*decodeJson(json, {.keepIntegers = true}));
  EXPECT_TRUE(flows) << flows.error().message;
  return flows ? *flows : FlowList{};
}

class SocketServer : public ::testing::Test {
 protected:
  void SetUp() override {
    options.socketPath = dir.str() + "/run/tq.sock";
    options.homeRoot = dir.str() + "/no-homes";
    engine = std::make_unique<Engine>(options);
    engine->setSharedSecret("k");
  }
  void TearDown() override {
    server.reset();
    engine.reset();
  }

  void start(UnixSocketServer::Limits limits = {}) {
    server = std::make_unique<UnixSocketServer>(UnixSocketServer::Authorizer{}, limits);
    ASSERT_TRUE(server->StartUnixSocket(*engine));
    server->StartBroadcaster(*engine);
  }

  LogCapture log;
  TempDir dir;
  EngineOptions options;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<UnixSocketServer> server;
};

// The server is owned by the engine for the life of the daemon; tests build
// and drop it, so dropping it must end every connection, join every thread
// and take the socket file away.
TEST_F(SocketServer, DroppingItEndsConnectionsJoinsItsThreadsAndRemovesTheSocket) {
  if (!testing::kThreadFigures) GTEST_SKIP() << "the emulator runs threads of its own";
  const size_t threadsBefore = processThreads();
  start();
  UnixClient idle(options.socketPath);
  EXPECT_EQ(ask(idle, R"({"cmd":"ping"})"), kPong);
  auto listening = authenticated(options.socketPath);
  EXPECT_EQ(ask(*listening, R"({"cmd":"listen"})"), kOk);
  // A long request runs on a thread of the server's pool.
  EXPECT_EQ(
      ask(*listening, R"({"cmd":"reload"})"),
      R"({"ok":true,"data":{"reload":{"error":"user discovery failed","loaded":false,"standby":true}}})");
  EXPECT_GT(processThreads(), threadsBefore);

  server.reset();
  EXPECT_TRUE(idle.closedWithoutMore());
  EXPECT_TRUE(listening->closedWithoutMore());
  EXPECT_EQ(testing::connectUnix(options.socketPath), -1);
  EXPECT_FALSE(std::filesystem::exists(options.socketPath));
  EXPECT_EQ(processThreads(), threadsBefore);
  EXPECT_TRUE(log.contains("StartUnixSocket - listening on " + options.socketPath));
}

TEST_F(SocketServer, ASecondServerOnAPathWhereOneAnswersIsRefusedAndLeavesItAlone) {
  start();
  UnixSocketServer second;
  auto st = second.StartUnixSocket(*engine);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "another daemon answers on " + options.socketPath);
  UnixClient c(options.socketPath);
  EXPECT_EQ(ask(c, R"({"cmd":"ping"})"), kPong);
}

// Limits apply per user id; here every client is the test's own user.
TEST_F(SocketServer,
       AUsersSilentConnectionsMakeRoomAndItsAuthenticatedOnesAndSubscriptionsAreCapped) {
  engine->setTables({}, {}, flowsOf(R"([{"id": "quick", "steps": []}])"), {});
  start({.unauthenticated = 3, .authenticated = 2, .subscriptions = 1});
  const std::string uid = std::to_string(getuid());

  // Three connections that have not authenticated; the first stays silent,
  // so a fourth closes it.
  std::vector<std::unique_ptr<UnixClient>> c;
  for (int i = 0; i < 3; ++i) c.push_back(std::make_unique<UnixClient>(options.socketPath));
  EXPECT_EQ(ask(*c[1], R"({"cmd":"ping"})"), kPong);
  EXPECT_EQ(ask(*c[2], R"({"cmd":"ping"})"), kPong);
  c.push_back(std::make_unique<UnixClient>(options.socketPath));
  EXPECT_EQ(ask(*c[3], R"({"cmd":"ping"})"), kPong);
  EXPECT_TRUE(c[0]->closedWithoutMore());
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(ask(*c[i], R"({"cmd":"version"})"), R"({"ok":true,"data":{"system":{"version":")" +
                                                      std::string(buildVersion()) + R"("}}})");
  EXPECT_EQ(log.count("handleUnixConn - uid " + uid +
                      " holds 3 connections that have not authenticated, closing the one silent "
                      "longest"),
            1u);

  // Two may authenticate; the third is refused and closed.
  EXPECT_EQ(ask(*c[1], R"({"secret":"k"})"), kOk);
  EXPECT_EQ(ask(*c[2], R"({"secret":"k"})"), kOk);
  EXPECT_EQ(ask(*c[3], R"({"secret":"k"})"), R"({"ok":false,"error":"too many connections"})");
  EXPECT_TRUE(c[3]->closedWithoutMore());
  EXPECT_TRUE(
      log.contains("handleUnixConn - 2 clients of uid " + uid + " connected, refusing more"));

  // One subscription: a listener, or a followed run.
  EXPECT_EQ(ask(*c[1], R"({"cmd":"listen"})"), kOk);
  EXPECT_EQ(ask(*c[1], R"({"cmd":"listen"})"), kOk);  // the same one again
  EXPECT_EQ(ask(*c[2], R"({"cmd":"listen"})"), R"({"ok":false,"error":"too many subscriptions"})");
  EXPECT_EQ(ask(*c[2], R"({"cmd":"follow_flow","flow":"quick"})"),
            R"({"ok":false,"error":"too many subscriptions"})");
  EXPECT_TRUE(log.contains("handleUnixConn - 1 subscriptions of uid " + uid + ", refusing more"));

  // Places that are given up are taken again.
  c[1].reset();
  std::string answer;
  for (int i = 0; i < 100 && answer != kOk; ++i) {
    std::this_thread::sleep_for(10ms);
    answer = ask(*c[2], R"({"cmd":"listen"})");
  }
  EXPECT_EQ(answer, kOk);
  auto again = authenticated(options.socketPath);
  EXPECT_EQ(ask(*again, R"({"cmd":"ping"})"), kPong);
}

// Output waits in the connection's buffer: a client that sends and never
// reads stops being read once a lot waits for it, and holds up nobody else.
TEST_F(SocketServer, AClientThatReadsNothingHoldsUpOnlyItself) {
  engine->WriteState("payload", Value(std::string(1000, 'x')));
  start();
  auto reader = authenticated(options.socketPath);
  auto hog = authenticated(options.socketPath);
  constexpr int kRequests = 5000;  // about 5 MB of answers
  std::thread sender([&] {
    std::string batch;
    for (int i = 0; i < kRequests; ++i) batch += "{\"cmd\":\"get_states\"}\n";
    hog->send(batch);  // blocks until the hog reads below
  });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(*reader, R"({"cmd":"ping"})"), kPong);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  int answered = 0;
  while (answered < kRequests) {
    auto line = hog->line(10s);
    if (!line) break;
    EXPECT_TRUE(line->starts_with(R"({"ok":true,"states":{"payload":")")) << *line;
    ++answered;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

TEST_F(SocketServer, RunsAndReloadsSayWhatTheyDid) {
  dir.write("data_sources.json", envelope("[]"));
  dir.write("actions.json", envelope("[]"));
  dir.write("flows.json", envelope(R"([{"id": "a", "steps": []}, {"id": "a", "steps": []}])"));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "k"})"));
  options.configPathStatic = dir.str();
  engine = std::make_unique<Engine>(options);
  start();
  ASSERT_TRUE(engine->SetUser(dir.str()));
  ASSERT_TRUE(engine->Reload());
  auto c = authenticated(options.socketPath);

  // "execute_flow" says when no flow has the id, so no run started.
  EXPECT_EQ(ask(*c, R"({"cmd":"execute_flow","flow":"a"})"), kOk);
  const std::string none = ask(*c, R"({"cmd":"execute_flow","flow":"nope"})");
  static const std::regex noRun(
      R"re(\{"ok":true,"data":\{"run":\{"run_id":"\d+","runs":0\}\}\})re");
  EXPECT_TRUE(std::regex_match(none, noRun)) << none;

  // "reload" says when the configuration was not loaded (the tables in
  // force stay).
  EXPECT_EQ(ask(*c, R"({"cmd":"reload"})"), kOk);
  dir.write("flows.json", envelope(R"([{"id": 7}])"));
  const std::string refused = ask(*c, R"({"cmd":"reload"})");
  EXPECT_TRUE(refused.starts_with(R"({"ok":true,"data":{"reload":{"error":")" + dir.str() +
                                  "/flows.json: data[0]"))
      << refused;
  EXPECT_TRUE(refused.ends_with(R"(","loaded":false}}})")) << refused;
  EXPECT_EQ(engine->flows()->size(), 2u);
  engine->waitForRuns();
}

}  // namespace
}  // namespace tq
