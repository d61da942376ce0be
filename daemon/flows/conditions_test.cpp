/*
 * Checks condition evaluation at four levels: one operator, the choice of a side, the joining of a
 * list, and the conversion to a number. The operator and joining tests walk tables whose rows hold
 * input and expected result, so a new rule is usually one more row. A real Engine is passed
 * throughout, but only the test of the sides writes a state into it.
 */
#include "flows/conditions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/text.h"
#include "engine/engine.h"
#include "flows/test_config.h"

namespace tq {
namespace {

// Builds a condition with no variable or state names, so resolveSide falls through to the two
// constants and neither the engine nor the variables influence the result.
Condition constants(Value left, std::string op, Value right) {
  Condition c;
  c.LeftConst = std::move(left);
  c.Op = std::move(op);
  c.RightConst = std::move(right);
  return c;
}

// One row of the operator table: the result wanted from evaluateSingle for these two constants.
struct Case {
  Value left;
  const char* op;
  Value right;
  bool want;
};

// The rows go through evaluateSingle rather than compareValues or matchRegex, so the choice by
// operator text is tested too. That text must match exactly: "EXISTS", "=" and "<>" reach the
// final false even where the values alone would suggest true.
TEST(Conditions, OperatorsFollowKindsAndNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Some numeric texts need working out: "4e1" is 40 and "0x1p6" is 64, so "<" holds; "1e999"
  // exceeds the range of a double, so toFloat fails and ">" is false instead of comparing infinity
  // with 1.
  const Case cases[] = {
      // A float 7 and an integer 7 are different kinds for ==, equal for ordering.
      {Value::native(7), "==", Value(7.0), false},
      {Value::native(7), "!=", Value(7.0), true},
      {Value::native(7), "<=", Value(7.0), true},
      {Value::native(7), ">=", Value(7.0), true},
      {Value::int64(7), "==", Value::native(7), false},
      {Value::native(7), "==", Value::native(7), true},
      {Value(7.0), "==", Value(7.0), true},
      {Value(nan), "==", Value(nan), false},
      {Value(nan), "!=", Value(nan), true},
      {Value(nan), "<=", Value(nan), false},
      {Value(1.0), "<", Value(nan), false},
      {Value(true), "==", Value(true), true},
      {Value(true), "<", Value(true), false},
      {Value(), "==", Value(), true},
      {Value("on"), "==", Value("on"), true},
      {Value("on"), "==", Value("On"), false},
      {Value("1"), "==", Value(1.0), false},
      {Value("1"), "!=", Value(1.0), true},
      // Texts order by their number; the whole text must be the number.
      {Value("42"), ">", Value(41.0), true},
      {Value(" 42"), ">", Value(41.0), false},
      {Value("42 "), ">", Value(41.0), false},
      {Value("4e1"), "<", Value("0x1p6"), true},
      {Value("abc"), "<", Value(1.0), false},
      {Value("1e999"), ">", Value(1.0), false},
      {Value("-Inf"), "<", Value(-1e308), true},
      {Value::float32(2.5f), ">", Value::int64(2), true},
      // Only the native and 64-bit integers and the floats are numbers here.
      {Value::int32(5), ">", Value(1.0), false},
      {Value::uint8(5), ">", Value(1.0), false},
      {Value(true), ">", Value(0.0), false},
      {Value(), "<", Value(1.0), false},
      {Value(2.0), "<>", Value(1.0), false},
      {Value(1.0), "=", Value(1.0), false},
      {Value(1.0), "EXISTS", Value(1.0), false},
      // Lists and maps compare element by element.
      {Value(List{Value(1.0), Value("a")}), "==", Value(List{Value(1.0), Value("a")}), true},
      {Value(List{Value(1.0), Value("a")}), "==", Value(List{Value("a"), Value(1.0)}), false},
      {Value(List{Value(1.0)}), "==", Value(List{Value::native(1)}), false},
      {mapValue({{"a", Value(1.0)}}), "==", mapValue({{"a", Value(1.0)}}), true},
      {mapValue({{"a", Value(1.0)}}), "!=", mapValue({{"a", Value(2.0)}}), true},
      {mapValue({{"a", Value(1.0)}}), "==", mapValue({{"a", Value(1.0)}, {"b", Value()}}), false},
      // regex: an unanchored RE2 search in the left side's default text.
      {Value("on"), "regex", Value("^on$"), true},
      {Value("turned on"), "regex", Value("on"), true},
      {Value("turned on"), "regex", Value("^on$"), false},
      {Value(21.5), "regex", Value("^21\\.5$"), true},
      {Value("on"), "regex", Value(5.0), false},
      {Value("on"), "regex", Value(""), false},
      {Value("(("), "regex", Value("(("), false},
  };
  Engine engine;
  for (const Case& c : cases) {
    // The kinds are part of the message because a row may fail over kind alone, which the printed
    // texts need not show.
    EXPECT_EQ(evaluateSingle(engine, {}, constants(c.left, c.op, c.right)), c.want)
        << defaultText(c.left) << " " << c.op << " " << defaultText(c.right) << " ("
        << kindName(c.left.kind()) << ", " << kindName(c.right.kind()) << ")";
  }
}

// The first three checks offer the same state and constant and take away one name at a time, so
// each shows the next source in line taking over.
TEST(Conditions, SidesComeFromVariablesThenStatesThenConstants) {
  Engine engine;
  engine.WriteState("mode", Value("on"));
  VarMap vars{{"hour", Value::native(7)}, {"empty", Value()}, {"a/b", Value("slash")}};
  EXPECT_EQ(resolveSide(engine, "hour", "mode", Value(1.0), vars), Value::native(7));
  EXPECT_EQ(resolveSide(engine, "", "mode", Value(1.0), vars), Value("on"));
  EXPECT_EQ(resolveSide(engine, "", "", Value(1.0), vars), Value(1.0));
  // A named side that is missing is null; it never falls through.
  EXPECT_EQ(resolveSide(engine, "missing", "mode", Value(1.0), vars), Value());
  EXPECT_EQ(resolveSide(engine, "", "nostate", Value(1.0), vars), Value());
  // Variable names are exact names, not paths.
  EXPECT_EQ(resolveSide(engine, "a/b", "", Value(), vars), Value("slash"));

  // No entry has a "logic", so all four are joined with AND and each must be true. The last two
  // hold together because ">=" compares 7 with 7 as numbers, while "!=" sees that the 7 read from
  // JSON is not of the native integer kind.
  auto step = testconfig::step(R"({"type": "branch", "if": [
      {"op": "exists", "left_var": "hour"},
      {"op": "regex", "left_state": "mode", "right_const": "^on$"},
      {"op": ">=", "left_var": "hour", "right_const": 7},
      {"op": "!=", "left_var": "hour", "right_const": 7}]})");
  EXPECT_TRUE(evaluateConditions(engine, vars, step.If));

