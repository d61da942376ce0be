/*
 * Drives the step handlers directly, without the executor: a test builds a Step from JSON or by
 * hand, calls one handler, then checks the returned target and error, the run variables and the
 * log lines. Handlers that need shared state also get the fixture's engine, which holds the
 * throttle table, the states and the registered actions and fetchers. Many tests run a table of
 * cases through one handler. Where a test expects the exact list of log lines, the log must hold
 * nothing from earlier calls, so those tests clear it first or count on the earlier cases logging
 * nothing.
 */
#include "flows/steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"
#include "flows/test_config.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Googletest builds a new fixture for each test, so throttle records, states and captured lines
// don't carry over from one test to the next. Within a test they do add up from case to case.
class StepTest : public ::testing::Test {
 protected:
  // The error text, or "" on success.
  static std::string err(const StepResult& r) { return r.error ? r.error->message : ""; }

  Engine engine;
  LogCapture log;
};

// --- throttle ---------------------------------------------------------------

class ThrottleTest : public StepTest {
 protected:
  // The clock reads the member at each call instead of copying it, so a test moves the engine's
  // time just by assigning to it. No throttle test has to sleep.
  ThrottleTest() {
    engine.setClock([this] { return now; });
  }
  // The fixed flow "flow" and the step id "t" used in these tests make the recorded keys start
  // with "flow_t", which is what recorded() has to be given.
  StepResult pass(const Step& s, const VarMap& vars = {}) {
    return processThrottle(engine, "r", vars, s, "flow");
  }
  // Takes the full key, scope values included. The lookup goes through withThrottleTable, the
  // engine's own access to the table, so it sees what the handler stored.
  bool recorded(const std::string& key) {
    return engine.withThrottleTable([&](Engine::ThrottleTable& t) { return t.contains(key); });
  }

  // A fixed starting instant, midnight UTC, keeps results independent of the real date. Tests only
  // move it forward from here.
  std::chrono::system_clock::time_point now{std::chrono::sys_days{std::chrono::March / 2 / 2025}};
};

// The times show two rules. Exactly 10 minutes after a pass is no longer within the duration, so
// the run at 10min passes. A blocked run records nothing: had the skip at 15min counted, the run
// at 21min would be only 6 minutes later and be blocked, but it is 11 minutes after the last pass
// and goes on.
TEST_F(ThrottleTest, PassesOncePerDuration) {
  Step s = testconfig::step(R"({"id": "t", "type": "throttle", "goto": "next", "goto_alt": "skip",
                                "params": {"duration": "10m"}})");
  const auto start = now;
  struct {
    std::chrono::seconds at;
    const char* target;
  } runs[] = {{0s, "next"},    {5min, "skip"},  {9min + 59s, "skip"},
              {10min, "next"}, {15min, "skip"}, {21min, "next"}};
  for (const auto& run : runs) {
    // Offsets count from the start, not from the previous run, so the table reads as a timeline.
    now = start + run.at;
    StepResult r = pass(s);
    EXPECT_EQ(r.target, run.target) << run.at.count() << "s";
    EXPECT_FALSE(r.error);
  }
  // Three of the six runs are blocked, and a pass doesn't log this line. Without a "scope" the key
  // is plain "flow_t", with no trailing underscore.
  EXPECT_EQ(log.count("[r] Throttle ACTIVE for flow_t. Executing goto: skip"), 3u);
}

TEST_F(ThrottleTest, ScopeVariablesSeparateTheKeys) {
  Step s = testconfig::step(R"({"id": "t", "type": "throttle", "goto": "next",
                                "params": {"duration": "1h", "scope": ["room", "floor"]}})");
  // The floor is the float 1.0, yet it appears in the key as "1", because the default text of a
  // whole number has no decimals.
  VarMap kitchen{{"room", Value("kitchen")}, {"floor", Value(1.0)}};
  VarMap hall{{"room", Value("hall")}, {"floor", Value(1.0)}};
  EXPECT_EQ(pass(s, kitchen).target, "next");
  EXPECT_EQ(pass(s, hall).target, "next");
  // Variables that aren't set don't fail the step. They enter the key as "<nil>", so runs lacking
  // the same variables share one key and throttle each other.
  EXPECT_EQ(pass(s, {}).target, "next");
  EXPECT_TRUE(recorded("flow_t_kitchen_1"));
  EXPECT_TRUE(recorded("flow_t_hall_1"));
  EXPECT_TRUE(recorded("flow_t_<nil>_<nil>"));
  // Active, and without "goto_alt" the run goes on with the next step.
  StepResult again = pass(s, hall);
  EXPECT_EQ(again.target, "");
  EXPECT_FALSE(again.error);
  EXPECT_TRUE(log.contains("[r] Throttle ACTIVE for flow_t_hall_1. Executing goto: "));
}

