/*
 * Turns key presses on evdev devices into trigger events. The installed family starts one task per
 * device class. Each task finds a device link by name, opens it and waits on both the device and a
 * stop signal, cutting the bytes it reads into whole records. A key record then passes the
 * source's filters, then a one-second byte budget, before it is routed under a new run id. Tasks
 * of one source share only a health object, which combines their states into one running flag and
 * last error.
 */
#include "connectors/input/input_trigger.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "core/sys.h"
#include "core/text.h"
#include "engine/budget.h"
#include "engine/dispatch.h"

namespace tq {

namespace {

// How many records one read takes at most.
constexpr size_t kRecordsPerRead = 64;

// An empty `dir` gives the bare name, and a trailing slash is not doubled, so the default folder
// yields "/dev/input/by-path/NAME".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

const TriggerRoute& inputRoute() {
  static const TriggerRoute route{TriggerRoute::Untransformed::Empty, nullptr,
                                  [](const std::string& runId, const DataSource& source) {
                                    logf("[{}] watchInputDevice - '{}': transformations failed",
                                         runId, source.ID);
                                  },
                                  nullptr};
  return route;
}

// Filters run before the budget, so events they reject use none of it. Records of other types,
// such as the EV_SYN separators evdev sends after key changes, end here at once.
void handleRecord(Engine& engine, const DataSource& source, const std::string& device,
                  const unsigned char* record, InputBurst& burst) {
  struct input_event ev;
  std::memcpy(&ev, record, sizeof ev);
  if (ev.type != EV_KEY) return;
  VarMap vars = keyEventVars(device, ev);
  if (!matchFilters(source.Filters, vars)) return;
  switch (burst.take(InputBurst::Clock::now(), kInputEventSize)) {
    case InputBurst::Verdict::Fire:
      break;
    case InputBurst::Verdict::Refuse:
      refuseOverBudget(engine.observer(), "input_device", source.ID, "burst of key events",
                       burst.used(), burst.limit(), true);
      return;
    case InputBurst::Verdict::Drop:
      return;
  }
  const std::string runId = Engine::NewRunID();
  logf("[{}] watchInputDevice - '{}': {} (value {})", runId, source.ID, keyName(ev.code), ev.value);
  routeTriggerEvent(engine, runId, source, std::move(vars), inputRoute());
}

}  // namespace

// The second starts at the first event taken after the previous one ran out, not on a clock
// boundary. With the default limit and 24-byte records the limit is 3072: the 128th event reaches
// exactly 3072 and fires, the 129th makes 3096 and is refused, and later ones are dropped until a
// second has passed since `start_`.
InputBurst::Verdict InputBurst::take(Clock::time_point now, size_t bytes) {
  // `started_` is needed because `start_` begins at the clock's epoch, which a steady clock may
  // still be within a second of.
  if (!started_ || now - start_ >= std::chrono::seconds(1)) {
    started_ = true;
    start_ = now;
    used_ = 0;
    refused_ = false;
  }
  used_ += bytes;
  if (used_ <= limit_) return Verdict::Fire;
  if (refused_) return Verdict::Drop;
  refused_ = true;
  return Verdict::Refuse;
}

// " a, ,b" gives "a" and "b". An empty or blank path gives an empty list, which start() reports as
// an error.
std::vector<std::string> splitDeviceClasses(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = path.find(',', start);
    // Without a further comma the count is npos minus `start`, which substr cuts to the end of the
    // string. After a trailing comma `start` equals the length, which find and substr both accept.
    std::string_view part = trimSpace(path.substr(start, comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The match is a case-sensitive substring test. An empty class would match the first entry, but
// splitDeviceClasses() never yields one.
Result<std::string> resolveInputDevicePath(const std::string& byPathDir,
                                           const std::string& deviceClass) {
  DIR* dir = ::opendir(byPathDir.c_str());  // opened close-on-exec
  if (!dir) return fail(fmt::format("could not read {}: {}", byPathDir, errnoText(errno)));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(fmt::format("could not read {}: {}", byPathDir, errnoText(err)));
  // readdir promises no order; sorting makes the choice repeatable when several names match.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.find(deviceClass) != std::string::npos) return joinPath(byPathDir, name);
  }
  return fail(fmt::format("no input device found matching class {}", quote(deviceClass)));
}

std::string keyName(uint16_t code) {
  switch (code) {
    case 113:
      return "KEY_MUTE";
    case 114:
      return "KEY_VOLUMEDOWN";
    case 115:
      return "KEY_VOLUMEUP";
    case 116:
      return "KEY_POWER";
    case 163:
      return "KEY_NEXTSONG";
    case 164:
      return "KEY_PLAYPAUSE";
    case 165:
      return "KEY_PREVIOUSSONG";
    case 166:
      return "KEY_STOPCD";
    case 200:
      return "KEY_PLAYCD";
    case 201:
      return "KEY_PAUSECD";
    case 212:
      return "KEY_CAMERA";
    case 248:
      return "KEY_MICMUTE";
    default:
      return fmt::format("KEY_{}", code);
  }
}

VarMap keyEventVars(const std::string& device, const struct input_event& ev) {
  VarMap vars;
  vars.emplace("device", Value(device));
  vars.emplace("key_code", Value::native(ev.code));
  vars.emplace("key_name", Value(keyName(ev.code)));
  vars.emplace("key_value", Value::native(ev.value));
  return vars;
}

// The count rises even when a stop was requested, so that the decrement in failed() stays
// balanced; only the report is held back.
void InputHealth::reading(const std::stop_token& st) {
  std::lock_guard lock(mu_);
  ++reading_;
  if (!st.stop_requested()) engine_.observer().setRunning(FamilyId::Input, id_, true);
}

// With two devices being read, one failure takes the count from 2 to 1 and the source stays
// running with an error; the second takes it to 0 and clears the flag. A task that failed before
// reading was never counted, so it must pass `wasReading` as false.
void InputHealth::failed(const std::stop_token& st, bool wasReading, const std::string& error) {
  std::lock_guard lock(mu_);
  if (wasReading) --reading_;
  if (st.stop_requested()) return;
  Observer& o = engine_.observer();
  o.setRunning(FamilyId::Input, id_, reading_ > 0);
  o.reportError(id_, error);
}

void InputTriggers::start(Engine& engine) {
  if (!input_device_cancels) input_device_cancels.emplace();
  for (const auto& [id, source] : *engine.dataSources()) {
    if (!source.Enabled || !source.Trigger || source.Type != "input_device") continue;
    const std::vector<std::string> classes = splitDeviceClasses(source.Path);
    if (classes.empty()) {
      logf("StartInputTriggers - '{}': no device class configured", id);
      engine.observer().setRunning(FamilyId::Input, id, false);
      engine.observer().reportError(id, "no device class configured");
      continue;
    }
    input_device_cancels->insert(id);
    auto health = std::make_shared<InputHealth>(engine, id);
    for (size_t i = 0; i < classes.size(); ++i) {
      // The class index in the task name keeps tasks apart even if a path lists the same class
      // twice. The lambda owns copies of the folder, source and class plus a share of `health`,
      // but holds the engine by reference, so the engine must outlive the tasks.
      auto started = input_device_tasks.start(
          fmt::format("{}\n{}", id, i),
          [&engine, dir = options_.byPathDir, copy = source, cls = classes[i],
           health](std::stop_token st) { watchInputDevice(engine, st, dir, copy, cls, *health); });
      if (!started) {
        logf("StartInputTriggers - '{}': cannot start a task for {}: {}", id, classes[i],
             started.error().message);
        // A default stop_token never reports a stop, so this failure is always recorded.
        health->failed(
            std::stop_token(), false,
            fmt::format("cannot start a task for {}: {}", classes[i], started.error().message));
      }
    }
  }
}

// The ids serve only the log lines here. Resetting the set makes a second stop() return at once.
void InputTriggers::stop(Engine&) {
  if (!input_device_cancels) return;
  for (const std::string& id : *input_device_cancels) {
    logf("StopInputTriggers - stopping '{}'", id);
  }
  input_device_tasks.stopAll();
  input_device_cancels.reset();
}

void InputTriggers::watchInputDevice(Engine& engine, std::stop_token st,
                                     const std::string& byPathDir, const DataSource& source,
                                     const std::string& deviceClass, InputHealth& health) {
  const std::string& id = source.ID;
  bool reading = false;  // the device is open and being read
  // Ends the task with `error`, reported and logged.
  auto endWith = [&](const std::string& error) {
    health.failed(st, reading, error);
    logf("watchInputDevice - '{}': {}", id, error);
  };
  auto device = resolveInputDevicePath(byPathDir, deviceClass);
  if (!device) return endWith(device.error().message);
  UniqueFd fd(::open(device->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return endWith(fmt::format("could not open {}: {}", *device, errnoText(errno)));
  // A stop wakes the wait for the next record.
  StopWaker waker(st);
  if (waker.fd() < 0) return endWith("read error: " + errnoText(errno));
  reading = true;
  health.reading(st);
  logf("watchInputDevice - '{}': reading {}", id, *device);

  // Records are decoded whole only: a pipe standing in for a device may hand
  // them over in pieces, which wait here for the rest.
  alignas(struct input_event) unsigned char buf[kRecordsPerRead * kInputEventSize];
  size_t have = 0;
  // The budget belongs to this task, so a source with two classes has two separate budgets. A zero
  // or negative `MaxSize` selects the default.
  InputBurst burst(source.MaxSize > 0 ? static_cast<size_t>(source.MaxSize) : kInputBurstBudget);
  for (;;) {
    const WaitResult w = waitFd(fd.get(), POLLIN, waker);
    if (w == WaitResult::Stopped) break;
    if (w == WaitResult::Error) return endWith("read error: " + errnoText(errno));
    // Less than one record is ever left over from the previous round, so there is always room in
    // the buffer and a result of 0 means end of file, not a zero-sized request.
    const ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0) {
      const int err = errno;
      // Non-blocking mode can find nothing to read even after a wakeup; that and an interrupted
      // call just return to the wait.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      // An error or end of file that coincides with a stop counts as a normal shutdown and is not
      // reported.
      if (st.stop_requested()) break;
      return endWith("read error: " + errnoText(err));
    }
    if (n == 0) {
      if (st.stop_requested()) break;
      return endWith("read error: EOF");
    }
    have += static_cast<size_t>(n);
    size_t used = 0;
    // Stop is checked before each record, so a full buffer does not delay shutdown; records not
    // yet handled are discarded.
    for (; have - used >= kInputEventSize && !st.stop_requested(); used += kInputEventSize) {
      handleRecord(engine, source, *device, buf + used, burst);
    }
    if (st.stop_requested()) break;
    // Moves the incomplete tail to the front for the next read to complete. With 24-byte records,
    // 60 bytes give two records and leave 12. If no record was whole, `used` is 0 and the bytes
    // stay where they are.
    std::memmove(buf, buf + used, have - used);
    have -= used;
  }
  logf("watchInputDevice - '{}': shutting down", id);
}

namespace {

constexpr FieldInfo kInputFields[] = {
    {"path",
     "device classes, separated by commas: parts of the names under "
     "/dev/input/by-path/",
     true},
};
// These names must match the keys that keyEventVars() fills in.
constexpr VariableInfo kInputVariables[] = {
    {"device", "the device read"},
    {"key_code", "the key's code"},
    {"key_name", "the key's name, such as KEY_POWER"},
    {"key_value", "0 released, 1 pressed, 2 repeated"},
};

}  // namespace

// The family gets its own copy of the options, so it does not depend on this connector staying
// alive.
void InputConnector::install(Registry& registry) {
  registry.describe({.name = "input_device",
                     .kind = TypeKind::DataSource,
                     .trigger = true,
                     .description = "fires on key events of input devices (flows receive what "
                                    "the transformations write)",
                     .fields = kInputFields,
                     .variables = kInputVariables});
  registry.setFamily(FamilyId::Input, std::make_unique<InputTriggers>(options_));
}

}  // namespace tq
