/*
 * Exercises event dispatch from run identifiers and filter matching up to whole engines whose
 * flows run on pool threads. The fixture's flows write the run identifier and the event's "v" into
 * a state, so a test installs tables, fires an event, waits for the log lines that end the runs
 * and then reads the states. Reading a state before that wait would race with the run, while lines
 * logged by the dispatching call itself can be checked at once. The last test builds its own small
 * engine and holds its runs on a latch, which makes the queue counts exact.
 */
#include "engine/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "engine/actions.h"
#include "engine/engine.h"
#include "flows/test_config.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(NewRunID, CountsUpFromOneAcrossThreads) {
  // The counter is shared by the whole process and other tests may have drawn from it, so the
  // first value is only known to be at least 1. The next two must follow it directly, as no other
  // thread draws here.
  uint64_t first = std::stoull(Engine::NewRunID());
  EXPECT_GE(first, 1u);
  EXPECT_EQ(Engine::NewRunID(), std::to_string(first + 1));
  EXPECT_EQ(Engine::NewRunID(), std::to_string(first + 2));

  // Each thread appends to its own vector, and the outer vector keeps its size while they run, so
  // no lock is needed. The set folds duplicates: 4 threads times 1000 draws give 4000 entries only
  // if no identifier was handed out twice.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& ids : got) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(Engine::NewRunID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 4000u);
}

TEST(MatchFilters, ComparesDefaultTexts) {
  // The event holds texts and a native integer, while numbers in the JSON filters are floats, so
  // the cases below also cover comparison across types.
  const VarMap on{{"state", Value("on")}, {"level", Value("1")}, {"code", Value::native(7)}};
  // Every filter must hold, so an empty set matches even an empty event. A bare "*" asks only that
  // the key is present, even with a null value; inside a list it has no such meaning. Comparison
  // respects case, and 1.5 does not match the text "1".
  struct {
    const char* filters;
    VarMap event;
    bool want;
  } cases[] = {
      {R"({})", {}, true},
      {R"({})", on, true},
      {R"({"state": "on"})", on, true},
      {R"({"state": "on"})", {{"state", Value("off")}}, false},
      {R"({"state": "on"})", {}, false},
      {R"({"state": "on", "level": 1})", on, true},  // float 1 against the text 1
      {R"({"level": 1.5})", on, false},
      {R"({"code": 7})", on, true},  // float 7 against the integer 7
      {R"({"code": "*"})", on, true},
      {R"({"code": "*"})", {{"code", Value()}}, true},
      {R"({"code": "*"})", {{"state", Value("on")}}, false},
      {R"({"code": ["*"]})", on, false},
      {R"({"state": null})", {{"state", Value()}}, true},
      {R"({"state": "ON"})", on, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchFilters(testconfig::json(c.filters).asMap(), c.event), c.want) << c.filters;
  }
}

TEST(FilterMismatch, NamesTheFirstFilterThatFailsAndWhatItSaw) {
  const VarMap event{{"state", Value("off")}, {"level", Value(1.0)}};
  // An empty text means that all filters hold. In the last case both fail, as 2 is not 1 and "on"
  // is not "off", yet the result names only "level".
  struct Case {
    VarMap filters;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"state", Value("off")}, {"level", Value("1")}}, ""},
      {{{"state", Value("*")}}, ""},
      {{{"state", Value("on")}}, "state: wanted on, saw off"},
      {{{"code", Value("*")}}, "code: missing"},
      {{{"level", Value(2.0)}, {"state", Value("on")}}, "level: wanted 2, saw 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filterMismatch(c.filters, event), c.want) << defaultText(Value(c.filters));
  }
}

// A value a filter saw may be a whole payload: the record keeps a summary.
TEST(FilterMismatch, CutsTheValuesItQuotes) {
  // 1 << 20 gives a text of 1,048,576 characters, and the expected message is built with the same
  // cutText, so the test does not depend on where the cut falls.
  const std::string big(1 << 20, 'a');
  EXPECT_EQ(filterMismatch({{"t", Value("hot")}}, {{"t", Value(big)}}),
            "t: wanted hot, saw " + cutText(big));
  // Both sides of the message are cut: the wanted text by cutText, the seen list of 100000 numbers
  // by cutValueText.
  const Value list(List(100000, Value(0.0)));
  EXPECT_EQ(filterMismatch({{"t", Value(big)}}, {{"t", list}}),
            "t: wanted " + cutText(big) + ", saw " + cutValueText(list));
}

