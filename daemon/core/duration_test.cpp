/*
 * Checks parsing and formatting against tables of text and values, then feeds formatted text back
 * through the parser. The tables include both ends of the 64-bit range, where the sign decides
 * whether a magnitude of 2^63 is accepted.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsTheDurationSyntax) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {"2h45m", 2h + 45min},
      {"-1m30s", -90s},
      {"+5s", 5s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.000000001s", 1000000001ns},
      {"0.1ns", 0ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"0s", 0ns},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    // Stops the test at the first refusal, since dereferencing a result that holds an error is
    // undefined.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message;
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

// Whole messages are compared, so a case also fixes which check answers: "5" gets as far as the
// missing unit, while ".s" fails earlier for having no digits.
TEST(ParseDuration, RejectsBadText) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"5", "missing unit in duration \"5\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1h ", "unknown unit \"h \" in duration \"1h \""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().message, c.err);
  }
}

TEST(FormatDuration, PrintsLargestUnitsFirst) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {1h, "1h0m0s"},
      {90s, "1m30s"},
      {2500ms, "2.5s"},
      {500ms, "500ms"},
      {1500ns, "1.5\u00b5s"},
      {0ns, "0s"},
      {-90s, "-1m30s"},
      {1ns, "1ns"},
      {26h + 3min + 4s + 5ms, "26h3m4.005s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want);
}

// The last value prints as -2h0m0.000000001s, so a sign, zero minutes and a single nanosecond must
// all survive.
TEST(FormatDuration, RoundTripsThroughParse) {
  for (Duration d :
       {Duration(1), Duration(999), Duration(123456789012), Duration(-7200000000001)}) {
    // value() throws if the parser refuses the text, which fails the test as well.
    EXPECT_EQ(parseDuration(formatDuration(d)).value(), d);
  }
}

}  // namespace
}  // namespace tq