// The step configures both targets, yet a broken duration leads to neither: the empty target tells
// this failure from a blocked run, which would go to "skip". The number 600 is refused rather than
// read as seconds.
TEST_F(ThrottleTest, BrokenDurationFailsWithoutTargetOrRecord) {
  struct {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({})", "wait error: duration missing or not a string"},
      {R"({"duration": 600})", "wait error: duration missing or not a string"},
      {R"({"duration": "10 minutes"})", "wait error: invalid duration '10 minutes': "},
  };
  for (const auto& c : cases) {
    Step s = testconfig::step(std::string(R"({"id": "t", "type": "throttle", "goto": "next",
        "goto_alt": "skip", "params": )") +
                              c.params + "}");
    StepResult r = pass(s);
    EXPECT_EQ(r.target, "") << c.params;
    // Only the beginning is compared, since for an unreadable duration the parser's own message
    // follows the colon.
    EXPECT_THAT(err(r), ::testing::StartsWith(c.error));
  }
  // The step has no scope, so this is the key that any of the three cases would have recorded
  // under.
  EXPECT_FALSE(recorded("flow_t"));
}

TEST_F(ThrottleTest, TableStaysBoundedAndKeepsThrottling) {
  Step s = testconfig::step(R"({"id": "t", "type": "throttle", "goto": "next", "goto_alt": "skip",
                                "params": {"duration": "1h", "scope": ["k"]}})");
  auto size = [&] {
    return engine.withThrottleTable([](Engine::ThrottleTable& t) { return t.size(); });
  };
  // 100,000 distinct keys from outside within one period, every other one
  // long enough to be held as a digest: each is a key of its own and passes.
  const std::string longPart(300, 'x');
  // Odd numbers get the long prefix: 8 gives "8", while 9 gives 300 times "x" followed by "9". The
  // number at the end keeps the long keys distinct, so two of them passing shows that the whole
  // text counts and not just its beginning.
  auto key = [&](int i) { return Value((i % 2 ? longPart : "") + std::to_string(i)); };
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(pass(s, {{"k", key(i)}}).target, "next") << i;
    // The steps add up to 100 seconds, far less than the hour, so no entry expires during the loop
    // and the size limit has to hold by dropping entries that could still block. The distinct
    // times also make the last keys the newest.
    now += 1ms;
  }
  EXPECT_LE(size(), ThrottleTable::kMaxEntries);
  // The latest keys, long and short, still throttle.
  EXPECT_EQ(pass(s, {{"k", key(99999)}}).target, "skip");
  // 99999 is odd and so a long key, 99998 is a short one; together they cover both ways of holding
  // a key. These blocked runs record nothing, so they don't extend the period.
  EXPECT_EQ(pass(s, {{"k", key(99998)}}).target, "skip");
  EXPECT_TRUE(recorded("flow_t_" + longPart + "99999"));
  // The key holds outside values: the log line quotes it cut.
  EXPECT_TRUE(log.contains("[r] Throttle ACTIVE for " + cutText("flow_t_" + longPart + "99999") +
                           ". Executing goto: skip"));
  // Entries whose period is over can never block again: they go as the
  // table is next used.
  now += 1h;
  // The last record was made 1ms before the loop ended, so after another hour even that one is
  // past its duration. Using the table once clears them out, which leaves the single entry for
  // "new".
  EXPECT_EQ(pass(s, {{"k", Value("new")}}).target, "next");
  EXPECT_EQ(size(), 1u);
  EXPECT_EQ(pass(s, {{"k", Value("new")}}).target, "skip");
}

// The clock stands still and the eight threads share one key, so exactly one may pass. If the
// check and the record were two separate steps, two threads could both find the key free before
// either had recorded it.
TEST_F(ThrottleTest, CheckAndRecordAreOneStep) {
  Step s = testconfig::step(R"({"id": "t", "type": "throttle", "goto": "next",
                                "params": {"duration": "1h"}})");
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The step is only read, and each call gets its own empty variables, so the engine is the
      // only thing the handlers share. Blocked threads get an empty target, as there is no
      // "goto_alt".
      if (processThrottle(engine, "r", {}, s, "flow").target == "next") ++passed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 1);
}

