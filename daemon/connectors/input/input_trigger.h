// Input-device key triggers ("input_device" data sources).
//
// Every enabled "input_device" source with `trigger` set names, in `path`,
// device classes separated by commas. Each class is resolved to the first
// entry of the by-path folder (in ascending name order) whose name contains
// it, and one task per class reads that device's evdev records. The device is
// opened non-blocking and only read, never grabbed, so other readers see the
// events too. For each key record (EV_KEY: press 1, release 0, repeat 2) the
// event variables device, key_code, key_name and key_value feed the source's
// filters and its transformations; the flows receive only what the
// transformations write (an empty map without transformations).
//
// A class that resolves to nothing, a device that cannot be opened or a read
// that fails (the device went away, end of file) ends that task with a log
// line; it is not retried until the family is started again.
//
// A device that floods (a stuck or bouncing key, a broken driver) is bounded
// by a burst budget (docs/BUDGETS.md): the key events that pass the filters
// and fire within one second may together hold kInputBurstBudget bytes of
// records (the source's `max_size` when set). The events past it in that
// second are dropped; the first of them is refused (logged, counted in the
// metrics, the trigger's last error), and the next second fires again.
//
// The engine's trigger records show a source as running while at least one
// of its devices is read; every failure above (and a source without a device
// class) is the source's last error, in the words of its log line.
//
// Thread-safety: start() and stop() are called by the engine from one reload
// at a time. Each reading task holds its own copy of its source.
#pragma once

#include <linux/input.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "core/error.h"
#include "core/task.h"
#include "core/value.h"
#include "engine/engine.h"

namespace tq {

struct InputOptions {
  // The folder of stable device links; "device" is this folder joined with
  // the entry's name.
  std::string byPathDir = "/dev/input/by-path/";
};

// One evdev record in the layout of the kernel the daemon is built for (16
// bytes on 32-bit ARM, also with 64-bit time_t; 24 bytes on x86_64).
inline constexpr size_t kInputEventSize = sizeof(struct input_event);

// A person pressing and holding keys makes about 30 key events a second (the
// repeat rate of a held key); four times that leaves room for chords and
// several keys at once.
inline constexpr size_t kInputBurstBudget = 128 * kInputEventSize;

// The key events of one device that fire within a second, in bytes of their
// records, against the source's burst budget.
class InputBurst {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { Fire, Refuse, Drop };  // Refuse: the first one over

  explicit InputBurst(size_t limit) : limit_(limit) {}
  size_t limit() const { return limit_; }
  // The bytes counted in the current second, this event's included.
  uint64_t used() const { return used_; }
  // Counts one event of `bytes` at `now`.
  Verdict take(Clock::time_point now, size_t bytes);

 private:
  size_t limit_;
  Clock::time_point start_{};
  uint64_t used_ = 0;
  bool refused_ = false;
  bool started_ = false;
};

// The parts of `path` between commas, trimmed, empty ones dropped.
std::vector<std::string> splitDeviceClasses(std::string_view path);

// The device path for `deviceClass` under `byPathDir`. Errors:
//   "could not read DIR: REASON"
//   "no input device found matching class %q"
Result<std::string> resolveInputDevicePath(const std::string& byPathDir,
                                           const std::string& deviceClass);

// KEY_POWER and the other names of the fixed table, or "KEY_<code>".
std::string keyName(uint16_t code);

// The event variables of one key record read from `device`.
VarMap keyEventVars(const std::string& device, const struct input_event& ev);

// What the reading tasks of one source report together to the engine's
// trigger records. A task asked to stop reports nothing: its successor may
// already run under the same trigger id. Shared by the source's tasks.
class InputHealth {
 public:
  InputHealth(Engine& engine, std::string id) : engine_(engine), id_(std::move(id)) {}
  // A task began reading its device.
  void reading(const std::stop_token& st);
  // A task failed with `error`: before reading its device, or while reading
  // it (`wasReading`).
  void failed(const std::stop_token& st, bool wasReading, const std::string& error);

 private:
  Engine& engine_;
  const std::string id_;
  std::mutex mu_;    // orders the reports of the source's tasks
  int reading_ = 0;  // guarded by mu_; tasks reading their device
};

class InputTriggers final : public TriggerFamily {
 public:
  explicit InputTriggers(InputOptions options) : options_(std::move(options)) {}

  // StartInputTriggers: one reading task per device class of every source.
  void start(Engine& engine) override;
  // StopInputTriggers: requests every task to stop, without waiting.
  void stop(Engine& engine) override;

  // The body of one reading task; returns when stopped (logging the
  // shutting-down line) or when the device cannot be resolved, opened or read.
  static void watchInputDevice(Engine& engine, std::stop_token st, const std::string& byPathDir,
                               const DataSource& source, const std::string& deviceClass,
                               InputHealth& health);

 private:
  const InputOptions options_;
  // Ids of the sources with tasks; absent while stopped.
  std::optional<std::set<std::string>> input_device_cancels;
  TaskSet input_device_tasks;  // one per (source, class)
};

// The input connector: the "input_device" trigger family.
class InputConnector final : public Connector {
 public:
  explicit InputConnector(InputOptions options = {}) : options_(std::move(options)) {}
  void install(Registry& registry) override;

 private:
  InputOptions options_;
};

}  // namespace tq
