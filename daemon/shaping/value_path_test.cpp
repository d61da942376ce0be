/*
 * Pins down the edge cases of path lookup, number reading and topic matching, mostly through
 * tables of input and expected result. Lookup tests build their root from JSON text or, for D-Bus
 * containers, from Value factories. Each table loop prints its input on failure, so a broken row
 * can be told from the others.
 */
#include "shaping/value_path.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/json.h"
#include "core/text.h"

namespace tq {
namespace {

// The text must be valid JSON with an object on top, as the result is unwrapped without a check.
VarMap parse(const char* json) { return decodeJson(json).value().asMap(); }

// Value() and nullopt are different outcomes: "a/b/2/c" finds a null, whereas "a/b/3" runs past
// the end and "a/b/1/c" tries to enter a number.
TEST(GetNestedValue, WalksMapsAndLists) {
  VarMap root = parse(R"({"a": {"b": [10, 20, {"c": null}]}})");
  struct Case {
    const char* path;
    std::optional<Value> want;
  } cases[] = {
      {"a/b/1", Value(20.0)},  {"a/b/arg1", Value(20.0)}, {"a/b/+1", Value(20.0)},
      {"a/b/2/c", Value()},    {"a/b/3", std::nullopt},   {"a/b/-1", std::nullopt},
      {"a/b/x", std::nullopt}, {"a/b/arg", std::nullopt}, {"a/b/1/c", std::nullopt},
      {"a/b/", std::nullopt},  {"", std::nullopt},        {"missing", std::nullopt},
      {"a", root.at("a")},
  };
  for (const auto& c : cases) EXPECT_EQ(getNestedValue(root, c.path), c.want) << c.path;
}

TEST(GetNestedValue, MapKeysKeepTheArgPrefixAndEmptySegmentsAreKeys) {
  EXPECT_EQ(getNestedValue(parse(R"({"arg0": 5})"), "arg0"), Value(5.0));
  VarMap l = parse(R"({"list": [7]})");
  for (const char* p : {"list/arg0", "list/0", "list/+0", "list/-0"}) {
    EXPECT_EQ(getNestedValue(l, p), Value(7.0)) << p;
  }
  VarMap e = parse(R"({"a": {"": {"b": 1}, "x": 2}})");
  // "a//b" splits into "a", "" and "b", and the empty segment is looked up like any other key.
  EXPECT_EQ(getNestedValue(e, "a//b"), Value(1.0));
  EXPECT_EQ(getNestedValue(e, "a/"), e.at("a").asMap().at(""));
}

TEST(GetNestedValue, WalksThroughDBusContainersAndVariants) {
  Value inner = Value::dict("s", "v", {{Value("level"), Value::variant(Value::int32(3))}});
  Value outer = Value::dict("s", "v", {{Value("inner"), Value::variant(inner)}});
  VarMap root{{"args", Value(List{Value::variant(outer)})},
              {"names", Value::array("s", List{Value("x"), Value("y")})},
              {"env", Value(StringMap{{"HOME", "/root"}})},
              {"other", Value::dict("s", "s", {{Value("k"), Value("v")}})}};
  // arg0 picks list item 0, whose variant is opened to reach outer; "inner" and "level" then pass
  // through one variant each, and the last is stripped too, leaving a plain int32.
  EXPECT_EQ(getNestedValue(root, "args/arg0/inner/level"), Value::int32(3));
  EXPECT_EQ(getNestedValue(root, "args/0/inner"), inner);
  EXPECT_EQ(getNestedValue(root, "names/1"), Value("y"));
  EXPECT_EQ(getNestedValue(root, "env/HOME"), Value("/root"));
  EXPECT_EQ(getNestedValue(root, "env/NOPE"), std::nullopt);
  // The key k exists, but the value signature is "s" and not "v", so the walk stops.
  EXPECT_EQ(getNestedValue(root, "other/k"), std::nullopt);
}

// Hexadecimal exponents are powers of two: "0X1.8P1" is 1.5 times 2, or 3. "0x10" lacks the
// exponent and is refused.
TEST(ToFloat64, ReadsNumbersAndNumericTexts) {
  struct Case {
    Value in;
    std::optional<double> want;
  } cases[] = {
      {Value(2.5), 2.5},
      {Value::float32(0.5f), 0.5},
      {Value::int64(-3), -3.0},
      {Value::native(7), 7.0},
      {Value(" 42 "), 42.0},
      {Value("1e3"), 1000.0},
      {Value("-.5"), -0.5},
      {Value("5."), 5.0},
      {Value("0x1p4"), 16.0},
      {Value("0X1.8P1"), 3.0},
      {Value("+Inf"), INFINITY},
      {Value("-infinity"), -INFINITY},
      {Value("1e-400"), 0.0},
      {Value("0x10"), std::nullopt},
      {Value("abc"), std::nullopt},
      {Value("12 kg"), std::nullopt},
      {Value("1,5"), std::nullopt},
      {Value("1_000"), std::nullopt},
      {Value(""), std::nullopt},
      {Value("e5"), std::nullopt},
      {Value("1e"), std::nullopt},
      {Value("1e400"), std::nullopt},
      {Value("+nan"), std::nullopt},
      {Value("nan(1)"), std::nullopt},
      {Value(true), std::nullopt},
      {Value(), std::nullopt},
      {Value::uint32(5), std::nullopt},
      {Value::int32(5), std::nullopt},
      {Value(List{}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(toFloat64(c.in), c.want) << defaultText(c.in);
  // NaN is unequal to itself, so it cannot be a row of the table compared with EXPECT_EQ.
  auto nan = toFloat64(Value("NaN"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// A trailing slash opens an empty level that "+" accepts, so "home/+" matches "home/". A "+"
// inside a longer level is plain text: "a+/b" matches only itself.
TEST(TopicMatches, FollowsMqttWildcards) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  } cases[] = {
      {"home/+/temp", "home/kitchen/temp", true},
      {"home/+/temp", "home/temp", false},
      {"home/+", "home/", true},
      {"home/#", "home", true},
      {"home/#", "home/a/b", true},
      {"#", "anything/at/all", true},
      {"#", "", true},
      {"home/kitchen", "home/kitchen/temp", false},
      {"home/kitchen/temp", "home/kitchen", false},
      {"", "", true},
      {"a/#/b", "a/x/y/z", true},
      {"a+/b", "a+/b", true},
      {"a+/b", "ax/b", false},
      {"#b", "x", false},
      {"+/+", "$SYS/x", true},
      {"a//b", "a//b", true},
      {"a/+/b", "a//b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topicMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
}  // namespace tq