// --- wait -------------------------------------------------------------------

TEST_F(StepTest, WaitBlocksForItsDuration) {
  Step s = testconfig::step(
      R"({"type": "wait", "goto": "g", "goto_alt": "alt", "params": {"duration": "30ms"}})");
  auto t0 = std::chrono::steady_clock::now();
  StepResult r = processWait("r", s);
  // Only the lower bound is checked, because the system may wake the thread later than asked. The
  // steady clock keeps changes of the wall clock out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_EQ(r.target, "g");
  EXPECT_FALSE(r.error);
  EXPECT_THAT(log.lines(), ElementsAre("[r] Waiting 30ms..."));

  // A negative duration is valid and takes the success path. The log shows the duration rewritten,
  // -90s as -1m30s, not the configured text.
  s.Params = testconfig::json(R"({"duration": "-90s"})").asMap();
  EXPECT_EQ(processWait("r", s).target, "g");
  EXPECT_TRUE(log.contains("[r] Waiting -1m30s..."));

  // Only the parameters are replaced; the step keeps its "goto" and "goto_alt", so the change of
  // target comes from the duration alone. A number is refused here too, rather than taken as
  // seconds.
  s.Params = testconfig::json(R"({"duration": 5})").asMap();
  r = processWait("r", s);
  EXPECT_EQ(r.target, "alt");
  EXPECT_EQ(err(r), "wait error: duration missing or not a string");

  s.Params = testconfig::json(R"({"duration": "soon"})").asMap();
  EXPECT_THAT(err(processWait("r", s)),
              ::testing::StartsWith("wait error: invalid duration 'soon': "));
}

// --- math -------------------------------------------------------------------

TEST_F(StepTest, MathEvaluatesTheExpandedExpression) {
  // Mixes a float with a native integer: the text becomes "(2.5 + 1) * 4", and the result is the
  // float 14 although one operand was an integer. The empty text in "e" is for the error cases
  // below.
  VarMap vars{{"a", Value(2.5)}, {"b", Value::native(4)}, {"e", Value("")}};
  Step s = testconfig::step(
      R"({"type": "math", "goto": "g", "params": {"in": "({{a}} + 1) * {{b}}", "out": "x"}})");
  StepResult r = processMath("r", vars, s);
  EXPECT_EQ(r.target, "g");
  EXPECT_EQ(vars.at("x"), Value(14.0));
  EXPECT_THAT(log.lines(), ElementsAre("[r] Math evaluated: ({{a}} + 1) * {{b}} -> x = 14"));

  // An unset variable and an empty one fail differently. "{{e}}" leaves no text at all and counts
  // as not resolved, while "{{missing}} + 1" becomes "null + 1", and the error names the
  // placeholder so that the cause can be found. "2+3" would be valid arithmetic, but has no
  // placeholder.
  struct {
    const char* params;
    const char* error;
    const char* line;  // logged besides the error
  } cases[] = {
      {R"({"in": "{{a}}"})", "math step requires 'in' and 'out' in params",
       "[r] math step requires 'in' and 'out' in params"},
      {R"({"in": 1, "out": "x"})", "math 'in' and 'out' params must be strings",
       "[r] math 'in' and 'out' params must be strings"},
      {R"({"in": "2+3", "out": "x"})", "math variables not found or resolved to empty: 2+3",
       "[r] math variables not found or resolved to empty: 2+3"},
      {R"({"in": "{{e}}", "out": "x"})", "math variables not found or resolved to empty: {{e}}",
       "[r] math variables not found or resolved to empty: {{e}}"},
      {R"({"in": "{{a}} +", "out": "x"})", "math: invalid expression",
       "[r] Math expression error: math: invalid expression"},
      {R"({"in": "{{missing}} + 1", "out": "x"})",
       "math: {{missing}} is not set (the expression reads \"null + 1\")",
       "[r] Math expression error: math: {{missing}} is not set (the expression reads \"null + "
       "1\")"},
  };
  for (const auto& c : cases) {
    // The exact comparison below allows one line per case, so lines of the previous case have to
    // go first.
    log.clear();
    s.Params = testconfig::json(c.params).asMap();
    s.GotoAlt = "alt";
    StepResult f = processMath("r", vars, s);
    EXPECT_EQ(f.target, "alt") << c.params;
    EXPECT_EQ(err(f), c.error) << c.params;
    EXPECT_THAT(log.lines(), ElementsAre(c.line)) << c.params;
  }
}

