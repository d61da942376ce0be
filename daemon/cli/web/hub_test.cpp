// The hub against a small daemon of the test's own: what it pushes reaches
// every feed, a daemon that goes away is reconnected, and nothing is kept
// open when no page follows.
#include "cli/web/hub.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "control/json_stream.h"
#include "core/json.h"
#include "testing/config_files.h"
#include "testing/temp_dir.h"

namespace tq::web {
namespace {

using namespace std::chrono_literals;

// Answers the commands the hub asks, and pushes what the test tells it to.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& path) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeDaemon() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    dropAll();
    // The connections' threads end once their reads fail; nothing is added
    // any more.
    for (Conn& c : conns_) c.thread.join();
  }

  // Writes `text` to every connection that asked to listen, in one write.
  void push(const std::string& text) {
    std::lock_guard lock(mu_);
    for (Conn& c : conns_) {
      if (c.listening && c.open) (void)!::send(c.fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    }
  }

  // Ends every connection, as a daemon that stops does.
  void dropAll() {
    std::lock_guard lock(mu_);
    for (Conn& c : conns_) ::shutdown(c.fd.get(), SHUT_RDWR);
  }

  void setStates(const std::string& json) {
    std::lock_guard lock(mu_);
    states_ = json;
  }
  void setRunsStarted(int n) {
    std::lock_guard lock(mu_);
    runsStarted_ = n;
  }

  int asked(const std::string& cmd) {
    std::lock_guard lock(mu_);
    return asked_[cmd];
  }
  // Connections that authenticated and are still open.
  int open() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Conn& c : conns_) n += c.open && c.authenticated ? 1 : 0;
    return n;
  }

 private:
  struct Conn {
    UniqueFd fd;
    std::thread thread;
    bool open = true;
    bool authenticated = false;
    bool listening = false;
  };

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      Conn& c = conns_.emplace_back();
      c.fd.reset(fd);
      c.thread = std::thread([this, &c] { serve(c); });
    }
  }

  void serve(Conn& c) {
    JsonStreamReader reader(c.fd.get());
    while (auto v = reader.next()) {
      if (!v->isMap()) continue;
      const VarMap& m = v->asMap();
      std::string answer = "{\"ok\":true}\n";
      std::lock_guard lock(mu_);
      if (m.contains("secret")) {
        c.authenticated = true;
      } else {
        const std::string cmd = m.at("cmd").asString();
        ++asked_[cmd];
        if (cmd == "listen") c.listening = true;
        if (cmd == "get_states") answer = "{\"ok\":true,\"states\":" + states_ + "}\n";
        if (cmd == "runs") answer = "{\"ok\":true,\"runs\":[]}\n";
        if (cmd == "metrics") {
          answer =
              "{\"ok\":true,\"metrics\":{\"runs_started\":" + std::to_string(runsStarted_) + "}}\n";
        }
      }
      (void)!::send(c.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    std::lock_guard lock(mu_);
    c.open = false;
  }

  UniqueFd listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Conn> conns_;
  std::map<std::string, int> asked_;
  std::string states_ = "{}";
  int runsStarted_ = 0;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    dir.write("secret.json", testing::envelope(R"({"shared_secret": "s"})"));
    options.configDir = dir.str();
    options.socketPath = dir.str() + "/sock";
  }

  // The data of the next event named `kind`; "" when none came in time.
  static std::string nextEvent(Hub::Feed& feed, std::string_view kind) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    const std::string head = "event: " + std::string(kind) + "\ndata: ";
    while (std::chrono::steady_clock::now() < until) {
      auto text = feed.next(50ms);
      if (!text) return "";
      if (text->starts_with(head)) return text->substr(head.size(), text->size() - head.size() - 2);
    }
    return "";
  }

  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  testing::TempDir dir;
  CommandLine options;
  // Quick, so the tests need not wait for the page's pace.
  const Hub::Timing quick{.metricsEvery = 100ms, .triggersEvery = 300ms, .retryMax = 200ms};
};

