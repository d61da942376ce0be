/*
 * Pins the exact text that values, bytes and code points render to, and how such text is trimmed,
 * cut and compared. Most tests walk a table or a row of inputs with their wanted strings. The
 * cutting tests also hold cutValueText against cutText of the full defaultText, so that the way
 * which keeps only a few bytes cannot drift from the plain one. No test shares state with another.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tq {
namespace {

// The rows sit on both sides of each switch of notation: 123456 has decimal exponent 5 and stays
// plain, 1234567 has 6 and becomes 1.234567e+06; 0.0001 stays plain, 0.00001 does not.
TEST(DefaultText, RendersFloatsLikeThePlaceholder) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.5e-7, "1.5e-07"},
      {123456, "123456"},
      {100000, "100000"},
      {21, "21"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e100, "1e+100"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {5e-324, "5e-324"},
  };
  // Texts are compared, not doubles, so the NaN row can match; the streamed input names the row
  // that fails.
  for (const auto& c : cases) EXPECT_EQ(defaultText(Value(c.in)), c.want) << c.in;
}

// Map entries come out in byte order of their keys, whatever the order they were put in: b, a, Z
// prints as Z, a, b. The float32 row guards against widening, which would show the extra digits of
// 0.1f as a double.
TEST(DefaultText, RendersEveryKind) {
  VarMap m;
  m["b"] = Value(2.0);
  m["a"] = Value("x y");
  m["Z"] = Value();
  struct Case {
    Value in;
    const char* want;
  } cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value("text"), "text"},
      {Value::native(-42), "-42"},
      {Value::int8(-8), "-8"},
      {Value::uint64(18446744073709551615ull), "18446744073709551615"},
      {Value::float32(0.1f), "0.1"},
      {Value(List{Value(1.0), Value("a"), Value(List{})}), "[1 a []]"},
      {Value(m), "map[Z:<nil> a:x y b:2]"},
      {Value(StringMap{{"k", "v"}, {"a", "b"}}), "map[a:b k:v]"},
      {Value::objectPath("/org/x"), "/org/x"},
      {Value::signature("a{sv}"), "a{sv}"},
      {Value::variant(Value(1.5)), "1.5"},
      {Value::array("y", List{Value::uint8(1), Value::uint8(2)}), "[1 2]"},
      {Value::dict("s", "v",
                   {{Value("b"), Value::variant(Value::int32(2))},
                    {Value("a"), Value::variant(Value("x"))}}),
       "map[a:x b:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultText(c.in), c.want);
}

// 9007199254740993 is 2^53 + 1, which no double holds; the literal itself rounds to
// 9007199254740992, so that is the right text. Negative zero loses its sign.
TEST(TemplateText, PrintsWholeFloatsAsIntegers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {21.0, "21"},
      {1e6, "1000000"},
      {-0.0, "0"},
      {21.5, "21.5"},
      {-7, "-7"},
      {9007199254740993.0, "9007199254740992"},
      {9.2e18, "9200000000000000000"},
      {1e19, "1e+19"},  // beyond int64: default text
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(templateText(Value(c.in)), c.want) << c.in;
  EXPECT_EQ(templateText(Value(List{Value(2.0), Value(0.5)})), "[2 0.5]");
}

// The bytes c3 a9 are a printable character and pass through, ff alone is not UTF-8 and becomes
// \xff, and c2 a0 is the no-break space, escaped although it is valid.
TEST(Quote, EscapesLikeTheQPlaceholder) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("\n\t\r\a\b\f\v"), "\"\\n\\t\\r\\a\\b\\f\\v\"");
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(quote("h\xc3\xa9llo"), "\"h\xc3\xa9llo\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(quote("\xc2\xa0"), "\"\\u00a0\"");
  EXPECT_EQ(quote(""), "\"\"");
}

TEST(Hex, FormatsBytes) {
  EXPECT_EQ(hexByte(0x0a), "0a");
  EXPECT_EQ(hexByte(0xff), "ff");
  // The explicit length keeps the final zero byte, at which a plain C string would end.
  EXPECT_EQ(spacedHex(std::string("\x01\xab\x00", 3)), "01 ab 00");
  EXPECT_EQ(spacedHex(""), "");
  EXPECT_EQ(codePointText('A'), "A");
  EXPECT_EQ(codePointText(0x20AC), "\xe2\x82\xac");
  // D800 is a surrogate, which UTF-8 cannot encode, so the replacement character's three bytes
  // come back.
  EXPECT_EQ(codePointText(0xD800), "\xef\xbf\xbd");
}

// White space of two and three bytes must go as whole characters from either end, while a stray ff
// byte is no white space and stays.
TEST(TrimSpace, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("  a b\t\n"), "a b");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trimSpace(" \xe2\x80\x83 "), "");
  EXPECT_EQ(trimSpace("\xff "), "\xff");
}

TEST(CutText, KeepsShortTextsAndCutsLongOnesOnACharacterBoundary) {
  EXPECT_EQ(cutText("abc", 3), "abc");
  EXPECT_EQ(cutText("abcd", 3), "abc... (4 bytes)");
  // "\u00e9" is two bytes: a cut inside it keeps the whole character out.
  const std::string accented = "a\u00e9b";
  // The text is four bytes, 61 c3 a9 62; a limit of 2 falls after c3, so the cut moves back to 1.
  EXPECT_EQ(cutText(accented, 2), "a... (4 bytes)");
  EXPECT_EQ(cutText(std::string(10000, 'x')),
            std::string(kRecordTextLimit, 'x') + "... (10000 bytes)");
}

// A value's summary is its default text cut like any text, whatever its kind
// and size.
TEST(CutText, CutsTheDefaultTextOfAnyValue) {
  const Value numbers(List(100000, Value(21.5)));
  const std::string whole = defaultText(numbers);
  EXPECT_EQ(cutValueText(numbers), cutText(whole));
  // The whole is 500001 bytes: two brackets, 100000 items of four characters and 99999 blanks.
  EXPECT_EQ(cutValueText(numbers, 7), "[21.5 2... (" + std::to_string(whole.size()) + " bytes)");
  const Value nested = mapValue({{"k", Value(List{Value(std::string(300, 'a')), Value(1.0)})}});
  EXPECT_EQ(cutValueText(nested), cutText(defaultText(nested)));
  EXPECT_EQ(cutValueText(mapValue({{"a", Value(1.0)}})), "map[a:1]");
  EXPECT_EQ(cutValueText(Value(std::string(1000, 'x'))), cutText(std::string(1000, 'x')));
  EXPECT_EQ(cutValueText(Value(List{Value("a\u00e9b")}), 3), "[a... (6 bytes)");
  EXPECT_EQ(cutValueText(Value::objectPath("/a/b"), 2), "/a... (4 bytes)");
}

// A text that stops one byte early or runs one byte on must fail just like the empty one, so a
// matching prefix is not enough.
TEST(DefaultTextIs, ComparesTheWholeDefaultText) {
  const Value list(List{Value(1.0), Value("a b")});
  struct Case {
    Value v;
    std::string text;
    bool want;
  } cases[] = {
      {list, "[1 a b]", true},     {list, "[1 a b", false},
      {list, "[1 a b]]", false},   {list, "", false},
      {Value(21.5), "21.5", true}, {Value("x"), "x", true},
      {Value("x"), "x ", false},   {mapValue({{"k", Value()}}), "map[k:<nil>]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultTextIs(c.v, c.text), c.want) << c.text;
}

TEST(FmtFormatter, PrintsValuesAsDefaultText) {
  // 1e6 tells the two renderings apart: template text would give 1000000.
  EXPECT_EQ(fmt::format("[{}]", Value(1e6)), "[1e+06]");
}

}  // namespace
}  // namespace tq
