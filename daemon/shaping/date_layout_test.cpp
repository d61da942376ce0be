/*
 * Pins down the layout formatter, the layout parser and the named-format converter built on them.
 * Layouts are written as the reference moment would print, so most format cases read the same on
 * both sides, and the parse cases name the exact second, fraction, offset and zone expected. Zone
 * lookups come from fixed rule functions where possible; tests that need real daylight saving
 * rules set the process zone through ScopedTZ first, then call without a rules argument. The last
 * test feeds random layouts and texts to both directions and relies on surviving, not on results.
 */
#include "shaping/date_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <random>

#include "testing/scoped_tz.h"

namespace tq {
namespace {

// Zone rules for tests, independent of the machine's zone.
ZoneAt utcRules(int64_t) { return {0, "UTC"}; }
// Two hours east at every moment, with no summer time, so a case that picks up the local rules by
// mistake shows as a shift of 7200 seconds.
ZoneAt easternEuropeRules(int64_t) { return {7200, "EET"}; }

// The reference moment itself, with a fraction.
const ZonedTime kReference{1136239445, 123456789, -7 * 3600, "MST"};

using testing::ScopedTZ;

// Because the moment is the reference itself, an element that prints correctly reproduces its own
// spelling. The rows that differ carry the rules: a Z form prints digits when the offset is not
// zero, a run of zeros sets the number of fraction digits, and extra digits are cut, not rounded,
// as ",000000" gives ",123456" from 123456789 nanoseconds.
TEST(DateLayoutFormat, PrintsEveryElement) {
  // In "_2006" the underscore is plain text before a year, not a padded day followed by "006". In
  // "05.0001" the zeros run into another digit, so they are no fraction and the text stays.
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006 06", "2006 06"},
      {"January Jan 01 1", "January Jan 01 1"},
      {"Monday Mon", "Monday Mon"},
      {"02|_2|2", "02| 2|2"},
      {"002|__2", "002|  2"},
      {"15 03 3 PM pm", "15 03 3 PM pm"},
      {"04 4 05 5", "04 4 05 5"},
      {"MST", "MST"},
      {"-0700 -07:00 -07 -070000 -07:00:00", "-0700 -07:00 -07 -070000 -07:00:00"},
      {"Z0700 Z07:00 Z07 Z070000 Z07:00:00", "-0700 -07:00 -07 -070000 -07:00:00"},
      {"05.000", "05.123"},
      {"05,000000", "05,123456"},
      {"05.999", "05.123"},
      {"5.999999999", "5.123456789"},
      {"05.000000000000", "05.123456789000"},
      // A fraction needs the seconds right before it.
      {"15.000", "15.000"},
      {"05 .000", "05 .000"},
      {"05.0001", "05.0001"},
      // Text that only looks like elements.
      {"Janet Monthly", "Janet Monthly"},
      {"_2006", "_2006"},
      {"rfc822", "rfc822"},
      {"", ""},
  };
  // The layout is streamed into the failure message because a loop over cases would otherwise not
  // tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(formatTimeLayout(c.layout, kReference), c.want) << c.layout;
}

TEST(DateLayoutFormat, ZonesFractionsAndCalendarEdges) {
  // At offset zero the Z form prints "Z" while the plain form still prints "+00:00". A fraction of
  // nines drops trailing zeros, and with nothing left it drops the point or comma too.
  const ZonedTime epoch{0, 0, 0, "UTC"};
  EXPECT_EQ(formatTimeLayout("Z07:00|-07:00|MST|05.999|05,999", epoch), "Z|+00:00|UTC|00|00");
  // 19800 seconds is 5:30 east. With no zone name, MST falls back to the numeric offset, and Z07
  // shows the hours alone, so the 30 minutes vanish from "+05".
  const ZonedTime india{0, 500000000, 19800, ""};
  EXPECT_EQ(formatTimeLayout("MST|Z07|-070000|15:04:05.999", india),
            "+0530|+05|+053000|05:30:00.5");
  // The offset is -3723 seconds. The sign belongs to the whole offset, so each part prints as a
  // positive number after one minus, and the nameless MST form leaves out the three seconds.
  const ZonedTime odd{0, 0, -(3600 + 2 * 60 + 3), ""};
  EXPECT_EQ(formatTimeLayout("-07:00:00|Z070000|MST", odd), "-01:02:03|-010203|-0102");

  // Calendar edges at offset zero. Day 36 is 31 days of January plus 5, padded to "036" or " 36".
  // Hour 0 and hour 12 both print as 12, told apart by AM and PM. Years before 0 keep four digits
  // after the minus, and years past 9999 simply grow wider. Second -1 must round down to the
  // previous day, since division towards zero would leave it in 1970.
  struct Case {
    int64_t unix;
    const char* layout;
    const char* want;
  } cases[] = {
      {1735603200, "2006-01-02 002 __2 Mon", "2024-12-31 366 366 Tue"},  // leap year
      {1707091200, "Jan 2 002 __2", "Feb 5 036  36"},
      {1704067200, "3:04PM 03pm", "12:00AM 12am"},  // midnight
      {1704110400, "3:04PM", "12:00PM"},            // noon
      {-62167219200, "2006-01-02 Monday 06", "0000-01-01 Saturday 00"},
      {-62198755200, "2006-01-02 06", "-0001-01-01 01"},
      {327403382400, "2006-01-02", "12345-01-01"},
      {-1, "2006-01-02 15:04:05", "1969-12-31 23:59:59"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails.
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimeLayout(c.layout, ZonedTime{c.unix, 0, 0, "UTC"}), c.want) << c.layout;
  }
  // A zone offset moves the wall clock across the day and year boundary.
  EXPECT_EQ(formatTimeLayout("2006-01-02 15:04 002", ZonedTime{1704067200, 0, -3600, ""}),
            "2023-12-31 23:00 365");
}

// The local rules passed here are two hours off UTC on purpose: rows whose text has no zone still
// expect offset 0 and "UTC", which shows that the local zone is not assumed for them. It matters
// only for an abbreviation such as EET, where 10:00 becomes 08:00 UTC, 1704182400.
TEST(DateLayoutParse, ReadsFieldsAndZones) {
  // A fraction after the seconds is accepted even when the layout has none, after a point or a
  // comma, and digits past the ninth are dropped. Month and day names match in any case. Two-digit
  // years split between centuries: "69" is 1969 and "24" is 2024. A numeric offset leaves the zone
  // name empty, while "Z" gives "UTC". When a name and a numeric offset both appear, the offset
  // fixes the moment and the name is kept.
  struct Case {
    const char* layout;
    const char* text;
    int64_t unix;
    // Counts forward from the whole second: ".25" is 250000000.
    int32_t nanos;
    // Seconds east of UTC, so the moment is the wall clock minus this value: midnight at "+010203"
    // is 1704153600 - 3723 = 1704149877.
    int32_t offset;
    const char* zone;
  } cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2024-03-10T08:15:30+05:30", 1710038730, 0, 19800, ""},
      {"2006-01-02T15:04:05Z07:00", "2024-03-10T02:45:30Z", 1710038730, 0, 0, "UTC"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-10T02:45:30.25Z", 1710038730, 250000000, 0, "UTC"},
      {"2006-01-02 15:04:05", "2024-03-10 02:45:30,5", 1710038730, 500000000, 0, "UTC"},
      {"2006-01-02 15:04:05.000", "2024-03-10 02:45:30,123", 1710038730, 123000000, 0, "UTC"},
      {"2006-01-02 15:04:05.999", "2024-03-10 02:45:30", 1710038730, 0, 0, "UTC"},
      {"2006-01-02 15:04:05.999", "2024-03-10 02:45:30.1234567891", 1710038730, 123456789, 0,
       "UTC"},
      {"Mon, 02 Jan 2006 15:04:05 -0700", "sun, 10 MAR 2024 03:45:30 +0100", 1710038730, 0, 3600,
       ""},
      {"Monday January 2 2006 3:04:05 pm", "SUNDAY march 10 2024 2:45:30 am", 1710038730, 0, 0,
       "UTC"},
      {"Mon Jan _2 15:04:05 2006", "Sun Mar 10 02:45:30 2024", 1710038730, 0, 0, "UTC"},
      {"Mon Jan _2 15:04:05 2006", "Tue Jan  2 02:04:05 2024", 1704161045, 0, 0, "UTC"},
      {"Mon Jan _2 15:04:05 2006", "Tue Jan 2 02:04:05 2024", 1704161045, 0, 0, "UTC"},
      {"06-1-2 3:4:5PM", "24-1-2 2:4:5AM", 1704161045, 0, 0, "UTC"},
      {"06 002", "69 001", -31536000, 0, 0, "UTC"},
      {"2006 __2", "2024  70", 1710028800, 0, 0, "UTC"},
      {"2006-01-02 -07", "2024-01-02 -02", 1704160800, 0, -7200, ""},
      {"2006-01-02 -070000", "2024-01-02 +010203", 1704149877, 0, 3723, ""},
      {"2006-01-02 -07:00:00", "2024-01-02 -00:00:01", 1704153601, 0, -1, ""},
      {"2006-01-02 Z07", "2024-01-02 Z", 1704153600, 0, 0, "UTC"},
      // Abbreviations: UTC, GMT offsets, signed offsets, the local zone's
      // own, and any other as a zero offset with that name.
      {"2006-01-02 15:04 MST", "2024-01-02 10:00 UTC", 1704189600, 0, 0, "UTC"},
      {"2006-01-02 15:04 MST", "2024-01-02 10:00 GMT+3", 1704178800, 0, 10800, "GMT+3"},
      {"2006-01-02 15:04 MST", "2024-01-02 10:00 +0530", 1704169800, 0, 19800, "+0530"},
      {"2006-01-02 15:04 MST", "2024-01-02 10:00 EET", 1704182400, 0, 7200, "EET"},
      {"2006-01-02 15:04 MST", "2024-01-02 10:00 XYZT", 1704189600, 0, 0, "XYZT"},
      {"2006-01-02 15:04 MST -0700", "2024-01-02 10:00 CET +0100", 1704186000, 0, 3600, "CET"},
      {"3:04PM", "12:30PM", -62167174200, 0, 0, "UTC"},  // year 0, 1 January
  };
  for (const auto& c : cases) {
    auto got = parseTimeLayout(c.layout, c.text, easternEuropeRules);
    // ASSERT ends the test here, because the next line reads the value and there is none after an
    // error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside would split the macro's arguments.
    EXPECT_EQ(*got, (ZonedTime{c.unix, c.nanos, c.offset, c.zone})) << c.text;
  }
}

// Day 60 is 29 February in a leap year (31 + 29) and 1 March otherwise (31 + 28 + 1). A day of the
// year can stand alone or beside a month and day, in which case they have to agree.
TEST(DateLayoutParse, DayOfYearMustAgreeWithTheDate) {
  // Folds both outcomes into one string, the date or the error text, so that valid and refused
  // inputs can be compared in the same way.
  auto date = [](const char* layout, const char* text) -> std::string {
    auto t = parseTimeLayout(layout, text, utcRules);
    return t ? formatTimeLayout("2006-01-02", *t) : t.error().message;
  };
  // Day 366 passes in 2024 and is out of range in 2023, and day 0 is refused in the same words.
  EXPECT_EQ(date("2006 002", "2024 060"), "2024-02-29");
  EXPECT_EQ(date("2006 002", "2023 060"), "2023-03-01");
  EXPECT_EQ(date("2006 002", "2024 366"), "2024-12-31");
  EXPECT_EQ(date("2006-01 002", "2024-02 060"), "2024-02-29");
  EXPECT_EQ(date("2006 002", "2023 366"), "parsing time \"2023 366\": day-of-year out of range");
  EXPECT_EQ(date("2006 002", "2023 000"), "parsing time \"2023 000\": day-of-year out of range");
  // Day 60 of 2024 falls in February, so March contradicts it. The next check has the right month
  // but the wrong day, as 28 February is day 59, and gets its own message.
  EXPECT_EQ(date("2006-01 002", "2024-03 060"),
            "parsing time \"2024-03 060\": day-of-year does not match month");
  EXPECT_EQ(date("2006-01-02 002", "2024-02-28 060"),
            "parsing time \"2024-02-28 060\": day-of-year does not match day");
}

// Two shapes of message are fixed here. A field that reads well but has an impossible value gives
// the text and the reason; text that does not fit gives the layout as well, then the unread rest
// of the text and the element or literal it failed on. For "2024-01-02 10" against "2006-01-02T15"
// that is " 10" against "T".
TEST(DateLayoutParse, RejectsMalformedTextWithItsError) {
  // Strictness differs by element: "01" needs two digits, ".000" exactly three, and "PM" does not
  // take "pm". Hour 24 and second 60 are refused, and so is 13 with a PM mark. ABCD is no zone
  // abbreviation, although XYZT is accepted by the reading test above.
  struct Case {
    const char* layout;
    const char* text;
    const char* error;
  } cases[] = {
      {"2006-01-02", "2024-13-01", "parsing time \"2024-13-01\": month out of range"},
      {"2006-01-02", "2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {"2006-01-02", "2024-01-00", "parsing time \"2024-01-00\": day out of range"},
      {"2006-01-02", "2024-01-02x", "parsing time \"2024-01-02x\": extra text: \"x\""},
      {"2006-01-02", "24-01-02",
       "parsing time \"24-01-02\" as \"2006-01-02\": cannot parse \"24-01-02\" as \"2006\""},
      {"2006-01-02T15", "2024-01-02 10",
       "parsing time \"2024-01-02 10\" as \"2006-01-02T15\": cannot parse \" 10\" as \"T\""},
      {"Jan 2", "Foo 2", "parsing time \"Foo 2\" as \"Jan 2\": cannot parse \"Foo 2\" as \"Jan\""},
      {"15:04", "24:00", "parsing time \"24:00\": hour out of range"},
      {"3PM", "13PM", "parsing time \"13PM\": hour out of range"},
      {"3PM", "1pm", "parsing time \"1pm\" as \"3PM\": cannot parse \"pm\" as \"PM\""},
      {"15:04", "10:60", "parsing time \"10:60\": minute out of range"},
      {"15:04:05", "10:00:60", "parsing time \"10:00:60\": second out of range"},
      {"01/02", "1/02", "parsing time \"1/02\" as \"01/02\": cannot parse \"1/02\" as \"01\""},
      {"-07:00", "+25:00", "parsing time \"+25:00\": time zone offset hour out of range"},
      {"-07:00", "+0100",
       "parsing time \"+0100\" as \"-07:00\": cannot parse \"+0100\" as \"-07:00\""},
      {"-0700", "Z", "parsing time \"Z\" as \"-0700\": cannot parse \"Z\" as \"-0700\""},
      {"-0700", "*0100",
       "parsing time \"*0100\" as \"-0700\": cannot parse \"*0100\" as \"-0700\""},
      {"05.000", "05.12", "parsing time \"05.12\" as \"05.000\": cannot parse \".12\" as \".000\""},
      {"MST", "mst", "parsing time \"mst\" as \"MST\": cannot parse \"mst\" as \"MST\""},
      {"MST", "ABCD", "parsing time \"ABCD\" as \"MST\": cannot parse \"ABCD\" as \"MST\""},
      {"2006", "", "parsing time \"\" as \"2006\": cannot parse \"\" as \"2006\""},
      {"", "x", "parsing time \"x\": extra text: \"x\""},
  };
  for (const auto& c : cases) {
    auto got = parseTimeLayout(c.layout, c.text, utcRules);
    // A success has no error to read, so the test must stop before the message is used.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.error) << c.text;
  }
}

TEST(DateLayoutParse, AbbreviationsFollowTheLocalZoneDatabase) {
  // Has to come before the parse calls, which pass no rules and so depend on the zone of the
  // process.
  ScopedTZ tz("Europe/Berlin");
  // A failed parse gives -1, which none of the checks expect, so it cannot pass for an offset.
  auto offset = [](const char* text) {
    auto t = parseTimeLayout("2006-01-02 15:04 MST", text);
    return t ? t->offset : -1;
  };
  EXPECT_EQ(offset("2024-01-10 12:00 CET"), 3600);
  EXPECT_EQ(offset("2024-07-10 12:00 CEST"), 7200);
  EXPECT_EQ(offset("2024-01-10 12:00 CEST"), 7200);  // the name keeps its own offset
  // Berlin has never used PST, so the name is accepted with offset zero instead of the eight hours
  // west it means elsewhere.
  EXPECT_EQ(offset("2024-07-10 12:00 PST"), 0);
}

TEST(DateFormat, ResolvesNamesWithoutRegardToCase) {
  // Unix seconds are marked by a flag, as no layout can express them.
  EXPECT_TRUE(resolveDateFormat("UNIX").unix);
  EXPECT_EQ(resolveDateFormat("ISO8601").layout, "2006-01-02T15:04:05Z07:00");
  EXPECT_EQ(resolveDateFormat("rfc3339").layout, "2006-01-02T15:04:05Z07:00");
  EXPECT_EQ(resolveDateFormat("Mobile").layout, "2006-01-02T15:04:05-0700");
  EXPECT_EQ(resolveDateFormat("rfc1123Z").layout, "Mon, 02 Jan 2006 15:04:05 -0700");
  // An unknown name is not an error: it comes back unchanged as a layout. The same path lets
  // callers write a layout directly.
  EXPECT_EQ(resolveDateFormat("rfc822").layout, "rfc822");
  EXPECT_EQ(resolveDateFormat("2006-01-02").layout, "2006-01-02");
  // The name has to match as a whole; a longer word that starts with "unix" is a layout like any
  // other.
  EXPECT_FALSE(resolveDateFormat("unixx").unix);
}

// The local rules place unix seconds on a wall clock, while a text with its own offset keeps it:
// "+01:00" comes out as "+0100" under UTC rules.
TEST(DateFormat, ReformatsBetweenNamedFormatsAndLayouts) {
  // Going to unix drops the fraction downwards, so half a second before 1970 is -1, not 0. "ofono"
  // prints "+0000" where iso8601 prints "Z". The "rfc822" rows follow from unknown names being
  // layouts: each "2" is the day of the month, so the 2nd gives "rfc822" and the 9th gives
  // "rfc899".
  struct Case {
    const char* text;
    const char* in;
    const char* out;
    ZoneRules local;
    const char* want;
  } cases[] = {
      {"0", "unix", "iso8601", utcRules, "1970-01-01T00:00:00Z"},
      {"0", "unix", "iso8601", easternEuropeRules, "1970-01-01T02:00:00+02:00"},
      {"-1", "unix", "unix", utcRules, "-1"},
      {"+1704161045", "unix", "mobile", easternEuropeRules, "2024-01-02T04:04:05+0200"},
      {"1704161045", "UNIX", "2006-01-02 15:04:05 MST", easternEuropeRules,
       "2024-01-02 04:04:05 EET"},
      {"-9223372036854775808", "unix", "unix", utcRules, "-9223372036854775808"},
      {"2024-01-02T03:04:05+01:00", "iso8601", "unix", easternEuropeRules, "1704161045"},
      {"2024-01-02T03:04:05.9+01:00", "iso8601", "unix", utcRules, "1704161045"},
      {"1969-12-31T23:59:59.5Z", "rfc3339", "unix", utcRules, "-1"},
      {"2024-01-02T03:04:05+01:00", "iso8601", "email", utcRules,
       "Tue, 02 Jan 2024 03:04:05 +0100"},
      {"2024-01-02T03:04:05Z", "iso8601", "ofono", utcRules, "2024-01-02T03:04:05+0000"},
      {"2024-01-02T03:04:05-0130", "ofono", "rfc3339", utcRules, "2024-01-02T03:04:05-01:30"},
      {"Tue, 02 Jan 2024 03:04:05 +0100", "email", "ansic", utcRules, "Tue Jan  2 03:04:05 2024"},
      {"Tue Jan  2 03:04:05 2024", "ansic", "stamp", utcRules, "Jan  2 03:04:05"},
      {"Jan  2 15:04:05", "stamp", "kitchen", utcRules, "3:04PM"},
      {"2024-01-02T03:04:05Z", "iso8601", "rfc822", utcRules, "rfc822"},
      {"2024-01-09T03:04:05Z", "iso8601", "rfc822", utcRules, "rfc899"},
  };
  for (const auto& c : cases) {
    auto got = reformatDate(c.text, resolveDateFormat(c.in), resolveDateFormat(c.out), c.local);
    ASSERT_TRUE(got.has_value()) << c.text << " " << c.out << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text << " " << c.out;
  }
}

TEST(DateFormat, RejectsMalformedUnixSeconds) {
  // A sign needs digits after it, and blanks, fractions and hexadecimal are refused, so the whole
  // text has to be a decimal integer.
  for (const char* text : {"", "+", "-", "12a", " 12", "1.5", "0x10"}) {
    auto got = reformatDate(text, resolveDateFormat("unix"), resolveDateFormat("unix"), utcRules);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message,
              "parsing time \"" + std::string(text) + "\" as \"unix\": invalid syntax");
  }
  // One more than the largest 64-bit signed value. It is well formed, so it must be told apart
  // from a syntax error.
  auto big = reformatDate("9223372036854775808", resolveDateFormat("unix"),
                          resolveDateFormat("unix"), utcRules);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message,
            "parsing time \"9223372036854775808\" as \"unix\": value out of range");
}

