/*
 * Runs the core actions through a real Engine and checks three outputs: the returned status, the
 * captured log lines and the messages on the broadcast queue. Most tests call RunAction directly
 * with JSON parameters; two go through the flow code, to see how step variables and goto targets
 * behave. Log lines are compared word for word, so rewording one in the actions breaks tests here.
 * Log and queue keep filling within a test, which is why several tests empty them between stages.
 */
#include "engine/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "engine/engine.h"
#include "flows/executor.h"
#include "flows/steps.h"
#include "flows/test_config.h"

namespace tq {
namespace {

using ::testing::ElementsAre;

class ActionTest : public ::testing::Test {
 protected:
  ActionTest() = default;

  // Passes no run variables, so the parameters are not expanded before the action sees them. The
  // parsed temporary lives until the return statement is done, which keeps the map reference valid
  // during the call.
  Status run(const std::string& actionId, std::string_view params) {
    return engine.RunAction("r", actionId, testconfig::json(params).asMap(), "s", "f");
  }

  // Messages offered to the broadcast queue so far.
  std::vector<Value> broadcasts() {
    // Takes messages off the queue, so a second call returns only what came later. The size is
    // checked first, so there is a message to dereference.
    std::vector<Value> out;
    while (engine.broadcastChan().size() > 0) out.push_back(*engine.broadcastChan().receive());
    return out;
  }

  Engine engine;
  LogCapture log;
};

// No tables are set, so the id "log" itself is looked up as the type.
TEST_F(ActionTest, LogWithoutAConfiguredActionUsesTheType) {
  ASSERT_TRUE(run("log", R"({"message": "hello {{who}}", "who": "you"})").has_value());
  EXPECT_THAT(log.lines(), ElementsAre("[r] Action_log - (flow: f, step: s): hello you"));
  EXPECT_THAT(broadcasts(), ElementsAre(mapValue({{"type", Value("log")},
                                                  {"run_id", Value("r")},
                                                  {"flow_id", Value("f")},
                                                  {"step_id", Value("s")},
                                                  {"message", Value("hello you")}})));
}

TEST_F(ActionTest, ConfiguredLogMessageExpandsAgainstTheExpandedParams) {
  engine.setTables({}, testconfig::actions(R"([
      {"id": "notify", "type": "log", "message": "temperature {{t}}"}])"),
                   {}, {});
  // Two expansions follow each other in s1: the run's temp turns t into "21.5", then the action's
  // message picks up t. Step s2 has no t, and a missing name expands to "null".
  Execute(testconfig::flow(R"({"id": "f", "steps": [
      {"id": "s1", "type": "action", "action": "notify", "params": {"t": "{{temp}}"}},
      {"id": "s2", "type": "action", "action": "notify", "params": {"message": 5}}]})"),
          "r", engine, {{"temp", Value(21.5)}});
  EXPECT_TRUE(log.contains("[r] Action_log - (flow: f, step: s1): temperature 21.5"));
  // A message that is not a text leaves the action's own.
  EXPECT_TRUE(log.contains("[r] Action_log - (flow: f, step: s2): temperature null"));
}

TEST_F(ActionTest, LogDropsWhatTheQueueCannotTake) {
  // Enough offers to fill the queue; those that no longer fit are ignored. The next message then
  // has to be refused.
  for (int i = 0; i < 100; ++i) engine.broadcastChan().trySend(Value());
  ASSERT_TRUE(run("log", R"({"message": "m"})").has_value());
  EXPECT_THAT(log.lines(),
              ElementsAre("[r] Action_log - (flow: f, step: s): m",
                          "Action_log - Broadcast buffer full, dropping log for run r"));
  log.clear();
  engine.broadcastChan().close();
  // Empties the closed queue, so that the run below meets a queue that is closed and not also
  // full. A closed queue must not produce the "buffer full" line.
  broadcasts();
  ASSERT_TRUE(run("log", R"({"message": "m"})").has_value());
  EXPECT_THAT(log.lines(), ElementsAre("[r] Action_log - (flow: f, step: s): m"));
}

