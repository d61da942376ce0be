// How long the owner waits on the control socket while another client holds
// many idle connections that never authenticate.
//
//   control_fairness_bench [--binary PATH] [--runs N] [--idle N] [--samples N]
//
// Starts the daemon binary (by default ../daemon/trellquind next to this
// program's folder) on a temporary configuration and socket, with its log
// sent to /dev/null. A child process (as user nobody when the bench runs as
// root, else as the bench's own user) opens --idle connections (default 300)
// and holds them without a word. Then, --samples times each (default 100),
// the owner's three usual exchanges are timed, each on a new connection, from
// connecting to the last answer:
//   - ping          connect, {"cmd":"ping"}
//   - states        connect, the secret, {"cmd":"get_states"}
//   - run --wait    connect, the secret, {"cmd":"follow_flow"} of a one-step
//                   flow, up to its "run_end"
// An exchange that gets no answer within 15 s counts as 15 s. Prints p50, p99
// and the maximum of each per run (milliseconds), then the medians over the
// runs, with and without the idle connections.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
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
constexpr uid_t kNobody = 65534;
constexpr auto kGiveUp = 15s;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "control_fairness_bench: %s\n", what.c_str());
  std::exit(1);
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i =
      std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

void writeFile(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }

class Daemon {
 public:
  Daemon(const std::string& binary, const std::string& configDir, const std::string& socketPath) {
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
    for (int i = 0; i < 500; ++i) {
      UnixClient c(socketPath);
      if (c.connected() && c.send("{\"cmd\":\"ping\"}\n") && c.line()) return;
      std::this_thread::sleep_for(10ms);
    }
    die("daemon did not come up");
  }
  ~Daemon() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// A child process that holds `count` silent connections until destroyed.
class IdleHolder {
 public:
  IdleHolder(const std::string& socketPath, int count) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) die("pipe");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      if (geteuid() == 0) {
        gid_t groups[] = {100};
        if (setgroups(1, groups) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
          _exit(10);
        }
      }
      int opened = 0;
      for (int i = 0; i < count; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          ++opened;
        }
      }
      (void)!write(ready[1], &opened, sizeof opened);
      char c;
      (void)!read(hold_[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    int opened = 0;
    if (read(ready[0], &opened, sizeof opened) != static_cast<ssize_t>(sizeof opened) ||
        opened != count) {
      die("the idle connections could not all be opened");
    }
    close(ready[0]);
  }
  ~IdleHolder() {
    close(hold_[1]);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
};

bool authenticate(UnixClient& c) {
  return c.send(std::string("{\"secret\":\"") + kSecret + "\"}\n") &&
         c.line(kGiveUp) == "{\"ok\":true}";
}

// Milliseconds from connecting to the last answer; kGiveUp when it did not
// come.
double timed(const std::function<bool()>& exchange) {
  const auto t0 = Clock::now();
  const bool ok = exchange();
  return ok ? millis(Clock::now() - t0) : millis(kGiveUp);
}

struct Figures {
  std::vector<double> ping, states, run;
};

Figures measure(const std::string& sock, int samples) {
  Figures f;
  for (int i = 0; i < samples; ++i) {
    f.ping.push_back(timed([&] {
      UnixClient c(sock);
      return c.send("{\"cmd\":\"ping\"}\n") && c.line(kGiveUp).has_value();
    }));
    f.states.push_back(timed([&] {
      UnixClient c(sock);
      return authenticate(c) && c.send("{\"cmd\":\"get_states\"}\n") && c.line(kGiveUp).has_value();
    }));
    f.run.push_back(timed([&] {
      UnixClient c(sock);
      if (!authenticate(c) || !c.send("{\"cmd\":\"follow_flow\",\"flow\":\"f1\"}\n")) return false;
      while (auto line = c.line(kGiveUp)) {
        if (line->find("\"type\":\"run_end\"") != std::string::npos) return true;
      }
      return false;
    }));
  }
  return f;
}

struct Summary {
  double p50, p99, max;
};

Summary summarize(const std::vector<double>& v) {
  return {percentile(v, 0.5), percentile(v, 0.99), percentile(v, 1.0)};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string binary = (self.parent_path().parent_path() / "daemon" / "trellquind").string();
  int runs = 5, idle = 300, samples = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--binary") {
      binary = argv[i + 1];
    } else if (a == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (a == "--idle") {
      idle = std::atoi(argv[i + 1]);
    } else if (a == "--samples") {
      samples = std::atoi(argv[i + 1]);
    }
  }

  char tmpl[] = "/tmp/tq-fair-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const fs::path dir = tmpl;
  chmod(tmpl, 0755);  // the idle client's user must reach the socket
  writeFile(dir / "data_sources.json", envelope("[]"));
  writeFile(dir / "actions.json", envelope("[]"));
  writeFile(dir / "value_maps.json", envelope("{}"));
  writeFile(dir / "secret.json", envelope(std::string("{\"shared_secret\":\"") + kSecret + "\"}"));
  chmod((dir / "secret.json").c_str(), 0600);
  writeFile(dir / "flows.json", envelope(R"([{"id":"f1","steps":[
              {"id":"s1","type":"action","function":"set_variable",
               "params":{"name":"x","template":"1"}}]}])"));

  std::printf("idle connections: %d (%s), samples per exchange: %d\n", idle,
              geteuid() == 0 ? "user nobody" : "the bench's own user", samples);
  std::vector<double> medians[2][3];  // [with idle][exchange]: p50 of each run
  std::vector<double> maxima[2][3];
  const char* names[3] = {"ping", "states", "run --wait"};
  for (int run = 0; run < runs; ++run) {
    const std::string sock = (dir / "tq.sock").string();
    Daemon d(binary, dir.string(), sock);
    for (int withIdle = 0; withIdle < 2; ++withIdle) {
      std::unique_ptr<IdleHolder> holder;
      if (withIdle) {
        holder = std::make_unique<IdleHolder>(sock, idle);
        std::this_thread::sleep_for(200ms);  // the daemon has seen them all
      }
      Figures f = measure(sock, samples);
      const std::vector<double>* v[3] = {&f.ping, &f.states, &f.run};
      std::printf("run %d, %s:", run + 1, withIdle ? "with idle" : "alone    ");
      for (int e = 0; e < 3; ++e) {
        Summary s = summarize(*v[e]);
        medians[withIdle][e].push_back(s.p50);
        maxima[withIdle][e].push_back(s.max);
        std::printf("  %s p50 %.2f p99 %.2f max %.2f", names[e], s.p50, s.p99, s.max);
      }
      std::printf(" (ms)\n");
    }
  }
  std::printf("medians over %d runs (ms):\n", runs);
  for (int withIdle = 0; withIdle < 2; ++withIdle) {
    std::printf("  %s:", withIdle ? "with idle" : "alone    ");
    for (int e = 0; e < 3; ++e) {
      std::printf("  %s p50 %.2f max %.2f", names[e], median(medians[withIdle][e]),
                  median(maxima[withIdle][e]));
    }
    std::printf("\n");
  }
  fs::remove_all(dir);
  return 0;
}
