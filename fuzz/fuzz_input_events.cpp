// The evdev reader on a device that hands over arbitrary bytes: records cut
// anywhere, every event type, key codes and values out of range, floods
// against the burst budget. The device is a regular file under a by-path
// folder of its own; the reader ends at its end.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/loader.h"
#include "connectors/input/input_trigger.h"
#include "core/json.h"
#include "core/log.h"
#include "engine/engine.h"

namespace {

struct Fixture {
  Fixture() {
    tq::setLogSink([](std::string_view) {});
    char dir[] = "/dev/shm/tq-fuzz-input.XXXXXX";
    char other[] = "/tmp/tq-fuzz-input.XXXXXX";
    const char* made = ::mkdtemp(dir);
    if (!made) made = ::mkdtemp(other);
    if (!made) std::abort();
    byPath = std::string(made) + "/";
    device = byPath + "platform-gpio-keys-event";
    auto flows = tq::decodeFlows(
        *tq::decodeJson(R"([{"id": "f", "enabled": false, "triggers": ["keys"], "steps": []}])"));
    engine.setTables({}, {}, flows ? *flows : tq::FlowList{}, {});
  }
  ~Fixture() {
    ::unlink(device.c_str());
    ::rmdir(byPath.c_str());
  }
  tq::Engine engine;
  std::string byPath;
  std::string device;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  Fixture* fx = &fixture;
  FuzzedDataProvider in(data, size);
  // A filter on the key (or none), a burst budget, then the device's bytes.
  static const char* const kFilters[] = {R"({})", R"({"key_name": "KEY_POWER"})",
                                         R"({"key_value": "*", "key_code": "116"})"};
  const std::string filters = in.PickValueInArray(kFilters);
  const int maxSize = in.ConsumeIntegralInRange<int>(0, 4096);
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  {
    std::ofstream out(fx->device, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto doc = tq::decodeJson(R"([{"id": "keys", "type": "input_device", "enabled": true,
      "trigger": true, "path": "gpio-keys", "max_size": )" +
                                std::to_string(maxSize) + R"(, "filters": )" + filters + R"(,
      "transformations": [{"type": "template", "in": "{{key_name}}={{key_value}}", "out": "k"}]}])",
                            {.keepIntegers = true});
  if (!doc) return 0;
  auto sources = tq::decodeDataSources(*doc);
  if (!sources || sources->empty()) std::abort();  // the fixed source must decode
  tq::InputHealth health(fx->engine, "keys");
  tq::InputTriggers::watchInputDevice(fx->engine, std::stop_token{}, fx->byPath, sources->front(),
                                      "gpio-keys", health);
  return 0;
}
