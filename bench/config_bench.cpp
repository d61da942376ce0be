// LoadConfig of a large generated configuration: 1,000 data sources, 1,000
// actions and 1,000 flows of 10 steps each.
//
// Run: build/release/bench/config_bench --benchmark_repetitions=5
//        --benchmark_report_aggregates_only=true
// Counters: rss_before_kB is the resident size before the timed loop,
// peak_kB the peak resident size (VmHWM) during it and peak_growth_kB the
// difference; the peak is reset through /proc/self/clear_refs first, so the
// generation of the files does not count.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine.h"

namespace {

// Generates a configuration as JSON text, writes it to a temporary directory and measures the time
// and memory an engine needs to load it. The generators build plain strings whose ids refer to
// each other, ConfigDir keeps them on disk for its lifetime, and the benchmark loads that
// directory repeatedly. Order matters for the memory figures: the files are written before the
// baseline is read, and the peak is read after the loop.
constexpr int kSources = 1000;
constexpr int kActions = 1000;
constexpr int kFlows = 1000;
constexpr int kStepsPerFlow = 10;

// The data goes in unescaped, so it must already be valid JSON text.
std::string envelope(const std::string& data) {
  return "{\"version\": 1, \"data\": " + data + "}\n";
}

std::string sourcesJson() {
  std::string out = "[";
  for (int i = 0; i < kSources; ++i) {
    if (i) out += ",\n";
    std::string id = "src_" + std::to_string(i);
    // The remainder gives 250 sources of each kind: 5 % 4 = 1 makes src_5 an mqtt source. Its
    // value_map step needs the map "modes", which ConfigDir writes.
    switch (i % 4) {
      case 0:
        out += R"({"id": ")" + id + R"(", "name": "Timer )" + std::to_string(i) +
               R"(", "type": "timer", "enabled": true, "trigger": true, "interval": "5m",
                "schedule_hours": [6, 7, 8, 18, 19], "schedule_weekdays": [1, 2, 3, 4, 5],
                "filters": {"hour": 7}})";
        break;
      case 1:
        out += R"({"id": ")" + id + R"(", "type": "mqtt", "enabled": true, "trigger": true,
                "address": "tcp://broker.local:1883", "username": "u", "password": "p",
                "topic": "home/+/temperature", "format": "json",
                "transformations": [{"type": "value_map", "in": "state", "out": "label", "map": "modes"},
                                    {"type": "round", "in": "t", "out": "t", "decimal_places": 1}]})";
        break;
      case 2:
        out += R"({"id": ")" + id + R"(", "type": "dbus", "address": "session",
                "destination": "org.example.Power", "path": "/org/example/Power",
                "interface": "org.example.Power", "method": "GetLevel",
                "args": [{"type": "s", "value": "battery"}, {"type": "u", "value": 3}]})";
        break;
      default:
        out += R"({"id": ")" + id + R"(", "type": "http", "enabled": true, "trigger": false,
                "address": "https://example.org/api/v1/status", "method": "GET",
                "timeout": "10s", "interval": "1m", "insecure": false,
                "content_type": "application/json", "format": "json"})";
    }
  }
  return out + "]";
}

std::string actionsJson() {
  std::string out = "[";
  for (int i = 0; i < kActions; ++i) {
    if (i) out += ",\n";
    std::string id = "act_" + std::to_string(i);
    if (i % 2 == 0) {
      out += R"({"id": ")" + id +
             R"(", "type": "mqtt_publish", "address": "tcp://broker.local:1883",
              "topic": "home/out/)" +
             std::to_string(i) + R"(", "payload": "{{value}}", "qos": 1,
              "retained": true})";
    } else {
      out +=
          R"({"id": ")" + id + R"(", "type": "log", "message": "Value is {{value}} at {{time}}"})";
    }
  }
  return out + "]";
}

