/*
 * Tests for the input trigger family, from its helper functions up to a running engine. The first
 * tests call the class splitting, key naming, burst budget and device lookup directly. The
 * InputFixture tests put FIFOs in a temporary folder, start an engine's input triggers on it,
 * write raw input_event records into the FIFOs and read the outcome from the captured log and the
 * engine's observer. Order matters there: the writing end opens without blocking only once a
 * reader holds the FIFO, so a test waits for the "reading" line before it opens one.
 */
#include "connectors/input/input_trigger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/sys.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The expected numbers are literals, so a changed layout cannot agree with itself. On the 64-bit
// targets two 8-byte time fields come first, then type at 16, code at 18 and value at 20, which
// makes 24 bytes.
TEST(InputEventLayout, IsTheKernelRecordOfThisArchitecture) {
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr size_t size = 24, type = 16;
#elif defined(__arm__) || defined(__i386__)
  // Also with a 64-bit time_t: the kernel header then uses its own 32-bit
  // second and microsecond fields.
  constexpr size_t size = 16, type = 8;
#else
  GTEST_SKIP() << "no expected layout for this architecture";
  // GTEST_SKIP leaves the test at run time only; the lines below must still compile, so both names
  // need a definition here too.
  constexpr size_t size = 0, type = 0;
#endif
  EXPECT_EQ(kInputEventSize, size);
  // The second `type` is the member of the structure, the third the local constant with its
  // expected offset.
  EXPECT_EQ(offsetof(struct input_event, type), type);
  EXPECT_EQ(offsetof(struct input_event, code), type + 2);
  EXPECT_EQ(offsetof(struct input_event, value), type + 4);
}

