/*
 * Prints and reads times by layouts that spell out a sample date, and converts a text from one
 * such format, or from Unix seconds, into another. Both directions share nextChunk, which splits a
 * layout into literal text and one element at a time: appendTimeLayout prints each element from
 * the zone's wall clock, while parseTimeLayout collects the elements in Fields. Since elements may
 * come in any order, AM/PM, the day checks and the zone are settled after the whole text is read,
 * by resolveDate and then toZonedTime. reformatDate joins the two directions, with ZonedTime as
 * the form in between. Zone knowledge comes in through the ZoneRules argument, so the parsing
 * itself holds no global state.
 */
#include "shaping/date_layout.h"

#include <time.h>

#include <array>
#include <limits>
#include <optional>

#include "core/text.h"

namespace tq {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};

// Rounds down where C++ division rounds toward zero. One second before the epoch, -1 / 86400, is 0
// in C++ but -1 here, which is the day it belongs to. `b` must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so January and February belong to the year before and a leap day is
  // the last day of its year.
  y -= m <= 2;
  // Splits off whole blocks of 400 years, after which the calendar repeats. The 399 makes the
  // division round down for negative years, so yoe stays within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // The day within the year that starts in March, from 0. The fraction yields the days before each
  // month: 0 for March, 31 for April, 61 for May.
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A block of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the terms are 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The inverse of daysFromCivil, with the same blocks of 400 years and years starting in March.
Civil civilFromDays(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term is for the final day of a block:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `month` must be 1 to 12, as it indexes the table unchecked.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// ---- Layout elements -------------------------------------------------------

enum class El : uint8_t {
  None,
  LongMonth,     // January
  Month,         // Jan
  NumMonth,      // 1
  ZeroMonth,     // 01
  LongWeekDay,   // Monday
  WeekDay,       // Mon
  Day,           // 2
  UnderDay,      // _2
  ZeroDay,       // 02
  UnderYearDay,  // __2
  ZeroYearDay,   // 002
  Hour,          // 15
  Hour12,        // 3
  ZeroHour12,    // 03
  Minute,        // 4
  ZeroMinute,    // 04
  Second,        // 5
  ZeroSecond,    // 05
  LongYear,      // 2006
  Year,          // 06
  PM,            // PM
  pm,            // pm
  TZ,            // MST
  // Offsets; the Z forms print Z for UTC.
  ISO8601TZ,              // Z0700
  ISO8601SecondsTZ,       // Z070000
  ISO8601ShortTZ,         // Z07
  ISO8601ColonTZ,         // Z07:00
  ISO8601ColonSecondsTZ,  // Z07:00:00
  NumTZ,                  // -0700
  NumSecondsTZ,           // -070000
  NumShortTZ,             // -07
  NumColonTZ,             // -07:00
  NumColonSecondsTZ,      // -07:00:00
  FracZero,               // .000 or ,000
  FracNine,               // .999 or ,999
};

// Tests a range of the enum, so the Z forms have to stay next to each other with these two at the
// ends.
bool isZForm(El e) { return e >= El::ISO8601TZ && e <= El::ISO8601ColonSecondsTZ; }
bool isSecond(El e) { return e == El::Second || e == El::ZeroSecond; }
bool isFraction(El e) { return e == El::FracZero || e == El::FracNine; }

// An index past the end counts as no digit, which lets callers probe ahead without checking the
// length.
bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// One step through a layout: literal text, then one element (or None at the
// end), then the rest.
struct Chunk {
  // The views point into the layout that was passed in, so that text has to outlive the chunk.
  std::string_view prefix;
  El el = El::None;
  std::string_view text;  // the element as written
  std::string_view rest;
  size_t digits = 0;  // fractions: number of digits
  char sep = '.';     // fractions: the separator
};

// `afterSecond`: the layout so far ended with a seconds element, so a
// fraction may begin right here.
Chunk nextChunk(std::string_view layout, bool afterSecond) {
  auto cut = [&](size_t i, El el, size_t len) {
    return Chunk{layout.substr(0, i), el, layout.substr(i, len), layout.substr(i + len)};
  };
  auto at = [&](size_t i, std::string_view s) { return layout.substr(i).starts_with(s); };
  // The leftmost element wins, and for each starting character the longer spellings are tried
  // before the shorter ones they begin with.
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "January")) return cut(i, El::LongMonth, 7);
        // A small letter after the name makes it part of an ordinary word: "Janet" stays literal
        // text.
        if (at(i, "Jan") && !startsWithLower(layout.substr(i + 3))) return cut(i, El::Month, 3);
        break;
      case 'M':
        if (at(i, "Monday")) return cut(i, El::LongWeekDay, 6);
        if (at(i, "Mon") && !startsWithLower(layout.substr(i + 3))) return cut(i, El::WeekDay, 3);
        if (at(i, "MST")) return cut(i, El::TZ, 3);
        break;
      case '0':
        // The second digit picks the element from the table: "01" is the month, "05" the second
        // and "06" the year of two digits.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr El kZeroForms[] = {El::ZeroMonth,  El::ZeroDay,    El::ZeroHour12,
                                              El::ZeroMinute, El::ZeroSecond, El::Year};
          return cut(i, kZeroForms[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return cut(i, El::ZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return cut(i, El::Hour, 2);
        return cut(i, El::NumMonth, 1);
      case '2':
        if (at(i, "2006")) return cut(i, El::LongYear, 4);
        return cut(i, El::Day, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore before the year.
          if (at(i, "_2006")) return cut(i + 1, El::LongYear, 4);
          return cut(i, El::UnderDay, 2);
        }
        if (at(i, "__2")) return cut(i, El::UnderYearDay, 3);
        break;
      case '3':
        // A bare digit from 1 to 5 is an element wherever it stands, so a layout cannot contain
        // one as literal text.
        return cut(i, El::Hour12, 1);
      case '4':
        return cut(i, El::Minute, 1);
      case '5':
        return cut(i, El::Second, 1);
      case 'P':
        if (at(i, "PM")) return cut(i, El::PM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return cut(i, El::pm, 2);
        break;
      case '-':
        // "-070000" begins with "-0700", and that begins with "-07". Testing a short form first
        // would leave the remaining zeros behind as literal text.
        if (at(i, "-070000")) return cut(i, El::NumSecondsTZ, 7);
        if (at(i, "-07:00:00")) return cut(i, El::NumColonSecondsTZ, 9);
        if (at(i, "-0700")) return cut(i, El::NumTZ, 5);
        if (at(i, "-07:00")) return cut(i, El::NumColonTZ, 6);
        if (at(i, "-07")) return cut(i, El::NumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return cut(i, El::ISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return cut(i, El::ISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return cut(i, El::ISO8601TZ, 5);
        if (at(i, "Z07:00")) return cut(i, El::ISO8601ColonTZ, 6);
        if (at(i, "Z07")) return cut(i, El::ISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A fraction only right after the seconds, and only when the run of
        // zeros or nines is not followed by another digit.
        if (i == 0 && afterSecond && i + 1 < layout.size() &&
            (layout[1] == '0' || layout[1] == '9')) {
          char ch = layout[1];
          size_t j = 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          if (!isDigit(layout, j)) {
            // j counts the separator as well, so ".000" has j = 4 and three digits.
            Chunk c = cut(0, ch == '0' ? El::FracZero : El::FracNine, j);
            c.digits = j - 1;
            c.sep = layout[0];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout, El::None, {}, {}};
}

// ---- Printing --------------------------------------------------------------

// Appends `v` in decimal with at least `width` digits ("-" before them).
void appendPadded(std::string& out, int64_t v, int width) {
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit the signed type. The sign does not count toward the width: -5 with width 4 becomes
  // "-0005".
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = ~u + 1;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Sign and size are printed separately, so a negative offset does not yield negative parts. 19800
// seconds become "+05:30" in a colon form, and -12600 become "-03:30".
void appendOffset(std::string& out, El el, int32_t offset) {
  if (offset == 0 && isZForm(el)) {
    out.push_back('Z');
    return;
  }
  int32_t abs = offset < 0 ? -offset : offset;
  out.push_back(offset < 0 ? '-' : '+');
  appendPadded(out, abs / 3600, 2);
  bool colon = el == El::ISO8601ColonTZ || el == El::NumColonTZ ||
               el == El::ISO8601ColonSecondsTZ || el == El::NumColonSecondsTZ;
  // The short forms end with the hours, so 19800 prints as "+05" and the half hour is lost.
  if (el == El::NumShortTZ || el == El::ISO8601ShortTZ) return;
  if (colon) out.push_back(':');
  appendPadded(out, abs / 60 % 60, 2);
  if (el == El::ISO8601SecondsTZ || el == El::NumSecondsTZ || el == El::ISO8601ColonSecondsTZ ||
      el == El::NumColonSecondsTZ) {
    if (colon) out.push_back(':');
    appendPadded(out, abs % 60, 2);
  }
}

// For 120000000 nanoseconds a layout of ".000" prints ".120" and ".999" prints ".12". Expects
// `nanos` in 0 to 999999999.
void appendFraction(std::string& out, const Chunk& c, int32_t nanos) {
  if (c.el == El::FracNine && (c.digits == 0 || nanos == 0)) return;
  size_t start = out.size();
  out.push_back(c.sep);
  char digits[9];
  int32_t n = nanos;
  // Filled from the right so that leading zeros are kept: 5000000 becomes 005000000.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  // Cuts instead of rounding, so a fraction cannot carry into the seconds already printed.
  out.append(digits, std::min<size_t>(c.digits, 9));
  if (c.el == El::FracZero) {
    if (c.digits > 9) out.append(c.digits - 9, '0');
    return;
  }
  while (out.size() > start + 1 && out.back() == '0') out.pop_back();
  // Nonzero nanoseconds can still vanish in the kept digits: 500 with ".999" leaves "000", which
  // is stripped, and then the separator goes too.
  if (out.size() == start + 1) out.pop_back();
}

}  // namespace

void appendTimeLayout(std::string& out, std::string_view layout, const ZonedTime& t) {
  // Wall clock of the zone: whole days since the epoch and the second of that day.
  // (Built from quotient and remainder, so no step overflows at the ends of
  // the 64-bit range.)
  int64_t days = t.unixSeconds / kSecondsPerDay;
  // This may be negative or exceed a day, and the floor division moves the surplus into the days.
  // One second before the epoch at offset 0 starts as day 0, second -1 and becomes day -1, second
  // 86399, which is 23:59:59.
  int64_t secOfDay = t.unixSeconds % kSecondsPerDay + t.offset;
  int64_t shift = floorDiv(secOfDay, kSecondsPerDay);
  days += shift;
  secOfDay -= shift * kSecondsPerDay;
  Civil date = civilFromDays(days);
  int hour = static_cast<int>(secOfDay / 3600);
  int minute = static_cast<int>(secOfDay / 60 % 60);
  int second = static_cast<int>(secOfDay % 60);
  // Rounding down keeps the index within 0 to 6 before the epoch as well: day -5 gives -1 + 7 = 6,
  // a Saturday.
  int64_t weekday = days + 4 - floorDiv(days + 4, 7) * 7;  // 1970-01-01 was a Thursday

  bool afterSecond = false;
  while (!layout.empty()) {
    Chunk c = nextChunk(layout, afterSecond);
    // Comes before the test for None, because the last chunk carries the literal text at the end
    // of the layout.
    out.append(c.prefix);
    if (c.el == El::None) break;
    layout = c.rest;
    afterSecond = isSecond(c.el);
    switch (c.el) {
      case El::None:
        break;
      case El::LongYear:
        appendPadded(out, date.year, 4);
        break;
      case El::Year:
        // The sign is dropped first, since the remainder of a negative year would be negative.
        appendPadded(out, (date.year < 0 ? -date.year : date.year) % 100, 2);
        break;
      case El::LongMonth:
        out.append(kLongMonths[date.month - 1]);
        break;
      case El::Month:
        out.append(kShortMonths[date.month - 1]);
        break;
      case El::NumMonth:
        appendPadded(out, date.month, 0);
        break;
      case El::ZeroMonth:
        appendPadded(out, date.month, 2);
        break;
      case El::LongWeekDay:
        out.append(kLongDays[weekday]);
        break;
      case El::WeekDay:
        out.append(kShortDays[weekday]);
        break;
      case El::Day:
        appendPadded(out, date.day, 0);
        break;
      case El::UnderDay:
        if (date.day < 10) out.push_back(' ');
        appendPadded(out, date.day, 0);
        break;
      case El::ZeroDay:
        appendPadded(out, date.day, 2);
        break;
      case El::UnderYearDay:
      case El::ZeroYearDay: {
        // Both day counts refer to the zone's own date, so the result is the local day of the
        // year, with 1 January as day 1.
        int64_t yday = days - daysFromCivil(date.year, 1, 1) + 1;
        if (c.el == El::ZeroYearDay) {
          appendPadded(out, yday, 3);
        } else {
          if (yday < 100) out.append(yday < 10 ? "  " : " ");
          appendPadded(out, yday, 0);
        }
        break;
      }
      case El::Hour:
        appendPadded(out, hour, 2);
        break;
      case El::Hour12:
      case El::ZeroHour12:
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        appendPadded(out, hour % 12 == 0 ? 12 : hour % 12, c.el == El::ZeroHour12 ? 2 : 0);
        break;
      case El::Minute:
        appendPadded(out, minute, 0);
        break;
      case El::ZeroMinute:
        appendPadded(out, minute, 2);
        break;
      case El::Second:
        appendPadded(out, second, 0);
        break;
      case El::ZeroSecond:
        appendPadded(out, second, 2);
        break;
      case El::PM:
        out.append(hour >= 12 ? "PM" : "AM");
        break;
      case El::pm:
        out.append(hour >= 12 ? "pm" : "am");
        break;
      case El::TZ:
        if (!t.zone.empty()) {
          out.append(t.zone);
        } else {
          // A zone without a name prints as a number such as "+0530", so the offset is not lost.
          appendOffset(out, El::NumTZ, t.offset);
        }
        break;
      case El::FracZero:
      case El::FracNine:
        appendFraction(out, c, t.nanosecond);
        break;
      // A new element without a case of its own would be printed as an offset here.
      default:  // the offsets
        appendOffset(out, c.el, t.offset);
        break;
    }
  }
}

std::string formatTimeLayout(std::string_view layout, const ZonedTime& t) {
  std::string out;
  out.reserve(layout.size() + 16);
  appendTimeLayout(out, layout, t);
  return out;
}

// ---- Zones -----------------------------------------------------------------

ZoneAt systemLocalZone(int64_t unixSeconds) {
  // Where time_t is narrower than 64 bits, the cast below would turn such a value into a different
  // moment, so these fall back to UTC.
  if (unixSeconds < std::numeric_limits<time_t>::min() ||
      unixSeconds > std::numeric_limits<time_t>::max()) {
    return {0, "UTC"};
  }
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // Fails when the year does not fit the int in struct tm, which a 64-bit count of seconds can
  // reach.
  if (localtime_r(&t, &tm) == nullptr) return {0, "UTC"};
  // The name is copied because tm_zone points to storage of the C library.
  return {static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? std::string(tm.tm_zone) : std::string()};
}

// Attaches the offset and name in effect at that instant; the instant itself stays as it is.
ZonedTime zonedTime(int64_t unixSeconds, int32_t nanosecond, ZoneRules local) {
  ZoneAt z = local(unixSeconds);
  return {unixSeconds, nanosecond, z.offset, std::move(z.name)};
}

namespace {

// ---- Parsing ---------------------------------------------------------------

// Index of the name at the start of `value` (any letter case), or -1.
template <size_t N>
int lookupName(const std::array<std::string_view, N>& names, std::string_view& value) {
  // Consumes just the letters of the name, and leaves `value` untouched when nothing matches.
  for (size_t i = 0; i < N; ++i) {
    if (value.size() >= names[i].size() &&
        equalFoldAscii(value.substr(0, names[i].size()), names[i])) {
      value.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// One or two digits (exactly two when `fixed`); nullopt when there is none.
std::optional<int> getNum(std::string_view& s, bool fixed) {
  // Stops after two digits, so "123" reads as 12 and leaves "3" for the next element. That is what
  // lets layouts without separators work.
  if (!isDigit(s, 0)) return std::nullopt;
  if (!isDigit(s, 1)) {
    if (fixed) return std::nullopt;
    int n = s[0] - '0';
    s.remove_prefix(1);
    return n;
  }
  int n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return n;
}

// One to three digits (exactly three when `fixed`).
std::optional<int> getNum3(std::string_view& s, bool fixed) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && isDigit(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return std::nullopt;
  s.remove_prefix(i);
  return n;
}

// Matches the literal `prefix` of a layout at the start of `value`. A blank
// in the layout matches any run of blanks in the value.
bool skipLiteral(std::string_view& value, std::string_view prefix) {
  auto cutSpace = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  // `prefix` is a copy, but `value` advances even when the match fails, so the error can quote the
  // text from the point where it stopped fitting.
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // At the end of the text a blank in the layout matches nothing and passes; before any other
      // character it fails.
      if (!value.empty() && value[0] != ' ') return false;
      cutSpace(prefix);
      cutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// The nanoseconds of a fraction: `s` is a separator and digits; digits past
// the ninth are dropped.
int32_t nanosOf(std::string_view s) {
  // The digits are scaled up to nine places: ".5" is 5 followed by eight multiplications by ten,
  // 500000000. Nine digits at most keep the result within int32_t.
  int32_t ns = 0;
  size_t n = 0;
  for (size_t i = 1; i < s.size() && n < 9; ++i, ++n) ns = ns * 10 + (s[i] - '0');
  for (; n < 9; ++n) ns *= 10;
  return ns;
}

bool isSep(char c) { return c == '.' || c == ','; }

// Length of a signed offset used as a zone name ("+03", "-0530"), or 0.
size_t signedOffsetName(std::string_view v, int32_t* offset) {
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
  size_t n = 1;
  while (isDigit(v, n)) ++n;
  size_t digits = n - 1;
  int hours = 0, minutes = 0;
  // One or two digits are hours and four are hours and minutes: "+03" is 10800 and "-0530" is
  // -19800. Other lengths are no zone name, and `offset` is then left as it was.
  if (digits == 1 || digits == 2) {
    for (size_t i = 1; i < n; ++i) hours = hours * 10 + (v[i] - '0');
  } else if (digits == 4) {
    hours = (v[1] - '0') * 10 + (v[2] - '0');
    minutes = (v[3] - '0') * 10 + (v[4] - '0');
  } else {
    return 0;
  }
  if (hours > 24 || minutes >= 60) return 0;
  *offset = (hours * 60 + minutes) * 60 * (v[0] == '-' ? -1 : 1);
  return n;
}

// Length of "GMT" with an optional whole-hour offset, and that offset.
size_t gmtName(std::string_view v, int32_t* offset) {
  *offset = 0;
  // The caller must have seen "GMT" already, as this skips three characters unchecked.
  std::string_view rest = v.substr(3);
  if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return 3;
  size_t n = 1;
  int hours = 0;
  while (isDigit(rest, n) && hours <= 12) hours = hours * 10 + (rest[n++] - '0');
  // Without digits, or above 12 hours, just "GMT" counts as the name. "GMT+3" has length 5 and
  // offset 10800; "GMT+13" has length 3 and offset 0, with "+13" left in the text.
  if (n == 1 || hours > 12) return 3;
  *offset = hours * 3600 * (rest[0] == '-' ? -1 : 1);
  return 3 + n;
}

// Length of a zone abbreviation at the start of `v`, or 0: three capital
// letters, four ending in T (or WITA), five ending in T, the mixed-case ChST
// and MeST, GMT with an offset, or a signed offset.
size_t zoneNameLength(std::string_view v) {
  if (v.size() < 3) return 0;
  // Tested before the capitals are counted, since the small second letter would stop that count at
  // one.
  if (v.starts_with("ChST") || v.starts_with("MeST")) return 4;
  int32_t ignored;
  if (v.starts_with("GMT")) return gmtName(v, &ignored);
  if (v[0] == '+' || v[0] == '-') return signedOffsetName(v, &ignored);
  // Counting up to six is enough to tell that a run is too long, and such a run is refused.
  size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (v[3] == 'T' || v.starts_with("WITA")) ? 4 : 0;
    case 5:
      return v[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// The offset of an abbreviation that the local zone uses around `wall` (the
// wall clock read as UTC): preferably the one in effect at that moment,
// otherwise the one it has half a day or half a year away.
std::optional<int32_t> localOffsetOf(std::string_view name, int64_t wall, ZoneRules local) {
  // The probes half a year away find the name of the other season. For a zone with CET and CEST,
  // "CEST" on a January date is first met there and still yields 7200.
  static constexpr int64_t kProbes[] = {0, -kSecondsPerDay / 2, kSecondsPerDay / 2,
                                        -183 * kSecondsPerDay, 183 * kSecondsPerDay};
  std::optional<int32_t> any;
  for (int64_t probe : kProbes) {
    ZoneAt z = local(wall + probe);
    if (z.name != name) continue;
    // `wall` minus the candidate offset is the real instant. Only if the zone uses the same name
    // at that moment is the candidate settled; otherwise the first one found is kept as a
    // fallback.
    ZoneAt inEffect = local(wall - z.offset);
    if (inEffect.name == name) return inEffect.offset;
    if (!any) any = z.offset;
  }
  return any;
}

// An outside text quoted in an error, cut as records keep such values.
std::string quoteCut(std::string_view s) { return quote(cutText(s)); }

std::unexpected<Error> parseError(std::string_view layout, std::string_view text,
                                  std::string_view rest, std::string_view element) {
  return fail("parsing time " + quoteCut(text) + " as " + quote(layout) + ": cannot parse " +
              quoteCut(rest) + " as " + quote(element));
}

std::unexpected<Error> rangeError(std::string_view text, std::string_view what) {
  return fail("parsing time " + quoteCut(text) + ": " + std::string(what));
}

// Year days before each month of a common year.
constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

}  // namespace

namespace {

// What a parse has read so far.
struct Fields {
  int64_t year = 0;
  int month = -1, day = -1, yday = -1;  // -1: not given
  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  bool pmSet = false, amSet = false;
  bool utc = false;  // "Z" or "UTC" read
  // Empty means that no offset was read, which differs from a "+0000" that was read as 0.
  std::optional<int32_t> zoneOffset;
  // A view into the parsed text; toZonedTime copies it before the result leaves.
  std::string_view zoneName;
};

// How reading one element went: fine, text that does not fit the element,
// or a value out of range (the field named).
struct Read {
  bool bad = false;
  const char* range = nullptr;
};

constexpr Read kBad{true, nullptr};
// A null `field` gives the same value as success, and readOffset relies on that.
constexpr Read outOfRange(const char* field) { return Read{false, field}; }

// A number of one or two digits (exactly two with `fixed`) into `out`,
// checked against `max`.
Read readNumber(std::string_view& value, bool fixed, int max, const char* field, int& out) {
  // `out` is written only after both checks pass. There is no lower bound, so hour 0 is accepted
  // on the 12-hour clock as well.
  auto n = getNum(value, fixed);
  if (!n) return kBad;
  if (*n > max) return outOfRange(field);
  out = *n;
  return {};
}

Read readYear(std::string_view& value, Fields& f) {
  if (!isDigit(value, 0) || !isDigit(value, 1)) return kBad;
  int y = (value[0] - '0') * 10 + (value[1] - '0');
  value.remove_prefix(2);
  // 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
  f.year = y >= 69 ? 1900 + y : 2000 + y;
  return {};
}

Read readLongYear(std::string_view& value, Fields& f) {
  if (value.size() < 4 || !isDigit(value, 0) || !isDigit(value, 1) || !isDigit(value, 2) ||
      !isDigit(value, 3)) {
    return kBad;
  }
  f.year =
      (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
  value.remove_prefix(4);
  return {};
}

Read readMonthName(std::string_view& value, bool longName, Fields& f) {
  int i = longName ? lookupName(kLongMonths, value) : lookupName(kShortMonths, value);
  if (i < 0) return kBad;
  f.month = i + 1;
  return {};
}

Read readMonthNumber(std::string_view& value, bool fixed, Fields& f) {
  auto n = getNum(value, fixed);
  if (!n) return kBad;
  // Checked right away, unlike the day, because the limit depends on no other field. The month
  // later serves as a table index.
  if (*n < 1 || *n > 12) return outOfRange("month");
  f.month = *n;
  return {};
}

Read readWeekDay(std::string_view& value, bool longName) {
  // The weekday is read and checked for its form only.
  return lookupName(longName ? kLongDays : kShortDays, value) < 0 ? kBad : Read{};
}

Read readDay(std::string_view& value, El el, Fields& f) {
  // Padding after a blank in the layout is already gone, as skipLiteral eats whole runs. This
  // handles an element with no blank before it.
  if (el == El::UnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
  auto n = getNum(value, el == El::ZeroDay);
  if (!n) return kBad;
  f.day = *n;  // checked against the month at the end
  return {};
}

Read readYearDay(std::string_view& value, El el, Fields& f) {
  for (int i = 0; i < 2; ++i) {
    if (el == El::UnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  auto n = getNum3(value, el == El::ZeroYearDay);
  if (!n) return kBad;
  f.yday = *n;  // checked against the year at the end
  return {};
}

// Seconds, and a fraction after them that the layout does not announce
// (`layout` is what follows the element).
Read readSecond(std::string_view& value, bool fixed, std::string_view layout, Fields& f) {
  if (Read r = readNumber(value, fixed, 59, "second", f.second); r.bad || r.range) return r;
  // With the layout "05" the text "07.25" gives 7 seconds and 250000000 nanoseconds. When the
  // layout has a fraction of its own next, the digits are left for that element.
  if (value.size() >= 2 && isSep(value[0]) && isDigit(value, 1) &&
      !isFraction(nextChunk(layout, true).el)) {
    size_t n = 2;
    while (isDigit(value, n)) ++n;
    f.nanos = nanosOf(value.substr(0, n));
    value.remove_prefix(n);
  }
  return {};
}

// The letter case must match the layout, unlike month names. The flags are applied later, because
// the hour may come after this element.
Read readAmPm(std::string_view& value, bool caps, Fields& f) {
  if (value.size() < 2) return kBad;
  std::string_view p = value.substr(0, 2);
  if (p == (caps ? "PM" : "pm")) {
    f.pmSet = true;
  } else if (p == (caps ? "AM" : "am")) {
    f.amSet = true;
  } else {
    return kBad;
  }
  value.remove_prefix(2);
  return {};
}

Read readZoneName(std::string_view& value, Fields& f) {
  // Has to precede the general rule, which would take "UTC" for a three-letter abbreviation to be
  // looked up in the local zone.
  if (value.starts_with("UTC")) {
    f.utc = true;
    value.remove_prefix(3);
    return {};
  }
  size_t n = zoneNameLength(value);
  if (n == 0) return kBad;
  f.zoneName = value.substr(0, n);
  value.remove_prefix(n);
  return {};
}

// A fraction of exactly `digits` digits after a separator.
Read readFixedFraction(std::string_view& value, size_t digits, Fields& f) {
  size_t n = 1 + digits;
  // Either separator is accepted, whichever of the two the layout uses.
  if (value.size() < n || !isSep(value[0])) return kBad;
  for (size_t i = 1; i < n; ++i) {
    if (!isDigit(value, i)) return kBad;
  }
  f.nanos = nanosOf(value.substr(0, n));
  value.remove_prefix(n);
  return {};
}

// A fraction of any length, or none.
Read readOptionalFraction(std::string_view& value, Fields& f) {
  if (value.size() < 2 || !isSep(value[0]) || !isDigit(value, 1)) return {};  // omitted
  size_t n = 2;
  while (isDigit(value, n)) ++n;
  f.nanos = nanosOf(value.substr(0, n));
  value.remove_prefix(n);
  return {};
}

// The numeric offsets ("-0700", "-07:00", "-07", "-07:00:00", "-070000"
// and their "Z" forms).
Read readOffset(std::string_view& value, El el, Fields& f) {
  // The Z forms also accept a numeric offset, while the purely numeric forms do not accept a Z.
  if (isZForm(el) && !value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    f.utc = true;
    return {};
  }
  // Positions of sign, hours, minutes and seconds for each form.
  size_t need = 5, mm = 3, ss = 0;
  bool colon = false;
  // The starting values fit "-0700", with minutes at position 3. Position 0 holds the sign, so 0
  // for mm or ss can stand for a part that the form lacks.
  switch (el) {
    case El::ISO8601ColonTZ:
    case El::NumColonTZ:
      need = 6, mm = 4, colon = true;
      break;
    case El::ISO8601ShortTZ:
    case El::NumShortTZ:
      need = 3, mm = 0;
      break;
    case El::ISO8601ColonSecondsTZ:
    case El::NumColonSecondsTZ:
      need = 9, mm = 4, ss = 7, colon = true;
      break;
    case El::ISO8601SecondsTZ:
    case El::NumSecondsTZ:
      need = 7, ss = 5;
      break;
    default:
      break;
  }
  // The length is tested first, which keeps the looks at positions 3 and 6 inside the text.
  if (value.size() < need || (value[0] != '+' && value[0] != '-') ||
      (colon && (value[3] != ':' || (ss != 0 && value[6] != ':')))) {
    return kBad;
  }
  auto two = [&](size_t i) -> int {
    if (!isDigit(value, i) || !isDigit(value, i + 1)) return -1;
    return (value[i] - '0') * 10 + (value[i + 1] - '0');
  };
  int hh = two(1), mi = mm ? two(mm) : 0, se = ss ? two(ss) : 0;
  if (hh < 0 || mi < 0 || se < 0) return kBad;
  // Offsets of 24 hours or 60 minutes or seconds are written by some.
  const char* range = nullptr;
  if (hh > 24) {
    range = "time zone offset hour";
  } else if (mi > 60) {
    range = "time zone offset minute";
  } else if (se > 60) {
    range = "time zone offset second";
  }
  // The sign applies to the whole sum: "-05:30" is -(5 * 60 + 30) * 60 = -19800.
  f.zoneOffset = ((hh * 60 + mi) * 60 + se) * (value[0] == '-' ? -1 : 1);
  value.remove_prefix(need);
  return outOfRange(range);
}

// Reads the element `c` from the front of `value`; `layout` is the rest of
// the layout after it.
Read readElement(std::string_view& value, const Chunk& c, std::string_view layout, Fields& f) {
  switch (c.el) {
    case El::None:
      return {};
    case El::Year:
      return readYear(value, f);
    case El::LongYear:
      return readLongYear(value, f);
    case El::Month:
    case El::LongMonth:
      return readMonthName(value, c.el == El::LongMonth, f);
    case El::NumMonth:
    case El::ZeroMonth:
      return readMonthNumber(value, c.el == El::ZeroMonth, f);
    case El::WeekDay:
    case El::LongWeekDay:
      return readWeekDay(value, c.el == El::LongWeekDay);
    case El::Day:
    case El::UnderDay:
    case El::ZeroDay:
      return readDay(value, c.el, f);
    case El::UnderYearDay:
    case El::ZeroYearDay:
      return readYearDay(value, c.el, f);
    case El::Hour:
      // Not fixed to two digits, although printing pads to two, so "9" is read as well as "09".
      return readNumber(value, false, 23, "hour", f.hour);
    case El::Hour12:
    case El::ZeroHour12:
      return readNumber(value, c.el == El::ZeroHour12, 12, "hour", f.hour);
    case El::Minute:
    case El::ZeroMinute:
      return readNumber(value, c.el == El::ZeroMinute, 59, "minute", f.minute);
    case El::Second:
    case El::ZeroSecond:
      return readSecond(value, c.el == El::ZeroSecond, layout, f);
    case El::PM:
    case El::pm:
      return readAmPm(value, c.el == El::PM, f);
    case El::TZ:
      return readZoneName(value, f);
    case El::FracZero:
      return readFixedFraction(value, c.digits, f);
    case El::FracNine:
      return readOptionalFraction(value, f);
    default:
      return readOffset(value, c.el, f);
  }
}

// Applies AM/PM and resolves the day of the year into month and day.
Status resolveDate(std::string_view text, Fields& f) {
  // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0. An hour above 12 from a 24-hour element
  // is left alone.
  if (f.pmSet && f.hour < 12) {
    f.hour += 12;
  } else if (f.amSet && f.hour == 12) {
    f.hour = 0;
  }

  if (f.yday >= 0) {
    int yday = f.yday;
    int d = 0, m = 0;
    if (isLeap(f.year)) {
      // Day 60 of a leap year is 29 February, which the table of a common year cannot express.
      // Later days move down by one to fit it: day 61 becomes 60, which is 1 March.
      if (yday == 31 + 29) {
        m = 2, d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Comes after the shift, so 366 passes in a leap year, as 365, and fails in a common one.
    if (yday < 1 || yday > 365) return rangeError(text, "day-of-year out of range");
    if (m == 0) {
      // Dividing by 31 gives the right month or the one before it, and the table corrects that.
      // Day 60 gives month 2, but 59 days precede March, so it is month 3, day 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    if (f.month >= 0 && f.month != m) return rangeError(text, "day-of-year does not match month");
    if (f.day >= 0 && f.day != d) return rangeError(text, "day-of-year does not match day");
    f.month = m;
    f.day = d;
  } else {
    // Missing parts become January and the 1st, so a layout with just a clock time yields that
    // time on 1 January of year 0.
    if (f.month < 0) f.month = 1;
    if (f.day < 0) f.day = 1;
  }
  // Has to wait until the end, because the year may follow the day in the text. Year 0, which
  // stands for a missing year, counts as a leap year, so 29 February passes without one.
  if (f.day < 1 || f.day > daysIn(f.month, f.year)) return rangeError(text, "day out of range");
  return {};
}

// The instant the fields name: UTC, a numeric offset, or a zone name looked
// up in `local` (a name it does not know counts as UTC, "GMT+3" and "+03"
// forms excepted).
ZonedTime toZonedTime(const Fields& f, ZoneRules local) {
  int64_t wall = daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 +
                 f.minute * 60 + f.second;
  ZonedTime t{wall, f.nanos, 0, "UTC"};
  // "Z" or "UTC" wins over a numeric offset, and that wins over a zone name.
  if (f.utc) return t;
  if (f.zoneOffset) {
    // The wall clock runs ahead of UTC by the offset, so 12:00 at "+0200" is 10:00 UTC. A name
    // read beside the offset is kept purely as a label.
    t.unixSeconds -= *f.zoneOffset;
    t.offset = *f.zoneOffset;
    t.zone = std::string(f.zoneName);
    return t;
  }
  if (!f.zoneName.empty()) {
    int32_t offset = 0;
    // The local rules come first, so a name such as "+03" that the local zone itself uses takes
    // its offset from there.
    if (auto o = localOffsetOf(f.zoneName, wall, local)) {
      offset = *o;
    } else if (f.zoneName.starts_with("GMT")) {
      gmtName(f.zoneName, &offset);
    } else if (f.zoneName[0] == '+' || f.zoneName[0] == '-') {
      signedOffsetName(f.zoneName, &offset);
    }
    t.unixSeconds -= offset;
    t.offset = offset;
    t.zone = std::string(f.zoneName);
  }
  return t;
}

}  // namespace

Result<ZonedTime> parseTimeLayout(std::string_view layout, std::string_view text, ZoneRules local) {
  // `layout` shrinks with every element, while errors quote it whole.
  const std::string_view fullLayout = layout;
  std::string_view value = text;
  Fields f;
  bool afterSecond = false;
  while (true) {
    Chunk c = nextChunk(layout, afterSecond);
    if (!skipLiteral(value, c.prefix)) return parseError(fullLayout, text, value, c.prefix);
    if (c.el == El::None) {
      if (!value.empty()) return rangeError(text, "extra text: " + quoteCut(value));
      break;
    }
    layout = c.rest;
    afterSecond = isSecond(c.el);
    // Readers may take off part of the text before they fail, for instance padding, so the error
    // quotes the text as it was before the element.
    const std::string_view hold = value;
    Read r = readElement(value, c, layout, f);
    if (r.range) return rangeError(text, std::string(r.range) + " out of range");
    if (r.bad) return parseError(fullLayout, text, hold, c.text);
  }
  if (auto st = resolveDate(text, f); !st) return std::unexpected(st.error());
  return toZonedTime(f, local);
}

// ---- Named formats ---------------------------------------------------------

DateFormat resolveDateFormat(std::string_view field) {
  struct Named {
    std::string_view name;
    std::string_view layout;
  };
  static constexpr Named kNamed[] = {
      {"iso8601", "2006-01-02T15:04:05Z07:00"},
      {"rfc3339", "2006-01-02T15:04:05Z07:00"},
      {"ofono", "2006-01-02T15:04:05-0700"},
      {"mobile", "2006-01-02T15:04:05-0700"},
      {"email", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"rfc1123z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"ansic", "Mon Jan _2 15:04:05 2006"},
      {"stamp", "Jan _2 15:04:05"},
      {"kitchen", "3:04PM"},
  };
  // Unix seconds have no layout, so the flag alone tells reformatDate to skip the layout code.
  if (equalFoldAscii(field, "unix")) return {true, {}};
  for (const Named& n : kNamed) {
    if (equalFoldAscii(field, n.name)) return {false, n.layout};
  }
  // Any other text is taken as a layout itself, so a misspelt format name is no error here but
  // acts as a layout.
  return {false, field};
}

namespace {

Result<int64_t> parseUnixSeconds(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return fail("parsing time " + quoteCut(text) + " as \"unix\": invalid syntax");
  // Accumulate toward the negative side, which holds one more value.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  bool overflow = false;
  // The loop goes on after an overflow, so a stray character later in the text is still reported
  // as invalid syntax.
  for (char ch : digits) {
    if (ch < '0' || ch > '9') {
      return fail("parsing time " + quoteCut(text) + " as \"unix\": invalid syntax");
    }
    int d = ch - '0';
    // Tests before multiplying. The division rounds toward zero, so an acc of -922337203685477580
    // still takes the digit 8, which reaches the minimum exactly, but not 9.
    if (acc < (kMin + d) / 10) overflow = true;
    if (!overflow) acc = acc * 10 - d;
  }
  // The minimum has no positive counterpart, so it is valid only with a minus sign.
  if (overflow || (!neg && acc == kMin)) {
    return fail("parsing time " + quoteCut(text) + " as \"unix\": value out of range");
  }
  return neg ? acc : -acc;
}

}  // namespace

Result<std::string> reformatDate(std::string_view text, const DateFormat& in, const DateFormat& out,
                                 ZoneRules local) {
  ZonedTime t;
  if (in.unix) {
    auto secs = parseUnixSeconds(text);
    if (!secs) return std::unexpected(std::move(secs.error()));
    // A count of seconds carries no zone, so the output shows it in the local one.
    t = zonedTime(*secs, 0, local);
  } else {
    auto parsed = parseTimeLayout(in.layout, text, local);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    t = std::move(*parsed);
  }
  std::string result;
  if (out.unix) {
    // The count is the same in every zone, and a fraction of a second is dropped.
    appendPadded(result, t.unixSeconds, 0);
    return result;
  }
  result.reserve(out.layout.size() + 16);
  appendTimeLayout(result, out.layout, t);
  return result;
}

}  // namespace tq