// --- round ------------------------------------------------------------------

TEST_F(StepTest, RoundHalvesAwayFromZero) {
  // 1.235 with 2 decimals is scaled to about 123.5, rounded to 124 and scaled back to 1.24. With
  // -2 decimals 1250 becomes 12.5, then 13, then 1300. Decimals are cut toward zero: 2.9 acts as 2
  // and -1.5 as -1, so 1234 gives 1230. The text "2" is not a number and acts as 0, whereas the
  // input itself may be numeric text such as "3.7".
  struct {
    Value in;
    const char* decimals;  // JSON of "decimals", or null for none
    double want;
  } cases[] = {
      {Value(2.5), nullptr, 3},
      {Value(-2.5), nullptr, -3},
      {Value(0.5), nullptr, 1},
      {Value(1.2345), "2", 1.23},
      {Value(1.235), "2", 1.24},
      {Value(1234.0), "-2", 1200},
      {Value(1250.0), "-2", 1300},
      {Value(1.2345), "\"2\"", 1},
      {Value(1.2345), "2.9", 1.23},
      {Value(1234.0), "-1.5", 1230},
      {Value("3.7"), nullptr, 4},
      {Value::native(7), "1", 7},
      // Beyond what a double holds the value stays, or rounds to 0.
      {Value(1.5), "1e300", 1.5},
      {Value(1.5), "400", 1.5},
      {Value(-2.5), "-1e300", 0},
      {Value(std::numeric_limits<double>::infinity()), nullptr,
       std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    VarMap vars{{"v", c.in}};
    // The object is left open so that "decimals" can be added; the closing brace comes when it is
    // decoded.
    std::string params = R"({"in": "v", "out": "o")";
    if (c.decimals) params += std::string(R"(, "decimals": )") + c.decimals;
    Step s;
    s.Params = testconfig::json(params + "}").asMap();
    StepResult r = processRound("r", vars, s);
    ASSERT_FALSE(r.error) << params;
    // A native integer input must give a float as well. The assertion stops the test here, before
    // the value is read as a float.
    ASSERT_EQ(vars.at("o").kind(), Kind::Float64);
    EXPECT_EQ(vars.at("o").asFloat64(), c.want) << defaultText(c.in) << " " << params;
  }
  VarMap vars{{"v", Value(1234.0)}};
  log.clear();
  Step s = testconfig::step(
      R"({"type": "round", "goto": "g", "params": {"in": "v", "out": "o", "decimals": -2}})");
  EXPECT_EQ(processRound("r", vars, s).target, "g");
  EXPECT_THAT(log.lines(), ElementsAre("[r] Round: 1234 -> 1200 (-2 decimals)"));
}

TEST_F(StepTest, RoundErrors) {
  // "v" is set but not numeric, so the parameter errors can be told from the value errors further
  // down.
  VarMap vars{{"v", Value("abc")}};
  Step s;
  s.GotoAlt = "alt";
  for (const char* params :
       {R"({"in": "v"})", R"({"in": "", "out": "o"})", R"({"in": "v", "out": 1})"}) {
    s.Params = testconfig::json(params).asMap();
    StepResult r = processRound("r", vars, s);
    EXPECT_EQ(r.target, "alt");
    EXPECT_EQ(err(r), "round requires 'in' and 'out' strings") << params;
  }
  s.Params = testconfig::json(R"({"in": "v", "out": "o"})").asMap();
  EXPECT_EQ(err(processRound("r", vars, s)), "value not a float");
  s.Params = testconfig::json(R"({"in": "missing", "out": "o"})").asMap();
  EXPECT_EQ(err(processRound("r", vars, s)), "value not a float");
  // The log was not cleared, so this also shows that the three parameter errors above logged
  // nothing themselves; only the value errors do. An unset variable is reported as "<nil>".
  EXPECT_THAT(log.lines(), ElementsAre("[r] Round error: abc is not a number",
                                       "[r] Round error: <nil> is not a number"));
  EXPECT_FALSE(vars.contains("o"));
}

// --- string -----------------------------------------------------------------

TEST_F(StepTest, StringFunctionsRewriteTheExpandedInput) {
  VarMap vars{{"name", Value(" Straße café ")}, {"n", Value(1.5)}, {"s", Value("aa")}};
  // Replacing works left to right without overlap: in "aaa" the first "aa" becomes "b" and the
  // last "a" stays. A "replace" that is missing or not text acts as empty, so matches are removed.
  struct {
    const char* function;
    // The raw strings use the delimiter j because patterns such as "(\\d+)" contain a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    const char* params;  // besides "out"
    // In regex replacements the name after "$" runs as far as it can: "$1x" asks for a group
    // called "1x", which doesn't exist and gives nothing, while "${1}x" gives "10x". "$$" is a
    // literal dollar, and a lone "$" or an unclosed "${x" is kept as written.
    const char* want;
  } cases[] = {
      {"trim", R"j("in": " \t a b \n")j", "a b"},
      {"trim", R"j("in": "{{name}}")j", "Straße café"},
      {"uppercase", R"j("in": "{{name}}")j", " STRAßE CAFÉ "},
      {"lowercase", R"j("in": "ÀÉ Ǆ ẞ")j", "àé ǆ ß"},
      {"uppercase", R"j("in": 1.5)j", "1.5"},
      {"uppercase", R"j("in": "{{n}}")j", "1.5"},
      {"lowercase", R"j("in": true)j", "true"},
      {"uppercase", R"j("in": "a\u00ffb")j", "AŸB"},
      {"replace", R"j("in": "aaaa", "search": "{{s}}", "replace": "b")j", "bb"},
      {"replace", R"j("in": "aaa", "search": "aa", "replace": "b")j", "ba"},
      {"replace", R"j("in": "a-b-c", "search": "-")j", "abc"},
      {"replace", R"j("in": "a-b", "search": "-", "replace": 5)j", "ab"},
      {"regex_replace", R"j("in": "10-20", "pattern": "(\\d+)-(\\d+)", "replace": "$2-$1")j",
       "20-10"},
      {"regex_replace", R"j("in": "10-20", "pattern": "(\\d+)-(\\d+)", "replace": "$1x")j", ""},
      {"regex_replace", R"j("in": "10-20", "pattern": "(\\d+)-(\\d+)", "replace": "${1}x")j",
       "10x"},
      {"regex_replace", R"j("in": "21.5 C", "pattern": "(?P<v>[\\d.]+) (?P<u>\\w)",
                            "replace": "${u}=$v $$ $9 $ ${x")j",
       "C=21.5 $  $ ${x"},
      {"regex_replace", R"j("in": "baaac", "pattern": "a*", "replace": "-")j", "-b-c-"},
      {"regex_replace", R"j("in": "éé", "pattern": "", "replace": "|")j", "|é|é|"},
      {"regex_replace", R"j("in": "ab", "replace": "-")j", "-a-b-"},
  };
  // The last rows cover empty matches. "a*" on "baaac" matches before "b", then "aaa", then at the
  // end, but not once more right after "aaa", hence "-b-c-". An empty pattern matches between
  // characters and not inside the bytes of "é", and a missing pattern acts like an empty one.
  for (const auto& c : cases) {
    Step s;
    s.Function = c.function;
    s.Goto = "g";
    s.Params = testconfig::json(std::string(R"({"out": "o", )") + c.params + "}").asMap();
    StepResult r = processString("r", vars, s);
    EXPECT_EQ(err(r), "") << c.function << " " << c.params;
    EXPECT_EQ(r.target, "g");
    // The variables are shared by the cases, so "o" still holds the previous result until the
    // handler overwrites it.
    EXPECT_EQ(vars["o"], Value(c.want)) << c.function << " " << c.params;
  }
  log.clear();
  Step s = testconfig::step(R"({"type": "string", "function": "uppercase",
                                "params": {"in": "{{n}}", "out": "o"}})");
  processString("r", vars, s);
  // The input is logged after expansion, so the line shows '1.5' and not the placeholder.
  EXPECT_THAT(log.lines(), ElementsAre("[r] String (uppercase): '1.5' -> o = '1.5'"));
}

