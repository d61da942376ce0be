/*
 * Turns values into text and provides the string helpers around that: quoting, hex, trimming,
 * comparing and cutting at UTF-8 boundaries. appendValue picks the form by kind and calls itself
 * through lists, maps, dicts and variants. The renderers are templates over their output, so the
 * same code fills a std::string or a Bounded, which stores only a prefix and counts the rest. The
 * flag `whole`, handed down through each level, separates template text from default text: it
 * writes whole doubles as integers.
 */
#include "core/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tq {

namespace {

// Collects the first `keep` bytes of a rendering and counts the whole of it,
// for a summary of a value of any size (cutValueText). It takes the calls
// the renderers below make on a std::string.
class Bounded {
 public:
  explicit Bounded(size_t keep) : keep_(keep) {}
  // The total grows by the full size even when nothing more is kept, so total() is the length of
  // the whole rendering while kept() never exceeds keep_.
  void append(std::string_view s) {
    total_ += s.size();
    if (kept_.size() < keep_) kept_.append(s.substr(0, keep_ - kept_.size()));
  }
  void append(const char* s) { append(std::string_view(s)); }
  void append(const char* first, const char* last) {
    append(std::string_view(first, static_cast<size_t>(last - first)));
  }
  void append(const std::string& s, size_t pos, size_t n = std::string::npos) {
    append(std::string_view(s).substr(pos, n));
  }
  void append(size_t n, char c) {
    total_ += n;
    // The inner min keeps the unsigned subtraction from wrapping. With keep_ 5, 3 bytes kept and n
    // 4, two characters are stored and the total grows by 4.
    kept_.append(std::min(n, keep_ - std::min(keep_, kept_.size())), c);
  }
  void push_back(char c) {
    ++total_;
    if (kept_.size() < keep_) kept_.push_back(c);
  }
  const std::string& kept() const { return kept_; }
  size_t total() const { return total_; }

 private:
  size_t keep_;
  std::string kept_;
  size_t total_ = 0;
};

// Writes the shortest round-trip form given by to_chars in scientific
// notation ("d.ddde+XX") as plain or exponent text.
template <typename Out>
void appendShortest(Out& out, const char* first, const char* last) {
  std::string_view sci(first, static_cast<size_t>(last - first));
  // The input must contain an 'e', which to_chars in scientific format always writes for a finite
  // number.
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Exponents from -4 to 5 are written plainly: 100000 stays "100000", while a million becomes
  // "1e+06" and 0.00001 becomes "1e-05".
  if (exp < -4 || exp > 5) {
    out.append(sci);
    return;
  }
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  digits.reserve(mant.size());
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // The point lies before all digits: "1.5e-03" has exponent -3 and digits "15", so two zeros
  // follow "0." and the result is "0.0015".
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
    return;
  }
  // The number of digits before the point. "1.2345e+02" gives 3 and "123.45"; "1.5e+03" gives 4,
  // more than its two digits, so two zeros are added for "1500".
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out.append(digits);
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out.push_back('.');
    out.append(digits, intLen);
  }
}

template <typename Out, typename F>
void appendFloating(Out& out, F d) {
  // NaN and infinities are handled first because appendShortest needs an exponent to read.
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value of type
  // F. A float must therefore not be widened first: 0.1f gives "0.1" here, but as a double it
  // would give 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  appendShortest(out, buf, r.ptr);
}

template <typename Out, typename I>
void appendInt(Out& out, I i) {
  // Enough for 64-bit integers, the longest being the 20 characters of -9223372036854775808.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Declared ahead because the container renderers below and appendValue call each other.
template <typename Out>
void appendValue(Out& out, const Value& v, bool whole);

template <typename Out, typename M>
void appendMap(Out& out, const M& m, bool whole) {
  // Entries come in the map's own order, as in "map[a:1 b:2]"; keys and strings are neither quoted
  // nor escaped.
  out.append("map[");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(k);
    out.push_back(':');
    // The same template serves maps of Value, which need the recursion, and maps of plain strings,
    // which are appended directly.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Value>) {
      appendValue(out, v, whole);
    } else {
      out.append(v);
    }
  }
  out.push_back(']');
}

