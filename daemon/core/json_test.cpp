/*
 * Checks the path from JSON text to a Value and back: which kind each literal becomes, how
 * malformed or too deeply nested input is refused, and the exact text the encoder writes. Error
 * wording, number formatting and key order are compared as strings, so changing any of them fails
 * here. The round trips at the end join both directions by encoding what was just decoded.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/text.h"

namespace tq {
namespace {

// Without options a number decodes to a double, so the literal 42 is expected as 42.0.
TEST(DecodeJson, GivesJsonKinds) {
  auto v =
      decodeJson(R"({"n": 42, "f": 2.5, "s": "x", "b": true, "z": null, "l": [1, "a"], "m": {}})");
  ASSERT_TRUE(v) << v.error().message;
  const VarMap& m = v->asMap();
  EXPECT_EQ(m.at("n"), Value(42.0));
  EXPECT_EQ(m.at("f"), Value(2.5));
  EXPECT_EQ(m.at("s"), Value("x"));
  EXPECT_EQ(m.at("b"), Value(true));
  EXPECT_TRUE(m.at("z").isNull());
  EXPECT_EQ(m.at("l"), Value(List{Value(1.0), Value("a")}));
  EXPECT_EQ(m.at("m"), Value(VarMap{}));
}

TEST(DecodeJson, LastDuplicateKeyWins) {
  EXPECT_EQ(decodeJson(R"({"a": 1, "a": 2})")->asMap().at("a"), Value(2.0));
}

TEST(DecodeJson, KeepsIntegerLiteralsWhenAsked) {
  // A fraction or an exponent makes a literal a double even when its value is whole, as with 1.0
  // and 1e2. The last element is 2^64 - 1, too large for int64, so it has to arrive as uint64.
  auto v = decodeJson(R"([300, 2.5, 1.0, -7, 1e2, 18446744073709551615])", {.keepIntegers = true});
  ASSERT_TRUE(v);
  const List& l = v->asList();
  EXPECT_EQ(l[0], Value::int64(300));
  EXPECT_EQ(l[1], Value(2.5));
  EXPECT_EQ(l[2], Value(1.0));
  EXPECT_EQ(l[3], Value::int64(-7));
  EXPECT_EQ(l[4], Value(100.0));
  EXPECT_EQ(l[5], Value::uint64(18446744073709551615ull));
}

TEST(DecodeJson, ReportsWhereItStopped) {
  auto v = decodeJson("{\n  \"a\": 1,,\n}");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message.find("line 2, column 10"), std::string::npos) << v.error().message;
  EXPECT_EQ(v.error().message.find("[json.exception"), std::string::npos);
  // In order: empty input, an unclosed object, a trailing comma, a missing colon, a second
  // top-level value, a cut-off literal and an unknown escape.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "nul", "\"\\x\""}) {
    EXPECT_FALSE(decodeJson(bad)) << bad;
  }
}

// The reader quotes the token it stopped in; an unterminated string is the
// rest of the input, so the quote is cut like any outside value.
TEST(DecodeJson, CutsTheTokenItQuotesInAnError) {
  const std::string rest(1 << 20, 'a');
  auto v = decodeJson("{\"k\": \"" + rest);
  ASSERT_FALSE(v);
  // The text before the run is 7 bytes and the run 1048576, so column 1048584 is one past the end,
  // where the closing quote was still awaited.
  EXPECT_EQ(v.error().message,
            "parse error at line 1, column 1048584: syntax error while parsing value - invalid "
            "string: missing closing quote; last read: '" +
                cutText("\"" + rest) + "'");
  // What follows the token stays.
  auto list = decodeJson("[1 " + std::string(1000, '2'));
  ASSERT_FALSE(list);
  // Column 1003 is the last digit: 3 bytes of "[1 " plus 1000 digits.
  EXPECT_EQ(list.error().message,
            "parse error at line 1, column 1003: syntax error while parsing array - unexpected "
            "number literal; expected ']'");
  // The literal fails at its second letter, where "true" needs an r, so only "[tt" has been read.
  auto word = decodeJson("[" + std::string(1000, 't') + "]");
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().message,
            "parse error at line 1, column 3: syntax error while parsing value - invalid literal; "
            "last read: '[tt'");
}

// Texts and lists are kept at their size, not at the room the reader's
// buffers grew to, and a copy of a decoded value shares its texts.
TEST(DecodeJson, KeepsValuesAtTheirSize) {
  auto v = decodeJson(R"({"s": ")" + std::string(100, 'x') + R"(", "l": [1, 2, 3, 4, 5]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->asMap().at("s").asString().capacity(), 100u);
  // Growth by doubling would leave room for 8 elements here.
  EXPECT_EQ(v->asMap().at("l").asList().capacity(), 5u);
  const Value copy = v->asMap().at("s");
  // Equal addresses show that the copy refers to the same string, not to an equal one.
  EXPECT_EQ(&copy.asString(), &v->asMap().at("s").asString());
}

TEST(DecodeJson, RefusesHostileNestingWithoutOverflow) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = decodeJson(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "exceeded max depth");

  std::string objs;
  for (int i = 0; i < 100000; ++i) objs += "{\"a\":";
  EXPECT_FALSE(decodeJson(objs + "1" + std::string(100000, '}')));

  // Exactly kMaxJsonDepth levels must still pass, and the encoder must manage that depth too.
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  auto deepest = decodeJson(ok);
  ASSERT_TRUE(deepest) << deepest.error().message;
  EXPECT_EQ(encodeJson(*deepest), ok);
}

TEST(EncodeJson, WritesCompactSortedEscapedJson) {
  VarMap m;
  m["z"] = Value(1.0);
  m["a"] = Value("<b>&\"\\\n\x01");
  m["m"] = Value(List{Value(), Value(true), Value(0.5)});
  EXPECT_EQ(encodeJson(Value(m)),
            R"({"a":"\u003cb\u003e\u0026\"\\\n\u0001","m":[null,true,0.5],"z":1})");
}

// The pairs sit on both sides of the switch to exponents: 0.000001 stays plain while 1e-7 does
// not. NaN and infinity have no JSON form and become null.
TEST(EncodeJson, WritesNumbersAsPlainJson) {
  struct Case {
    Value in;
    const char* want;
  } cases[] = {
      {Value(21.0), "21"},
      {Value(1e6), "1000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value(0.000001), "0.000001"},
      {Value(-2.5), "-2.5"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value::native(-3), "-3"},
      {Value::uint64(18446744073709551615ull), "18446744073709551615"},
      {Value::objectPath("/a"), "\"/a\""},
      {Value::variant(Value("v")), "\"v\""},
      {Value(StringMap{{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})"},
      {Value::dict("i", "s", {{Value::int32(2), Value("x")}}), R"({"2":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJson(c.in), c.want) << defaultText(c.in);
}

TEST(EncodeJson, ReplacesInvalidUtf8AndLineSeparators) {
  // The literal is split because "\xffb" would be read as one hex escape.
  EXPECT_EQ(encodeJson(Value("a\xff"
                             "b")),
            "\"a\\ufffdb\"");
  EXPECT_EQ(encodeJson(Value("\xe2\x80\xa8")), "\"\\u2028\"");
  EXPECT_EQ(encodeJson(Value("\xc3\xa9")), "\"\xc3\xa9\"");
  // These bytes would encode the surrogate U+D800, which UTF-8 forbids; each of the three is
  // replaced separately.
  EXPECT_EQ(encodeJson(Value("\xed\xa0\x80")), "\"\\ufffd\\ufffd\\ufffd\"");
}

TEST(Json, RoundTrips) {
  const char* texts[] = {
      R"({"a":[1,2.5,"x",null,true,false],"b":{"c":{"d":"\u003c"}},"e":""})",
      R"([])",
      R"({})",
      R"("only")",
      R"(-0.125)",
      R"([1e+21,1e-7])",
  };
  // The texts are already in the encoder's own form (sorted keys, no spaces, "<" escaped),
  // otherwise the comparison of texts could not hold.
  for (const char* t : texts) {
    auto v = decodeJson(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(encodeJson(*v), t);
    EXPECT_EQ(*decodeJson(encodeJson(*v)), *v);
  }
}

}  // namespace
}  // namespace tq
