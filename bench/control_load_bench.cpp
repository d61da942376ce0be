// End-to-end load on the control socket of a real daemon.
//
//   control_load_bench [--binary PATH] [--runs N] [--examples DIR]
//
// Starts the daemon binary (by default ../daemon/trellquind next to this
// program's folder) on a temporary configuration and socket, with its log
// sent to /dev/null, and measures per run:
//   - "ping" round trip on one connection (p50, p99);
//   - "trigger" of a one-step flow whose log action is pushed to a listening
//     connection: latency from sending the request to receiving the pushed
//     line (p50, p99), and the highest rate the daemon keeps up with when
//     triggers are offered at a steady pace, with every pushed line arriving;
//   - 500 clients connected at once, each authenticating and asking
//     "get_states" as soon as it is connected: whether all were answered,
//     and how long that took;
//   - idle resident memory of a daemon started on the example configuration.
// Prints each run and the medians.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/config_files.h"
#include "testing/unix_client.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tq::testing::envelope;
using tq::testing::UnixClient;

constexpr const char* kSecret = "bench-secret";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "control_load_bench: %s\n", what.c_str());
  std::exit(1);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i =
      std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

bool authenticate(UnixClient& c) {
  return c.send(std::string("{\"secret\":\"") + kSecret + "\"}\n") && c.line() == "{\"ok\":true}";
}

class Daemon {
 public:
  Daemon(const std::string& binary, const std::string& configDir, const std::string& socketPath)
      : socketPath_(socketPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{binary, "-c", configDir, "-s", socketPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      die("cannot start " + binary);
    }
    posix_spawn_file_actions_destroy(&fa);
    // Ready once "ping" is answered.
    for (int i = 0; i < 500; ++i) {
      UnixClient c(socketPath_);
      if (c.connected() && c.send("{\"cmd\":\"ping\"}\n") && c.line()) return;
      std::this_thread::sleep_for(10ms);
    }
    die("daemon did not come up");
  }
  ~Daemon() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // Resident memory in KiB.
  long rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (in >> key) {
      if (key == "VmRSS:") {
        long kb = 0;
        in >> kb;
        return kb;
      }
      in.ignore(1 << 20, '\n');
    }
    return -1;
  }

 private:
  std::string socketPath_;
  pid_t pid_ = -1;
};

void writeFile(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }

struct RunFigures {
  double pingP50, pingP99;
  double pushP50, pushP99;
  double maxRate;
  bool allClientsAnswered;
  double clientsMs;
  double idleRssMiB;
};

