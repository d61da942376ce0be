// Speed of the data-shaping helpers that run on every event.
//
//   shaping_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// (from a Release tree; Debug figures mean little).
//
// Target: expandByTemplate of a text with three placeholders against two maps
// of 20 entries each stays under 1 µs.
#include <benchmark/benchmark.h>

#include <string>

#include "core/log.h"
#include "core/value.h"
#include "shaping/math.h"
#include "shaping/payload.h"
#include "shaping/string_transform.h"
#include "shaping/template.h"

namespace tq {
namespace {

// Two maps of 20 entries: texts, whole and fractional floats, a boolean.
void fillMaps(VarMap& params, VarMap& vars) {
  // Even i gives whole floats and odd i fractional ones: var_2 is 3.0, var_3 is 4.5.
  for (int i = 0; i < 20; ++i) {
    params["param_" + std::to_string(i)] = Value("value number " + std::to_string(i));
    vars["var_" + std::to_string(i)] = Value(i * 1.5);
  }
  params["room"] = Value("kitchen");
  // The key "room" is in both maps on purpose, so the lookup has to settle a duplicate; temp and
  // humidity exist in vars alone.
  vars["room"] = Value("hidden by the first map");
  vars["temp"] = Value(21.0);
  vars["humidity"] = Value(48.5);
  // Brings both maps back to 20 entries: params had 20 + 1, vars 20 + 3. A key added above needs
  // another erase here, or the target no longer fits the measured sizes.
  params.erase("param_19");
  vars.erase("var_17");
  vars.erase("var_18");
  vars.erase("var_19");
}

void BM_ExpandByTemplate_ThreePlaceholdersTwoMaps(benchmark::State& state) {
  VarMap params, vars;
  fillMaps(params, vars);
  const std::string text = "Temperature in {{room}} is {{temp}} C, humidity {{ humidity }} %";
  // Only the loop is timed; filling the maps above is not. The string is built and destroyed
  // inside it, so its allocation counts.
  for (auto _ : state) {
    std::string out = expandByTemplate(text, params, vars);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExpandByTemplate_ThreePlaceholdersTwoMaps);

void BM_ExpandByTemplate_CutAndPath(benchmark::State& state) {
  VarMap params, vars;
  fillMaps(params, vars);
  // The path steps through a map, a list index and a map again. The "ß" takes two bytes in UTF-8,
  // so six characters are "Straße" but six bytes only "Straß".
  vars["data"] = mapValue({{"items", Value(List{mapValue({{"name", Value("Straße 12")}})})}});
  const std::string text = "{{data/items/0/name:0:6}} / {{param_3:-2}}";
  for (auto _ : state) {
    std::string out = expandByTemplate(text, params, vars);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExpandByTemplate_CutAndPath);

void BM_ExpandByTemplate_NoPlaceholder(benchmark::State& state) {
  VarMap params, vars;
  fillMaps(params, vars);
  // With no braces in the text there is nothing to look up, which leaves the cost of scanning and
  // copying it.
  const std::string text = "SELECT value FROM readings WHERE sensor = 'kitchen' LIMIT 1";
  for (auto _ : state) {
    std::string out = expandByTemplate(text, params, vars);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExpandByTemplate_NoPlaceholder);

void BM_EvalMath(benchmark::State& state) {
  for (auto _ : state) {
    // Comes to -10.5 * 5 / 9 + 0.25, about -5.583.
    auto r = evalMath("(21.5 - 32) * 5 / 9 + 0.25");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EvalMath);

void BM_ParsePayload_Json(benchmark::State& state) {
  const std::string payload =
      R"({"temperature": 21.5, "humidity": 48, "battery": 97, "linkquality": 120,)"
      R"( "device": {"id": "0x00158d0001", "model": "WSDCGQ11LM"}})";
  for (auto _ : state) {
    auto r = parsePayload("json", payload, "", "");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParsePayload_Json);

// As a data source extracts: the pattern compiled once into the record.
void BM_ParsePayload_Regex(benchmark::State& state) {
  const std::string payload = "sensor kitchen reports 21.5 C at 12:00";
  DataSource source;
  // On this payload the group "value" takes 21.5 and the second group the C.
  source.Pattern = R"((?P<value>\d+\.\d+)\s+(\w))";
  for (auto _ : state) {
    auto r = parsePayload("regex", payload, source.Pattern, "", source.PatternRegex.get());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParsePayload_Regex);

void BM_RegexReplace(benchmark::State& state) {
  Transformation t;
  t.Type = std::string("regex_replace");
  t.In = std::string("v");
  t.Out = std::string("o");
  t.Pattern = std::string(R"((\d+)-(\d+))");
  // Swaps the two groups, so 10-20 becomes 20-10; both spellings of a group reference are used.
  t.Replace = std::string("${2}-$1");
  VarMap input{{"v", Value("ranges 10-20, 30-40 and 50-60")}};
  setLogSink([](std::string_view) {});
  for (auto _ : state) {
    // A fresh map each pass, or "o" would already exist from the second pass on.
    VarMap output;
    bool ok = applyStringTransformation(t, input, output);
    benchmark::DoNotOptimize(ok);
  }
  // The sink would otherwise stay in place after this function returns.
  setLogSink({});
}
BENCHMARK(BM_RegexReplace);

}  // namespace
}  // namespace tq

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
