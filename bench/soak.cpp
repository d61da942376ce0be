// A day of load, compressed: drives a real daemon with MQTT-triggered runs,
// each writing a state and publishing a message, and with control-socket
// requests, and samples the daemon's resident memory, descriptors and
// threads every few seconds.
//
//   soak [--binary PATH] [--runs N] [--requests N] [--rate PER_S]
//        [--window N] [--sample-seconds S]
//
// Defaults: 2,000,000 runs, 100,000 requests, at most 2000 runs a second
// with at most 200 messages in flight (published and not yet answered by
// the run's own publish): the pace adapts to what the daemon sustains, and
// no run is dropped for a full queue. Requests are spread evenly over the
// runs ("ping" and "get_states" in turn, on a connection made anew every
// 1000 requests).
//
// The daemon (by default ../daemon/trellquind beside this program's folder)
// runs on a temporary configuration with its log sent to /dev/null, against
// a mosquitto broker of its own on a free loopback port.
//
// Prints one table row per sample and, at the end, how resident memory,
// descriptors and threads moved after the first 100,000 runs. Exit status 1
// when a run or request was lost, or the daemon died.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/config_files.h"
#include "testing/ports.h"
#include "testing/unix_client.h"

extern "C" char** environ;

namespace {

using tq::testing::freePort;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string binary;
  long runs = 2'000'000;
  long requests = 100'000;
  int rate = 2000;
  int window = 200;
  int sampleSeconds = 10;
};

pid_t spawn(const std::vector<std::string>& args, const std::string& errPath) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool portOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