std::pair<double, double> pingRoundTrip(const std::string& sock) {
  UnixClient c(sock);
  std::vector<double> samples;
  for (int i = 0; i < 22000; ++i) {
    auto t0 = Clock::now();
    c.send("{\"cmd\":\"ping\"}\n");
    if (!c.line()) die("ping unanswered");
    if (i >= 2000) samples.push_back(micros(Clock::now() - t0));
  }
  return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

std::pair<double, double> triggerToPush(const std::string& sock) {
  UnixClient listener(sock), control(sock);
  if (!authenticate(listener) || !authenticate(control)) die("authentication failed");
  listener.send("{\"cmd\":\"listen\"}\n");
  listener.line();
  std::vector<double> samples;
  for (int i = 0; i < 3500; ++i) {
    auto t0 = Clock::now();
    control.send("{\"cmd\":\"trigger\",\"trigger\":\"t1\",\"vars\":{\"n\":" + std::to_string(i) +
                 "}}\n");
    auto pushed = listener.line();
    if (!pushed) die("pushed line missing");
    if (i >= 500) samples.push_back(micros(Clock::now() - t0));
    control.line();
  }
  return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

// Sends triggers at `rate` per second for `seconds`. The rate the daemon
// achieved (pushed lines per second, until the last one arrived; a daemon
// that falls behind slows the sender down through the socket, so the
// nominal rate alone would hide it), or 0 when a pushed line went missing.
double achievedRate(const std::string& sock, double rate, double seconds) {
  UnixClient listener(sock), control(sock);
  if (!authenticate(listener) || !authenticate(control)) die("authentication failed");
  listener.send("{\"cmd\":\"listen\"}\n");
  listener.line();
  const long total = static_cast<long>(rate * seconds);
  std::atomic<long> pushed{0};
  Clock::time_point lastPush;
  std::thread counter([&] {
    while (pushed < total) {
      if (!listener.line(1500ms)) break;
      ++pushed;
    }
    lastPush = Clock::now();
  });
  std::thread answers([&] {
    for (long i = 0; i < total; ++i) {
      if (!control.line(3000ms)) break;
    }
  });
  // Every millisecond, send what is due so far in one write.
  const std::string request = "{\"cmd\":\"trigger\",\"trigger\":\"t1\",\"vars\":{\"n\":1}}\n";
  const auto start = Clock::now();
  long sent = 0;
  std::string batch;
  while (sent < total) {
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    long due = std::min(total, static_cast<long>(elapsed * rate) + 1);
    batch.clear();
    for (; sent < due; ++sent) batch += request;
    control.send(batch);
    std::this_thread::sleep_for(1ms);
  }
  answers.join();
  counter.join();
  const double took = std::chrono::duration<double>(lastPush - start).count();
  std::fprintf(stderr, "  at %.0f triggers/s: %ld of %ld pushed lines arrived in %.2f s\n", rate,
               pushed.load(), total, took);
  return pushed == total ? static_cast<double>(total) / took : 0;
}

// The highest achieved rate without a missing line, raising the offered
// rate until lines go missing or the daemon falls clearly behind.
double highestRate(const std::string& sock) {
  double best = 0;
  for (double rate : {2000.0, 5000.0, 7500.0, 10000.0, 12500.0, 15000.0, 20000.0, 30000.0, 40000.0,
                      50000.0, 60000.0, 80000.0, 100000.0, 120000.0, 150000.0}) {
    double achieved = achievedRate(sock, rate, 2.0);
    if (achieved == 0) break;
    best = std::max(best, achieved);
    if (achieved < 0.9 * rate) break;
  }
  return best;
}

// Each client sends its secret and request as soon as it is connected (the
// daemon keeps only a few connections that have not authenticated yet), and
// all stay connected until every one has been answered.
std::pair<bool, double> manyClients(const std::string& sock, int count) {
  auto t0 = Clock::now();
  std::vector<std::unique_ptr<UnixClient>> conns;
  const std::string hello =
      std::string("{\"secret\":\"") + kSecret + "\"}\n{\"cmd\":\"get_states\"}\n";
  for (int i = 0; i < count; ++i) {
    conns.push_back(std::make_unique<UnixClient>(sock));
    if (!conns.back()->connected()) return {false, 0};
    conns.back()->send(hello);
  }
  int answered = 0;
  for (auto& c : conns) {
    auto a = c->line(10000ms);
    auto b = c->line(10000ms);
    answered += a == "{\"ok\":true}" && b && b->starts_with("{\"ok\":true");
  }
  return {answered == count, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string binary = (self.parent_path().parent_path() / "daemon" / "trellquind").string();
  std::string examples;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--binary")
      binary = argv[i + 1];
    else if (a == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (a == "--examples")
      examples = argv[i + 1];
  }
  if (examples.empty()) {
    // The source tree's example configuration, found upwards from the build tree.
    for (fs::path p = self.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (fs::exists(p / "examples" / "config" / "flows.json")) {
        examples = (p / "examples" / "config").string();
        break;
      }
    }
  }

  char tmpl[] = "/tmp/tq-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const fs::path dir = tmpl;
  writeFile(dir / "data_sources.json", envelope("[]"));
  writeFile(dir / "actions.json", envelope("[]"));
  writeFile(dir / "value_maps.json", envelope("{}"));
  writeFile(dir / "secret.json", envelope(std::string("{\"shared_secret\":\"") + kSecret + "\"}"));
  writeFile(dir / "flows.json", envelope(R"([{"id":"f1","enabled":true,"triggers":["t1"],"steps":[
              {"id":"s1","type":"action","action":"log","params":{"message":"hello {{n}}"}}]}])"));

  std::vector<RunFigures> all;
  for (int run = 0; run < runs; ++run) {
    RunFigures f{};
    {
      const std::string sock = (dir / "tq.sock").string();
      Daemon d(binary, dir.string(), sock);
      std::tie(f.pingP50, f.pingP99) = pingRoundTrip(sock);
      std::tie(f.pushP50, f.pushP99) = triggerToPush(sock);
      std::tie(f.allClientsAnswered, f.clientsMs) = manyClients(sock, 500);
      f.maxRate = highestRate(sock);
    }
    if (!examples.empty()) {
      const std::string sock = (dir / "idle.sock").string();
      Daemon d(binary, examples, sock);
      std::this_thread::sleep_for(3s);
      f.idleRssMiB = static_cast<double>(d.rssKiB()) / 1024.0;
    }
    std::printf(
        "run %d: ping p50 %.1f us p99 %.1f us | trigger->push p50 %.1f us p99 %.1f us | "
        "sustained %.0f triggers/s without loss | 500 clients %s in %.1f ms | idle RSS %.2f MiB\n",
        run + 1, f.pingP50, f.pingP99, f.pushP50, f.pushP99, f.maxRate,
        f.allClientsAnswered ? "all answered" : "NOT all answered", f.clientsMs, f.idleRssMiB);
    std::fflush(stdout);
    all.push_back(f);
  }
  auto med = [&](double RunFigures::*field) {
    std::vector<double> v;
    for (const auto& f : all) v.push_back(f.*field);
    return median(v);
  };
  bool allAnswered =
      std::all_of(all.begin(), all.end(), [](const RunFigures& f) { return f.allClientsAnswered; });
  std::printf(
      "median of %d runs: ping p50 %.1f us p99 %.1f us | trigger->push p50 %.1f us p99 %.1f us | "
      "sustained %.0f triggers/s without loss | 500 clients %s, %.1f ms | idle RSS %.2f MiB\n",
      runs, med(&RunFigures::pingP50), med(&RunFigures::pingP99), med(&RunFigures::pushP50),
      med(&RunFigures::pushP99), med(&RunFigures::maxRate),
      allAnswered ? "all answered in every run" : "NOT all answered", med(&RunFigures::clientsMs),
      med(&RunFigures::idleRssMiB));
  fs::remove_all(dir);
  return 0;
}