// Blank parts vanish wherever they stand: "  gpio-keys , ,pwrkey ," has four comma-separated parts
// and yields two. Input with nothing but blanks and commas gives an empty list, not a list holding
// one empty string.
TEST(DeviceClasses, SplitAtCommasTrimmedWithoutEmptyParts) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
  } cases[] = {
      {"gpio-keys,pwrkey", {"gpio-keys", "pwrkey"}},
      {"  gpio-keys , ,pwrkey ,", {"gpio-keys", "pwrkey"}},
      {"one", {"one"}},
      {" , ,, ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitDeviceClasses(c.path), c.want) << c.path;
}

// A code outside the table becomes "KEY_" and its decimal number. 0 and 65535 are the two ends of
// uint16_t, so neither end is treated as a special value.
TEST(KeyNames, TableOrCodeInDecimal) {
  struct Case {
    uint16_t code;
    const char* name;
  } cases[] = {
      {113, "KEY_MUTE"},
      {114, "KEY_VOLUMEDOWN"},
      {115, "KEY_VOLUMEUP"},
      {116, "KEY_POWER"},
      {163, "KEY_NEXTSONG"},
      {164, "KEY_PLAYPAUSE"},
      {165, "KEY_PREVIOUSSONG"},
      {166, "KEY_STOPCD"},
      {200, "KEY_PLAYCD"},
      {201, "KEY_PAUSECD"},
      {212, "KEY_CAMERA"},
      {248, "KEY_MICMUTE"},
      {28, "KEY_28"},
      {0, "KEY_0"},
      {65535, "KEY_65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyName(c.code), c.name) << c.code;
}

// The budget is three records a second. The event that first exceeds it (the fourth, at 30 ms)
// gets Refuse, later ones in that second get Drop, so an overflow can be reported once instead of
// per event.
TEST(InputBurst, ASecondOfEventsWithinTheBudgetThenOneRefusalAndDropsUntilTheNextSecond) {
  using V = InputBurst::Verdict;
  // take() is handed the time, so the test runs on made-up instants and never waits for the real
  // clock.
  const auto t0 = InputBurst::Clock::time_point{} + 100s;
  InputBurst b(3 * kInputEventSize);
  struct Step {
    std::chrono::milliseconds at;
    V want;
    uint64_t used;  // events counted in the second, in records
  } steps[] = {
      {0ms, V::Fire, 1},      {10ms, V::Fire, 2},   {20ms, V::Fire, 3},   {30ms, V::Refuse, 4},
      {999ms, V::Drop, 5},    {1000ms, V::Fire, 1}, {1001ms, V::Fire, 2}, {1002ms, V::Fire, 3},
      {1003ms, V::Refuse, 4}, {5000ms, V::Fire, 1},
  };
  // The steps share one InputBurst and depend on their order. Refused and dropped events still
  // count (4, then 5 at 999 ms); at exactly 1000 ms a new second begins at 1. The quiet gap up to
  // 5000 ms earns no extra budget.
  for (const auto& s : steps) {
    EXPECT_EQ(b.take(t0 + s.at, kInputEventSize), s.want) << s.at.count();
    EXPECT_EQ(b.used(), s.used * kInputEventSize) << s.at.count();
  }
}

// Both "zz-gpio-keys" and "platform-gpio-keys-event" contain "gpio-keys"; the one that sorts first
// wins although it was created last. Matching respects case, and ".." finds nothing because the
// folder's own dot entries are not candidates.
TEST(ResolveInputDevice, FirstEntryByNameThatContainsTheClass) {
  TempDir dir;
  const std::string byPath = dir.str() + "/by-path";
  std::filesystem::create_directory(byPath);
  for (const char* name : {"platform-pwrkey-event", "zz-gpio-keys", "platform-gpio-keys-event"}) {
    // The links point at nothing, which shows that the lookup goes by entry name and returns the
    // link's own path without resolving it.
    std::filesystem::create_symlink("../nowhere", byPath + "/" + name);
  }
  struct Case {
    std::string dir;
    const char* cls;
    std::string want;  // path, or the error
    bool ok;
  } cases[] = {
      {byPath, "gpio-keys", byPath + "/platform-gpio-keys-event", true},
      {byPath + "/", "pwrkey", byPath + "/platform-pwrkey-event", true},
      {byPath, "zz", byPath + "/zz-gpio-keys", true},
      {byPath, "GPIO", "no input device found matching class \"GPIO\"", false},
      {byPath, "..", "no input device found matching class \"..\"", false},
      {dir.str() + "/none/", "x",
       "could not read " + dir.str() + "/none/: No such file or directory", false},
  };
  for (const auto& c : cases) {
    auto got = resolveInputDevicePath(c.dir, c.cls);
    // Must be an ASSERT: after a mismatch the next line would read the value or the error that the
    // result does not hold.
    ASSERT_EQ(got.has_value(), c.ok) << c.cls;
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want) << c.cls;
  }
}

// A by-path folder of FIFOs standing in for event devices, and an engine
// whose input family reads it. The engine is destroyed first (joining the
// tasks), then the folder.
class InputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    byPath_ = dir_.str() + "/by-path";
    std::filesystem::create_directory(byPath_);
  }

  // Makes a FIFO named `name` in the folder; returns its path.
  std::string device(const std::string& name) {
    const std::string path = byPath_ + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }

  // Builds an engine with the input connector alone and one log action, "say", which the flows of
  // sayFlow call. Nothing is started yet; each test calls StartInputTriggers itself. The returned
  // reference is valid until TearDown or another call of this method.
  Engine& engine(std::vector<DataSource> sources, FlowList flows = {}) {
    engine_ = std::make_unique<Engine>();
    engine_->addConnector(std::make_unique<InputConnector>(InputOptions{byPath_}));
    DataSourceTable table;
    for (auto& s : sources) table.emplace(s.ID, std::move(s));
    ActionTable actions;
    actions.emplace("say", Action{.ID = "say", .Type = "log"});
    engine_->setTables(std::move(table), std::move(actions), std::move(flows), {});
    return *engine_;
  }

  // Runs also when an ASSERT left the test before StopInputTriggers, so the reading tasks end
  // before the log capture and the folder are destroyed.
  void TearDown() override { engine_.reset(); }

  TempDir dir_;
  std::string byPath_;
  LogCapture log_;
  std::unique_ptr<Engine> engine_;
};

// `path` is the comma-separated list of device classes, not a file path; the folder comes from the
// connector's InputOptions.
DataSource keys(std::string id, std::string path, VarMap filters = {},
                std::vector<Transformation> transformations = {}) {
  return {.ID = std::move(id),
          .Type = "input_device",
          .Enabled = true,
          .Path = std::move(path),
          .Trigger = true,
          .Filters = std::move(filters),
          .Transformations = std::move(transformations)};
}

// A flow on `trigger` that logs `message`.
Flow sayFlow(std::string id, std::string trigger, std::string message) {
  Step step{.ID = "s", .Type = "action", .Action = "say"};
  step.Params.emplace("message", Value(std::move(message)));
  return {.ID = std::move(id), .Enabled = true, .Triggers = {std::move(trigger)}, .Steps = {step}};
}

std::string record(uint16_t type, uint16_t code, int32_t value) {
  struct input_event ev;
  // Clears the time fields and any padding, so that a record depends on the three arguments alone.
  std::memset(&ev, 0, sizeof ev);
  ev.type = type;
  ev.code = code;
  ev.value = value;
  return std::string(reinterpret_cast<const char*>(&ev), sizeof ev);
}

