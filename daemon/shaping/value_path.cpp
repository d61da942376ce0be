/*
 * Looks up values by path, turns values into doubles and matches topics against filters.
 * getNestedValue consumes one segment per loop turn, leaving list and array segments to listIndex.
 * toFloat64 converts numeric kinds directly and hands texts to parseFloatLiteral, which trims
 * them, has wellFormed judge the syntax and only then lets strtod compute. topicMatches stands
 * apart and walks filter and topic level by level in step. Failure is an ordinary result here,
 * nullopt or false.
 */
#include "shaping/value_path.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/text.h"

namespace tq {

namespace {

// An index segment of a list walk; nullopt when it is not one or out of range.
std::optional<size_t> listIndex(std::string_view seg, size_t size) {
  // The prefix goes before the sign, so "arg+1" also reads as 1, while a bare "arg" leaves nothing
  // and is refused below.
  if (seg.size() > 2 && seg.starts_with("arg")) seg.remove_prefix(3);
  if (!seg.empty() && seg[0] == '+') seg.remove_prefix(1);
  if (seg.empty()) return std::nullopt;
  bool neg = seg[0] == '-';
  if (neg) seg.remove_prefix(1);
  if (seg.empty()) return std::nullopt;
  uint64_t i = 0;
  auto r = std::from_chars(seg.data(), seg.data() + seg.size(), i);
  if (r.ec != std::errc() || r.ptr != seg.data() + seg.size()) return std::nullopt;
  // from_chars takes no minus for an unsigned target, hence the sign is cut off by hand. "-0" is
  // index 0, "-1" is refused instead of counting from the end.
  if (neg && i != 0) return std::nullopt;
  if (i >= size) return std::nullopt;
  return static_cast<size_t>(i);
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Checks the literal syntax that strtod would otherwise stretch (it accepts
// "0x10", leading blanks, "nan(...)", and stops early on trailing text).
bool wellFormed(std::string_view s) {
  bool signedLit = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
    signedLit = true;
  }
  if (equalFoldAscii(s, "inf") || equalFoldAscii(s, "infinity")) return true;
  // NaN is accepted without a sign only: "nan" passes, "+nan" does not.
  if (equalFoldAscii(s, "nan")) return !signedLit;
  size_t i = 0;
  bool hex = s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  auto digit = hex ? isHex : isDigit;
  if (hex) i = 2;
  size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and "-.5" pass while "." and "e5"
  // fail.
  if (digits == 0) return false;
  bool hasExp = i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  if (hex && !hasExp) return false;
  if (hasExp) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<Value> getNestedValue(const VarMap& root, std::string_view path) {
  if (path.empty()) return std::nullopt;
  // The walk keeps a pointer into the root; texts of text maps are the only
  // values made on the way.
  const Value* cur = nullptr;
  // Set only for the first segment, which is looked up in the root map itself; cur is null until
  // then.
  const VarMap* curRoot = &root;
  Value made;
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == path.npos ? path.npos : slash - pos);
    if (curRoot) {
      auto it = curRoot->find(seg);
      if (it == curRoot->end()) return std::nullopt;
      cur = &it->second;
      curRoot = nullptr;
    } else {
      while (cur->kind() == Kind::Variant) cur = &cur->asVariant();
      switch (cur->kind()) {
        case Kind::List: {
          const List& l = cur->asList();
          auto i = listIndex(seg, l.size());
          if (!i) return std::nullopt;
          cur = &l[*i];
          break;
        }
        case Kind::Array: {
          const List& l = cur->asArray().items;
          auto i = listIndex(seg, l.size());
          if (!i) return std::nullopt;
          cur = &l[*i];
          break;
        }
        case Kind::StringMap: {
          const StringMap& m = cur->asStringMap();
          auto it = m.find(seg);
          if (it == m.end()) return std::nullopt;
          // cur may point at this local because a text has no children: another segment ends in
          // the default branch, so made is never overwritten while in use.
          made = Value(it->second);
          cur = &made;
          break;
        }
        case Kind::Dict: {
          const DBusDict& d = cur->asDict();
          // Only dictionaries whose values are variants can be entered; with any other value
          // signature even an existing key gives nullopt.
          if (d.valueSignature != "v") return std::nullopt;
          const Value* v = d.find(seg);
          if (!v) return std::nullopt;
          cur = v;
          break;
        }
        case Kind::Map: {
          const VarMap& m = cur->asMap();
          auto it = m.find(seg);
          if (it == m.end()) return std::nullopt;
          cur = &it->second;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    if (slash == path.npos) break;
    pos = slash + 1;
  }
  while (cur->kind() == Kind::Variant) cur = &cur->asVariant();
  // Returned by copy, since cur may point into the caller's root or at the local made.
  return *cur;
}

std::optional<double> parseFloatLiteral(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (!wellFormed(s)) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string z(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return std::nullopt;
  // ERANGE also reports underflow, so the result decides: "1e400" overflows to infinity and is
  // refused, "1e-400" is kept as 0. A literal "inf" leaves errno at 0 and passes.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

std::optional<double> toFloat64(const Value& v) {
  switch (v.kind()) {
    case Kind::Float64:
      return v.asFloat64();
    case Kind::Float32:
      return static_cast<double>(v.asFloat32());
    case Kind::Int64:
      return static_cast<double>(v.asInt64());
    case Kind::Int:
      return static_cast<double>(v.asNative());
    case Kind::String:
      return parseFloatLiteral(v.asString());
    // Other kinds are refused even when numeric, such as int32 and uint32, and a variant is not
    // opened here.
    default:
      return std::nullopt;
  }
}

bool topicMatches(std::string_view filter, std::string_view topic) {
  size_t fpos = 0, tpos = 0;
  bool topicDone = false;  // every topic level consumed
  while (true) {
    size_t fslash = filter.find('/', fpos);
    std::string_view flevel =
        filter.substr(fpos, fslash == filter.npos ? filter.npos : fslash - fpos);
    // Must come before the topicDone test: "home/#" matches "home" because "#" is reached just
    // after the topic ran out. Filter levels behind "#" are not read.
    if (flevel == "#") return true;  // the topic has at least as many levels as came before
    if (topicDone) return false;
    size_t tslash = topic.find('/', tpos);
    std::string_view tlevel = topic.substr(tpos, tslash == topic.npos ? topic.npos : tslash - tpos);
    if (flevel != "+" && flevel != tlevel) return false;
    if (tslash == topic.npos) {
      topicDone = true;
    } else {
      tpos = tslash + 1;
    }
    // The filter is used up, so it matches only if the topic ended on this same level.
    if (fslash == filter.npos) return topicDone;
    fpos = fslash + 1;
  }
}

}  // namespace tq