TEST_F(StepTest, StringErrors) {
  // "search" is judged after expansion, so "{{empty}}" counts as missing. An empty "pattern" is
  // accepted, in contrast; only one that doesn't compile fails.
  struct {
    const char* function;
    const char* params;
    const char* error;
  } cases[] = {
      {"trim", R"({"out": "o"})", "string step requires 'in' parameter"},
      {"trim", R"({"in": "x"})", "string step requires 'out' string parameter"},
      {"trim", R"({"in": "x", "out": 1})", "string step requires 'out' string parameter"},
      {"replace", R"({"in": "x", "out": "o"})", "replace requires a 'search' parameter"},
      {"replace", R"({"in": "x", "out": "o", "search": "{{empty}}"})",
       "replace requires a 'search' parameter"},
      {"regex_replace", R"({"in": "x", "out": "o", "pattern": "("})", "missing ): ("},
      {"reverse", R"({"in": "x", "out": "o"})", "unknown string function: reverse"},
      {"", R"({"in": "x", "out": "o"})", "unknown string function: "},
  };
  VarMap vars{{"empty", Value("")}};
  for (const auto& c : cases) {
    Step s;
    s.Function = c.function;
    s.GotoAlt = "alt";
    s.Params = testconfig::json(c.params).asMap();
    StepResult r = processString("r", vars, s);
    EXPECT_EQ(r.target, "alt");
    EXPECT_EQ(err(r), c.error) << c.function << " " << c.params;
  }
  EXPECT_FALSE(vars.contains("o"));
  // With no clearing between the cases, this single line shows that only the bad pattern is logged
  // by the handler. The other errors are just returned.
  EXPECT_THAT(log.lines(), ElementsAre("[r] string error: invalid regex pattern: missing ): ("));
}

// --- action -----------------------------------------------------------------

TEST_F(StepTest, SetStateAndSetVariableChooseTheirValue) {
  VarMap vars{{"x", Value(21.5)}, {"k", Value("key")}, {"i", Value::native(3)}};
  // A "variable" that is a text wins over "static", which wins over "template". A variable that
  // isn't set still wins and gives null, while a "variable" that isn't text is passed over. A
  // "static" of null counts as given. "static" keeps "{{x}}" literally, whereas "template" expands
  // it to the text "21.5", not the number.
  struct {
    const char* params;
    Value want;
  } cases[] = {
      {R"({"name": "{{k}}", "static": "{{x}}"})", Value("{{x}}")},
      {R"({"name": "{{k}}", "template": "{{x}}"})", Value("21.5")},
      {R"({"name": "{{k}}", "template": 5})", Value(5.0)},
      {R"({"name": "{{k}}", "variable": "i", "static": 1, "template": "t"})", Value::native(3)},
      {R"({"name": "{{k}}", "variable": "missing", "static": 1})", Value()},
      {R"({"name": "{{k}}", "variable": 1, "static": {"a": [1]}})",
       mapValue({{"a", Value(List{Value(1.0)})}})},
      {R"({"name": "{{k}}", "static": null, "template": "t"})", Value()},
  };
  for (const auto& c : cases) {
    for (const char* fn : {"set_state", "set_variable"}) {
      Step s;
      s.Function = fn;
      s.Goto = "g";
      s.Params = testconfig::json(c.params).asMap();
      // Each run gets its own copy, so a "key" written by set_variable can't be mistaken for the
      // result of a later case.
      VarMap v = vars;
      StepResult r = processAction(engine, "r", v, s, "f");
      EXPECT_EQ(r.target, "g");
      EXPECT_FALSE(r.error) << fn << " " << c.params;
      if (std::string(fn) == "set_state") {
        // The second part of the pair says whether the state exists, which tells a stored null
        // from a state that was never set.
        EXPECT_EQ(engine.GetState("key"), std::make_pair(c.want, true)) << c.params;
      } else {
        EXPECT_EQ(v.at("key"), c.want) << c.params;
      }
    }
  }
  log.clear();
  Step s = testconfig::step(R"({"type": "action", "function": "set_state",
                                "params": {"name": "mode", "template": "{{x}}"}})");
  processAction(engine, "r", vars, s, "f");
  s.Function = "set_variable";
  processAction(engine, "r", vars, s, "f");
  EXPECT_THAT(log.lines(), ElementsAre("[r] Running Internal Function: set_state",
                                       "[r] State set (internal): mode -> 21.5",
                                       "[r] Running Internal Function: set_variable",
                                       "[r] set_variable: mode -> 21.5"));
}