template <typename Out>
void appendList(Out& out, const List& l, bool whole) {
  out.push_back('[');
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out.push_back(' ');
    appendValue(out, l[i], whole);
  }
  out.push_back(']');
}

template <typename Out>
void appendDict(Out& out, const DBusDict& d, bool whole) {
  // Pointers are sorted instead of entries, so the dict stays unchanged and no value is copied.
  std::vector<const std::pair<Value, Value>*> order;
  order.reserve(d.entries.size());
  for (const auto& e : d.entries) order.push_back(&e);
  // Integer keys are compared as numbers, so 2 comes before 10, where their texts would sort the
  // other way. Other keys go by their default text, and equal keys keep the order they have in the
  // dict.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) {
    auto ai = a->first.signedInteger(), bi = b->first.signedInteger();
    if (ai && bi) return *ai < *bi;
    auto au = a->first.unsignedInteger(), bu = b->first.unsignedInteger();
    if (au && bu) return *au < *bu;
    return defaultText(a->first) < defaultText(b->first);
  });
  out.append("map[");
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out.push_back(' ');
    appendValue(out, order[i]->first, whole);
    out.push_back(':');
    appendValue(out, order[i]->second, whole);
  }
  out.push_back(']');
}

template <typename Out>
void appendValue(Out& out, const Value& v, bool whole) {
  switch (v.kind()) {
    case Kind::Null:
      out.append("<nil>");
      return;
    case Kind::Bool:
      out.append(v.asBool() ? "true" : "false");
      return;
    case Kind::Float64: {
      double d = v.asFloat64();
      // The bound of 2 to the power 63 keeps the cast to int64_t defined; larger values take the
      // floating form. Here 1000000.0 gives "1000000" instead of "1e+06", and negative zero gives
      // "0" instead of "-0".
      if (whole && std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 0x1p63) {
        appendInt(out, static_cast<int64_t>(d));
      } else {
        appendFloating(out, d);
      }
      return;
    }
    // `whole` has no effect on this kind: a million is "1e+06" in both modes.
    case Kind::Float32:
      appendFloating(out, v.asFloat32());
      return;
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int:
      appendInt(out, *v.signedInteger());
      return;
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      appendInt(out, *v.unsignedInteger());
      return;
    case Kind::String:
    case Kind::ObjectPath:
    case Kind::Signature:
      out.append(v.asString());
      return;
    case Kind::List:
      appendList(out, v.asList(), whole);
      return;
    case Kind::Map:
      appendMap(out, v.asMap(), whole);
      return;
    case Kind::StringMap:
      appendMap(out, v.asStringMap(), whole);
      return;
    // Only the inner value is written; nothing in the text shows that it was wrapped.
    case Kind::Variant:
      appendValue(out, v.asVariant(), whole);
      return;
    case Kind::Array:
      appendList(out, v.asArray().items, whole);
      return;
    case Kind::Dict:
      appendDict(out, v.asDict(), whole);
      return;
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and length 1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // utf8proc returns a negative number for an invalid sequence and 0 when there are no bytes. The
  // length of 1 lets a caller step over a bad byte and go on.
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

bool isPrintable(int32_t cp) {
  // The plain space is in category ZS like U+00A0, so it has to be let through before the switch
  // refuses that category.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendDefaultText(std::string& out, const Value& v) { appendValue(out, v, false); }

std::string defaultText(const Value& v) {
  // A string needs no rendering; appendValue would append the same bytes.
  if (v.isString()) return v.asString();
  std::string out;
  appendValue(out, v, false);
  return out;
}

void appendTemplateText(std::string& out, const Value& v) { appendValue(out, v, true); }

std::string templateText(const Value& v) {
  if (v.isString()) return v.asString();
  std::string out;
  appendValue(out, v, true);
  return out;
}

std::string formatFloat(double d) {
  std::string out;
  appendFloating(out, d);
  return out;
}

void appendFloat(std::string& out, double d) { appendFloating(out, d); }

// Puts the text in double quotes and escapes what is not printable, one code point at a time.
// Printable non-ASCII characters are copied as they are, and bytes that are not valid UTF-8 are
// kept visible as hex.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    // Only the one bad byte is consumed, so decoding resumes at the next: a lone 0xff becomes \xff
    // and the text after it is unaffected.
    if (cp < 0) {
      out.append("\\x");
      auto b = static_cast<uint8_t>(s[i]);
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < ' ' || cp == 0x7f) {
          // Control characters without a short form above, and 0x7f, take two hex digits: escape
          // (0x1b) becomes \x1b.
          out.append("\\x");
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 15]);
        } else if (cp < 0x10000) {
          out.append(fmt::format("\\u{:04x}", cp));
        } else {
          out.append(fmt::format("\\U{:08x}", cp));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string codePointText(uint32_t cp) {
  // Surrogates and numbers above 0x10FFFF have no UTF-8 form and become the replacement character,
  // so 0xD800 yields the bytes ef bf bd.
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cp))) cp = 0xFFFD;
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

