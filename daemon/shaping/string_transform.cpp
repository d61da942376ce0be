#include "shaping/string_transform.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "shaping/inout.h"
#include "shaping/regex.h"
#include "shaping/value_path.h"

namespace tq {

namespace {

enum class Op { Trim, Lower, Upper, Replace, RegexReplace };

std::optional<Op> opOf(std::string_view type) {
  if (type == "trim") return Op::Trim;
  if (type == "lowercase") return Op::Lower;
  if (type == "uppercase") return Op::Upper;
  if (type == "replace") return Op::Replace;
  if (type == "regex_replace") return Op::RegexReplace;
  return std::nullopt;
}

// Decodes the code point at s[i] into `cp`; returns its length, or 0 for a
// byte that does not start a valid UTF-8 sequence.
size_t decode(std::string_view s, size_t i, utf8proc_int32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

// Simple (one to one) case mapping of every code point. The mapping tables
// used here agree with the simple Unicode mapping except that they upper-case
// U+00DF (ß) to U+1E9E (ẞ); the simple mapping has no upper case for ß, so it
// stays as it is.
std::string mapCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      char c = s[i];
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    size_t n = decode(s, i, cp);
    if (n == 0) {  // not UTF-8: kept as it is
      out.push_back(s[i]);
      ++i;
      continue;
    }
    utf8proc_int32_t mapped = cp;
    if (upper) {
      if (cp != 0xDF) mapped = utf8proc_toupper(cp);
    } else {
      mapped = utf8proc_tolower(cp);
    }
    if (mapped == cp) {
      out.append(s, i, n);
    } else {
      utf8proc_uint8_t buf[4];
      auto len = utf8proc_encode_char(mapped, buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    i += n;
  }
  return out;
}

std::string replaceLiteral(std::string_view s, std::string_view search, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(search, pos);
    if (hit == std::string_view::npos) break;
    out.append(s, pos, hit - pos);
    out.append(with);
    pos = hit + search.size();
  }
  out.append(s, pos);
  return out;
}

namespace {

// Length of the run of name characters (letters, digits, "_") at s[i].
size_t nameLength(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size()) {
    auto b = static_cast<unsigned char>(s[j]);
    if (b < 0x80) {
      if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_') {
        ++j;
        continue;
      }
      break;
    }
    utf8proc_int32_t cp = 0;
    size_t n = decode(s, j, cp);
    if (n == 0) break;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
        j += n;
        continue;
      default:
        break;
    }
    break;
  }
  return j - i;
}

// The submatch a reference names: an all-digit name is a group number,
// anything else a group name. -1 when there is no such group.
int groupIndex(const RE2& re, std::string_view name, int groups) {
  bool digits = true;
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    int64_t n = 0;
    for (char c : name) {
      n = n * 10 + (c - '0');
      if (n > groups) return -1;
    }
    return static_cast<int>(n);
  }
  const auto& named = re.NamedCapturingGroups();
  auto it = named.find(std::string(name));
  return it == named.end() ? -1 : it->second;
}

// Appends `tpl` with its dollar references expanded against one match.
void appendExpanded(std::string& out, std::string_view tpl, const RE2& re,
                    const std::vector<re2::StringPiece>& match) {
  const int groups = static_cast<int>(match.size()) - 1;
  size_t i = 0;
  while (i < tpl.size()) {
    size_t dollar = tpl.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(tpl, i);
      return;
    }
    out.append(tpl, i, dollar - i);
    i = dollar;
    if (i + 1 < tpl.size() && tpl[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    std::string_view name;
    size_t next = 0;
    if (i + 1 < tpl.size() && tpl[i + 1] == '{') {
      size_t n = nameLength(tpl, i + 2);
      size_t close = i + 2 + n;
      if (n > 0 && close < tpl.size() && tpl[close] == '}') {
        name = tpl.substr(i + 2, n);
        next = close + 1;
      }
    } else {
      size_t n = nameLength(tpl, i + 1);
      if (n > 0) {
        name = tpl.substr(i + 1, n);
        next = i + 1 + n;
      }
    }
    if (name.empty()) {  // no valid reference: the dollar stays
      out.push_back('$');
      ++i;
      continue;
    }
    int g = groupIndex(re, name, groups);
    if (g >= 0 && g <= groups && match[static_cast<size_t>(g)].data() != nullptr) {
      const auto& sub = match[static_cast<size_t>(g)];
      out.append(sub.data(), sub.size());
    }
    i = next;
  }
}

}  // namespace

// Replaces every match of `re` in `s`. An empty match right after the
// previous match is not a match; after an empty match the scan moves on by
// one code point (one byte when that is not UTF-8).
std::string replaceRegex(std::string_view s, const RE2& re, std::string_view tpl) {
  static constexpr char kEmpty[] = "";
  re2::StringPiece text(s.empty() ? kEmpty : s.data(), s.size());
  std::vector<re2::StringPiece> match(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0, copied = 0;
  size_t lastEnd = std::string_view::npos;
  while (pos <= s.size()) {
    if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, match.data(),
                  static_cast<int>(match.size()))) {
      break;
    }
    size_t start = static_cast<size_t>(match[0].data() - text.data());
    size_t end = start + match[0].size();
    if (match[0].empty() && start == lastEnd) {
      if (pos >= s.size()) break;
      utf8proc_int32_t cp = 0;
      size_t n = decode(s, pos, cp);
      pos += n ? n : 1;
      continue;
    }
    out.append(s, copied, start - copied);
    appendExpanded(out, tpl, re, match);
    copied = end;
    lastEnd = end;
    pos = end;
    if (match[0].empty()) {
      if (end >= s.size()) break;
      utf8proc_int32_t cp = 0;
      size_t n = decode(s, end, cp);
      pos += n ? n : 1;
    }
  }
  out.append(s, copied);
  return out;
}

bool applyStringTransformation(const Transformation& t, const VarMap& input, VarMap& output) {
  auto op = opOf(t.Type);
  if (!op) return true;

  std::optional<Value> value = getNestedValue(output, t.In);
  if (!value) value = getNestedValue(input, t.In);
  switch (ensureInOutVariables(t.In, t.Out, t.Optional, value)) {
    case InOut::Proceed:
      break;
    case InOut::Skip:
      return true;
    case InOut::Fail:
      logf("applyStringTransformation {}: missing variables - ending transformations", t.Type);
      return false;
  }

  const std::string text = defaultText(*value);
  std::string result;
  switch (*op) {
    case Op::Trim:
      result = std::string(trimSpace(text));
      break;
    case Op::Lower:
    case Op::Upper:
      result = mapCase(text, *op == Op::Upper);
      break;
    case Op::Replace:
      if (t.Search.empty()) {
        logLine("applyStringTransformation - replace: 'search' is required");
        return t.Optional;
      }
      result = replaceLiteral(text, t.Search, t.Replace);
      break;
    case Op::RegexReplace: {
      if (t.Pattern.empty()) {
        logLine("applyStringTransformation - regex_replace: 'pattern' is required");
        return t.Optional;
      }
      const std::shared_ptr<const RE2> re = cachedRegex(t.PatternRegex.get(), t.Pattern);
      if (!re->ok()) {
        logf("applyStringTransformation - regex_replace parse error: {}", re->error());
        return t.Optional;
      }
      result = replaceRegex(text, *re, t.Replace);
      break;
    }
  }
  logf("applyStringTransformation - {}: {} = '{}' -> {} = '{}'", t.Type, t.In, cutText(text), t.Out,
       cutText(result));
  output.insert_or_assign(t.Out, Value(std::move(result)));
  return true;
}

}  // namespace tq