// Each test gets a fresh engine and log capture, so states, trigger records and counters start
// empty.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() = default;

  // Waits until `n` lines contain `part`.
  bool waitCount(const std::string& part, size_t n) {
    // No line is expected to contain "\x01", so waitFor serves as a pause of up to 10 ms between
    // counts; 500 rounds bound the whole wait to about 5 seconds.
    for (int i = 0; i < 500 && log.count(part) < n; ++i) log.waitFor("\x01", 10ms);
    // Equality also catches surplus lines that have already arrived, such as a flow that ran
    // twice.
    return log.count(part) == n;
  }

  // Lines that contain `part`, in order.
  std::vector<std::string> linesWith(const std::string& part) {
    std::vector<std::string> out;
    for (auto& l : log.lines()) {
      if (l.find(part) != l.npos) out.push_back(l);
    }
    return out;
  }

  // Every flow below records its run identifier and the event's "v" in the
  // state named after the flow.
  static std::string recorder(const char* id, const char* rest) {
    // `rest` is pasted in as JSON members between the id and the steps, so it must be non-empty
    // and carry no outer commas: "f1" with "enabled": true becomes {"id": "f1", "enabled": true,
    // "steps": ...}.
    return std::string(R"({"id": ")") + id + R"(", )" + rest +
           R"(, "steps": [{"type": "action", "function": "set_state",
                "params": {"name": ")" +
           id + R"(", "template": "{{_run_id}} {{v}}"}}]})";
  }

  Engine engine;
  LogCapture log;
};

TEST_F(DispatchTest, EventStartsEveryEnabledFlowNamingTheTrigger) {
  // Only f1 and f3 qualify: f2 is disabled and f4 listens to a lower-case "t". f3 lists "T" twice
  // but must still start only once.
  engine.setTables(
      {}, {},
      testconfig::flows("[" + recorder("f1", R"("enabled": true, "triggers": ["T"])") + "," +
                        recorder("f2", R"("enabled": false, "triggers": ["T"])") + "," +
                        recorder("f3", R"("enabled": true, "triggers": ["X", "T", "T"])") + "," +
                        recorder("f4", R"("enabled": true, "triggers": ["t"])") + "]"),
      {});
  std::string id = Engine::NewRunID();
  engine.HandleTriggerEvent(id, "T", {{"v", Value("x")}});
  ASSERT_TRUE(waitCount("Execute - Flow", 4));  // started and finished, twice
  EXPECT_THAT(linesWith("HandleTriggerEvent"),
              ElementsAre("[" + id + "] HandleTriggerEvent - started for trigger: T",
                          "[" + id + "] HandleTriggerEvent - Executing flow f1 for trigger T",
                          "[" + id + "] HandleTriggerEvent - Executing flow f3 for trigger T"));
  EXPECT_EQ(engine.GetState("f1").first, Value(id + " x"));
  EXPECT_EQ(engine.GetState("f3").first, Value(id + " x"));
  EXPECT_FALSE(engine.GetState("f2").second);
  EXPECT_FALSE(engine.GetState("f4").second);

  // With no flow to start, everything this call logs is there when it returns, so no wait is
  // needed.
  log.clear();
  engine.HandleTriggerEvent("9", "nobody", {});
  EXPECT_THAT(log.lines(), ElementsAre("[9] HandleTriggerEvent - started for trigger: nobody"));
}

// A socket client may fire any identifier: one the configuration does not
// know is counted and logged cut, and keeps no record; a configured one
// that no enabled flow names keeps its record.
TEST_F(DispatchTest, IdentifiersTheConfigurationDoesNotKnowKeepNoRecord) {
  // "door" is known only as a trigger source and "named" only through a disabled flow; either is
  // enough for an identifier to keep a record.
  DataSourceTable sources;
  DataSource& door = sources["door"];
  door.ID = "door";
  door.Type = "timer";
  door.Trigger = true;
  engine.setTables(
      std::move(sources), {},
      testconfig::flows("[" + recorder("off", R"("enabled": false, "triggers": ["named"])") + "]"),
      {});
  const std::string big(1 << 20, 'x');
  // The leading digit makes three distinct identifiers, so records kept for them would raise the
  // count below from 2 to 5.
  for (int i = 0; i < 3; ++i) engine.HandleTriggerEvent("7", std::to_string(i) + big, {});
  engine.HandleTriggerEvent("8", "door", {});
  engine.HandleTriggerEvent("8", "named", {});
  EXPECT_EQ(log.count("[7] HandleTriggerEvent - started for trigger: " + cutText("0" + big)), 1u);
  const auto records = engine.observer().triggers();
  EXPECT_EQ(records.size(), 2u);
  ASSERT_TRUE(records.contains("door"));
  EXPECT_EQ(records.at("door").recent.back().detail, "no enabled flow names this trigger");
  EXPECT_TRUE(records.contains("named"));
  // The counter takes in unknown identifiers too: three long ones plus "door" and "named" make 5.
  EXPECT_EQ(engine.observer().counters().triggerEvents.load(), 5u);
}

