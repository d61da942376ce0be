// Load tool: 100,000 trigger events through HandleTriggerEvent, each starting
// a one-step flow on a thread of its own. Reports the sustained rate (first
// dispatch to last "finished" line) and the resident memory before, at the
// peak, and after the runs have ended, for several rounds in a row so that a
// per-run leak shows as growth from round to round, and once more after the
// idle run threads have exited.
//
//   dispatch_load_bench [events] [rounds]      (defaults 100000 and 3)
//
// Log lines are formatted as always and counted by a sink instead of being
// written.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "config/loader.h"
#include "core/json.h"
#include "core/log.h"
#include "engine/actions.h"
#include "engine/engine.h"

namespace {

using namespace tq;
using Steady = std::chrono::steady_clock;

// A field of /proc/self/status in kB (or the plain number for "Threads").
long status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

std::atomic<long> finished{0};
const Engine* engineSeen = nullptr;

// Runs that ended, finished or dropped: a run dropped under load (run queue
// full) never logs "finished".
long ended() { return finished.load() + static_cast<long>(engineSeen->runsDropped()); }

void waitForRuns(long total) {
  while (ended() < total) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The last runs' threads go idle just after their final line.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::atol(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  setLogSink([](std::string_view line) {
    if (line.ends_with(" finished")) finished.fetch_add(1, std::memory_order_relaxed);
  });
  Engine engine;
  engineSeen = &engine;
  auto flows = decodeFlows(*decodeJson(R"([{"id": "one", "enabled": true, "triggers": ["T"],
      "steps": [{"type": "action", "function": "set_variable",
                 "params": {"name": "x", "template": "{{v}}"}}]}])",
                                       {.keepIntegers = true}));
  if (!flows) return 1;
  engine.setTables({}, {}, *flows, {});

  // Warm up the allocator and the thread stack cache.
  long target = 1000;
  for (long i = 0; i < 1000; ++i) engine.HandleTriggerEvent(Engine::NewRunID(), "T", {});
  waitForRuns(target);
  const long rssStart = status("VmRSS");
  std::printf("events per round: %ld, rounds: %d, hardware threads: %u\n", events, rounds,
              std::thread::hardware_concurrency());
  std::printf("RSS at start: %ld kB\n", rssStart);

  for (int round = 1; round <= rounds; ++round) {
    auto t0 = Steady::now();
    for (long i = 0; i < events; ++i) {
      engine.HandleTriggerEvent(Engine::NewRunID(), "T", {{"v", Value(static_cast<double>(i))}});
    }
    auto dispatched = Steady::now();
    target += events;
    while (ended() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto done = Steady::now();
    waitForRuns(target);
    double secs = std::chrono::duration<double>(done - t0).count();
    std::printf(
        "round %d: %.0f runs/s (dispatch %.3f s, all finished %.3f s); RSS after %ld kB, "
        "peak so far %ld kB, threads %ld (idle %zu), dropped so far %llu\n",
        round, static_cast<double>(events) / secs,
        std::chrono::duration<double>(dispatched - t0).count(), secs, status("VmRSS"),
        status("VmHWM"), status("Threads"), engine.runPool().idleThreads(),
        static_cast<unsigned long long>(engine.runsDropped()));
  }
  engine.runPool().setIdleTimeout(std::chrono::milliseconds(100));
  // Idle threads wait out the timeout they started with.
  for (int i = 0; i < 100 && engine.runPool().idleThreads() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("after idle threads exited: RSS %ld kB, threads %ld\n", status("VmRSS"),
              status("Threads"));
  std::fflush(stdout);
  setLogSink(nullptr);
  return 0;  // the engine waits for its runs and joins its threads
}