  auto exists = [&](const char* name) {
    Condition c;
    c.Op = "exists";
    c.LeftVar = name;
    return evaluateSingle(engine, vars, c);
  };
  EXPECT_TRUE(exists("hour"));
  // A variable that is present but holds null counts the same as one that is absent.
  EXPECT_FALSE(exists("empty"));
  EXPECT_FALSE(exists("missing"));
}

TEST(Conditions, JoinLeftToRightWithoutPrecedence) {
  Engine engine;
  // Compares 1.0 with itself, so the operator alone makes the condition true or false and the
  // "logic" text can be varied freely.
  auto cond = [](bool v, const char* logic) {
    Condition c = constants(Value(1.0), v ? "==" : "!=", Value(1.0));
    c.Logic = logic;
    return c;
  };
  // The last two rows tell left-to-right joining from other groupings. True, or false, and false
  // gives (true || false) && false = false, where AND binding tighter would give true. False, and
  // false, or true gives (false && false) || true = true, where grouping from the right would give
  // false.
  struct {
    std::vector<Condition> list;
    bool want;
  } cases[] = {
      {{}, true},
      {{cond(true, "")}, true},
      {{cond(false, "or")}, false},  // the first "logic" is ignored
      {{cond(true, "or"), cond(false, "")}, false},
      {{cond(false, ""), cond(true, "or")}, true},
      {{cond(false, ""), cond(true, "OR")}, false},  // only exactly "or" joins with OR
      {{cond(true, ""), cond(false, "xor")}, false},
      // (A OR B) AND C
      {{cond(true, ""), cond(false, "or"), cond(false, "and")}, false},
      {{cond(false, ""), cond(false, "and"), cond(true, "or")}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(evaluateConditions(engine, {}, cases[i].list), cases[i].want) << "case " << i;
  }
}

TEST(Conditions, ToFloatAcceptsOnlyNumbersAndNumericTexts) {
  EXPECT_EQ(toFloat(Value::native(-3)).value(), -3.0);
  EXPECT_EQ(toFloat(Value::int64(1)).value(), 1.0);
  // A hexadecimal text needs a binary exponent: "0x10" has none and is refused, while "0x1p4" is 1
  // * 2^4 = 16.
  EXPECT_EQ(toFloat(Value("0x10")).error().message, "not a number: \"0x10\"");
  EXPECT_EQ(toFloat(Value("0x1p4")).value(), 16.0);
  EXPECT_TRUE(std::isinf(toFloat(Value("INFINITY")).value()));
  EXPECT_TRUE(std::isnan(toFloat(Value("NaN")).value()));
  EXPECT_FALSE(toFloat(Value("1,000")).has_value());
  EXPECT_FALSE(toFloat(Value("")).has_value());
  // These kinds reach the default case of the switch, whose message carries no quoted value,
  // unlike that of a text that fails to parse.
  EXPECT_EQ(toFloat(Value::int16(1)).error().message, "not a number");
  EXPECT_EQ(toFloat(Value::uint64(1)).error().message, "not a number");
  EXPECT_EQ(toFloat(Value(List{})).error().message, "not a number");
}

}  // namespace
}  // namespace tq
