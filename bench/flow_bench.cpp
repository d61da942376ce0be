// Execute of a ten-step flow in process: set_variable, math, round, string,
// branch, throttle, write_state, a log action, a jump back once, end.
//
// Log lines are formatted as always and handed to a sink that drops them, or
// written to /dev/null (ToDevNull). Nobody reads the broadcast queue, so it
// stays full and every offer is dropped with its log line; the Drained
// variant has a consumer thread that empties the queue the way the
// broadcaster does when no client is connected (each offer then wakes it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "config/loader.h"
#include "core/json.h"
#include "core/log.h"
#include "engine/actions.h"
#include "engine/engine.h"
#include "flows/executor.h"

namespace {

using namespace tq;

constexpr const char* kFlow = R"([{"id": "bench", "steps": [
  {"id": "init", "type": "action", "function": "set_variable",
   "params": {"name": "x", "template": "{{base}}"}},
  {"id": "again", "type": "math", "params": {"in": "{{loops}} + 1", "out": "loops"}},
  {"type": "math", "params": {"in": "{{x}} * 1.5", "out": "y"}},
  {"type": "round", "params": {"in": "y", "out": "yr", "decimals": 1}},
  {"type": "string", "function": "uppercase", "params": {"in": "{{room}}", "out": "ROOM"}},
  {"type": "branch", "goto": "th", "goto_alt": "end",
   "if": [{"op": "<", "left_var": "yr", "right_const": 100}]},
  {"id": "th", "type": "throttle", "params": {"duration": "0s", "scope": ["room"]}},
  {"type": "action", "action": "write_state", "params": {"key": "level", "value": "{{yr}}"}},
  {"id": "say", "type": "action", "action": "log", "params": {"message": "{{ROOM}} {{loops}}"}},
  {"type": "branch", "goto": "again", "goto_alt": "end",
   "if": [{"op": "<", "left_var": "loops", "right_const": 2}]}]}])";

// Shared as the daemon shares a configured flow with its runs.
std::shared_ptr<const Flow> benchFlow() {
  auto flows = decodeFlows(*decodeJson(kFlow, {.keepIntegers = true}));
  if (!flows || flows->size() != 1) std::abort();
  return std::make_shared<const Flow>(flows->front());
}

struct Fixture {
  explicit Fixture(bool drained) : flow(benchFlow()) {
    if (!drained) return;
    drain = std::jthread([this](std::stop_token st) {
      while (engine.broadcastChan().receive(st)) {
      }
    });
  }
  Engine engine;
  std::shared_ptr<const Flow> flow;
  const VarMap vars{{"base", Value(20.5)}, {"loops", Value(0.0)}, {"room", Value("kitchen")}};
  std::jthread drain;
};

void BM_ExecuteTenSteps(benchmark::State& state) {
  static Fixture f(false);
  setLogSink([](std::string_view) {});
  for (auto _ : state) Execute(f.flow, "1", f.engine, f.vars);
  setLogSink(nullptr);
}
BENCHMARK(BM_ExecuteTenSteps);

void BM_ExecuteTenStepsDrained(benchmark::State& state) {
  static Fixture f(true);
  setLogSink([](std::string_view) {});
  for (auto _ : state) Execute(f.flow, "1", f.engine, f.vars);
  setLogSink(nullptr);
}
BENCHMARK(BM_ExecuteTenStepsDrained);

void BM_ExecuteTenStepsToDevNull(benchmark::State& state) {
  static Fixture f(false);
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  for (auto _ : state) Execute(f.flow, "1", f.engine, f.vars);
  dup2(saved, STDERR_FILENO);
  close(null);
  close(saved);
}
BENCHMARK(BM_ExecuteTenStepsToDevNull);

}  // namespace

BENCHMARK_MAIN();
