// Round-trip tool: an engine with one MQTT trigger and a flow that answers
// each message with the publish action, against a real broker. A client of
// the tool's own publishes {"n": N} and waits for the answer "N".
//
//   mqtt_roundtrip_bench ADDRESS [messages] [burst]   (defaults 500 and 2000)
//
// For the publish action with and without keepalive_connection it reports
// the round-trip latency of messages sent one at a time (median, 99th
// percentile) and the rate of a burst sent without waiting. Log lines are
// formatted as always and dropped by a sink instead of being written.
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connectors/mqtt/mqtt_client.h"
#include "connectors/mqtt/mqtt_connector.h"
#include "core/log.h"
#include "engine/engine.h"

// Records are written with designated initializers; the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace tq;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Figures {
  double p50Us = 0;
  double p99Us = 0;
  double burstPerSecond = 0;
  size_t burstLost = 0;
};

Figures run(const std::string& address, bool keep, int messages, int burst) {
  const std::string prefix = "tq-bench-" + std::to_string(::getpid()) + (keep ? "/k/" : "/p/");
  Engine engine;
  engine.addConnector(std::make_unique<MqttConnector>());
  DataSource in{.ID = "in",
                .Type = "mqtt",
                .Enabled = true,
                .Address = address,
                .Topic = prefix + "in",
                .Format = "json",
                .Trigger = true};
  in.Transformations = {{.Type = "copy", .In = "n", .Out = "n"}};
  Action out{.ID = "out", .Type = "mqtt_publish", .Address = address, .Topic = prefix + "out"};
  out.KeepaliveConnection = keep;
  Step reply{.ID = "reply", .Type = "action", .Action = "out"};
  reply.Params = {{"payload", Value("{{n}}")}};
  Flow flow{.ID = "answer", .Enabled = true, .Triggers = {"in"}, .Steps = {reply}};
  engine.setTables({{"in", in}}, {{"out", out}}, {flow}, {});
  engine.StartMQTTTriggers();

  std::set<std::string> answers;
  MqttClient::Handlers handlers;
  bool subscribed = false;
  handlers.subscribed = [&](int, bool ok) { subscribed = ok; };
  handlers.message = [&](const std::string&, std::string_view payload) {
    answers.emplace(payload);
  };
  auto url = parseBrokerUrl(address);
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().message.c_str());
    std::exit(2);
  }
  ClientSettings settings;
  settings.url = *url;
  settings.clientId = "tq-bench-probe";
  auto client = MqttClient::create(settings, std::move(handlers));
  MqttClient& c = **client;
  if (!c.connect() || !c.runUntil([&] { return c.connected(); }, 10s, "connect")) std::exit(2);
  (void)c.subscribe(prefix + "out", 0);
  if (!c.runUntil([&] { return subscribed; }, 10s, "subscribe")) std::exit(2);
  std::this_thread::sleep_for(500ms);  // the engine's connection subscribes too

  Figures f;
  std::vector<double> rtts;
  for (int n = 0; n < messages; ++n) {
    const std::string want = std::to_string(n);
    const auto t0 = Steady::now();
    (void)c.publish(prefix + "in", "{\"n\": " + want + "}", 0, false);
    if (!c.runUntil([&] { return answers.contains(want); }, 10s, "reply")) {
      std::fprintf(stderr, "no answer to %d\n", n);
      std::exit(1);
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  std::sort(rtts.begin(), rtts.end());
  f.p50Us = rtts[rtts.size() / 2];
  f.p99Us = rtts[rtts.size() * 99 / 100];

  answers.clear();
  const auto t0 = Steady::now();
  for (int n = 0; n < burst; ++n) {
    (void)c.publish(prefix + "in", "{\"n\": " + std::to_string(n + 1000000) + "}", 0, false);
  }
  (void)c.runUntil([&] { return answers.size() >= static_cast<size_t>(burst); }, 60s, "burst");
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  f.burstPerSecond = static_cast<double>(answers.size()) / secs;
  f.burstLost = static_cast<size_t>(burst) - std::min(answers.size(), static_cast<size_t>(burst));
  engine.StopMQTTTriggers();
  engine.waitForRuns();
  c.close(250ms);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDRESS [messages] [burst]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const int messages = argc > 2 ? std::atoi(argv[2]) : 500;
  const int burst = argc > 3 ? std::atoi(argv[3]) : 2000;
  mosquitto_lib_init();
  setLogSink([](std::string_view) {});
  for (bool keep : {false, true}) {
    Figures f = run(address, keep, messages, burst);
    std::printf(
        "publish %-20s round trip p50 %8.0f us  p99 %8.0f us   burst of %d: %8.0f msg/s, %zu "
        "unanswered\n",
        keep ? "(kept connection)" : "(one per message)", f.p50Us, f.p99Us, burst, f.burstPerSecond,
        f.burstLost);
  }
  mosquitto_lib_cleanup();
  return 0;
}