TEST_F(StepTest, InternalFunctionErrors) {
  // A "variable" of 5 is not a usable choice, and with neither "template" nor "static" beside it
  // the step has no value to set.
  struct {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"static": 1})", "missing 'name' parameter"},
      {R"({"name": 5, "static": 1})", "'name' must resolve to a string"},
      {R"({"name": "n"})", "missing 'variable', 'template', or 'static'"},
      {R"({"name": "n", "variable": 5})", "missing 'variable', 'template', or 'static'"},
  };
  for (const auto& c : cases) {
    for (std::string fn : {"set_state", "set_variable"}) {
      log.clear();
      Step s;
      s.Function = fn;
      s.GotoAlt = "alt";
      s.Params = testconfig::json(c.params).asMap();
      VarMap vars;
      StepResult r = processAction(engine, "r", vars, s, "f");
      EXPECT_EQ(r.target, "alt");
      EXPECT_EQ(err(r), c.error);
      EXPECT_THAT(log.lines(), ElementsAre("[r] Running Internal Function: " + fn,
                                           "[r] " + fn + " error: " + c.error));
      EXPECT_TRUE(vars.empty());
    }
  }
  // The set_state cases named "n" failed before writing, so the engine must not know that state.
  EXPECT_FALSE(engine.GetState("n").second);

  log.clear();
  Step s;
  // Function names are matched with their case. The step has no parameters, yet the error is about
  // the function and not about a missing "name", so the function is looked up first.
  s.Function = "set_State";
  s.GotoAlt = "alt";
  VarMap vars;
  StepResult r = processAction(engine, "r", vars, s, "f");
  EXPECT_EQ(err(r), "Unknown internal function: set_State");
  EXPECT_EQ(r.target, "alt");
  EXPECT_THAT(log.lines(), ElementsAre("[r] Running Internal Function: set_State",
                                       "[r] Unknown internal function: set_State"));
}

