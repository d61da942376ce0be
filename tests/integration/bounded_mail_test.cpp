// Peers that misbehave on purpose, against the real binary: an IMAP and an
// SMTP server written for the test (threads on loopback) send what no real
// server sends on demand (a literal of 2 GiB, a greeting without end, a UID
// SEARCH answer of five million ids, endless continuation lines, one byte at
// a time), forged ICMP echo replies claim that a host which does not exist
// answers, and a FIFO floods key events. Each case shows its bound: the
// refusal's log line and counter, the time the step ended, and the daemon's
// peak resident memory (VmHWM); and the daemon goes on serving afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/sys.h"
#include "core/value.h"
#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/process_figures.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

namespace tq {
namespace {

using testing::DaemonProcess;
using testing::envelope;
using testing::kMemoryFigures;
using testing::procStatus;
using testing::TempDir;
using testing::UnixClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// VmHWM is read in kB, so a bound written as 64 * kMiB is 65536 kB, which is 64 MiB.
constexpr long kMiB = 1024;  // in the kB of /proc/PID/status

// --- A hostile peer ---------------------------------------------------------

// One connection of the peer, in blocking mode; every call fails once the
// client is gone or the peer stops.
class Conn {
 public:
  // Borrows both arguments and closes nothing: HostilePeer::run owns the descriptor and outlives
  // the Conn it makes for each connection.
  Conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  // Returns true only once all of `data` has gone out. A blocking send may take just part of it,
  // so the loop drops what was taken and goes on with the rest.
  bool send(std::string_view data) {
    while (!data.empty()) {
      if (stop_) return false;
      // MSG_NOSIGNAL turns a write to a client that hung up into an EPIPE error. Without it
      // SIGPIPE would kill the test process, and hanging up is just what the daemon is expected to
      // do here.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends what `next` makes until it makes nothing or the client leaves.
  void stream(const std::function<std::string()>& next) {
    // The empty check comes before the send, so an empty chunk ends the stream. The result of a
    // failed send is not passed on; a caller that sends again afterwards finds out from that next
    // send.
    for (std::string chunk = next(); !chunk.empty() && send(chunk); chunk = next()) {
    }
  }
  // Sends `data` one byte every `gap`.
  bool drip(std::string_view data, std::chrono::milliseconds gap) {
    // Each byte goes out in its own send, so a reader that restarts its timer on every read never
    // times out. The pause follows every byte, the last one too.
    for (char c : data) {
      if (!send(std::string_view(&c, 1))) return false;
      // The pause is cut into slices of 10 ms, so that a stop is noticed soon and the destructor
      // of HostilePeer does not wait out a whole gap in its join.
      for (auto until = Clock::now() + gap; Clock::now() < until;) {
        if (stop_) return false;
        std::this_thread::sleep_for(10ms);
      }
    }
    return true;
  }
  // One line from the client, without its CRLF.
  std::optional<std::string> line() {
    std::string out;
    char c;
    for (;;) {
      // Reading one byte at a time takes nothing beyond the newline, so no buffer has to survive
      // between calls. At end of stream a line without its newline is dropped and nullopt
      // returned.
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stop_) return std::nullopt;
      if (c == '\n') break;
      out += c;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }

 private:
  int fd_;
  const std::atomic<bool>& stop_;
};

// A TCP server on 127.0.0.1 serving one connection at a time with `serve`.
class HostilePeer {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname reads back which one for
  // address(). A failed bind or listen only shows in ok(), which the tests assert before they
  // start a daemon.
  explicit HostilePeer(std::function<void(Conn&)> serve) : serve_(std::move(serve)) {
    listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::listen(listen_.get(), 8) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because run() uses listen_ at once. From listen() on the kernel queues
    // connections, so a client may connect before the thread reaches accept4.
    thread_ = std::thread([this] { run(); });
  }
  ~HostilePeer() {
    // The order matters: stop_ is set first, so that the thread sees it when it wakes. The two
    // shutdowns then wake it from a blocked accept4 or from a blocked recv or send, and only after
    // that can the join return.
    stop_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    {
      // While the lock is held, current_ is either -1 or a descriptor that is still open, as run()
      // clears it under the same lock before closing.
      std::lock_guard lock(mu_);
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    while (!stop_) {
      UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A failed accept ends the thread; this is the way out after the destructor has shut the
      // listening socket down.
      if (!c) return;
      {
        std::lock_guard lock(mu_);
        current_ = c.get();
      }
      Conn conn(c.get(), stop_);
      serve_(conn);
      // The lock is declared after `c` and so released before `c` closes. By then current_ is -1,
      // so the destructor cannot shut down a descriptor number that has since been given to
      // something else.
      std::lock_guard lock(mu_);
      current_ = -1;
    }
  }

  std::function<void(Conn&)> serve_;
  UniqueFd listen_;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  int current_ = -1;  // guarded by mu_
  std::thread thread_;
};

// --- An IMAP server with switchable misbehaviour ------------------------------

enum class Imap { Normal, HugeLiteral, EndlessGreeting, HugeSearch, DripFetch };

// The test thread changes these while the peer's thread reads them, hence the atomics. The mode is
// read once per connection, the other values when an answer needs them.
struct ImapScript {
  std::atomic<Imap> mode = Imap::Normal;
  std::atomic<uint32_t> searchIds = 5'000'000;   // HugeSearch
  std::atomic<uint64_t> announced = 2147483647;  // HugeLiteral
  std::atomic<size_t> bodySize = 0;              // Normal: 0 gives a short text
};

// The number in braces must be the exact byte count of the body, since the client reads that many
// bytes before it looks for the closing parenthesis. The short message has 19 bytes of header and
// 12 of text, which gives {31}. The tests look for its subject and UID as "GOT Budget 7".
std::string fetchAnswer(const std::string& body) {
  return "* 1 FETCH (UID 7 ENVELOPE (\"Tue, 09 Dec 2025 18:05:00 +0100\" \"Budget\" NIL NIL NIL "
         "NIL NIL NIL NIL \"<b@x.example>\") BODY[] {" +
         std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

// A plain text message of about `size` bytes in lines of 78.
std::string messageOf(size_t size) {
  std::string body = "Subject: Budget\r\n\r\n";
  if (size == 0) return body + "small body\r\n";
  // Only whole lines of 78 bytes are added, so the result never exceeds a `size` that has room for
  // the header. For 15728640 it is 19 + 201648 * 78 = 15728563 bytes, 77 short because one more
  // line would go over.
  const std::string line = std::string(76, 'm') + "\r\n";
  while (body.size() + line.size() <= size) body += line;
  return body;
}

void serveImap(Conn& c, const ImapScript& script) {
  // Taken once, so a connection keeps its behaviour to the end even if the test switches the mode
  // meanwhile; the change shows on the next connection.
  const Imap mode = script.mode;
  if (mode == Imap::EndlessGreeting) {
    // No line end ever follows, so to the client this is a single line that keeps growing until it
    // hangs up.
    if (!c.send("* OK ")) return;
    const std::string chunk(64 * 1024, 'a');
    c.stream([&] { return chunk; });
    return;
  }
  if (!c.send("* OK [CAPABILITY IMAP4rev1] hostile\r\n")) return;
  while (auto line = c.line()) {
    // The client's tag has to come back in the closing OK, so it is split off at the first space:
    // "a1 SELECT INBOX" gives "a1" and "SELECT INBOX".
    const std::string tag = line->substr(0, line->find(' '));
    const std::string cmd = line->substr(tag.size() + 1);
    // Stays empty for a command that no branch knows, which is then answered with the tagged OK
    // alone. A login needs no more than that.
    std::string answer;
    if (cmd.starts_with("CAPABILITY")) {
      answer = "* CAPABILITY IMAP4rev1\r\n";
    } else if (cmd.starts_with("SELECT")) {
      answer = "* 1 EXISTS\r\n";
    } else if (cmd.starts_with("UID SEARCH") && mode == Imap::HugeSearch) {
      // Ids from 7 up, made as they go out (five million: about 38 MB).
      if (!c.send("* SEARCH")) return;
      // Counting from 7 makes the number of ids equal to searchIds: 145000 of them run from 7 to
      // 145006. UID 7 comes first, the one message that the FETCH answers carry.
      const uint32_t last = 6 + script.searchIds;
      uint32_t next = 7;
      c.stream([&] {
        std::string chunk;
        while (next <= last && chunk.size() < 64 * 1024) chunk += " " + std::to_string(next++);
        return chunk;
      });
      // Ends the line of ids, after which the common send below adds the tagged OK. If the client
      // left during the stream, that send fails and the connection ends.
      answer = "\r\n";
    } else if (cmd.starts_with("UID SEARCH")) {
      answer = "* SEARCH 7\r\n";
    } else if (cmd.starts_with("UID FETCH") && mode == Imap::HugeLiteral) {
      // Only the announcement is needed for a refusal. The bytes streamed after it are there for a
      // client that would start reading the literal all the same; they stop only when it leaves.
      if (!c.send("* 1 FETCH (UID 7 BODY[] {" + std::to_string(script.announced.load()) +
                  "}\r\n")) {
        return;
      }
      const std::string chunk(64 * 1024, 'x');
      c.stream([&] { return chunk; });
      return;
    } else if (cmd.starts_with("UID FETCH") && mode == Imap::DripFetch) {
      // The answer is well over 100 bytes, so at four bytes a second it would take more than 25 s,
      // far past the 3 s limit of the source under test.
      c.drip(fetchAnswer(messageOf(0)) + tag + " OK done\r\n", 250ms);
      return;
    } else if (cmd.starts_with("UID FETCH")) {
      // HugeSearch comes here as well, so after a search answer that fits the budget the message
      // can still be fetched.
      answer = fetchAnswer(messageOf(script.bodySize));
    } else if (cmd.starts_with("LOGOUT")) {
      c.send("* BYE hostile\r\n" + tag + " OK done\r\n");
      return;
    }
    if (!c.send(answer + tag + " OK done\r\n")) return;
  }
}

// --- The daemon ---------------------------------------------------------------

class Daemon {
 public:
  // Writes the whole configuration first and makes the process last, so the files are there when
  // it starts. The shared secret "s" is the one that refusals() sends.
  Daemon(const std::string& sources, const std::string& actions, const std::string& flows,
         std::vector<std::string> extraArgs = {}) {
    dir_.write("data_sources.json", envelope(sources));
    dir_.write("actions.json", envelope(actions));
    dir_.write("flows.json", envelope(flows));
    dir_.write("value_maps.json", envelope("{}"));
    dir_.write("secret.json", envelope(R"({"shared_secret": "s"})"));
    std::vector<std::string> args = {"-c", dir_.str(), "-s", socket()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process = std::make_unique<DaemonProcess>(args);
  }
  // Each test that got its daemon running also checks that it still ends with status 0 within 30 s
  // of SIGTERM. This happens in the destructor's body, so the process is done before dir_ is
  // destroyed.
  ~Daemon() {
    if (!process->started()) return;
    process->signal(SIGTERM);
    EXPECT_EQ(process->finish(30s), 0) << process->transcript();
  }

  const TempDir& dir() const { return dir_; }
  std::string socket() const { return dir_.str() + "/sock"; }
  // A high-water mark that does not fall again: a reading covers everything the daemon did before
  // it, not just the last step.
  long vmHwm() const { return procStatus(process->pid(), "VmHWM"); }

  // Starts flow `id` through the command-line client.
  void run(const std::string& id) {
    // A separate process that hands over the flow id and must exit with 0. That says nothing about
    // how the flow ended, so callers wait for a line in the daemon's log. The ASSERTs leave only
    // this helper; the test itself goes on.
    DaemonProcess client({"-c", dir_.str(), "-s", socket(), "-e", id, "-p", "{}"});
    ASSERT_TRUE(client.started()) << client.error();
    ASSERT_EQ(client.finish(10s), 0) << client.transcript();
  }

  // The refusals counted so far, as the metrics answer them.
  uint64_t refusals() {
    // Every failure on the way gives UINT64_MAX, a count no test expects, so a broken connection
    // or an odd answer fails the caller's comparison instead of passing for zero.
    UnixClient c(socket());
    if (!c.connected()) return UINT64_MAX;
    c.send(R"({"secret":"s"})"
           "\n");
    // The answer to the secret is read and dropped; otherwise it would be taken for the answer to
    // the metrics command.
    c.line();
    c.send(R"({"cmd":"metrics"})"
           "\n");
    auto line = c.line(10s);
    if (!line) return UINT64_MAX;
    auto v = decodeJson(*line, {.keepIntegers = true});
    if (!v || !v->isMap()) return UINT64_MAX;
    auto m = v->asMap().find("metrics");
    if (m == v->asMap().end() || !m->second.isMap()) return UINT64_MAX;
    auto n = m->second.asMap().find("inputs_over_budget");
    if (n == m->second.asMap().end()) return UINT64_MAX;
    if (auto u = n->second.unsignedInteger()) return *u;
    if (auto i = n->second.signedInteger()) return static_cast<uint64_t>(*i);
    return UINT64_MAX;
  }

  std::unique_ptr<DaemonProcess> process;

 private:
  TempDir dir_;
};

// How long after `start` the daemon logged a line holding `part` (the
// count-th such line); a minute when it never did.
std::chrono::milliseconds loggedAfter(DaemonProcess& d, Clock::time_point start,
                                      std::string_view part, size_t count = 1) {
  // A line that never comes is reported as 60 s, which fails the upper bounds the tests put on the
  // result. Callers take `start` before run(), so the time includes starting the command-line
  // client.
  if (!d.waitForCount(part, count, 60s)) return 60s;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// `extra` goes in just before the closing brace and must bring its own leading comma, as in `,
// "timeout": "3s"`.
std::string imapSource(const std::string& id, const std::string& address,
                       const std::string& extra = "") {
  return R"({"id": ")" + id + R"(", "type": "imap", "address": ")" + address +
         R"(", "username": "u", "password": "p", "transformations": [
             {"type": "copy", "in": "subject", "out": "subject"},
             {"type": "copy", "in": "uid", "out": "uid"}])" +
         extra + "}";
}

// The second step logs what the first one mapped, so a message that made it all the way through
// shows as "GOT Budget 7".
std::string getFlow(const std::string& id, const std::string& source) {
  return R"({"id": ")" + id + R"(", "enabled": true, "steps": [
      {"id": "get", "type": "get", "source": ")" +
         source + R"(", "mapping": {"subject": "subject", "uid": "uid"}},
      {"type": "action", "action": "say",
       "params": {"message": "GOT {{subject}} {{uid}}"}}]})";
}

// --- IMAP -------------------------------------------------------------------

TEST(HostileImap, EachBudgetRefusesItsInputAndTheSourceGoesOnWorking) {
  // Declared before the peer and the daemon because destruction runs in reverse: the daemon ends
  // first, then the peer's thread is joined, and only then does the script it reads go away.
  ImapScript script;
  HostilePeer peer([&](Conn& c) { serveImap(c, script); });
  ASSERT_TRUE(peer.ok());
  Daemon d("[" + imapSource("inbox", peer.address()) + "]",
           R"([{"id": "say", "type": "log", "message": "-"}])",
           "[" + getFlow("read", "inbox") + "]");
  ASSERT_TRUE(d.process->started()) << d.process->error();
  ASSERT_TRUE(d.process->waitForLine(testing::kListeningLine)) << d.process->transcript();
  // The baseline for the growth checks, taken once the daemon listens, so that its start-up does
  // not count as growth.
  const long idle = d.vmHwm();

  struct Case {
    const char* name;
    Imap mode;
    std::string refusal;  // the log line, after "refuseOverBudget - imap 'inbox': "
    std::string failed;   // the fetch's own log line, after "fetchIMAP - "
  } cases[] = {
      {"a FETCH literal of 2 GiB", Imap::HugeLiteral,
       "literal of 2147483647 bytes is over the limit of 4194304 bytes",
       "fetch error: imap: literal of 2147483647 bytes is over the limit of 4194304 bytes"},
      {"a greeting that never ends", Imap::EndlessGreeting,
       "line of 1048577 bytes is over the limit of 1048576 bytes",
       "connect error: imap: line of 1048577 bytes is over the limit of 1048576 bytes"},
      {"a UID SEARCH answer of five million ids", Imap::HugeSearch,
       "line of 1048577 bytes is over the limit of 1048576 bytes",
       "search error: imap: line of 1048577 bytes is over the limit of 1048576 bytes"},
  };
  uint64_t refused = 0;
  // The greeting and the search are refused with the same text, as both break the line limit. The
  // expected counts for the three cases are therefore 1, 1 and 2, while the lines in `failed`
  // differ and can be awaited singly.
  std::map<std::string, size_t> logged;  // refusal lines seen so far, by text
  for (const auto& c : cases) {
    script.mode = c.mode;
    const auto start = Clock::now();
    d.run("read");
    const auto took = loggedAfter(*d.process, start, "] fetchIMAP - " + c.failed);
    EXPECT_LT(took, 10s) << c.name << "\n" << d.process->transcript();
    const std::string refusal = "refuseOverBudget - imap 'inbox': " + c.refusal;
    EXPECT_EQ(d.process->count(refusal), ++logged[refusal]) << c.name;
    ++refused;
    EXPECT_EQ(d.refusals(), refused) << c.name;
    const long peak = d.vmHwm();
    std::printf("[ figures  ] %s: step ended after %lld ms, VmHWM %ld kB (idle %ld kB)\n", c.name,
                static_cast<long long>(took.count()), peak, idle);
    if (kMemoryFigures) {
      // As the peak is cumulative, each check also covers the cases before it. Holding the whole
      // search answer of about 38 MB would already break the bound of 16 MiB on the growth.
      EXPECT_LT(peak, 64 * kMiB) << c.name;
      EXPECT_LT(peak - idle, 16 * kMiB) << c.name;
    }
  }
  // The same source, with the server behaving, still takes its message:
  // first with a search answer just within the line budget (145 000 unread
  // messages, 0.9 MB), then with one.
  script.mode = Imap::HugeSearch;
  // Ids 7 to 145006, each with a space before it, make 903925 bytes; with "* SEARCH" the line has
  // 903933, under the limit of 1048576.
  script.searchIds = 145'000;
  d.run("read");
  EXPECT_TRUE(
      d.process->waitForLine("fetchIMAP - grabbed 1 message (UID: 7), 144999 remaining", 20s))
      << d.process->transcript();
  const long peak = d.vmHwm();
  std::printf("[ figures  ] a search answer of 145000 ids taken: VmHWM %ld kB (idle %ld kB)\n",
              peak, idle);
  if (kMemoryFigures) {
    EXPECT_LT(peak, 64 * kMiB);
  }
  script.mode = Imap::Normal;
  d.run("read");
  // Two such lines are expected: the first comes from the run with 145000 ids, the second from the
  // run in Normal mode.
  EXPECT_TRUE(d.process->waitForCount("Action_log - (flow: read, step: ): GOT Budget 7", 2, 20s))
      << d.process->transcript();
  // Neither of the two good runs may have added a refusal.
  EXPECT_EQ(d.refusals(), refused);
}

TEST(HostileImap, ARaisedBudgetTakesALargerMessageWithinFiveTimesItsSize) {
  // 16777216 bytes, which must match the max_size given to the source below. The body is asked for
  // 1 MiB smaller, so it lies over the 4 MiB limit seen in the test above but within this one.
  constexpr size_t kBudget = 16 << 20;
  ImapScript script;
  script.bodySize = kBudget - (1 << 20);
  HostilePeer peer([&](Conn& c) { serveImap(c, script); });
  ASSERT_TRUE(peer.ok());
  Daemon d("[" + imapSource("big", peer.address(), R"(, "max_size": 16777216)") + "]",
           R"([{"id": "say", "type": "log", "message": "-"}])", "[" + getFlow("read", "big") + "]");
  ASSERT_TRUE(d.process->started()) << d.process->error();
  ASSERT_TRUE(d.process->waitForLine(testing::kListeningLine)) << d.process->transcript();
  const long idle = d.vmHwm();

  d.run("read");
  ASSERT_TRUE(d.process->waitForLine("Action_log - (flow: read, step: ): GOT Budget 7", 60s))
      << d.process->transcript();
  const long peak = d.vmHwm();
  std::printf(
      "[ figures  ] a message of %zu bytes under a budget of %zu: VmHWM %ld kB (idle %ld "
      "kB, growth %.2f times the budget)\n",
      messageOf(script.bodySize).size(), kBudget, peak, idle,
      static_cast<double>(peak - idle) * 1024 / kBudget);
  if (kMemoryFigures) {
    // Five times the budget in kB: 5 * 16777216 / 1024 = 81920.
    EXPECT_LE(peak - idle, static_cast<long>(5 * kBudget / 1024));
  }

  // One byte over the raised budget is refused at its announcement.
  script.mode = Imap::HugeLiteral;
  script.announced = kBudget + 1;
  d.run("read");
  EXPECT_TRUE(d.process->waitForLine(
      "refuseOverBudget - imap 'big': literal of 16777217 bytes is over the limit of 16777216 "
      "bytes",
      20s))
      << d.process->transcript();
  // Exactly one, so the large message before it was taken without a refusal.
  EXPECT_EQ(d.refusals(), 1u);
}

// --- Time limits per exchange ---------------------------------------------

// Each read gets a byte within a quarter of a second, so only a limit on the
// whole exchange ends these steps.
TEST(HostilePeers, ServersThatDripTheirAnswersEndTheStepAtItsTimeLimit) {
  ImapScript script;
  script.mode = Imap::DripFetch;
  HostilePeer imap([&](Conn& c) { serveImap(c, script); });
  // The greeting comes at once and only the EHLO reply drips. Its 57 bytes would take 14.25 s, so
  // the action's limit of 3 s has to end the exchange.
  HostilePeer smtp([](Conn& c) {
    if (!c.send("220 hostile\r\n")) return;
    if (!c.line()) return;  // EHLO
    c.drip("250-hostile\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", 250ms);
  });
  ASSERT_TRUE(imap.ok() && smtp.ok());
  Daemon d("[" + imapSource("slow", imap.address(), R"(, "timeout": "3s")") + "]",
           R"([{"id": "say", "type": "log", "message": "-"},
               {"id": "slowmail", "type": "smtp", "address": ")" +
               smtp.address() + R"(", "timeout": "3s",
                "from": "daemon@device.example", "to": "owner@x.example"}])",
           "[" + getFlow("read", "slow") + R"(,
              {"id": "send", "enabled": true, "steps": [
                {"type": "action", "action": "slowmail"}]}])");
  ASSERT_TRUE(d.process->started()) << d.process->error();
  ASSERT_TRUE(d.process->waitForLine(testing::kListeningLine)) << d.process->transcript();

