// Foundation costs: default text of a float, JSON decoding and encoding,
// value paths.
#include <benchmark/benchmark.h>

#include "core/json.h"
#include "core/text.h"
#include "shaping/value_path.h"

namespace tq {
namespace {

// Times four basic operations separately: float to text, JSON decoding, JSON encoding and a nested
// lookup. Each benchmark builds its input before the loop, so only the operation is timed, and
// DoNotOptimize keeps its unused result from being optimized away.
void BM_DefaultTextFloat(benchmark::State& state) {
  Value v(1234.5678);
  for (auto _ : state) benchmark::DoNotOptimize(defaultText(v));
}
BENCHMARK(BM_DefaultTextFloat);

std::string kilobyteObject() {
  std::string s = "{";
  // The size is checked before each member is added, so the text ends a little above 1000 bytes.
  for (int i = 0; s.size() < 1000; ++i) {
    if (i) s += ",";
    s += "\"key" + std::to_string(i) + "\":";
    switch (i % 4) {
      case 0:
        s += std::to_string(i * 1.25);
        break;
      case 1:
        s += "\"some text value " + std::to_string(i) + "\"";
        break;
      case 2:
        s += "[1,2,3,true,null]";
        break;
      default:
        s += "{\"nested\":{\"deep\":\"x\"}}";
        break;
    }
  }
  return s + "}";
}

void BM_JsonDecode1KB(benchmark::State& state) {
  std::string text = kilobyteObject();
  for (auto _ : state) benchmark::DoNotOptimize(decodeJson(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonDecode1KB);

void BM_JsonEncode20(benchmark::State& state) {
  VarMap m;
  for (int i = 0; i < 20; ++i) {
    m["field" + std::to_string(i)] =
        i % 2 ? Value(i * 0.5) : Value("text <" + std::to_string(i) + ">");
  }
  Value v(std::move(m));
  for (auto _ : state) benchmark::DoNotOptimize(encodeJson(v));
}
BENCHMARK(BM_JsonEncode20);

void BM_GetNestedValue4(benchmark::State& state) {
  // root is a map of its own, so it stays valid after the decoded temporary is gone. The path has
  // four parts, through a, b and c to an element of the list.
  VarMap root = decodeJson(R"({"a":{"b":{"c":[0,{"d":42}]},"x":1},"y":2,"z":3})")->asMap();
  for (auto _ : state) benchmark::DoNotOptimize(getNestedValue(root, "a/b/c/1"));
}
BENCHMARK(BM_GetNestedValue4);

}  // namespace
}  // namespace tq

BENCHMARK_MAIN();