TEST_F(StepTest, ActionStepHandsExpandedParamsToRunAction) {
  struct Seen {
    std::string runId, actionId, stepId, flowId;
    VarMap params;
  };
  // Static storage lets the action below, which captures nothing, write to it.
  static Seen seen;
  // No action table is loaded, so the step's "action" can only be found through this registration,
  // and the action's ID is then the registered name itself. It must be in place before the step
  // runs.
  engine.registry().addAction(
      "step_test_capture", [](const CallContext& call, const Action& a, const VarMap& p) -> Status {
        seen = {call.runId, a.ID, call.stepId, call.flowId, p};
        // A parameter named "fail" lets the step itself choose the failure path, so one
        // registration serves both halves of the test.
        if (p.contains("fail")) return fail("it failed");
        return {};
      });
  VarMap vars{{"t", Value(20.0)}};
  Step s = testconfig::step(R"({"id": "s1", "type": "action", "action": "step_test_capture",
      "goto": "g", "goto_alt": "alt", "params": {"msg": "t={{t}}", "n": 1, "raw": ["{{t}}"]}})");
  StepResult r = processAction(engine, "r", vars, s, "f");
  EXPECT_EQ(r.target, "g");
  EXPECT_EQ(seen.runId, "r");
  EXPECT_EQ(seen.actionId, "step_test_capture");
  EXPECT_EQ(seen.stepId, "s1");
  EXPECT_EQ(seen.flowId, "f");
  // Only top-level texts are expanded.
  EXPECT_EQ(
      seen.params,
      (VarMap{{"msg", Value("t=20")}, {"n", Value(1.0)}, {"raw", Value(List{Value("{{t}}")})}}));
  EXPECT_TRUE(log.contains("[r] Running Action: step_test_capture"));

  // The value true passes through expansion unchanged. The action's own message must then come
  // back as the step's error, with nothing added.
  s.Params.insert_or_assign("fail", Value(true));
  r = processAction(engine, "r", vars, s, "f");
  EXPECT_EQ(r.target, "alt");
  EXPECT_EQ(err(r), "it failed");
}

// --- get --------------------------------------------------------------------