std::string hexByte(uint8_t b) { return std::string{kHex[b >> 4], kHex[b & 15]}; }

std::string spacedHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    // char may be signed; without the cast a byte from 0x80 up would shift to a negative index
    // into kHex.
    auto b = static_cast<uint8_t>(bytes[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace tq

namespace tq {

bool isSpaceRune(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The spaces from U+2000 to U+200A lie next to each other and are tested as a range; -1 from
      // decodeRune is not a space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Returns a view into `s`, so it lives no longer than the caller's bytes. Text made up of spaces
// only moves `start` to the end, and the result is empty.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [cp, n] = decodeRune(s, start);
    if (cp < 0 || !isSpaceRune(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    auto [cp, n] = decodeRune(s, b);
    // The code point must end exactly at `end`. In "a", space, 0x80 the step back lands on the
    // space, whose length of 1 does not reach the end, so the stray byte stops the trimming.
    if (cp < 0 || b + n != end || !isSpaceRune(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Also keeps b[i] within range below. Only A to Z are folded; other bytes must be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// The cut of a text of `total` bytes that begins with `text` (at least
// limit + 1 bytes of it when it is longer than `limit`).
std::string cutAt(std::string_view text, size_t limit, size_t total) {
  if (total <= limit) return std::string(text);
  // text[limit] is the first byte cut off; if it continues a sequence, the cut moves back to where
  // that sequence starts. An "a" and a two-byte letter with limit 2 give "a... (3 bytes)". The
  // note comes on top of the limit.
  size_t end = limit;
  // Back off to the start of a UTF-8 sequence (at most three bytes).
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) {
    --end;
  }
  return fmt::format("{}... ({} bytes)", text.substr(0, end), total);
}

}  // namespace

std::string cutText(std::string_view text, size_t limit) { return cutAt(text, limit, text.size()); }

bool defaultTextIs(const Value& v, std::string_view text) {
  switch (v.kind()) {
    case Kind::String:
    case Kind::ObjectPath:
    case Kind::Signature:
      return v.asString() == text;
    default: {
      // One byte more than `text` is enough to compare: a longer rendering already differs in its
      // total, and one of equal length is kept in full.
      Bounded out(text.size() + 1);
      appendValue(out, v, false);
      return out.total() == text.size() && out.kept() == text;
    }
  }
}

std::string cutValueText(const Value& v, size_t limit) {
  switch (v.kind()) {
    case Kind::String:
    case Kind::ObjectPath:
    case Kind::Signature:
      return cutText(v.asString(), limit);
    default: {
      // cutAt looks at the byte just past the limit, hence one more than the limit is kept.
      Bounded out(limit + 1);
      appendValue(out, v, false);
      return cutAt(out.kept(), limit, out.total());
    }
  }
}

}  // namespace tq
