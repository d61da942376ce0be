/*
 * Exercises state triggers through a real Engine, from WriteState to log lines and observer
 * records, and the bare queue on its own. The helpers build trigger sources and an engine holding
 * the state connector; the engine tests then start the triggers, write states and stop again.
 * Delivery happens on another task, so expected trigger lines are awaited before they are counted,
 * while drops are reported by the writing thread and can be checked at once.
 */
#include "connectors/state/state_trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/log.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using namespace std::chrono_literals;

// Waits until `n` lines contain `part`; false after five seconds.
bool waitForCount(const LogCapture& log, std::string_view part, size_t n) {
  // Returns as soon as the count is reached, so the full wait is spent only when the lines do not
  // come.
  for (int i = 0; i < 500; ++i) {
    if (log.count(part) >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

DataSource stateTrigger(std::string id, VarMap filters = {},
                        std::vector<Transformation> transformations = {}) {
  return {.ID = id,
          .Type = "state",
          .Enabled = true,
          .Trigger = true,
          .Filters = std::move(filters),
          .Transformations = std::move(transformations)};
}

std::unique_ptr<Engine> newEngine(std::vector<DataSource> sources) {
  auto e = std::make_unique<Engine>();
  e->addConnector(std::make_unique<StateConnector>());
  DataSourceTable table;
  // Sources are keyed by their own ID, so those given to one engine need distinct IDs.
  for (auto& s : sources) table.emplace(s.ID, std::move(s));
  e->setTables(std::move(table), {}, {}, {});
  return e;
}

TEST(StateTriggers, WithoutTriggersNothingIsQueued) {
  LogCapture log;
  // Neither source passes the selection in start: "off" is disabled and "t" has another type.
  // start then returns before installing a channel or logging.
  auto owned = newEngine({{.ID = "off", .Type = "state", .Enabled = false, .Trigger = true},
                          {.ID = "t", .Type = "timer", .Enabled = true, .Trigger = true}});
  Engine& engine = *owned;
  engine.StartStateTriggers();
  // More writes than the 100 a queue holds, so one installed without a reader would show itself by
  // the full-buffer line.
  for (int i = 0; i < 150; ++i) engine.WriteState("s", Value(1.0));
  EXPECT_FALSE(log.contains("StartStateTriggers"));
  EXPECT_FALSE(log.contains("State trigger buffer full"));
  engine.StopStateTriggers();
  EXPECT_FALSE(log.contains("Shutting down state triggers..."));
}

TEST(StateTriggers, FireOnEveryWriteThatPassesTheFilters) {
  LogCapture log;
  auto owned = newEngine({
      stateTrigger("door", {{"state_key", Value("door")}}),
      stateTrigger("any"),
      stateTrigger("broken", {}, {{.Type = "copy", .In = "missing", .Out = "x"}}),
      stateTrigger("open", {{"state_value", Value("map[open:true]")}}),
  });
  Engine& engine = *owned;
  engine.StartStateTriggers();
  EXPECT_TRUE(log.contains("StartStateTriggers - tracking 4 state triggers"));

  engine.WriteState("door", Value("closed"));
  engine.WriteState("window", Value(2.0));
  engine.WriteState("door", Value("closed"));  // the same value fires again
  // Matches the "open" filter through the map's text form, map[open:true]; the two "closed" writes
  // and the 2.0 do not.
  engine.WriteState("door", mapValue({{"open", Value(true)}}));
  // Eight events are expected: three for "door", four for "any", one for "open" and none for
  // "broken", whose copy finds no input.
  ASSERT_TRUE(waitForCount(log, "HandleTriggerEvent - started", 8));

  EXPECT_EQ(log.count("runStateTriggers - firing trigger 'door' for state 'door'"), 3u);
  EXPECT_EQ(log.count("runStateTriggers - firing trigger 'any' for state"), 4u);
  EXPECT_EQ(log.count("runStateTriggers - firing trigger 'open' for state 'door'"), 1u);
  EXPECT_FALSE(log.contains("'broken'"));  // a failed pipeline drops silently
  EXPECT_EQ(log.count("HandleTriggerEvent - started for trigger: any"), 4u);

  engine.StopStateTriggers();
  ASSERT_TRUE(log.waitFor("Shutting down state triggers...", 5s));
}

TEST(StateTriggers, RecordsShowTheTaskAndTheWritesAFullQueueDropped) {
  LogCapture log;
  auto owned = newEngine({stateTrigger("a"), stateTrigger("b"), stateTrigger("c"),
                          stateTrigger("d", {{"state_key", Value("other")}})});
  Engine& engine = *owned;
  engine.StartStateTriggers();
  // "a" takes every write, while the filter of "d" rejects the "level" writes below. Both must
  // still record the drop, because the report goes to every trigger ID without looking at filters.
  for (const char* id : {"a", "d"}) {
    const auto h = engine.observer().trigger(id);
    ASSERT_TRUE(h) << id;
    EXPECT_EQ(h->family, FamilyId::State) << id;
    EXPECT_EQ(h->running, true) << id;
    EXPECT_EQ(h->lastError, "") << id;
  }

  // Writes come faster than the task hands each to four triggers.
  for (int burst = 0; burst < 200 && !log.contains("State trigger buffer full"); ++burst) {
    for (int i = 0; i < 500; ++i) engine.WriteState("level", Value(static_cast<double>(i)));
  }
  ASSERT_TRUE(
      log.contains("WriteState - State trigger buffer full, dropping internal trigger for level"));
  for (const char* id : {"a", "d"}) {
    // offer makes the drop report itself, right after the log line, so the record is already set
    // without a wait.
    const auto h = engine.observer().trigger(id);
    EXPECT_EQ(h->running, true) << id;
    EXPECT_EQ(h->lastError, "buffer full, dropped the write of level") << id;
  }

  engine.StopStateTriggers();
  for (const char* id : {"a", "d"}) EXPECT_EQ(engine.observer().trigger(id)->running, false) << id;
}

TEST(StateTriggers, StopRetiresTheQueueAndStartRebuildsIt) {
  LogCapture log;
  auto owned = newEngine({stateTrigger("any")});
  Engine& engine = *owned;
  engine.StartStateTriggers();
  engine.StopStateTriggers();
  ASSERT_TRUE(log.waitFor("Shutting down state triggers...", 5s));
  // With no channel installed these are discarded; a queue left behind without a reader would
  // overflow after 100 of the 150.
  for (int i = 0; i < 150; ++i) engine.WriteState("s", Value(1.0));
  engine.StopStateTriggers();  // stopping twice is harmless
  // Absence cannot be awaited, so a task wrongly left running gets this time to log something.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(log.contains("firing"));
  EXPECT_FALSE(log.contains("State trigger buffer full"));
  // Still one line, since the second stop found no task to end.
  EXPECT_EQ(log.count("Shutting down state triggers..."), 1u);

  engine.StartStateTriggers();
  engine.WriteState("s", Value(1.0));
  EXPECT_TRUE(waitForCount(log, "runStateTriggers - firing trigger 'any' for state 's'", 1));
  engine.StopStateTriggers();
  // The capture spans both runs, so the second shutdown brings the count to two.
  EXPECT_TRUE(waitForCount(log, "Shutting down state triggers...", 2));
}

// Writers keep offering while the family is stopped and started: no offer
// may reach a retired queue (the sanitizer builds watch for it).
TEST(StateTriggers, WritesRacingWithRestartsAreSafe) {
  // The filter never matches the state "s" written below, so updates pass through the channel and
  // the task without firing a flow.
  auto owned = newEngine({stateTrigger("none", {{"state_key", Value("nothing")}})});
  Engine& engine = *owned;
  std::atomic<bool> done{false};
  {
    LogCapture quiet;
    std::vector<std::jthread> writers;
    for (int w = 0; w < 3; ++w) {
      // Captures by reference, so `engine` and `done` are declared outside the block and outlive
      // the writers.
      writers.emplace_back([&] {
        while (!done) engine.WriteState("s", Value(1.0));
      });
    }
    for (int i = 0; i < 50; ++i) {
      engine.StartStateTriggers();
      std::this_thread::sleep_for(1ms);
      engine.StopStateTriggers();
    }
    done = true;
    // Destroying a jthread joins it. `done` must be set first, or the writers would loop on and
    // this would not return.
    writers.clear();
    // Each of the 50 rounds starts one task, and each task logs this line once as it ends.
    EXPECT_TRUE(waitForCount(quiet, "Shutting down state triggers...", 50));
  }
}

TEST(StateTriggerQueue, AFullQueueDropsWithALineAndARetiredOneTakesNothing) {
  LogCapture log;
  StateTriggerQueue queue;
  queue.offer("before", Value(1.0));  // no queue installed: nothing happens
  auto chan = std::make_shared<Channel<StateUpdate>>(kStateTriggerQueueSize);
  // Installed without counters or a drop report, so offer must also cope with those being absent.
  queue.install(chan);
  // Nothing receives from this channel, so these writes fill it exactly and the next one is the
  // first to be dropped.
  for (int i = 0; i < 100; ++i) queue.offer("n", Value(static_cast<double>(i)));
  EXPECT_TRUE(log.lines().empty());
  queue.offer("battery", Value(101.0));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WriteState - State trigger buffer full, dropping internal trigger for battery"}));
  queue.retire();
  EXPECT_TRUE(chan->closed());
  queue.offer("after", Value(1.0));
  // Closing keeps the 100 queued updates. The "after" write is neither added nor logged, because
  // offer returns when it finds no channel.
  EXPECT_EQ(chan->size(), 100u);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace tq