// Opens the writing end once the reader has the FIFO open.
UniqueFd openWriter(const std::string& path) {
  // Without O_NONBLOCK the open would hang until a reader came; with it a missing reader fails at
  // once with ENXIO and the check below reports it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path << ": " << errnoText(errno);
  return fd;
}

// The ASSERT leaves only this helper, not the calling test. A FIFO takes a write of up to PIPE_BUF
// bytes as one piece, so records joined in one call become available together.
void put(const UniqueFd& fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The engine's record of trigger `id`, empty when the family never reported it.
TriggerHealth health(const Engine& e, const std::string& id) {
  auto h = e.observer().trigger(id);
  EXPECT_TRUE(h) << id;
  return h.value_or(TriggerHealth{});
}

// One trigger with two classes reads two devices at the same time. The transformations copy the
// event's fields into the variables that the flow's message uses, so the final text proves the
// whole way from record to action.
TEST_F(InputFixture, ClassesReadTheirDevicesAndKeyEventsReachTheFlows) {
  const std::string gpio = device("platform-gpio-keys-event");
  const std::string pwr = device("platform-pwrkey-event");
  device("zz-pwrkey-event");  // a later name matching the same class: not read
  Engine& e = engine({keys("buttons", " gpio-keys , pwrkey ,", {},
                           {{.Type = "copy", .In = "key_name", .Out = "name"},
                            {.Type = "copy", .In = "key_value", .Out = "value"},
                            {.Type = "copy", .In = "device", .Out = "device"}})},
                     {sayFlow("f", "buttons", "{{name}}={{value}} on {{device}}")});
  e.StartInputTriggers();
  ASSERT_TRUE(log_.waitFor("watchInputDevice - 'buttons': reading " + gpio, 5s));
  ASSERT_TRUE(log_.waitFor("watchInputDevice - 'buttons': reading " + pwr, 5s));

  UniqueFd w = openWriter(pwr);
  // Press, hold, release, with synchronisation and relative-motion records
  // between them, in one write.
  put(w, record(EV_KEY, 116, 1) + record(EV_SYN, 0, 0) + record(EV_KEY, 116, 2) +
             record(EV_REL, 0, 5) + record(EV_KEY, 116, 0) + record(EV_SYN, 0, 0));
  UniqueFd g = openWriter(gpio);
  put(g, record(EV_KEY, 28, 1));

  // The messages are awaited one at a time with no claim about their order; the order is checked
  // further down on the watcher's own lines.
  for (const char* v : {"1", "2", "0"}) {
    EXPECT_TRUE(log_.waitFor(std::string("KEY_POWER=") + v + " on " + pwr, 5s)) << v;
  }
  EXPECT_TRUE(log_.waitFor("KEY_28=1 on " + gpio, 5s));
  // The counts below are final only when the started runs have ended.
  e.waitForRuns();

  // One line per key record, in the order read, each with its own run.
  std::vector<std::string> seen;
  for (const std::string& line : log_.lines()) {
    if (line.find("] watchInputDevice - 'buttons': KEY_POWER") != std::string::npos) {
      // Cuts off whatever the log puts before the key name, so only name and value are compared.
      seen.push_back(line.substr(line.find("KEY_POWER")));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"KEY_POWER (value 1)", "KEY_POWER (value 2)",
                                            "KEY_POWER (value 0)"}));
  // Three for KEY_POWER and one for code 28. The synchronisation and motion records must add none.
  EXPECT_EQ(log_.count("] watchInputDevice - 'buttons': KEY_"), 4u);
  EXPECT_EQ(log_.count("HandleTriggerEvent - started for trigger: buttons"), 4u);

  e.StopInputTriggers();
  EXPECT_TRUE(log_.contains("StopInputTriggers - stopping 'buttons'"));
  EXPECT_TRUE(log_.waitFor("watchInputDevice - 'buttons': shutting down", 5s));
}