  struct Case {
    const char* flow;
    std::string line;
  } cases[] = {
      {"read", "] fetchIMAP - fetch error: imap: read: i/o timeout"},
      {"send", "] Action_smtp - connection error: read: i/o timeout"},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    d.run(c.flow);
    const auto took = loggedAfter(*d.process, start, c.line);
    std::printf("[ figures  ] %s: step ended after %lld ms (limit 3000 ms)\n", c.flow,
                static_cast<long long>(took.count()));
    // The lower bound shows that the limit ended the step and not some earlier error. The upper
    // one leaves two seconds for starting the client and for the log line to arrive.
    EXPECT_GE(took, 2900ms) << c.flow;
    EXPECT_LT(took, 5s) << c.flow << "\n" << d.process->transcript();
  }
}

// --- SMTP -------------------------------------------------------------------

TEST(HostileSmtp, EndlessContinuationLinesAreRefusedAsOneReply) {
  // Read by the peer's thread at the start of each connection, so clearing it further down turns
  // the next connection into one with a normal server.
  std::atomic<bool> endless = true;
  HostilePeer peer([&](Conn& c) {
    if (endless) {
      // The hyphen after the code says that more lines follow, and no "220 " line ever ends the
      // reply. A line has 76 bytes and a chunk 863 of them, 65588 bytes, so one chunk is already
      // more than the 65536 allowed.
      const std::string line = "220-" + std::string(70, 'c') + "\r\n";
      std::string chunk;
      while (chunk.size() < 64 * 1024) chunk += line;
      c.stream([&] { return chunk; });
      return;
    }
    // A server that behaves, and keeps nothing.
    if (!c.send("220 fine\r\n")) return;
    // Set between DATA and the line with a single dot. Message lines must get no answer of their
    // own, or the replies would fall out of step with the client's commands.
    bool data = false;
    while (auto line = c.line()) {
      if (data) {
        if (*line == ".") {
          data = false;
          c.send("250 queued\r\n");
        }
        continue;
      }
      if (line->starts_with("EHLO")) {
        c.send("250-fine\r\n250 8BITMIME\r\n");
      } else if (line->starts_with("DATA")) {
        data = true;
        c.send("354 go on\r\n");
      } else if (line->starts_with("QUIT")) {
        c.send("221 bye\r\n");
        return;
      } else {
        c.send("250 ok\r\n");
      }
    }
  });
  ASSERT_TRUE(peer.ok());
  Daemon d(
      "[]", R"([{"id": "notify", "type": "smtp", "address": ")" + peer.address() + R"(",
                      "from": "daemon@device.example", "to": "owner@x.example"}])",
      R"([{"id": "send", "enabled": true, "steps": [{"type": "action", "action": "notify"}]}])");
  ASSERT_TRUE(d.process->started()) << d.process->error();
  ASSERT_TRUE(d.process->waitForLine(testing::kListeningLine)) << d.process->transcript();
  const long idle = d.vmHwm();

  const auto start = Clock::now();
  d.run("send");
  const auto took = loggedAfter(
      *d.process, start,
      "] Action_smtp - connection error: smtp: reply of 65537 bytes is over the limit of 65536 "
      "bytes");
  EXPECT_LT(took, 10s) << d.process->transcript();
  EXPECT_EQ(d.process->count(
                "refuseOverBudget - smtp 'notify': reply of 65537 bytes is over the limit of 65536 "
                "bytes"),
            1u);
  EXPECT_EQ(d.refusals(), 1u);
  const long peak = d.vmHwm();
  std::printf(
      "[ figures  ] endless 220- lines: step ended after %lld ms, VmHWM %ld kB (idle %ld "
      "kB)\n",
      static_cast<long long>(took.count()), peak, idle);
  if (kMemoryFigures) {
    EXPECT_LT(peak, 64 * kMiB);
    EXPECT_LT(peak - idle, 4 * kMiB);
  }

  // The same action must now deliver, which shows that the refusal left nothing behind that blocks
  // it.
  endless = false;
  d.run("send");
  EXPECT_TRUE(d.process->waitForLine("Action_smtp - success: email sent to 1 recipients", 20s))
      << d.process->transcript();
}

