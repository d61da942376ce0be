// One MQTT message through a broker's message handler: topic matching,
// payload extraction in each format (json, key=value, regex, split, raw),
// `_topic`, filters and transformations, up to the dispatch of the event.
// The input picks the trigger's format and brings its topic filter, pattern
// or delimiter, the message's topic and its payload.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>

#include "config/loader.h"
#include "connectors/mqtt/mqtt_trigger.h"
#include "core/json.h"
#include "core/log.h"
#include "engine/engine.h"

namespace {

tq::Engine& engine() {
  static tq::Engine* e = [] {
    tq::setLogSink([](std::string_view) {});
    auto* made = new tq::Engine();
    // A flow names the triggers, so events reach dispatch; it has no steps
    // and is disabled, so nothing runs.
    auto flows = tq::decodeFlows(*tq::decodeJson(
        R"([{"id": "f", "enabled": false, "triggers": ["t0", "t1"], "steps": []}])"));
    made->setTables({}, {}, flows ? *flows : tq::FlowList{}, {});
    return made;
  }();
  return *e;
}

std::string jsonText(std::string_view s) {
  std::string out;
  tq::appendJsonString(out, s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kFormats[] = {"json", "", "conf", "regex", "split", "raw"};
  FuzzedDataProvider in(data, size);
  const std::string format = in.PickValueInArray(kFormats);
  const std::string filter = in.ConsumeRandomLengthString(32);
  const std::string parameter = in.ConsumeRandomLengthString(64);
  const std::string topic = in.ConsumeRandomLengthString(64);
  const std::string payload = in.ConsumeRemainingBytesAsString();

  // Two triggers on one broker: the fuzzed one, with a filter on an
  // extracted field and transformations that read it, and a raw one on "#"
  // that sees every message.
  const std::string sources = R"([{"id": "t0", "type": "mqtt", "enabled": true, "trigger": true,
      "address": "127.0.0.1:1", "topic": )" +
                              jsonText(filter) + R"(, "format": )" + jsonText(format) +
                              R"(, "pattern": )" + jsonText(parameter) + R"(, "delimiter": )" +
                              jsonText(parameter) + R"(,
      "filters": {"_topic": "*"},
      "transformations": [
        {"type": "copy", "in": "arg0", "out": "first"},
        {"type": "template", "in": "{{_topic}}: {{arg1}} {{body}}", "out": "line"},
        {"type": "uppercase", "in": "line", "out": "upper"}]},
    {"id": "t1", "type": "mqtt", "enabled": true, "trigger": true, "address": "127.0.0.1:1",
      "topic": "#", "format": "raw"}])";
  auto doc = tq::decodeJson(sources);
  if (!doc) return 0;
  auto decoded = tq::decodeDataSources(*doc);
  if (!decoded) return 0;
  auto broker = std::make_shared<tq::MQTTBroker>();
  broker->Address = "127.0.0.1:1";
  broker->Triggers = std::move(*decoded);
  auto handler = tq::MqttTriggers::makeMQTTHandler(engine(), broker);
  handler(topic, payload);
  return 0;
}