// Two ways for an event to end without a run: a filter that does not match and a transformation
// that fails. Each has its own trigger and device, so their log lines can be told apart.
TEST_F(InputFixture, FiltersAndTransformationsDecideWhatFires) {
  const std::string a = device("platform-a-event");
  const std::string b = device("platform-b-event");
  Engine& e = engine(
      {// Presses only; without transformations the flows get no variables.
       keys("presses", "a-event", {{"key_value", Value(1.0)}, {"key_name", Value("KEY_POWER")}}),
       // A mandatory transformation that cannot work drops every event.
       keys("broken", "b-event", {}, {{.Type = "copy", .In = "missing", .Out = "x"}})},
      {sayFlow("p", "presses", "press [{{key_name}}]"), sayFlow("q", "broken", "never")});
  e.StartInputTriggers();
  ASSERT_TRUE(log_.waitFor("watchInputDevice - 'presses': reading " + a, 5s));
  ASSERT_TRUE(log_.waitFor("watchInputDevice - 'broken': reading " + b, 5s));

  UniqueFd wa = openWriter(a);
  // All filters must match: the first record has the wrong key, the next two the wrong value (0
  // and 2), and only the last passes. The filter's 1.0 matches the integer 1.
  put(wa, record(EV_KEY, 115, 1) + record(EV_KEY, 116, 0) + record(EV_KEY, 116, 2) +
              record(EV_KEY, 116, 1));
  UniqueFd wb = openWriter(b);
  put(wb, record(EV_KEY, 113, 1));

  ASSERT_TRUE(log_.waitFor("] watchInputDevice - 'broken': transformations failed", 5s));
  // The null proves that the event's own fields do not reach the flow when the trigger has no
  // transformations.
  ASSERT_TRUE(log_.waitFor("press [null]", 5s));
  e.waitForRuns();
  // The leading "] " leaves out the task's "reading" line, which also names this trigger. The
  // filtered records leave no line at all.
  EXPECT_EQ(log_.count("] watchInputDevice - 'presses': "), 1u);
  EXPECT_TRUE(log_.contains("] watchInputDevice - 'presses': KEY_POWER (value 1)"));
  // The event is logged before its transformations are tried, so the line is there although no run
  // starts.
  EXPECT_TRUE(log_.contains("] watchInputDevice - 'broken': KEY_MUTE (value 1)"));
  EXPECT_FALSE(log_.contains("started for trigger: broken"));
  EXPECT_EQ(log_.count("Action_log"), 1u);
  e.StopInputTriggers();
}