// --- Ping -------------------------------------------------------------------

uint16_t icmpChecksum(const uint8_t* data, size_t len) {
  // The Internet checksum: the data is added as big-endian 16-bit words, an odd last byte counting
  // as the high half, then carries are folded back in and the sum inverted. The bytes 45 00 00 25
  // give 0x4525 and so 0xbada. The checksum field itself must be zero when this is called.
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet from `from` to 127.0.0.1 holding an echo reply.
std::vector<uint8_t> forgedReply(in_addr from, uint16_t id, uint16_t seq, std::string_view data) {
  // The zero fill matters: it leaves the ICMP type and code at 0, an echo reply, and both checksum
  // fields at zero until their sums are taken.
  std::vector<uint8_t> pkt(20 + 8 + data.size(), 0);
  // Version 4 and a header of 5 words of 4 bytes, the 20 bytes reserved above. The two length
  // bytes that follow hold the whole packet, 37 for a payload of 9.
  pkt[0] = 0x45;
  pkt[2] = static_cast<uint8_t>(pkt.size() >> 8);
  pkt[3] = static_cast<uint8_t>(pkt.size());
  pkt[8] = 64;
  pkt[9] = IPPROTO_ICMP;
  std::memcpy(&pkt[12], &from, 4);
  const in_addr to{htonl(INADDR_LOOPBACK)};
  std::memcpy(&pkt[16], &to, 4);
  const uint16_t ipSum = icmpChecksum(pkt.data(), 20);
  pkt[10] = static_cast<uint8_t>(ipSum >> 8);
  pkt[11] = static_cast<uint8_t>(ipSum);
  uint8_t* icmp = pkt.data() + 20;
  icmp[4] = static_cast<uint8_t>(id >> 8);
  icmp[5] = static_cast<uint8_t>(id);
  icmp[6] = static_cast<uint8_t>(seq >> 8);
  icmp[7] = static_cast<uint8_t>(seq);
  std::memcpy(icmp + 8, data.data(), data.size());
  // Covers identifier, sequence number and payload, so it has to come after all of them are in
  // place.
  const uint16_t sum = icmpChecksum(icmp, 8 + data.size());
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  return pkt;
}

// A host that does not exist (a documentation address, routed but never
// answering) is made to look alive: echo replies from it for every
// identifier and the payload requests used to carry reach the daemon all the
// while. None may count. Beside it the daemon pings 127.0.0.1, whose
// requests the test reads to see a fresh identifier and payload per fetch.
TEST(ForgedPing, RepliesForAHostThatDoesNotExistNeverCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  const char* ghost = "198.51.100.7";
  in_addr ghostAddr{};
  ::inet_pton(AF_INET, ghost, &ghostAddr);
  {
    // The daemon only waits for a reply to a request it could send.
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    sa.sin_addr = ghostAddr;
    // A UDP send succeeds as soon as the kernel has a route, whether or not anything answers, so
    // this tells a missing route from a silent host.
    if (::sendto(probe.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 1) {
      GTEST_SKIP() << "no route to " << ghost << ": " << errnoText(errno);
    }
  }
  // IPPROTO_RAW lets the sender supply its own IP header, which is what makes the false source
  // address possible. The watcher gets copies of incoming ICMP packets and does not block, so its
  // loop can end on time.
  UniqueFd forger(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  UniqueFd watcher(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
  ASSERT_TRUE(forger && watcher) << errnoText(errno);

  Daemon d(R"([{"id": "ghost", "type": "ping", "enabled": true, "trigger": true,
                "address": "198.51.100.7", "timeout": "3s", "interval": "1s"},
               {"id": "loop", "type": "ping", "enabled": true, "trigger": true,
                "address": "127.0.0.1", "timeout": "1s", "interval": "500ms"}])",
           R"([{"id": "say", "type": "log", "message": "-"}])", "[]");
  ASSERT_TRUE(d.process->started()) << d.process->error();

  std::atomic<bool> stop = false;
  std::atomic<uint64_t> forged = 0;
  // Uses locals by reference and must be joined before they go. No ASSERT may stand between here
  // and the join, since its early return would destroy a running thread object and end the
  // process.
  std::thread flood([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Every identifier, over and over, for the sequence number of the
    // first request.
    for (uint32_t id = 0; !stop; id = (id + 1) & 0xffff) {
      const auto pkt = forgedReply(ghostAddr, static_cast<uint16_t>(id), 1, "trellquin");
      if (::sendto(forger.get(), pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) > 0) {
        ++forged;
      }
    }
  });

  // The echo requests the daemon sends to 127.0.0.1, as the host receives them.
  std::set<std::pair<uint16_t, std::string>> requests;
  size_t seenForged = 0;
  // Longer than the ghost's timeout of 3 s, so the flood lasts through its first wait for a reply.
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(watcher.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    // The socket delivers the IP header too, so less than 20 + 8 bytes cannot hold an ICMP header.
    if (n < 28) continue;
    // The low four bits give the IP header's length in words of 4 bytes: 0x45 gives 20.
    const uint8_t* icmp = buf + (buf[0] & 0x0f) * 4;
    const size_t icmpLen = static_cast<size_t>(n) - static_cast<size_t>(icmp - buf);
    if (from.sin_addr.s_addr == ghostAddr.s_addr) ++seenForged;
    // Type 8 is an echo request. The daemon's requests carry 25 bytes, the fixed 9 and 16 more,
    // while the forged packets are replies with the 9 alone, so the two cannot be mixed up.
    if (icmp[0] == 8 && icmpLen == 8 + 25 && std::memcmp(icmp + 8, "trellquin", 9) == 0) {
      requests.emplace(static_cast<uint16_t>(icmp[4] << 8 | icmp[5]),
                       std::string(reinterpret_cast<const char*>(icmp + 8), 25));
    }
  }
  stop = true;
  flood.join();

  // More sends than there are identifiers means that the loop in the thread has wrapped round at
  // least once.
  EXPECT_GT(forged.load(), 65536u) << "every identifier within the first wait for a reply";
  // Without forged packets seen on this host, the absence of an "up" below would prove nothing.
  EXPECT_GT(seenForged, 0u) << "forged replies reached this host";
  EXPECT_TRUE(
      d.process->waitForLine("startPingTriggerLoop - 'ghost' state change: unknown -> down"))
      << d.process->transcript();
  EXPECT_EQ(d.process->count("'ghost' state change: unknown -> up") +
                d.process->count("'ghost' state change: down -> up"),
            0u)
      << d.process->transcript();
  // Real replies still count, in the same flood.
  EXPECT_TRUE(d.process->waitForLine("'loop' state change: unknown -> up") ||
              d.process->waitForLine("'loop' state change: down -> up"))
      << d.process->transcript();
  // One request per fetch, polled every half second: each its own payload.
  std::set<std::string> payloads;
  for (const auto& r : requests) payloads.insert(r.second);
  EXPECT_GE(requests.size(), 4u);
  // A payload used under two identifiers would be two entries in `requests` but only one here, and
  // the sizes would differ.
  EXPECT_EQ(payloads.size(), requests.size());
  std::set<uint16_t> ids;
  for (const auto& r : requests) ids.insert(r.first);
  // Asks only for more than one identifier, as 16-bit values may coincide by chance where the
  // payloads should not.
  EXPECT_GT(ids.size(), 1u);
  std::printf(
      "[ figures  ] %llu forged replies sent, %zu seen here; %zu requests to 127.0.0.1 with "
      "%zu identifiers\n",
      static_cast<unsigned long long>(forged.load()), seenForged, requests.size(), ids.size());
}

// --- Input devices ----------------------------------------------------------

std::string keyRecord(uint16_t code, int32_t value) {
  // The raw bytes a reader of an event device gets for one key event. The memset also clears the
  // time stamp, and the explicit size keeps the zero bytes in the string.
  struct input_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = EV_KEY;
  ev.code = code;
  ev.value = value;
  return std::string(reinterpret_cast<const char*>(&ev), sizeof ev);
}

TEST(InputFlood, ABurstOverItsBudgetIsCutAndTheTriggerFiresAgainNextSecond) {
  TempDir devices;
  const std::string byPath = devices.str() + "/by-path";
  std::filesystem::create_directory(byPath);
  const std::string device = byPath + "/platform-pwrkey-event";
  // A FIFO takes the place of the device node, so the test can write events itself. The source's
  // path "pwrkey" has to lead to this name in the directory given with -input-devices, which the
  // wait for the "reading" line confirms.
  ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);
  Daemon d(R"([{"id": "power", "type": "input_device", "enabled": true, "trigger": true,
                "path": "pwrkey", "filters": {"key_value": 1}}])",
           R"([{"id": "say", "type": "log", "message": "-"}])",
           R"([{"id": "f", "enabled": true, "triggers": ["power"],
                "steps": [{"type": "action", "action": "say", "params": {"message": "pressed"}}]}])",
           {"-input-devices", byPath});
  ASSERT_TRUE(d.process->started()) << d.process->error();
  ASSERT_TRUE(d.process->waitForLine("watchInputDevice - 'power': reading " + device))
      << d.process->transcript();
  ASSERT_TRUE(d.process->waitForLine(testing::kListeningLine)) << d.process->transcript();
  const long idle = d.vmHwm();

  // Opening a FIFO for writing with O_NONBLOCK fails while nobody reads it, so this must come
  // after the daemon has logged that it is reading.
  UniqueFd w(::open(device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(w);
  // A thousand presses at once (releases do not pass the filter).
  std::string flood;
  // 2000 records in all, half of them with value 1, the only value the filter lets through.
  for (int i = 0; i < 1000; ++i) flood += keyRecord(116, 1) + keyRecord(116, 0);
  for (std::string_view rest = flood; !rest.empty();) {
    ssize_t n = ::write(w.get(), rest.data(), rest.size());
    // The pipe is full: wait for the daemon to read. A write may also take part of the flood, even
    // part of a record, so the rest goes on from the exact byte.
    if (n < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ASSERT_GT(n, 0) << errnoText(errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The budget is 128 events and the refusal names the first one over it. With records of 24 bytes
  // that is 3096 bytes over a limit of 3072.
  const std::string refusal = fmt::format(
      "refuseOverBudget - input_device 'power': burst of key events of {} bytes is over the limit "
      "of {} bytes",
      129 * sizeof(struct input_event), 128 * sizeof(struct input_event));
  ASSERT_TRUE(d.process->waitForLine(refusal)) << d.process->transcript();
  EXPECT_EQ(d.refusals(), 1u);

  // The rest of that second is dropped; the next press fires.
  std::this_thread::sleep_for(1200ms);
  const std::string press = keyRecord(116, 1);
  ASSERT_EQ(::write(w.get(), press.data(), press.size()), static_cast<ssize_t>(press.size()));
  // 128 presses from the burst and this new one make 129; the other 872 of the flood must not
  // appear.
  ASSERT_TRUE(d.process->waitForCount("] watchInputDevice - 'power': KEY_POWER (value 1)", 129))
      << d.process->transcript();
  // Gives surplus lines time to arrive, since the wait above would be content with 129 even if
  // more were on their way. The exact counts below then mean something, among them a single
  // refusal for the whole burst.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.process->count("] watchInputDevice - 'power': KEY_POWER (value 1)"), 129u);
  EXPECT_EQ(d.process->count(refusal), 1u);
  const long peak = d.vmHwm();
  std::printf("[ figures  ] a burst of 1000 presses: VmHWM %ld kB (idle %ld kB)\n", peak, idle);
  if (kMemoryFigures) {
    EXPECT_LT(peak, 64 * kMiB);
    EXPECT_LT(peak - idle, 16 * kMiB);
  }
}

}  // namespace
}  // namespace tq
