/*
 * Checks expandByTemplate against tables that pair a configured text with the exact text expected
 * back. Most tests build a small map, expand a text and compare; vars() supplies the values for
 * tests that need a wide mix of kinds. Hand-picked rows cover rendering, cuts, stray braces, map
 * precedence, large floats and invalid UTF-8. A seeded random test then compares the scan with
 * RE2, and the last test feeds in very long runs of braces.
 */
#include "shaping/template.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/json.h"

namespace tq {
namespace {

// Ordinary values come from JSON; the entries assigned afterwards are a native integer, the
// largest uint64, a wrapped variant and a string with a byte that is not valid UTF-8. Table rows
// depend on these exact values, so a change here has to be followed there.
VarMap vars() {
  VarMap m = decodeJson(R"({
    "temp": 21.0, "half": 21.5, "big": 1e6, "neg": -3.0, "name": "Straße",
    "hello": "Hello World", "a": "x", "b": true, "n": null, "list": [1, 2.5, "z"],
    "data": {"items": [{"name": "first"}]}, "path:x": "colon", "nl": "one\ntwo"
  })")
                 .value()
                 .asMap();
  m["count"] = Value::native(-42);
  m["u"] = Value::uint64(18446744073709551615u);
  m["wrapped"] = Value::variant(Value("inside"));
  // The literal is split because a hex escape takes as many hex digits as follow it: written in
  // one piece, "\xffcd" would be a single oversized escape instead of three bytes.
  m["bad"] =
      Value(std::string("ab\xff"
                        "cd"));
  return m;
}

// "Hello World" has 11 code points, so "1:-1" runs from 1 to 11 - 1 = 10, "-100:3" starts at -89,
// limited to 0, and "3:-100" ends before it starts and gives nothing. "Straße" has 6 code points
// in 7 bytes; counting bytes would make "{{name:-2}}" start inside the ß.
TEST(ExpandByTemplate, RendersPlaceholders) {
  const VarMap m = vars();
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{ temp }}", "21"},
      {"{{half}}", "21.5"},
      {"{{big}}", "1000000"},
      {"{{neg}}", "-3"},
      {"{{count}}", "-42"},
      {"{{u}}", "18446744073709551615"},
      {"{{missing}}", "null"},
      {"{{missing:0:2}}", "null"},
      {"{{n}}", "<nil>"},
      {"{{a}}{{b}}", "xtrue"},
      {"{{list}}", "[1 2.5 z]"},
      {"{{list/1}}", "2.5"},
      {"{{data/items/0/name}}", "first"},
      {"{{data/items/1/name}}", "null"},
      {"{{wrapped}}", "inside"},
      {"{{path:x}}", "null"},  // a path cannot hold ":"
      {"T={{ \n temp\t}} C", "T=21 C"},
      {"{{nl}}", "one\ntwo"},
      {"{{a}}{{{{a}}", "xnull"},  // the second inside is "{{a"
      {"{{ a }}", "x"},
      {"{{ }}", "null"},
      // Worked cuts.
      {"{{hello:0:5}}", "Hello"},
      {"{{hello:6}}", "World"},
      {"{{hello:-5}}", "World"},
      {"{{hello:2:3}}", "llo"},
      {"{{hello:1:-1}}", "ello Worl"},
      {"{{hello:20}}", ""},
      {"{{hello:x:3}}", "Hel"},
      {"{{hello: 2 :3}}", "llo"},
      {"{{hello:2:3 }}", "llo"},        // the inside is trimmed as a whole
      {"{{hello:2: 3}}", "llo World"},  // but the length is not trimmed alone
      {"{{hello:-100:3}}", "Hel"},
      {"{{hello:3:-100}}", ""},
      {"{{hello:0:99999999999999999999}}", "Hello World"},
      {"{{hello:0:9223372036854775807}}", "Hello World"},
      {"{{hello:+6:+1}}", "W"},
      {"{{hello:+-6}}", "Hello World"},
      {"{{hello::3}}", "Hel"},
      {"{{hello:6:}}", "World"},
      {"{{hello:6:x}}", "World"},
      {"{{hello:0:2:7}}", "He"},
      {"{{name:0:3}}", "Str"},
      {"{{name:-2}}", "ße"},
      {"{{temp:0:1}}", "2"},
      {"{{b:1}}", "rue"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandByTemplate(c.text, m), c.want) << c.text;
}

// In "{{a}}}" the first two closing braces end the placeholder and the third stays as text.
// "{{x}y}}{{a}}" shows that a failed opening must not stop the scan: the complete placeholder
// after it is still replaced.
TEST(ExpandByTemplate, LeavesTextsWithoutCompletePlaceholdersAlone) {
  const VarMap m = vars();
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"{{}}", "{{}}"},
      {"{{x}", "{{x}"},
      {"{{a}}}", "x}"},
      {"{a}", "{a}"},
      {"}}{{", "}}{{"},
      {"{{a", "{{a"},
      {"{{{a}}", "null"},  // the inside is "{a"
      {"{{a}}{{", "x{{"},
      {"{{}}{{a}}", "{{}}x"},
      {"{{x}y}}{{a}}", "{{x}y}}x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandByTemplate(c.text, m), c.want) << c.text;
}