// Covers both ways a reader can be idle: a FIFO whose writer sends nothing, and one that no writer
// has opened. A stop must wake both.
TEST_F(InputFixture, StopEndsWaitingReadsWithinMilliseconds) {
  const std::string quiet = device("platform-quiet-event");
  device("platform-lonely-event");  // no writer ever opens this one
  Engine& e = engine({keys("k", "quiet,lonely")});
  e.StartInputTriggers();
  ASSERT_TRUE(log_.waitFor("watchInputDevice - 'k': reading " + quiet, 5s));
  ASSERT_TRUE(log_.waitFor("watchInputDevice - 'k': reading " + byPath_ + "/platform-lonely", 5s));
  UniqueFd w = openWriter(quiet);  // held open: the reader waits for data
  // Gives the readers time to settle into their wait, so that the stop has to interrupt it.
  std::this_thread::sleep_for(50ms);

  const auto t0 = std::chrono::steady_clock::now();
  e.StopInputTriggers();
  ASSERT_TRUE(log_.waitFor("StopInputTriggers - stopping 'k'", 1s));
  // Two tasks write the same text and waitFor is content with one, so the count is polled. The
  // loop is bounded; a slow stop fails the checks below instead of hanging.
  for (int i = 0; i < 200 && log_.count("watchInputDevice - 'k': shutting down") < 2; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(log_.count("watchInputDevice - 'k': shutting down"), 2u);
  EXPECT_LT(took, 100ms);
  // Being stopped must not be reported as a failed read.
  EXPECT_FALSE(log_.contains("read error"));

  // A second stop does nothing.
  log_.clear();
  e.StopInputTriggers();
  EXPECT_FALSE(log_.contains("StopInputTriggers"));
}

// With 24-byte records the three writes carry 5, 30 and 16 bytes. The second completes the press
// and leaves 11 bytes of the release; the third completes the release and leaves 3 bytes of a
// record that never gets its end.
TEST_F(InputFixture, SplitRecordsAreJoinedAndEndOfFileEndsTheTask) {
  const std::string dev = device("platform-split-event");
  Engine& e = engine({keys("s", "split")});
  e.StartInputTriggers();
  ASSERT_TRUE(log_.waitFor("watchInputDevice - 's': reading " + dev, 5s));
  UniqueFd w = openWriter(dev);
  const std::string press = record(EV_KEY, 115, 1);
  const std::string release = record(EV_KEY, 115, 0);
  put(w, press.substr(0, 5));
  // The pauses let the reader take each piece by itself; otherwise the pieces could be read
  // together and nothing would need joining.
  std::this_thread::sleep_for(30ms);
  put(w, press.substr(5) + release.substr(0, 11));
  std::this_thread::sleep_for(30ms);
  put(w, release.substr(11) + record(EV_KEY, 164, 1).substr(0, 3));
  ASSERT_TRUE(log_.waitFor("] watchInputDevice - 's': KEY_VOLUMEUP (value 0)", 5s));
  // Needs no wait: the press comes before the release, whose line has already been seen.
  EXPECT_TRUE(log_.contains("] watchInputDevice - 's': KEY_VOLUMEUP (value 1)"));

  EXPECT_EQ(health(e, "s").running, true);
  EXPECT_EQ(health(e, "s").lastError, "");

  w.reset();  // the writer goes away in the middle of a record
  ASSERT_TRUE(log_.waitFor("watchInputDevice - 's': read error: EOF", 5s));
  // Still two: the 3 leftover bytes are not turned into an event.
  EXPECT_EQ(log_.count("] watchInputDevice - 's': KEY_"), 2u);
  // Its only device gone, the trigger no longer runs.
  EXPECT_EQ(health(e, "s").running, false);
  EXPECT_EQ(health(e, "s").lastError, "read error: EOF");
  e.StopInputTriggers();
  // A task that ended by itself writes no shutdown line when the stop comes later.
  EXPECT_FALSE(log_.contains("shutting down"));
}

// One trigger mixes a class without a match, one whose device cannot be opened and one that works.
// Next to it stand a trigger with an empty class list and three sources that must not be started.
TEST_F(InputFixture, ClassesThatCannotBeReadEndOnlyTheirTask) {
  const std::string good = device("platform-good-event");
  // The name matches the class, but the link leads nowhere, so the lookup succeeds and the open
  // fails.
  std::filesystem::create_symlink("../event9", byPath_ + "/platform-gone-event");
  // This source and the next two each miss one condition of an input trigger: enabled, marked as
  // trigger, of type "input_device".
  DataSource off = keys("off", "good");
  off.Enabled = false;
  DataSource notTrigger = keys("plain", "good");
  notTrigger.Trigger = false;
  DataSource other = keys("other", "good");
  other.Type = "input";
  Engine& e = engine(
      {keys("mixed", "nomatch, gone-event, good"), keys("empty", " , ,"), off, notTrigger, other});
  e.StartInputTriggers();
  ASSERT_TRUE(log_.waitFor("watchInputDevice - 'mixed': reading " + good, 5s));
  EXPECT_TRUE(log_.waitFor(
      "watchInputDevice - 'mixed': no input device found matching class \"nomatch\"", 5s));
  EXPECT_TRUE(log_.waitFor("watchInputDevice - 'mixed': could not open " + byPath_ +
                               "/platform-gone-event: No such file or directory",
                           5s));
  // Logged by StartInputTriggers itself and not by a task, so no waiting is needed.
  EXPECT_TRUE(log_.contains("StartInputTriggers - 'empty': no device class configured"));
  UniqueFd w = openWriter(good);
  put(w, record(EV_KEY, 212, 1));
  EXPECT_TRUE(log_.waitFor("] watchInputDevice - 'mixed': KEY_CAMERA (value 1)", 5s));
  // The quotes belong to the pattern, so that a word such as "other" inside some unrelated line
  // does not count.
  for (const char* id : {"'off'", "'plain'", "'other'"}) EXPECT_FALSE(log_.contains(id)) << id;
  // One device read keeps the trigger running; the classes that failed left
  // their error, whichever came last.
  const TriggerHealth mixed = health(e, "mixed");
  EXPECT_EQ(mixed.family, FamilyId::Input);
  EXPECT_EQ(mixed.running, true);
  EXPECT_TRUE(mixed.lastError == "no input device found matching class \"nomatch\"" ||
              mixed.lastError ==
                  "could not open " + byPath_ + "/platform-gone-event: No such file or directory")
      << mixed.lastError;
  EXPECT_EQ(health(e, "empty").running, false);
  EXPECT_EQ(health(e, "empty").lastError, "no device class configured");
  // Skipped sources have no record at all, unlike "empty", which has one with an error.
  for (const char* id : {"off", "plain", "other"}) EXPECT_FALSE(e.observer().trigger(id)) << id;
  e.StopInputTriggers();
  // The stop marks the trigger as not running at once; the task's shutdown line may come later and
  // is awaited below.
  EXPECT_EQ(health(e, "mixed").running, false);
  EXPECT_TRUE(log_.contains("StopInputTriggers - stopping 'mixed'"));
  EXPECT_FALSE(log_.contains("StopInputTriggers - stopping 'empty'"));
  EXPECT_TRUE(log_.waitFor("watchInputDevice - 'mixed': shutting down", 5s));
}

}  // namespace
}  // namespace tq
