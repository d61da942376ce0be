// The daemon's text renderings of values and bytes.
//
//  defaultText   what the %v placeholder prints (filters, templates, throttle
//                keys, string functions and log lines use it);
//  templateText  the same, except that whole floats print as integers;
//  quote         %q: double quotes with backslash escapes;
//  hexByte       %02x; spacedHex: % x.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/value.h"

namespace tq {

std::string defaultText(const Value& v);
void appendDefaultText(std::string& out, const Value& v);

// Shortest decimal digits that read back as the same double; plain notation
// for decimal exponents -4..5, otherwise "1e+06" / "1.5e-07"; "NaN", "+Inf",
// "-Inf".
std::string formatFloat(double d);
void appendFloat(std::string& out, double d);

// Text used by templates: a float with no fractional part prints as a plain
// integer (21.0 -> "21", 1e6 -> "1000000"); whole floats of magnitude 2^63 or
// more keep their default text ("1e+19"), since no integer rendering of them
// is exact. Every other value prints its default text.
std::string templateText(const Value& v);
void appendTemplateText(std::string& out, const Value& v);

// %q of a text: printable characters as they are, \a \b \f \n \r \t \v \\ \"
// escaped, other control characters as \xNN (below U+0080) or \uNNNN, and
// bytes that are not valid UTF-8 as \xNN.
std::string quote(std::string_view s);

// %c: the UTF-8 encoding of one code point (U+FFFD for invalid ones).
std::string codePointText(uint32_t cp);
// %02x of one byte.
std::string hexByte(uint8_t b);
// % x: bytes as lower-case hexadecimal pairs separated by blanks.
std::string spacedHex(std::string_view bytes);

}  // namespace tq

// Lets fmt print a Value with "{}" as its default text.
template <>
struct fmt::formatter<tq::Value> : fmt::formatter<std::string_view> {
  auto format(const tq::Value& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tq::defaultText(v), ctx);
  }
};

namespace tq {
// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// True for Unicode white space code points.
bool isSpaceRune(int32_t cp);
// Equal when ASCII letters are compared without regard to case; every other
// byte must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b);

// How much of an outside value a record (a trigger's recent events, a trace,
// an error text) or a log line keeps.
inline constexpr size_t kRecordTextLimit = 256;

// How much of a whole text built around outside values (an error, a
// filter's mismatch) a record or a log line keeps: room for its fixed words
// and a few values cut to kRecordTextLimit.
inline constexpr size_t kRecordErrorLimit = 4 * kRecordTextLimit;

// `text` when it is at most `limit` bytes long; otherwise its first bytes up
// to `limit` (never splitting a UTF-8 sequence) followed by
// "... (N bytes)", N being the whole length.
std::string cutText(std::string_view text, size_t limit = kRecordTextLimit);
// The default text of `v` cut in the same way; of a list or a map of any
// size only the kept bytes are ever held.
std::string cutValueText(const Value& v, size_t limit = kRecordTextLimit);
// Whether the default text of `v` is `text`, rendering no more of `v` than
// that.
bool defaultTextIs(const Value& v, std::string_view text);
}  // namespace tq
