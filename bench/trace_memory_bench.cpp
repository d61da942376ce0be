// Memory of the run traces: 100,000 trigger events through HandleTriggerEvent,
// each starting a four-step flow whose trace holds a failed step (so error
// texts are kept too). Prints the resident size after the first 1,000 runs
// and then every 10,000, with the number of traces the engine keeps: with
// the ring bounded, the size after 100,000 equals the size after 1,000
// within the allocator's noise.
//
//   trace_memory_bench [runs] [kept]      (defaults 100000 and 200)
//
// Runs are dispatched in batches of 1,000 and waited for, so the run queue
// itself never holds more than a batch.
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
#include "engine/engine.h"

namespace {

using namespace tq;

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::atol(argv[1]) : 100000;
  const long kept = argc > 2 ? std::atol(argv[2]) : 200;
  constexpr long kBatch = 1000;

  setLogSink([](std::string_view) {});
  Engine engine;
  engine.observer().setTraceCapacity(static_cast<size_t>(kept));
  auto flows = decodeFlows(*decodeJson(R"([{"id": "traced", "enabled": true, "triggers": ["T"],
      "steps": [
        {"type": "action", "function": "set_variable", "params": {"name": "x", "template": "{{v}}"}},
        {"type": "math", "params": {"in": "{{x}} * 2", "out": "y"}},
        {"type": "math", "params": {"in": "no placeholder", "out": "z"}, "goto_alt": "last"},
        {"id": "last", "type": "branch", "goto": "end"}]}])",
                                       {.keepIntegers = true}));
  if (!flows) return 1;
  engine.setTables({}, {}, *flows, {});

  std::printf("runs: %ld, traces kept: %ld\n", runs, kept);
  for (long done = 0; done < runs;) {
    for (long i = 0; i < kBatch && done < runs; ++i, ++done) {
      engine.HandleTriggerEvent(Engine::NewRunID(), "T", {{"v", Value(static_cast<double>(done))}});
    }
    engine.waitForRuns();
    if (done == kBatch || done % 10000 == 0) {
      std::printf("after %6ld runs: RSS %ld kB, traces %zu\n", done, rssKb(),
                  engine.observer().runs().size());
    }
  }
  std::fflush(stdout);
  setLogSink(nullptr);
  std::_Exit(0);
}
