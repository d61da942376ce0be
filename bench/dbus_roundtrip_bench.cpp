// D-Bus round trips through the real daemon, on two private buses.
//
//   dbus_roundtrip_bench [--binary PATH] [--runs N] [--messages N] [--burst N]
//
// Starts a session-type and a system-type bus, a service on the system bus,
// and the daemon (by default ../daemon/trellquind next to this program's
// folder) with ten signal triggers, five on each bus. One of them starts a
// flow that calls a method of the service. Per run it measures:
//   - resident memory of the idle daemon with the ten listeners;
//   - signal -> flow -> method call latency, one signal at a time (the time
//     from sending the signal until the service has the call; p50, p99);
//   - the rate of a burst of signals sent without waiting, and how many
//     calls did not arrive.
// Prints each run and the medians.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connectors/dbus/dbus_test_peers.h"
#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tq::testing::DaemonProcess;

struct Figures {
  double idleRssKiB = 0;
  double p50Us = 0;
  double p99Us = 0;
  double burstPerSecond = 0;
  size_t lost = 0;
};

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Waits until the service has `n` calls; false after `limit`.
bool waitCalls(const tq::testing::TestService& service, size_t n, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (service.calls().size() < n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10us);
  }
  return true;
}

Figures run(const std::string& binary, int messages, int burst) {
  tq::testing::TestBus session;
  tq::testing::TestBus system;
  if (!session.running() || !system.running()) {
    std::fprintf(stderr, "cannot start dbus-daemon\n");
    std::exit(2);
  }
  tq::testing::TestService service(system.address());
  if (!service.ready()) std::exit(2);

  tq::testing::TempDir dir;
  std::string sources = "[";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) sources += ",";
    sources += R"({"id": "t)" + std::to_string(i) +
               R"(", "type": "dbus", "enabled": true, "trigger": true, "address": ")" +
               (i % 2 ? "system" : "session") + R"(", "interface": "org.example.T)" +
               std::to_string(i) + R"(", "signal": "Fired"})";
  }
  sources += "]";
  dir.write("data_sources.json", tq::testing::envelope(sources));
  dir.write("actions.json", tq::testing::envelope(R"([
      {"id": "call", "type": "dbus_method", "address": "system",
       "destination": "org.example.Test", "path": "/test", "interface": "org.example.Test",
       "method": "Zero"}])"));
  dir.write("flows.json", tq::testing::envelope(R"([
      {"id": "relay", "enabled": true, "triggers": ["t0"],
       "steps": [{"type": "action", "action": "call"}]}])"));
  dir.write("value_maps.json", tq::testing::envelope("{}"));
  dir.write("secret.json", tq::testing::envelope(R"({"shared_secret": "bench"})"));

  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock", "-session-bus", session.address(),
                   "-system-bus", system.address()},
                  {.binary = binary, .env = {}});
  if (!d.started() || !d.waitForLine("startDBusConnection - listening on bus: system", 10s) ||
      !d.waitForLine("startDBusConnection - listening on bus: session", 10s)) {
    std::fprintf(stderr, "daemon did not start: %s\n", d.transcript().c_str());
    std::exit(2);
  }
  std::this_thread::sleep_for(2s);
  Figures f;
  f.idleRssKiB = static_cast<double>(rssKiB(d.pid()));

  auto bus = tq::openBusAddress(session.address(), std::nullopt);
  if (!bus) std::exit(2);
  auto emit = [&] {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(bus->get(), &m, "/t", "org.example.T0", "Fired") < 0) return;
    (void)sd_bus_send(bus->get(), m, nullptr);
    sd_bus_message_unref(m);
    (void)sd_bus_flush(bus->get());
  };
  std::vector<double> lat;
  for (int i = 0; i < messages; ++i) {
    const size_t before = service.calls().size();
    const auto t0 = Clock::now();
    emit();
    if (!waitCalls(service, before + 1, 10s)) {
      std::fprintf(stderr, "no call for signal %d: %s\n", i, d.transcript().c_str());
      std::exit(1);
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(lat.begin(), lat.end());
  f.p50Us = lat[lat.size() / 2];
  f.p99Us = lat[lat.size() * 99 / 100];

  const size_t before = service.calls().size();
  const auto t0 = Clock::now();
  for (int i = 0; i < burst; ++i) emit();
  (void)waitCalls(service, before + static_cast<size_t>(burst), 60s);
  const size_t got = service.calls().size() - before;
  f.burstPerSecond =
      static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - t0).count();
  f.lost = static_cast<size_t>(burst) - std::min(got, static_cast<size_t>(burst));
  if (f.lost > 0) {
    // Say where they went: the daemon's error lines, a few of each kind.
    size_t shown = 0;
    for (const std::string& line : d.lines()) {
      if (line.find("error") == std::string::npos && line.find("fail") == std::string::npos &&
          line.find("drop") == std::string::npos)
        continue;
      if (++shown > 5) break;
      std::fprintf(stderr, "  %s\n", line.c_str());
    }
  }
  d.signal(SIGTERM);
  (void)d.finish(10s);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
                        "daemon" / "trellquind")
                           .string();
  int runs = 5, messages = 500, burst = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--binary") binary = argv[i + 1];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--messages") messages = std::atoi(argv[i + 1]);
    if (a == "--burst") burst = std::atoi(argv[i + 1]);
  }
  std::vector<double> rss, p50, p99, rate;
  for (int r = 0; r < runs; ++r) {
    Figures f = run(binary, messages, burst);
    std::printf(
        "run %d: idle RSS %.2f MiB  signal->method p50 %.0f us p99 %.0f us  burst of %d: %.0f/s, "
        "%zu lost\n",
        r + 1, f.idleRssKiB / 1024, f.p50Us, f.p99Us, burst, f.burstPerSecond, f.lost);
    rss.push_back(f.idleRssKiB / 1024);
    p50.push_back(f.p50Us);
    p99.push_back(f.p99Us);
    rate.push_back(f.burstPerSecond);
  }
  std::printf("median of %d: idle RSS %.2f MiB  p50 %.0f us  p99 %.0f us  burst %.0f/s\n", runs,
              median(rss), median(p50), median(p99), median(rate));
  return 0;
}