class GetTest : public StepTest {
 protected:
  GetTest() {
    testconfig::registerEchoFetcher(engine);
    engine.setTables(testconfig::sources(R"([
        {"id": "sh", "type": "shell", "payload": "{\"temperature\": 21.5, \"humidity\": 40}",
         "transformations": [
           {"type": "copy", "in": "temperature", "out": "temperature"},
           {"type": "copy", "in": "humidity", "out": "humidity"},
           {"type": "copy", "in": "params", "out": "params"}]},
        {"id": "partial", "type": "shell", "payload": "{\"a\": 1}",
         "transformations": [{"type": "copy", "in": "a", "out": "a"},
                             {"type": "copy", "in": "b", "out": "b"}]},
        {"id": "broken", "type": "shell", "command": "fail"}])"),
                     {}, {}, {});
  }
};

TEST_F(GetTest, CopiesOrMapsTheResult) {
  // "humidity" starts with an old value to show that copying the whole result replaces variables
  // that already exist.
  VarMap vars{{"humidity", Value("old")}, {"x", Value("xv")}};
  Step s = testconfig::step(R"({"type": "get", "source": "sh", "goto": "g",
                                "params": {"cmd": "{{x}}"}})");
  StepResult r = processGet(engine, "r", vars, s);
  EXPECT_EQ(r.target, "g");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(vars.at("temperature"), Value(21.5));
  EXPECT_EQ(vars.at("humidity"), Value(40.0));
  EXPECT_EQ(vars.at("params"), mapValue({{"cmd", Value("xv")}}));  // expanded for the fetch

  // Starting from empty variables, the exact comparison shows that with a mapping nothing else of
  // the result is copied. A mapped field that the result lacks is skipped: "a" is not set, and the
  // step still succeeds.
  VarMap mapped;
  s.Mapping = {{"temperature", "t"}, {"absent", "a"}};
  EXPECT_EQ(processGet(engine, "r", mapped, s).target, "g");
  EXPECT_EQ(mapped, (VarMap{{"t", Value(21.5)}}));
  EXPECT_TRUE(log.contains("[r] Get mapped: temperature -> t (21.5)"));
}

TEST_F(GetTest, FunctionWinsOverSourceAndGetsRawParams) {
  // The state's name is literally "{{x}}". With expanded parameters the lookup would go to "mode",
  // which was never written, so finding this value shows that the raw text was used. The source
  // "broken" would fail if it were fetched.
  engine.WriteState("{{x}}", Value("raw name"));
  VarMap vars{{"x", Value("mode")}};
  Step s = testconfig::step(R"({"type": "get", "function": "state", "source": "broken",
                                "params": {"name": "{{x}}"}, "goto": "g"})");
  EXPECT_EQ(processGet(engine, "r", vars, s).target, "g");
  EXPECT_EQ(vars.at("state"), Value("raw name"));
}

TEST_F(GetTest, FailuresKeepWhatArrived) {
  VarMap vars;
  Step s = testconfig::step(R"({"type": "get", "source": "partial", "goto": "g",
                                "goto_alt": "alt"})");
  StepResult r = processGet(engine, "r", vars, s);
  EXPECT_EQ(r.target, "alt");
  EXPECT_EQ(err(r), "mandatory transformation failed for source partial");
  // The failure doesn't undo what was copied: "a" is kept although the run goes to "goto_alt".
  // Steps on that path can therefore meet variables from an incomplete result.
  EXPECT_EQ(vars, (VarMap{{"a", Value(1.0)}}));
  EXPECT_TRUE(log.contains(
      "[r] Get error (partial data saved): mandatory transformation failed for source partial"));

  // In contrast to the partial result, these failures yield no data, so the variables must stay
  // empty. The function name "Time" is refused as it stands, and a step with neither function nor
  // source fails at run time although it decodes without error.
  struct {
    const char* step;
    const char* error;
  } cases[] = {
      {R"({"type": "get", "goto_alt": "alt"})", "get step missing function or source"},
      {R"({"type": "get", "source": "broken", "goto_alt": "alt"})", "fetch failed"},
      {R"({"type": "get", "source": "nope", "goto_alt": "alt"})", "source nope not found"},
      {R"({"type": "get", "function": "Time", "goto_alt": "alt"})",
       "unknown internal function: Time"},
  };
  for (const auto& c : cases) {
    VarMap v;
    StepResult f = processGet(engine, "r", v, testconfig::step(c.step));
    EXPECT_EQ(f.target, "alt");
    EXPECT_EQ(err(f), c.error);
    EXPECT_TRUE(v.empty());
  }
}

}  // namespace
}  // namespace tq