std::string flowsJson() {
  std::string out = "[";
  for (int f = 0; f < kFlows; ++f) {
    if (f) out += ",\n";
    // Flow f names src_f as its trigger; the remainder keeps the id within the generated sources
    // should kFlows exceed kSources.
    out += R"({"id": "flow_)" + std::to_string(f) + R"(", "name": "Flow", "enabled": true,
              "triggers": ["src_)" +
           std::to_string(f % kSources) + R"("], "steps": [)";
    for (int s = 0; s < kStepsPerFlow; ++s) {
      if (s) out += ",";
      std::string id = "s";
      id += std::to_string(s);
      switch (s % 5) {
        case 0:
          out += R"({"id": ")" + id + R"(", "type": "get", "source": "src_2",
                   "mapping": {"level": "battery"}})";
          break;
        case 1:
          out += R"({"id": ")" + id + R"(", "type": "math",
                   "params": {"in": "{{battery}} * 2 + 1", "out": "x"}})";
          break;
        // Used for s2 and s7, so the jump to s5 points forward in the first and backward in the
        // second. With fewer than six steps per flow the target would not exist.
        case 2:
          out += R"({"id": ")" + id + R"(", "type": "branch", "goto": "s5", "goto_alt": "end",
                   "if": [{"op": ">", "left_var": "x", "right_const": 10},
                          {"logic": "or", "op": "==", "left_state": "mode", "right_const": "eco"}]})";
          break;
        // Steps s3 and s8 of flow f both call act_f, so even flows publish over mqtt and odd ones
        // log.
        case 3:
          out += R"({"id": ")" + id + R"(", "type": "action", "action": "act_)" +
                 std::to_string(f % kActions) + R"(", "params": {"value": "{{x}}", "n": 3}})";
          break;
        default:
          out += R"({"id": ")" + id + R"(", "type": "action", "function": "set_state",
                   "params": {"name": "last", "variable": "x"}})";
      }
    }
    out += "]}";
  }
  return out + "]";
}

// Reads one number from this process's status file. The name must include its colon: for "VmRSS:",
// a tab and "5120 kB", substr drops the name and the tab, and stol skips any padding and stops at
// the unit, giving 5120. Returns -1 when no line starts with the name.
long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::char_traits<char>::length(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0) return std::stol(line.substr(n + 1));
  }
  return -1;
}

class ConfigDir {
 public:
  ConfigDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tq-bench-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs the string's own writable buffer,
    // and path_ is copied only afterwards.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
    write("data_sources.json", envelope(sourcesJson()));
    write("actions.json", envelope(actionsJson()));
    write("flows.json", envelope(flowsJson()));
    write("value_maps.json", envelope(R"({"modes": {"0": "off", "1": "on"}})"));
  }
  ~ConfigDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  uintmax_t bytes() const {
    uintmax_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(path_)) total += e.file_size();
    return total;
  }

 private:
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the engine reads it.
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
  }
  std::string path_;
};

void BM_LoadConfig(benchmark::State& state) {
  ConfigDir dir;
  tq::Engine engine;
  // Hand the memory of the generation back, then reset the peak resident size.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read after the trim and the reset, so that the growth is counted from the same point as the
  // peak.
  long before = statusField("VmRSS:");
  // One engine serves all iterations, so from the second one on LoadConfig runs on an engine that
  // has loaded before.
  for (auto _ : state) {
    auto st = engine.LoadConfig(dir.path());
    if (!st) state.SkipWithError(st.error().message.c_str());
    benchmark::DoNotOptimize(engine.flows());
  }
  // Checks the last load, since one that reported success but lost entries would give a
  // misleadingly short time.
  if (engine.flows()->size() != kFlows || engine.dataSources()->size() != kSources) {
    state.SkipWithError("unexpected table sizes");
  }
  state.counters["file_kB"] = static_cast<double>(dir.bytes()) / 1024;
  state.counters["rss_before_kB"] = static_cast<double>(before);
  long peak = statusField("VmHWM:");
  state.counters["peak_kB"] = static_cast<double>(peak);
  state.counters["peak_growth_kB"] = static_cast<double>(peak - before);
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