TEST_F(HubTest, PushedChangesReachEveryFeed) {
  FakeDaemon daemon(options.socketPath);
  daemon.setStates(R"({"mode":"a<b"})");
  Hub hub(options, quick);
  auto one = hub.follow();
  EXPECT_EQ(nextEvent(*one, "daemon"), R"({"connected":true})");
  // Texts are escaped for the page as the daemon escapes them.
  EXPECT_EQ(nextEvent(*one, "states"), R"({"mode":"a\u003cb"})");
  auto two = hub.follow();
  EXPECT_EQ(nextEvent(*two, "states"), R"({"mode":"a\u003cb"})");

  // Two messages in one write, and one split over two writes.
  daemon.push(R"({"key":"mode","type":"state_update","value":"b"})"
              "\n"
              R"({"flow_id":"f","message":"hi","run_id":"7","step_id":"s","type":"log"})"
              "\n");
  daemon.push(R"({"key":"level","type":"sta)");
  daemon.push(R"(te_update","value":3})"
              "\n");
  for (Hub::Feed* feed : {one.get(), two.get()}) {
    EXPECT_EQ(nextEvent(*feed, "state"), R"({"key":"mode","value":"b"})");
    EXPECT_EQ(nextEvent(*feed, "log"),
              R"({"flow_id":"f","message":"hi","run_id":"7","step_id":"s","type":"log"})");
    EXPECT_EQ(nextEvent(*feed, "state"), R"({"key":"level","value":3})");
  }
  // A page that comes later starts from the states as they are now.
  auto three = hub.follow();
  EXPECT_EQ(nextEvent(*three, "states"), R"({"level":3,"mode":"b"})");
  // One connection for all of them.
  EXPECT_EQ(daemon.open(), 1);
  EXPECT_EQ(daemon.asked("listen"), 1);
}

TEST_F(HubTest, MovedCountersBringTheRunsAgain) {
  FakeDaemon daemon(options.socketPath);
  Hub hub(options, quick);
  auto feed = hub.follow();
  EXPECT_EQ(nextEvent(*feed, "runs"), "[]");
  ASSERT_TRUE(eventually([&] { return daemon.asked("metrics") >= 1; }));
  const int runsAsked = daemon.asked("runs");
  daemon.setRunsStarted(1);
  // The next look at the counters sees the change.
  EXPECT_TRUE(eventually([&] { return daemon.asked("runs") > runsAsked; }));
  // A request of the page asks at once, without waiting for the counters.
  const int before = daemon.asked("get_data");
  hub.refreshSoon();
  EXPECT_TRUE(eventually([&] { return daemon.asked("get_data") > before; }));
}

TEST_F(HubTest, ADaemonThatGoesAwayIsReconnected) {
  auto daemon = std::make_unique<FakeDaemon>(options.socketPath);
  Hub hub(options, quick);
  auto feed = hub.follow();
  EXPECT_EQ(nextEvent(*feed, "daemon"), R"({"connected":true})");

  daemon.reset();
  ::unlink(options.socketPath.c_str());
  EXPECT_EQ(nextEvent(*feed, "daemon"),
            R"({"connected":false,"error":"the daemon closed the connection"})");
  EXPECT_EQ(nextEvent(*feed, "daemon"),
            R"({"connected":false,"error":"trellquind is not running (no daemon on )" +
                options.socketPath + ")\"}");

  daemon = std::make_unique<FakeDaemon>(options.socketPath);
  daemon->setStates(R"({"back":true})");
  EXPECT_EQ(nextEvent(*feed, "daemon"), R"({"connected":true})");
  EXPECT_EQ(nextEvent(*feed, "states"), R"({"back":true})");
}

TEST_F(HubTest, NoPageNoConnection) {
  FakeDaemon daemon(options.socketPath);
  Hub hub(options, quick);
  EXPECT_EQ(daemon.open(), 0);
  {
    auto feed = hub.follow();
    EXPECT_EQ(nextEvent(*feed, "daemon"), R"({"connected":true})");
    EXPECT_EQ(daemon.open(), 1);
  }
  EXPECT_TRUE(eventually([&] { return daemon.open() == 0; }));
  // Stopping ends a feed that waits.
  auto feed = hub.follow();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    hub.stop();
  });
  std::optional<std::string> text;
  do {
    text = feed->next(10s);
  } while (text);
  stopper.join();
}

}  // namespace
}  // namespace tq::web
