// Input-device key triggers through the real binary: a FIFO in a temporary
// by-path folder stands in for the event device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using testing::DaemonProcess;
using testing::envelope;
using testing::TempDir;
using namespace std::chrono_literals;

// Builds the bytes a reader of an event device would get for one event. Clearing the struct first
// leaves the timestamp at zero and no stray bytes in the result. The length is passed explicitly
// because the data contains zero bytes, which would otherwise cut the string short.
std::string record(uint16_t type, uint16_t code, int32_t value) {
  struct input_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = type;
  ev.code = code;
  ev.value = value;
  return std::string(reinterpret_cast<const char*>(&ev), sizeof ev);
}

TEST(InputTriggers, KeyPressesFireFlowsAndStopEndsTheWaitingRead) {
  TempDir dir;
  const std::string byPath = dir.str() + "/by-path";
  std::filesystem::create_directory(byPath);
  const std::string device = byPath + "/platform-pwrkey-event";
  ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);

  // "pwrkey" is just a part of the FIFO's name, "platform-pwrkey-event", so the daemon has to find
  // the device by partial match. The filter lets value 1, a press, through, and the transformation
  // copies key_name to key for the flow's "{{key}}".
  dir.write("data_sources.json", envelope(R"([
      {"id": "power", "type": "input_device", "enabled": true, "trigger": true,
       "path": "pwrkey", "filters": {"key_value": 1},
       "transformations": [{"type": "copy", "in": "key_name", "out": "key"}]}])"));
  dir.write("actions.json", envelope(R"([{"id": "say", "type": "log", "message": "-"}])"));
  dir.write("flows.json", envelope(R"([
      {"id": "f", "enabled": true, "triggers": ["power"],
       "steps": [{"type": "action", "action": "say", "params": {"message": "pressed {{key}}"}}]}])"));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "test-secret"})"));

  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock", "-input-devices", byPath});
  ASSERT_TRUE(d.started()) << d.error();
  // This wait must come before the open below: opening a FIFO for writing with O_NONBLOCK fails
  // with ENXIO while no reader has it open.
  ASSERT_TRUE(d.waitForLine("watchInputDevice - 'power': reading " + device)) << d.transcript();

  const int w = ::open(device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  // A press and a release of key 116, with a sync record after both. On 64-bit Linux that is 4
  // records of 24 bytes, 96 in all, well under PIPE_BUF, so the write is not split.
  const std::string events =
      record(EV_KEY, 116, 1) + record(EV_SYN, 0, 0) + record(EV_KEY, 116, 0) + record(EV_SYN, 0, 0);
  ASSERT_EQ(::write(w, events.data(), events.size()), static_cast<ssize_t>(events.size()));
  // The step has no id, hence the empty field after "step: ".
  ASSERT_TRUE(d.waitForLine("Action_log - (flow: f, step: ): pressed KEY_POWER")) << d.transcript();
  EXPECT_EQ(d.count("] watchInputDevice - 'power': KEY_POWER (value 1)"), 1u);
  EXPECT_EQ(d.count("watchInputDevice - 'power': KEY_POWER (value 0)"), 0u);

  // The writer stays open: the reader is waiting when the daemon stops.
  ASSERT_TRUE(d.signal(SIGTERM));
  // An exit status of 0 shows that the stop got the reader out of its wait, although no data and
  // no end of file arrived.
  EXPECT_EQ(d.finish(), 0) << d.transcript();
  EXPECT_EQ(d.count("StopInputTriggers - stopping 'power'"), 1u) << d.transcript();
  ::close(w);
}

}  // namespace
}  // namespace tq