TEST(ExpandByTemplate, ReplacementsAreNotScannedAgain) {
  // "b" is set so that a second scan of the replacement would show up as "no".
  VarMap m{{"a", Value("{{b}}")}, {"b", Value("no")}};
  EXPECT_EQ(expandByTemplate("{{a}}", m), "{{b}}");
}

TEST(ExpandByTemplate, EarliestMapWins) {
  VarMap params{{"id", Value("p")}, {"nested", mapValue({{"x", Value(1.0)}})}};
  VarMap run{{"id", Value("r")},
             {"only", Value("run")},
             {"nested", mapValue({{"x", Value(2.0)}, {"y", Value(3.0)}})}};
  EXPECT_EQ(expandByTemplate("{{id}} {{only}}", params, run), "p run");
  EXPECT_EQ(expandByTemplate("{{id}}", run, params), "r");
  // The top-level name decides which map the path walks, as in one merged map.
  EXPECT_EQ(expandByTemplate("{{nested/x}} {{nested/y}}", params, run), "1 null");

  // The null entry stands first, so the lookup has to step over it and still respect the order of
  // the maps behind it.
  const VarMap* maps[] = {nullptr, &run, &params};
  EXPECT_EQ(expandByTemplate("{{id}}", maps), "r");
  // With no maps a complete placeholder still counts as found in the text and renders as a missing
  // name.
  EXPECT_EQ(expandByTemplate("{{id}}", std::span<const VarMap* const>()), "null");
}

// The largest double below 2^63 is 2^63 - 1024, the last row that still prints as an integer.
// -2^63 would fit a signed 64-bit integer, yet it keeps its default text like its positive twin.
// Negative zero loses its sign.
TEST(ExpandByTemplate, WholeFloatsBeyondTheIntegerRangeKeepTheirDefaultText) {
  const double two63 = std::ldexp(1.0, 63);
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {std::ldexp(1.0, 62), "4611686018427387904"},
      {-std::ldexp(1.0, 62), "-4611686018427387904"},
      {std::nextafter(two63, 0.0), "9223372036854774784"},
      {two63, "9.223372036854776e+18"},
      {-two63, "-9.223372036854776e+18"},
      {1e19, "1e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
      {-0.0, "0"},
  };
  for (const auto& c : cases) {
    VarMap m{{"v", Value(c.in)}};
    EXPECT_EQ(expandByTemplate("{{v}}", m), c.want) << c.in;
  }
}

TEST(ExpandByTemplate, CutsCountInvalidBytesAsOneCharacter) {
  const VarMap m = vars();  // bad = "ab\xffcd"
  EXPECT_EQ(expandByTemplate("{{bad}}", m),
            "ab\xff"
            "cd");
  // A start of 0 removes nothing, but it is still a cut, so the invalid byte comes out as U+FFFD,
  // unlike in the plain rendering above.
  EXPECT_EQ(expandByTemplate("{{bad:0}}", m),
            "ab\uFFFD"
            "cd");
  EXPECT_EQ(expandByTemplate("{{bad:2:1}}", m), "\uFFFD");
  EXPECT_EQ(expandByTemplate("{{bad:-2}}", m), "cd");
  // A truncated sequence is one character per byte.
  VarMap t{{"v", Value(std::string("\xe2\x82"
                                   "x"))}};
  // The three bytes count as three code points; start 1 drops the first replaced byte and leaves
  // the second one and the "x".
  EXPECT_EQ(expandByTemplate("{{v:1}}", t),
            "\uFFFD"
            "x");
}

// The scan must find exactly what the placeholder expression finds.
TEST(ExpandByTemplate, FindsWhatThePlaceholderExpressionFinds) {
  const RE2 placeholder(R"(\{\{([^}]+)\}\})");
  VarMap m{{"a", Value("A")}, {"{a", Value("B")}, {"a{", Value("C")}, {"{", Value("D")}};
  // The fixed seed repeats the same texts on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  const char alphabet[] = {'{', '}', 'a', '\n', ':'};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    size_t len = rng() % 14;
    for (size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % sizeof alphabet]);

    std::string want;
    re2::StringPiece rest(text);
    const char* copied = text.data();
    while (true) {
      re2::StringPiece sub[2];
      if (!placeholder.Match(rest, 0, rest.size(), RE2::UNANCHORED, sub, 2)) break;
      const re2::StringPiece whole = sub[0];
      want.append(copied, whole.data());
      // The rendering comes from the function under test, so the comparison is about where
      // placeholders are found, not about what they render to.
      want += expandByTemplate("{{" + std::string(sub[1]) + "}}", m);
      copied = whole.data() + whole.size();
      // The search resumes right behind the match, which gives the left-to-right order without
      // overlap.
      rest = re2::StringPiece(copied, text.data() + text.size() - copied);
    }
    want.append(copied, static_cast<const char*>(text.data() + text.size()));
    ASSERT_EQ(expandByTemplate(text, m), want) << text;
  }
}

TEST(ExpandByTemplate, LongHostileTextsStayFast) {
  VarMap m{{"a", Value("x")}};
  // Without any closing brace, a scan that ran to the end from each opening brace would take about
  // 2 * 10^10 steps.
  std::string opens(200000, '{');
  EXPECT_EQ(expandByTemplate(opens, m), opens);
  std::string mixed;
  for (int i = 0; i < 50000; ++i) mixed += "{{a}";
  EXPECT_EQ(expandByTemplate(mixed, m), mixed);
}

}  // namespace
}  // namespace tq