// Adding an offset to the first or last 64-bit second would overflow in plain 64-bit arithmetic.
// The printed dates are not compared; the calls only have to finish with some text.
TEST(DateFormat, ExtremeMomentsPrintWithoutOverflow) {
  ScopedTZ tz("Europe/Berlin");
  for (const char* text : {"9223372036854775807", "-9223372036854775808"}) {
    auto got = reformatDate(text, resolveDateFormat("unix"),
                            resolveDateFormat("2006-01-02T15:04:05.000 Z07:00 MST 002 Mon"));
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_FALSE(got->empty());
  }
  // Covers year, month, day, day of year, clock, fraction and zone in one layout, so each of those
  // calculations meets the extreme values.
  const char* all = "2006 06 Jan 1 Monday 02 _2 002 __2 15 3 04 05.999 PM MST Z07:00:00";
  for (int64_t s : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    // 90060 seconds is 25 hours and 1 minute, more than a day, so the shift can cross more than
    // one midnight.
    for (int32_t offset : {-90060, 0, 90060}) {
      EXPECT_FALSE(formatTimeLayout(all, ZonedTime{s, 999999999, offset, ""}).empty());
    }
  }
  // With no rules given, the zone set above applies: Berlin was one hour ahead of UTC at the
  // epoch.
  auto local = reformatDate("0", resolveDateFormat("unix"), resolveDateFormat("iso8601"));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, "1970-01-01T01:00:00+01:00");
}