TEST_F(DispatchTest, ExecuteFlowStartsEveryFlowWithTheIdEnabledOrNot) {
  engine.setTables({}, {},
                   testconfig::flows("[" + recorder("a", R"("enabled": false)") + "," +
                                     recorder("b", R"("enabled": true)") + "," +
                                     recorder("a", R"("enabled": true)") + "]"),
                   {});
  // Both flows called "a" start, the disabled one included. The float 2.0 is written as "2", so
  // each of them stores "41 2" and the order in which they finish does not matter.
  ASSERT_TRUE(engine.ExecuteFlow("41", "a", {{"v", Value(2.0)}}).has_value());
  ASSERT_TRUE(waitCount("[41] Execute - Flow a finished", 2));
  EXPECT_THAT(linesWith("ExecuteFlow"),
              ElementsAre("[41] ExecuteFlow - Executing flow a from API",
                          "[41] ExecuteFlow - Executing flow a from API"));
  EXPECT_EQ(engine.GetState("a").first, Value("41 2"));
  EXPECT_FALSE(engine.GetState("b").second);

  log.clear();
  // An unknown flow is not an error: the call still gives a value and logs nothing.
  EXPECT_TRUE(engine.ExecuteFlow("42", "unknown", {}).has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DispatchTest, RunsKeepTheirFlowWhenTheTablesAreReplaced) {
  // The 50 ms wait step keeps the run under way while the tables are replaced, so its second step
  // runs after its flow has left the configuration.
  engine.setTables({}, {}, testconfig::flows(R"([{"id": "slow", "enabled": true,
      "triggers": ["T"], "steps": [
        {"type": "wait", "params": {"duration": "50ms"}},
        {"type": "action", "function": "set_state",
         "params": {"name": "after", "template": "{{v}}"}}]}])"),
                   {});
  engine.HandleTriggerEvent("50", "T", {{"v", Value("kept")}});
  engine.setTables({}, {}, {}, {});  // a reload while the run waits
  ASSERT_TRUE(log.waitFor("[50] Execute - Flow slow finished", 5s));
  EXPECT_EQ(engine.GetState("after").first, Value("kept"));
}

TEST(RunQueue, RunsBeyondTheCapWaitInTheQueueAndBeyondItAreDropped) {
  // The action captures these by reference, so they are declared outside the block and outlive the
  // engine and its runs.
  LogCapture log;
  std::latch release(1);
  std::atomic<int> ran{0};
  {
    EngineOptions options;
    options.maxRuns = 2;
    options.runQueueSize = 3;
    Engine engine(options);
    engine.registry().addAction("block", [&](const CallContext&, const Action&, const VarMap&) {
      release.wait();
      ++ran;
      return Status();
    });
    engine.setTables({}, {}, testconfig::flows(R"([{"id": "f", "enabled": true,
        "triggers": ["T"], "steps": [{"type": "action", "action": "block"}]}])"),
                     {});
    // Each event starts one run and none can finish yet: two occupy the threads, three fill the
    // queue and the other five are dropped.
    for (int i = 0; i < 10; ++i) engine.HandleTriggerEvent(std::to_string(i + 1), "T", {});
    EXPECT_EQ(engine.runsInProgress(), 5u);  // two under way, three waiting
    EXPECT_EQ(engine.runsDropped(), 5u);
    EXPECT_EQ(log.count("startRun - too many runs waiting, dropping flow f"), 5u);
    EXPECT_TRUE(log.contains("[10] startRun - too many runs waiting, dropping flow f"));
    // This must come before the block ends, or ~Engine would wait forever for runs held on the
    // latch. The checks above are EXPECT rather than ASSERT, so a failing one still gets here.
    release.count_down();
  }  // destroying the engine waits for the runs
  // Five shows that the queued runs were carried out at shutdown, not discarded.
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace tq