TEST_F(ActionTest, UnregisteredTypeIsLoggedAndSucceeds) {
  engine.setTables({}, testconfig::actions(R"([{"id": "text-me", "type": "sms"}])"), {}, {});
  Step s = testconfig::step(R"({"id": "s", "type": "action", "action": "text-me", "goto": "g",
                                "goto_alt": "alt"})");
  VarMap vars;
  StepResult r = processAction(engine, "r", vars, s, "f");
  // The step takes "g" and not "alt", because an unregistered type is no error.
  EXPECT_EQ(r.target, "g");
  EXPECT_FALSE(r.error);
  EXPECT_THAT(log.lines(), ElementsAre("[r] Running Action: text-me",
                                       "[r] RunAction - No function registered for type: sms"));
  log.clear();
  EXPECT_TRUE(run("no-such-action", "{}").has_value());
  EXPECT_THAT(log.lines(),
              ElementsAre("[r] RunAction - No function registered for type: no-such-action"));
}

TEST_F(ActionTest, WriteStateStoresTheValueItWasGiven) {
  // JSON numbers arrive as float64, hence Value(5.0). The text "{{x}}" gives "5" when x is there
  // and "null" when it is not, both as texts, and a text inside a list stays unexpanded.
  struct {
    const char* params;
    Value want;
  } cases[] = {
      {R"({"key": "mode", "value": null})", Value()},
      {R"({"key": "mode", "value": 5})", Value(5.0)},
      {R"({"key": "mode", "value": "{{x}}", "x": 5})", Value("5")},
      {R"({"key": "mode", "value": "{{x}}"})", Value("null")},
      {R"({"key": "mode", "value": ["{{x}}"], "x": 5})", Value(List{Value("{{x}}")})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run("write_state", c.params).has_value()) << c.params;
    // The `true` is the flag for "state exists", so the first case shows that a stored null
    // differs from a state never written.
    EXPECT_EQ(engine.GetState("mode"), std::make_pair(c.want, true)) << c.params;
  }
  // Drops what the cases above left behind. The last of them stored the list ["{{x}}"], which is
  // the old value the next log line reports.
  log.clear();
  broadcasts();
  ASSERT_TRUE(run("write_state", R"({"key": "mode", "value": "on"})").has_value());
  EXPECT_THAT(log.lines(), ElementsAre("[r] Action_write_state - 'mode' = on (was [{{x}}])"));
  EXPECT_THAT(broadcasts(), ElementsAre(mapValue({{"type", Value("state_update")},
                                                  {"key", Value("mode")},
                                                  {"value", Value("on")}})));
  ASSERT_TRUE(run("write_state", R"({"key": "fresh", "value": true})").has_value());
  // "fresh" was never written before, and its previous value is logged as <nil>.
  EXPECT_TRUE(log.contains("[r] Action_write_state - 'fresh' = true (was <nil>)"));
}

TEST_F(ActionTest, WriteStateNeedsKeyAndValue) {
  // In order: no value, no key, an empty key, and a key that is not a text.
  for (const char* params : {R"({"key": "mode"})", R"({"value": 1})", R"({"key": "", "value": 1})",
                             R"({"key": 5, "value": 1})"}) {
    log.clear();
    auto r = run("write_state", params);
    ASSERT_FALSE(r.has_value()) << params;
    EXPECT_EQ(r.error().message, "missing key or value");
    EXPECT_THAT(log.lines(), ElementsAre("[r] Action_write_state - missing key or value"));
  }
  // None of the refused calls may leave a state behind, not even the one with an empty key.
  EXPECT_TRUE(engine.GetStates().empty());
}

TEST_F(ActionTest, WriteDataMergesIntoTheNamedRecord) {
  ASSERT_TRUE(run("write_data", R"({"_data_record_name": "R", "a": 1, "b": "x"})").has_value());
  ASSERT_TRUE(run("write_data", R"({"_data_record_name": "R", "b": 2})").has_value());
  // The second write replaces b and keeps a, so records are merged field by field. The record's
  // name is not among its fields.
  EXPECT_EQ(engine.GetData().at("R"), (VarMap{{"a", Value(1.0)}, {"b", Value(2.0)}}));
  for (const char* params :
       {R"({"a": 1})", R"({"_data_record_name": ""})", R"({"_data_record_name": 3})"}) {
    log.clear();
    auto r = run("write_data", params);
    ASSERT_FALSE(r.has_value()) << params;
    EXPECT_EQ(r.error().message, "missing record name");
    EXPECT_THAT(log.lines(), ElementsAre("[r] Action_write_data - missing record name"));
  }
  // Still only "R": the refused calls created no record.
  EXPECT_EQ(engine.GetData().size(), 1u);
}

}  // namespace
}  // namespace tq
