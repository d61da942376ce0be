/*
 * Exercises Observer through its public calls: runs are begun, given steps and ended, trigger
 * events and family reports are recorded, and the copies handed back by runs(), trigger() and
 * triggers() are compared with exact expectations. The run tests cover the ring's order and
 * capacity, the step limit and the counters. The trigger tests cover text cutting, the
 * recent-events window, family stops and the table's bound. Each test makes its own Observer, so
 * no counts or records carry over between them.
 */
#include "engine/observe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/text.h"

namespace tq {
namespace {

std::vector<std::string> runIds(const Observer& o) {
  std::vector<std::string> ids;
  for (const RunTrace& r : o.runs()) ids.push_back(r.runId);
  return ids;
}

// Every step gets the same type and targets and only the id differs, so a wrong position in a
// visit shows up as a wrong id.
std::shared_ptr<const Flow> flowOf(std::vector<std::string> stepIds) {
  auto f = std::make_shared<Flow>();
  f->ID = "f";
  for (auto& id : stepIds) {
    Step s;
    s.ID = std::move(id);
    s.Type = "math";
    s.Goto = "g";
    s.GotoAlt = "alt";
    f->Steps.push_back(std::move(s));
  }
  return f;
}

// Both ends are included, and each run ends before the next begins, so ring order equals numeric
// order.
void startRuns(Observer& o, int from, int to) {
  const auto flow = flowOf({});
  for (int i = from; i <= to; ++i) {
    auto r = o.beginRun(std::to_string(i), flow, {});
    o.endRun(*r, RunOutcome{});
  }
}

TEST(RunTraces, TheRingKeepsTheNewestRunsAcrossCapacityChanges) {
  Observer o(3);
  EXPECT_TRUE(o.runs().empty());
  startRuns(o, 1, 2);
  EXPECT_EQ(runIds(o), (std::vector<std::string>{"2", "1"}));
  // Five more runs pass through three slots, so the ring wraps and only 5, 6 and 7 remain.
  startRuns(o, 3, 7);
  EXPECT_EQ(runIds(o), (std::vector<std::string>{"7", "6", "5"}));

  o.setTraceCapacity(2);  // shrinking keeps the newest
  EXPECT_EQ(runIds(o), (std::vector<std::string>{"7", "6"}));
  o.setTraceCapacity(4);  // growing keeps all, and fills from there
  EXPECT_EQ(runIds(o), (std::vector<std::string>{"7", "6"}));
  // Runs 8 and 9 take the two free slots; 10 then pushes out 6, the oldest, not 7.
  startRuns(o, 8, 10);
  EXPECT_EQ(runIds(o), (std::vector<std::string>{"10", "9", "8", "7"}));

  o.setTraceCapacity(0);  // nothing kept, runs still counted
  // beginRun must still return a record at capacity zero, since the helper dereferences it.
  startRuns(o, 11, 11);
  EXPECT_TRUE(o.runs().empty());
  EXPECT_EQ(o.counters().runsStarted.load(), 11u);
  EXPECT_EQ(o.counters().runsFinished.load(), 11u);
}

TEST(RunTraces, ARunThatLoopsKeepsItsFirstStepsAndCountsTheRest) {
  Observer o;
  auto r = o.beginRun("1", flowOf({"a", "b"}), {RunOrigin::Kind::Trigger, "t"});
  // 261 visits, with errors at odd i: 130 in all, of which 128 fall within the 256 kept steps and
  // two (257 and 259) are omitted.
  for (size_t i = 0; i < RunRecord::kMaxTracedSteps + 5; ++i) {
    r->addStep(i % 2 ? StepVisit{1, StepOutcome::Error, StepTarget::GotoAlt, "bad", 0}
                     : StepVisit{0, StepOutcome::Done, StepTarget::Goto, "", 0});
  }
  EXPECT_FALSE(o.runs().front().outcome);
  // The outcome reports zero errors, so the trace's 130 can only come from the visits, and the run
  // counts as failed because it was aborted.
  o.endRun(*r, RunOutcome{RunOutcome::End::Aborted, 0, 0});
  const RunTrace t = o.runs().front();
  EXPECT_EQ(t.steps.size(), RunRecord::kMaxTracedSteps);
  EXPECT_EQ(t.stepsOmitted, 5u);
  EXPECT_EQ(t.errors, (RunRecord::kMaxTracedSteps + 5) / 2);  // omitted errors count too
  ASSERT_TRUE(t.outcome);
  EXPECT_EQ(t.outcome->end, RunOutcome::End::Aborted);
  EXPECT_EQ(t.flowId, "f");
  // Visits name their step and target through the flow.
  EXPECT_EQ(t.steps[0].id, "a");
  EXPECT_EQ(t.steps[0].target, "g");
  EXPECT_EQ(t.steps[1].id, "b");
  EXPECT_EQ(t.steps[1].type, "math");
  EXPECT_EQ(t.steps[1].target, "alt");
  EXPECT_EQ(t.steps[1].error, "bad");
  EXPECT_EQ(o.counters().runsFailed.load(), 1u);
  EXPECT_EQ(runTraceValue(t).asMap().at("steps_omitted"), Value::uint64(5));
}

// Whatever a family or dispatch hands over, a record keeps at most
// kRecordErrorLimit bytes of each text.
TEST(TriggerRecords, KeepTextsCut) {
  Observer o;
  const std::string big(1 << 20, 'e');
  o.recordEvent("t", TriggerEvent{o.now(), "1", EventFate::Unparsed, big, 0, 0});
  o.reportError("t", big);
  auto h = o.trigger("t");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->recent.back().detail, cutText(big, kRecordErrorLimit));
  EXPECT_EQ(h->lastError, cutText(big, kRecordErrorLimit));
  o.reportError("t", "short");
  EXPECT_EQ(o.trigger("t")->lastError, "short");

