// Speed of the transformation pipeline, which runs on every trigger event and
// every fetch. Log lines go to a sink that drops them, so the figures show the
// pipeline (formatting each line included) rather than the terminal.
//
//   build/release/bench/transform_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "core/json.h"
#include "core/log.h"
#include "shaping/date_layout.h"
#include "shaping/transform.h"

namespace tq {
namespace {

Transformation step(std::string type, std::string in, std::string out) {
  Transformation t;
  t.Type = std::move(type);
  t.In = std::move(in);
  t.Out = std::move(out);
  return t;
}

struct DropLogs {
  DropLogs() {
    setLogSink([](std::string_view) {});
  }
  ~DropLogs() { setLogSink(nullptr); }
};

// copy, math, round, value_map, template, uppercase over a small sensor event.
void BM_ApplySixSteps(benchmark::State& state) {
  DropLogs quiet;
  VarMap input = decodeJson(R"({"temp": 21.456, "state": 1, "name": "kitchen",
                                "meta": {"room": "north", "floor": 2}})")
                     .value()
                     .asMap();
  ValueMaps maps{{"onoff", decodeJson(R"({"0": "off", "1": "on"})").value().asMap()}};
  std::vector<Transformation> list;
  list.push_back(step("copy", "meta/room", "room"));
  list.push_back(step("math", "{{temp}} * 1.8 + 32", "fahrenheit"));
  list.push_back(step("round", "fahrenheit", "rounded"));
  list.back().DecimalPlaces = 1;
  list.push_back(step("value_map", "state", "mode"));
  list.back().Map = "onoff";
  list.push_back(step("template", "{{room}} is {{rounded}}F and {{mode}}", "label"));
  list.push_back(step("uppercase", "label", "shout"));
  for (auto _ : state) {
    VarMap output;
    bool ok = applyTransformations(list, maps, input, output);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_ApplySixSteps);

// One format_date step, ISO 8601 text to a layout with names and a fraction.
void BM_FormatDateStep(benchmark::State& state) {
  DropLogs quiet;
  VarMap input{{"when", Value("2024-07-03T09:46:40.123+02:00")}};
  ValueMaps maps;
  std::vector<Transformation> list{step("format_date", "when", "out")};
  list[0].InFormat = "iso8601";
  list[0].OutFormat = "Monday, 2 January 2006 15:04:05.000 -07:00";
  for (auto _ : state) {
    VarMap output;
    bool ok = applyTransformations(list, maps, input, output);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_FormatDateStep);

// The date layer alone: parse and print, no pipeline or logging.
void BM_ReformatDate(benchmark::State& state) {
  DateFormat in = resolveDateFormat("iso8601");
  DateFormat out = resolveDateFormat("email");
  for (auto _ : state) {
    auto r = reformatDate("2024-07-03T09:46:40+02:00", in, out);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReformatDate);

}  // namespace
}  // namespace tq

BENCHMARK_MAIN();