TEST(DateFormat, DatesPast2038UseTheLocalZoneRules) {
  ScopedTZ tz("Europe/Berlin");
  // The first two rows sit on either side of 2^31, the last is 2^32. The July 2040 moment is
  // converted both ways, which checks that CEST is known for that year when parsing as well as
  // when printing.
  struct Case {
    const char* text;
    const char* in;
    const char* out;
    const char* want;
  } cases[] = {
      // The last second of a 32-bit time_t, and the one after it.
      {"2147483647", "unix", "iso8601", "2038-01-19T04:14:07+01:00"},
      {"2147483648", "unix", "iso8601", "2038-01-19T04:14:08+01:00"},
      // Summer time rules still apply.
      {"2224749600", "unix", "2006-01-02 15:04:05 MST", "2040-07-01 12:00:00 CEST"},
      {"2040-07-01 12:00:00 CEST", "2006-01-02 15:04:05 MST", "unix", "2224749600"},
      {"2040-12-01T12:00:00+01:00", "iso8601", "unix", "2237972400"},
      // Past the end of an unsigned 32-bit count as well.
      {"4294967296", "unix", "rfc1123z", "Sun, 07 Feb 2106 07:28:16 +0100"},
  };
  for (const auto& c : cases) {
    auto got = reformatDate(c.text, resolveDateFormat(c.in), resolveDateFormat(c.out));
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Random layouts made of elements and stray bytes, and random texts, must
// give a value or an error, never a crash or a hang.
TEST(DateLayoutParse, SurvivesRandomLayoutsAndTexts) {
  // Whole elements are mixed in because random bytes alone would seldom form one, and the parser
  // would stop at the first literal.
  static const char* kPieces[] = {
      "2006",  "06",  "Jan",     "January", "01", "1", "Mon",  "02",   "_2", "2",  "002", "__2",
      "15",    "03",  "3",       "04",      "05", "5", ".000", ",999", "PM", "pm", "MST", "Z07:00",
      "-0700", "-07", "Z070000", " ",       "-",  ":", "T",    "Z",    "_",  "."};
  // The fixed seed makes a failing run repeatable with the same standard library; the
  // distribution's results may differ between libraries.
  std::mt19937 rng(7);
  // Gives an index from 0 to n - 1, so n must not be 0.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int i = 0; i < 3000; ++i) {
    std::string layout, text;
    // pick runs once, for the starting count, so a layout has 0 to 7 pieces and may be empty.
    for (size_t k = pick(8); k > 0; --k) layout += kPieces[pick(std::size(kPieces))];
    for (size_t k = pick(8); k > 0; --k) {
      // About half the pieces are elements and the rest single bytes of any value, including zero
      // and those outside ASCII.
      text += pick(2) ? std::string(kPieces[pick(std::size(kPieces))])
                      : std::string(1, static_cast<char>(pick(256)));
    }
    auto t = parseTimeLayout(layout, text, utcRules);
    // Whatever was parsed must also be printable by the same layout.
    if (t) formatTimeLayout(layout, *t);
    // The generator gives 32 bits, so the shifted value stays below 2^52 and cannot become
    // negative. The offset has odd seconds to reach the long zone forms.
    formatTimeLayout(layout, ZonedTime{static_cast<int64_t>(rng()) << 20, 1, -3723, ""});
  }
}

}  // namespace
}  // namespace tq