  auto r = o.beginRun("2", flowOf({"a"}), {RunOrigin::Kind::Trigger, big});
  r->addStep(StepVisit{0, StepOutcome::Error, StepTarget::GotoAlt, big, 0});
  o.endRun(*r, RunOutcome{});
  const RunTrace t = o.runs().front();
  EXPECT_EQ(t.steps[0].error, cutText(big, kRecordErrorLimit));
  // The trigger id is cut to cutText's default limit, not to the error limit used above.
  EXPECT_EQ(runSummaryValue(t).asMap().at("trigger"), Value(cutText(big)));
}

TEST(TriggerRecords, KeepTheLastEventsAndHealthReportsPerTrigger) {
  Observer o;
  // Thirteen events with ids 0 to 12 and two runs each: the totals reach 13 and 26, while the
  // window holds 3 to 12.
  for (uint32_t i = 0; i < Observer::kRecentEvents + 3; ++i) {
    o.recordEvent("t", TriggerEvent{o.now(), std::to_string(i), EventFate::Started, "", 2, 0});
  }
  o.setRunning(FamilyId::Timer, "t", true);
  o.setNextFire("t", o.now());
  o.reportError("t", "boom");
  auto h = o.trigger("t");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->events, Observer::kRecentEvents + 3);
  EXPECT_EQ(h->runsStarted, 2 * (Observer::kRecentEvents + 3));
  ASSERT_EQ(h->recent.size(), Observer::kRecentEvents);
  EXPECT_EQ(h->recent.back().runId, std::to_string(Observer::kRecentEvents + 2));
  EXPECT_EQ(h->running, true);
  EXPECT_EQ(h->lastError, "boom");

  o.familyStopped(FamilyId::File);  // another family: untouched
  EXPECT_EQ(o.trigger("t")->running, true);
  o.familyStopped(FamilyId::Timer);
  // An empty optional would not equal false, so this also proves that stopping sets the state
  // instead of clearing it.
  EXPECT_EQ(o.trigger("t")->running, false);
  EXPECT_FALSE(o.trigger("t")->nextFire);
  EXPECT_EQ(o.trigger("t")->lastError, "boom");  // errors stay until replaced
}

TEST(TriggerRecords, UnknownIdentifiersCannotGrowTheTableWithoutBound) {
  Observer o;
  // Reported before the flood, this is the oldest record, so eviction by age alone would remove it
  // first.
  o.setRunning(FamilyId::Timer, "configured", true);
  // 1074 new identifiers plus the configured one make 1075, so 51 of the unreported ones have to
  // go.
  for (size_t i = 0; i < Observer::kMaxTriggerRecords + 50; ++i) {
    o.recordEvent("x" + std::to_string(i), TriggerEvent{o.now(), "", EventFate::NoFlow, "", 0, 0});
  }
  const auto all = o.triggers();
  EXPECT_EQ(all.size(), Observer::kMaxTriggerRecords);
  EXPECT_TRUE(all.contains("configured"));  // a family's trigger is never pushed out
  EXPECT_TRUE(all.contains("x" + std::to_string(Observer::kMaxTriggerRecords + 49)));
}

}  // namespace
}  // namespace tq
