// Dates and times by layout, for the "format_date" transformation.
//
// A layout is written as the wanted rendering of one reference moment,
// Monday 2 January 2006, 15:04:05, in a zone seven hours behind UTC called
// MST. These elements stand for fields of the value; every other byte stands
// for itself:
//
//   year          2006  06 (parsed: 69..99 -> 19xx, 00..68 -> 20xx)
//   month         January  Jan  01  1
//   day of month  02  _2 (blank padded)  2
//   day of year   002  __2 (blank padded to three characters)
//   weekday       Monday  Mon (printed; parsed and otherwise ignored)
//   hour          15 (24-hour)  03  3 (12-hour)
//   minute        04  4
//   second        05  5
//   fraction      right after the seconds: "." or "," followed by zeros
//                 (exactly that many digits) or nines (at most that many,
//                 trailing zeros and a bare separator dropped)
//   half of day   PM  pm
//   zone          MST  -0700  -07:00  -07  -070000  -07:00:00, and each offset
//                 form with Z instead of "-", which prints Z for UTC
//
// "Jan" and "Mon" followed by a small letter are not elements ("Janet").
//
// Parsing: English names match without regard to case; a blank in the layout
// matches any run of blanks (also none at the end of the text); a fractional
// second right after the seconds is accepted even when the layout has none
// (digits beyond nanoseconds are dropped). Fields the layout lacks default to
// year 0, 1 January, 00:00:00. A text without zone information is UTC; "Z"
// in a Z form is UTC; a numeric offset gives a zone of that fixed offset
// without a name. A zone abbreviation (three to five capital letters, with
// the rules below) is resolved so:
//   "UTC"                          UTC
//   "GMT", "GMT+3", "GMT-11"       that many whole hours east of UTC (<= 12)
//   "+03", "-0530"                 that offset (hours <= 24, minutes < 60)
//   one the local zone uses        its offset at (or near) that moment
//   any other                      a zero offset carrying that name
// When the layout also holds a numeric offset, the offset wins and the
// abbreviation is kept as the zone's name.
//
// Printing: MST prints the zone's name, or the offset as -0700 when it has
// none. The year prints with at least four digits (and "-" before the year);
// 06 prints the last two digits of its absolute value.
//
// Error texts of parsing (quoted parts in %q form):
//   parsing time "<text>" as "<layout>": cannot parse "<rest>" as "<element>"
//   parsing time "<text>": <field> out of range      (month, day, hour, ...)
//   parsing time "<text>": day out of range
//   parsing time "<text>": day-of-year out of range
//   parsing time "<text>": day-of-year does not match month | day
//   parsing time "<text>": extra text: "<rest>"
//   parsing time "<text>" as "unix": invalid syntax | value out of range
//
// The local zone comes from the C library's zone rules (localtime_r, the zone
// database), or from a function the caller passes in. All functions are pure
// apart from that; they may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tq {

// The zone in effect at one moment.
struct ZoneAt {
  int32_t offset = 0;  // seconds east of UTC
  std::string name;    // abbreviation ("CET"); may be empty
};

// The rules of a zone: what is in effect at a moment (seconds since the Unix
// epoch). Must not fail; pure.
using ZoneRules = ZoneAt (*)(int64_t unixSeconds);

// The process's local zone as the C library knows it. Moments the C library
// cannot convert (beyond its time range) are taken as UTC.
ZoneAt systemLocalZone(int64_t unixSeconds);

// A moment and the zone it is shown in.
struct ZonedTime {
  int64_t unixSeconds = 0;  // whole seconds since the epoch, rounded down
  int32_t nanosecond = 0;   // 0..999'999'999, added to unixSeconds
  int32_t offset = 0;       // seconds east of UTC
  std::string zone;         // abbreviation; empty for a bare offset
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// The moment in the given zone.
ZonedTime zonedTime(int64_t unixSeconds, int32_t nanosecond, ZoneRules local);

// Reads `text` by `layout` (see above). `local` resolves abbreviations that
// the local zone uses.
Result<ZonedTime> parseTimeLayout(std::string_view layout, std::string_view text,
                                  ZoneRules local = systemLocalZone);
// Renders `t` by `layout` in the zone `t` carries.
std::string formatTimeLayout(std::string_view layout, const ZonedTime& t);
void appendTimeLayout(std::string& out, std::string_view layout, const ZonedTime& t);

// A format field of "format_date" resolved: one of the named formats (matched
// without regard to ASCII case) or the field itself as a layout.
//   unix                whole seconds since the epoch (unix is true)
//   iso8601, rfc3339    2006-01-02T15:04:05Z07:00
//   ofono, mobile       2006-01-02T15:04:05-0700
//   email, rfc1123z     Mon, 02 Jan 2006 15:04:05 -0700
//   ansic               Mon Jan _2 15:04:05 2006
//   stamp               Jan _2 15:04:05
//   kitchen             3:04PM
struct DateFormat {
  bool unix = false;
  std::string_view layout;  // points into the field or a static table
};
DateFormat resolveDateFormat(std::string_view field);

// Reads `text` in `in` and writes it in `out`. "unix" input is a base-10
// signed 64-bit integer (optional sign, digits only) shown in the local zone;
// "unix" output is the whole seconds since the epoch.
Result<std::string> reformatDate(std::string_view text, const DateFormat& in, const DateFormat& out,
                                 ZoneRules local = systemLocalZone);

}  // namespace tq
