/*
 * Runs small JSON flows through Execute and judges them mostly by the log lines they leave, and
 * once by a state and the handed-in map. Where order matters, or the absence of a line, the whole
 * log is listed; long loops are checked by counts and their last line. The run id is fixed to "7",
 * hence the "[7]" that opens the expected lines.
 */
#include "flows/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "engine/actions.h"
#include "engine/engine.h"
#include "flows/test_config.h"

namespace tq {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// googletest builds a new fixture for each test, so states do not leak between tests, but several
// runs within one test share the engine.
class ExecuteTest : public ::testing::Test {
 protected:
  // Clears the capture first, so the returned lines belong to this run alone even when a test
  // calls it repeatedly.
  std::vector<std::string> run(std::string_view flowJson, const VarMap& vars = {}) {
    log.clear();
    Execute(testconfig::flow(flowJson), "7", engine, vars);
    return log.lines();
  }

  Engine engine;
  LogCapture log;
};

TEST_F(ExecuteTest, EmptyFlowLogsStartAndFinish) {
  EXPECT_THAT(run(R"({"id": "f"})"),
              ElementsAre("[7] Execute - Flow f started", "[7] Execute - Flow f finished"));
}

// A and B take turns, so both have 128 visits when B jumps back; the 129th arrival at A is the
// first over the limit, and therefore step 0 is the one named.
TEST_F(ExecuteTest, EndlessLoopAbortsOnTheArrivalAfterTheLimit) {
  auto lines = run(R"({"id": "loop", "steps": [
      {"id": "A", "type": "action", "function": "set_variable",
       "params": {"name": "n", "static": 1}, "goto": "B"},
      {"id": "B", "type": "branch", "goto": "A"}]})");
  // A ran 128 times (two lines each: "Running" and "set_variable").
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[7] Running Internal Function: set_variable"),
            128);
  EXPECT_EQ(lines.back(), "[7] ABORTED - Flow loop: Step 0 exceeded max repeats (128)");
  // An aborted run closes with its ABORTED line alone; neither of the two "finished" lines may
  // appear.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("finished") != l.npos; }),
            0);
}

// The single step jumps to itself, so the number in the last line is the limit in force. The value
// 0 is honoured and aborts the first arrival, whereas the other kinds fall back to 128 although
// they hold a 5.
TEST_F(ExecuteTest, OnlyANativeIntegerChangesTheRepeatLimit) {
  const char* flow = R"({"id": "loop", "steps": [{"id": "A", "type": "branch", "goto": "A"}]})";
  struct {
    Value limit;
    const char* last;
  } cases[] = {
      {Value::native(3), "[7] ABORTED - Flow loop: Step 0 exceeded max repeats (3)"},
      {Value::native(0), "[7] ABORTED - Flow loop: Step 0 exceeded max repeats (0)"},
      {Value(5.0), "[7] ABORTED - Flow loop: Step 0 exceeded max repeats (128)"},
      {Value::int64(5), "[7] ABORTED - Flow loop: Step 0 exceeded max repeats (128)"},
      {Value::int32(5), "[7] ABORTED - Flow loop: Step 0 exceeded max repeats (128)"},
      {Value("5"), "[7] ABORTED - Flow loop: Step 0 exceeded max repeats (128)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(flow, {{"_max_step_repeats", c.limit}}).back(), c.last);
  }
  // With the limit 3 a step runs three times, and the run variables' own
  // copy of the entry does not count.
  auto lines = run(R"({"id": "f", "steps": [
      {"id": "A", "type": "action", "function": "set_variable",
       "params": {"name": "_max_step_repeats", "static": 1000}},
      {"type": "branch", "goto": "A"}]})",
                   {{"_max_step_repeats", Value::native(3)}});
  // Step 0 sets the run's copy to 1000, yet the limit was read before the loop. Both steps run
  // three times, and the fourth arrival at step 0 aborts.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[7] Running Internal Function: set_variable"),
            3);
  EXPECT_EQ(lines.back(), "[7] ABORTED - Flow f: Step 0 exceeded max repeats (3)");
}

// The variable "nothing" is not set, so the condition is false. The empty "goto_alt" moves the run
// to the next step, not to the "end" in "goto", and leaves the log line with nothing after its
// colon.
TEST_F(ExecuteTest, FalseBranchTakesGotoAltEvenWhenEmpty) {
  EXPECT_THAT(run(R"({"id": "f", "steps": [
      {"type": "branch", "goto": "end", "if": [{"op": "exists", "left_var": "nothing"}]},
      {"type": "action", "action": "log", "params": {"message": "next"}}]})"),
              ElementsAre("[7] Execute - Flow f started", "[7] branch - continuing with goto_alt: ",
                          "[7] Running Action: log", "[7] Action_log - (flow: f, step: ): next",
                          "[7] Execute - Flow f finished"));
}

