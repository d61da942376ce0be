/*
 * Converts duration text to signed nanoseconds and back. Parsing eats a view from the front, one
 * number and unit at a time, adds each group to an unsigned magnitude and applies the sign last.
 * Formatting also works on the magnitude, writing characters from the last to the first and
 * reversing them at the end.
 */
#include "core/duration.h"

#include <cstdint>

#include "core/text.h"

namespace tq {

namespace {

// One more than INT64_MAX, because the magnitude of INT64_MIN must pass; a positive result is held
// to one less at the end of parseDuration.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits; false on overflow beyond 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Tested before multiplying, so x * 10 + 9 cannot wrap uint64_t; the test after it catches the
    // few values just above 2^63.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  // No digits at all also succeeds, with x at 0; the caller compares sizes to tell that from a
  // written 0.
  s.remove_prefix(i);
  return true;
}

// Reads fraction digits; digits beyond what fits are dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // The remaining digits must still be consumed, or the caller would take them for the next
    // number.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows in step with x, so x / scale is the fraction: "25" gives 25 and 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign (U+00B5) and the Greek letter mu (U+03BC) look alike but differ in bytes.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  auto invalid = [&] { return fail("invalid duration " + quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl = s.size();
      leadingFraction(s, f, scale);
      post = pl != s.size();
    }
    if (!pre && !post) return invalid();
    // A unit runs to the next digit or dot, so a space belongs to it: "1h " has the unit "h ".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return fail("missing unit in duration " + quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitOf(u);
    if (unit == 0) return fail("unknown unit " + quote(u) + " in duration " + quote(orig));
    // Dividing avoids an overflowing product: hours may reach 2562047, so 3000000h is refused
    // here.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale 10, adding 1.8e12 to 3.6e12. The cast drops parts of a
      // nanosecond, so 0.1ns is 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  // Subtracting unsigned lets a magnitude of 2^63 become INT64_MIN without signed overflow.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros and an empty fraction
// left out; returns the integer part.
uint64_t fracPart(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    // Once a nonzero digit is seen, later zeros are kept: 1005000 with prec 6 gives 1.005.
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void intPart(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string formatDuration(Duration dur) {
  int64_t d = dur.count();
  bool neg = d < 0;
  // INT64_MIN has no positive int64_t counterpart, so the negation is done unsigned.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string rev;  // built backwards
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    rev.push_back('s');
    if (u < 1000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      rev.append("\xb5\xc2");  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fracPart(rev, u, prec);
    intPart(rev, u);
  } else {
    // From one second up, seconds are written even when zero, and so are minutes once there are
    // hours: 1h0m0s.
    rev.push_back('s');
    u = fracPart(rev, u, 9);
    intPart(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      intPart(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        intPart(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace tq