struct Sample {
  long rssKiB = 0;
  long threads = 0;
  long fds = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// The broker connection of the load: publishes the triggers and counts the
// runs' own publishes.
struct Mqtt {
  mosquitto* mosq = nullptr;
  std::atomic<long> answered{0};
  std::atomic<bool> subscribed{false};
};

void onConnect(mosquitto* m, void* self, int rc) {
  if (rc == 0) {
    mosquitto_subscribe(m, nullptr, "soak/out", 0);
    static_cast<Mqtt*>(self)->subscribed = true;
  }
}

void onMessage(mosquitto*, void* self, const mosquitto_message*) {
  static_cast<Mqtt*>(self)->answered.fetch_add(1, std::memory_order_relaxed);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--binary" && (v = next())) {
      o.binary = v;
    } else if (a == "--runs" && (v = next())) {
      o.runs = std::atol(v);
    } else if (a == "--requests" && (v = next())) {
      o.requests = std::atol(v);
    } else if (a == "--rate" && (v = next())) {
      o.rate = std::atoi(v);
    } else if (a == "--window" && (v = next())) {
      o.window = std::atoi(v);
    } else if (a == "--sample-seconds" && (v = next())) {
      o.sampleSeconds = std::atoi(v);
    } else {
      std::fprintf(stderr,
                   "usage: soak [--binary PATH] [--runs N] [--requests N] [--rate PER_S] "
                   "[--window N] [--sample-seconds S]\n");
      return false;
    }
  }
  if (o.binary.empty()) {
    o.binary =
        (fs::canonical("/proc/self/exe").parent_path().parent_path() / "daemon" / "trellquind")
            .string();
  }
  return o.runs > 0 && o.rate > 0 && o.window > 0 && o.sampleSeconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return 2;
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/tq-soak.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const int port = freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::ofstream(dir / "mosquitto.conf") << "listener " << port
                                        << " 127.0.0.1\nallow_anonymous true\n"
                                           "persistence false\nmax_queued_messages 0\n";
  pid_t broker = spawn({"/usr/sbin/mosquitto", "-c", (dir / "mosquitto.conf").string()},
                       (dir / "mosquitto.log").string());
  for (int i = 0; i < 100 && !portOpen(port); ++i) std::this_thread::sleep_for(50ms);

  using tq::testing::envelope;
  fs::create_directory(dir / "config");
  auto put = [&](const char* name, const std::string& data) {
    std::ofstream(dir / "config" / name) << envelope(data);
  };
  put("data_sources.json", R"([{"id": "in", "type": "mqtt", "enabled": true, "trigger": true,
      "address": ")" + address +
                               R"(", "topic": "soak/in", "format": "json",
      "transformations": [{"type": "copy", "in": "n", "out": "n"}]}])");
  put("actions.json", R"([{"id": "out", "type": "mqtt_publish", "address": ")" + address +
                          R"(", "topic": "soak/out", "payload": "{{n}}"}])");
  put("flows.json", R"([{"id": "f", "enabled": true, "triggers": ["in"], "steps": [
      {"id": "s", "type": "action", "action": "write_state", "params": {"key": "last", "value": "{{n}}"}},
      {"id": "p", "type": "action", "action": "out", "params": {"payload": "{{n}}"}}]}])");
  put("value_maps.json", "{}");
  put("secret.json", R"({"shared_secret": "soak"})");
  fs::permissions(dir / "config" / "secret.json", fs::perms::owner_read | fs::perms::owner_write);
  const std::string socketPath = (dir / "soak.sock").string();
  pid_t daemon = spawn({o.binary, "-c", (dir / "config").string(), "-s", socketPath, "-state",
                        (dir / "state").string()},
                       "/dev/null");
  std::unique_ptr<tq::testing::UnixClient> client;
  auto reconnect = [&] {
    for (int i = 0; i < 200; ++i) {
      client = std::make_unique<tq::testing::UnixClient>(socketPath);
      if (client->connected()) {
        client->send(R"({"secret":"soak"})"
                     "\n");
        if (client->line() == R"({"ok":true})") return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  if (broker < 0 || daemon < 0 || !reconnect()) {
    std::fprintf(stderr, "soak: broker or daemon did not start\n");
    return 1;
  }

  mosquitto_lib_init();
  Mqtt mqtt;
  mqtt.mosq = mosquitto_new("tq-soak", true, &mqtt);
  mosquitto_connect_callback_set(mqtt.mosq, onConnect);
  mosquitto_message_callback_set(mqtt.mosq, onMessage);
  mosquitto_connect(mqtt.mosq, "127.0.0.1", port, 30);
  mosquitto_loop_start(mqtt.mosq);
  // The daemon subscribes once it has loaded its configuration; wait for a
  // first run to come back.
  const auto start = Clock::now();
  long published = 0;
  while (mqtt.answered.load() == 0 && Clock::now() - start < 20s) {
    if (mqtt.subscribed) {
      const std::string payload = "{\"n\": 0}";
      mosquitto_publish(mqtt.mosq, nullptr, "soak/in", static_cast<int>(payload.size()),
                        payload.data(), 0, false);
    }
    std::this_thread::sleep_for(200ms);
  }
  if (mqtt.answered.load() == 0) {
    std::fprintf(stderr, "soak: no run came back\n");
    return 1;
  }
  // From here on every message is counted.
  std::this_thread::sleep_for(500ms);
  const long warmup = mqtt.answered.exchange(0);
  (void)warmup;

  std::printf("%8s %10s %9s %9s %8s %5s %7s\n", "seconds", "runs", "requests", "runs/s", "rss_kib",
              "fds", "threads");
  const auto t0 = Clock::now();
  auto nextSample = t0;
  long requests = 0, failedRequests = 0, lastRuns = 0;
  auto lastSampleAt = t0;
  std::vector<std::pair<long, Sample>> samples;
  const auto period = std::chrono::nanoseconds(1'000'000'000L / o.rate);
  auto due = t0;
  const long requestEvery = o.requests > 0 ? std::max(1L, o.runs / o.requests) : 0;
  bool alive = true;
  auto takeSample = [&](long runs) {
    const auto now = Clock::now();
    Sample s = sample(daemon);
    const double secs = std::chrono::duration<double>(now - t0).count();
    const double rate = (runs - lastRuns) /
                        std::max(1e-9, std::chrono::duration<double>(now - lastSampleAt).count());
    std::printf("%8.0f %10ld %9ld %9.0f %8ld %5ld %7ld\n", secs, runs, requests, rate, s.rssKiB,
                s.fds, s.threads);
    std::fflush(stdout);
    samples.emplace_back(runs, s);
    lastRuns = runs;
    lastSampleAt = now;
    alive = s.threads > 0;
  };
  while (published < o.runs && alive) {
    const auto now = Clock::now();
    if (now >= nextSample) {
      takeSample(mqtt.answered.load());
      nextSample += std::chrono::seconds(o.sampleSeconds);
    }
    if (published - mqtt.answered.load() >= o.window) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    if (now < due) {
      std::this_thread::sleep_until(due);
    }
    due += period;
    if (Clock::now() - due > 100ms) due = Clock::now();  // no burst after a stall
    ++published;
    const std::string payload = "{\"n\": " + std::to_string(published) + "}";
    if (mosquitto_publish(mqtt.mosq, nullptr, "soak/in", static_cast<int>(payload.size()),
                          payload.data(), 0, false) != MOSQ_ERR_SUCCESS) {
      --published;
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (requestEvery > 0 && published % requestEvery == 0 && requests < o.requests) {
      if (requests % 1000 == 999 && !reconnect()) ++failedRequests;
      const bool ping = requests % 2 == 0;
      client->send(ping ? R"({"cmd":"ping"})"
                          "\n"
                        : R"({"cmd":"get_states"})"
                          "\n");
      auto answer = client->line(10s);
      if (!answer || answer->rfind(R"({"ok":true)", 0) != 0) ++failedRequests;
      ++requests;
    }
  }
  // The last runs come back.
  for (int i = 0; i < 600 && mqtt.answered.load() < published; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  takeSample(mqtt.answered.load());
  const long answered = mqtt.answered.load();

  // Growth after the first 100,000 runs (the earliest sample past them).
  size_t base = 0;
  while (base < samples.size() && samples[base].first < 100'000) ++base;
  if (base < samples.size()) {
    long maxRss = 0, maxFds = 0, maxThreads = 0;
    for (size_t i = base; i < samples.size(); ++i) {
      maxRss = std::max(maxRss, samples[i].second.rssKiB);
      maxFds = std::max(maxFds, samples[i].second.fds);
      maxThreads = std::max(maxThreads, samples[i].second.threads);
    }
    const Sample& b = samples[base].second;
    std::printf(
        "after %ld runs: rss %ld KiB, at most %ld after (+%ld KiB), last %ld; fds %ld, at most "
        "%ld; threads %ld, at most %ld\n",
        samples[base].first, b.rssKiB, maxRss, maxRss - b.rssKiB, samples.back().second.rssKiB,
        b.fds, maxFds, b.threads, maxThreads);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("runs published %ld, came back %ld; requests %ld, failed %ld; %.0f s, %.0f runs/s\n",
              published, answered, requests, failedRequests, secs, answered / secs);

  mosquitto_disconnect(mqtt.mosq);
  mosquitto_loop_stop(mqtt.mosq, false);
  mosquitto_destroy(mqtt.mosq);
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  fs::remove_all(dir);
  return answered == published && failedRequests == 0 && alive ? 0 : 1;
}