// Step 0 fails and jumps over step 1 to R, ignoring its "goto" of "end". R fails without a
// "goto_alt", so step 3 follows and ends the run. For each failure the handler's own line comes
// before the executor's.
TEST_F(ExecuteTest, StepErrorsAreLoggedAndTheRunGoesOn) {
  // A failing step with "goto_alt" recovers there; one without goes on with
  // the next step.
  EXPECT_THAT(run(R"({"id": "f", "steps": [
      {"type": "get", "function": "Time", "goto": "end", "goto_alt": "R"},
      {"type": "action", "action": "log", "params": {"message": "skipped"}},
      {"id": "R", "type": "math", "params": {"in": "2+3", "out": "x"}},
      {"type": "branch", "goto": "end"}]})"),
              ElementsAre("[7] Execute - Flow f started",
                          "[7] Get error (partial data saved): unknown internal function: Time",
                          "[7] Error in step 0 (get): unknown internal function: Time",
                          "[7] Recovering via goto_alt: R",
                          "[7] math variables not found or resolved to empty: 2+3",
                          "[7] Error in step 2 (math): math variables not found or resolved to "
                          "empty: 2+3",
                          "[7] Execute - Flow f finished on end target after step: 3"));
}

// The positions visited are 0, 2, 3, 4, 5 and 6. Step 0 finds the id "END" at 2, which finds the
// later x at 3; "nowhere" leads on to 4, whose unknown type ignores its "goto", and 5 is skipped.
// Step 6 names "end" and stops the run, so the step carrying that id at 7 is not reached.
TEST_F(ExecuteTest, TargetsResolveByIdWithEndFirst) {
  auto lines = run(R"({"id": "f", "steps": [
      {"type": "branch", "goto": "END"},
      {"id": "x", "type": "action", "action": "log", "params": {"message": "first x"}},
      {"id": "END", "type": "branch", "goto": "x"},
      {"id": "x", "type": "action", "action": "log", "params": {"message": "second x"},
       "goto": "nowhere"},
      {"type": "unknown-type", "goto": "end"},
      {"type": "action", "action": "log", "params": {"message": "false if"}, "goto": "end",
       "if": [{"op": "==", "left_const": 1, "right_const": 2}]},
      {"id": "end", "type": "branch", "goto": "end"},
      {"type": "action", "action": "log", "params": {"message": "unreached"}}]})");
  // "END" is an id; the later of two steps named x wins; an unknown target
  // and an unknown type go on with the next step; a false "if" skips a step
  // whatever its "goto"; "end" ends the run even with a step of that id.
  EXPECT_THAT(lines, ElementsAre("[7] Execute - Flow f started", "[7] Running Action: log",
                                 "[7] Action_log - (flow: f, step: x): second x",
                                 "[7] Execute - Flow f finished on end target after step: 6"));
}

// The template is written to a state because run variables are gone once Execute returns, while
// the engine keeps its states.
TEST_F(ExecuteTest, RunVariablesAreSeededOverTheHandedInOnes) {
  VarMap vars{{"_user", Value("x")}, {"_run_id", Value("99")}, {"t", Value(21.5)}};
  run(R"({"id": "f", "steps": [
      {"type": "action", "function": "set_state",
       "params": {"name": "seen", "template": "{{_run_id}}|{{_user}}|{{_user_id}}|{{t}}"}},
      {"type": "action", "function": "set_variable", "params": {"name": "t", "static": 1}}]})",
      vars);
  // The expected user comes from the engine's own session, so the test does not depend on who runs
  // it.
  Session s = engine.session();
  // The "7" shows the run id replacing the handed-in "99", and 21.5 is still seen because
  // set_state runs before t is overwritten.
  EXPECT_EQ(engine.GetState("seen").first, Value("7|" + s.Username + "|" + s.UID + "|21.5"));
  // The handed-in map is only read.
  EXPECT_EQ(vars.at("t"), Value(21.5));
  // Three entries also means that the seeded "_user_id" was not added to the caller's map.
  EXPECT_EQ(vars.size(), 3u);
}

}  // namespace
}  // namespace tq
