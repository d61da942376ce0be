/*
 * Turns a payload into named variables, with the format choosing between JSON, configuration
 * lines, a regular expression, splitting by a delimiter, and the raw text. An empty format means
 * JSON. The readers are independent of each other; only the regular expression one uses the
 * caller's cache slot. Unusable parameters and bad JSON are errors, whereas a pattern that does
 * not match gives an empty map.
 */
#include "shaping/payload.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "shaping/regex.h"

namespace tq {

namespace {

Result<VarMap> parseJson(std::string_view payload) {
  auto v = decodeJson(payload);
  if (!v) return std::unexpected(v.error());
  switch (v->kind()) {
    case Kind::Map:
      // The map was just made: taken over, not copied.
      return std::move(v->mutableMap());
    case Kind::Null:
      // A JSON null counts as an object without members.
      return VarMap{};
    case Kind::List:
      return fail("json: top-level value must be an object, not an array");
    case Kind::String:
      return fail("json: top-level value must be an object, not a string");
    case Kind::Bool:
      return fail("json: top-level value must be an object, not a boolean");
    default:
      return fail("json: top-level value must be an object, not a number");
  }
}

// Strips any run of either quote from both ends without pairing them, so '"a"' in mixed quotes
// becomes a, and a lone quote at one end goes too.
std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// Has no failure path: a line that is not blank, a comment or a section header becomes a key.
VarMap parseConf(std::string_view payload) {
  VarMap result;
  // The current section's map, inside `result`; null at the top level.
  // Only key lines at the top level replace entries of `result`, so while a
  // section is current its entry stays a map.
  VarMap* section = nullptr;
  size_t pos = 0;
  // Equality is allowed so that a payload ending in a line feed gets one last empty line, which is
  // skipped. After a line without a line feed, pos is set past the size to end the loop.
  while (pos <= payload.size()) {
    size_t lf = payload.find('\n', pos);
    std::string_view line =
        trimSpace(payload.substr(pos, lf == std::string_view::npos ? lf : lf - pos));
    pos = lf == std::string_view::npos ? payload.size() + 1 : lf + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view name = line.substr(1, line.size() - 2);
      // A section that appears again continues the same map, so its keys add up.
      auto it = result.find(name);
      if (it == result.end()) {
        it = result.emplace(std::string(name), Value(VarMap{})).first;
      } else if (!it->second.isMap()) {
        // The name was a key line before: the section replaces it.
        it->second = Value(VarMap{});
      }
      // "[]" leads back to the top level.
      section = name.empty() ? nullptr : &it->second.mutableMap();
      continue;
    }
    // Only the first "=" splits: "a=b=c" gives a the value "b=c". A line without one is a key as a
    // whole, with the value "true".
    size_t eq = line.find('=');
    std::string key(trimSpace(line.substr(0, eq)));
    Value value("true");
    if (eq != std::string_view::npos) value = Value(stripQuotes(trimSpace(line.substr(eq + 1))));
    VarMap& target = section ? *section : result;
    // The last of several equal keys in a section wins.
    target.insert_or_assign(std::move(key), std::move(value));
  }
  return result;
}

Result<VarMap> parseRegex(std::string_view payload, std::string_view pattern, RegexSlot* cache) {
  if (pattern.empty()) return fail("regex format requires a pattern");
  // Holding a share keeps the compiled pattern alive for the whole match, whatever happens to the
  // slot.
  const std::shared_ptr<const RE2> compiled = cachedRegex(cache, pattern);
  const RE2& re = *compiled;
  if (!re.ok()) return fail(re.error());
  const int groups = re.NumberOfCapturingGroups();
  // One more than the groups, as entry 0 receives the whole match.
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups) + 1);
  static constexpr char kEmpty[] = "";
  // An empty view may hold a null pointer, so the match is given a real address instead.
  re2::StringPiece text(payload.empty() ? kEmpty : payload.data(), payload.size());
  VarMap result;
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, match.data(), groups + 1)) return result;
  const auto& names = re.CapturingGroupNames();
  for (int g = 1; g <= groups; ++g) {
    auto it = names.find(g);
    // Unnamed groups are numbered by position, counting named ones: (a)(?P<x>b)(c) gives arg1, x
    // and arg3.
    std::string key = it != names.end() ? it->second : fmt::format("arg{}", g);
    const auto& sub = match[static_cast<size_t>(g)];
    // A group that took no part in the match has a null pointer; its key is still set, to empty
    // text.
    result.insert_or_assign(std::move(key),
                            Value(std::string(sub.data() ? sub.data() : "", sub.size())));
  }
  return result;
}

Result<VarMap> parseSplit(std::string_view payload, std::string_view delimiter) {
  // An empty delimiter would be found at the same position again and again, and the loop below
  // would not end.
  if (delimiter.empty()) return fail("split format requires a delimiter parameter");
  VarMap result;
  size_t pos = 0;
  // Numbering starts at arg0, unlike the regex groups. Empty pieces keep their place: "a,,b" gives
  // a, empty text and b, and an empty payload still gives arg0.
  for (size_t i = 0;; ++i) {
    size_t hit = payload.find(delimiter, pos);
    std::string_view piece = payload.substr(pos, hit == std::string_view::npos ? hit : hit - pos);
    result.emplace(fmt::format("arg{}", i), Value(trimSpace(piece)));
    if (hit == std::string_view::npos) break;
    pos = hit + delimiter.size();
  }
  return result;
}

}  // namespace

Result<VarMap> parsePayload(std::string_view format, std::string_view payload,
                            std::string_view pattern, std::string_view delimiter,
                            RegexSlot* cache) {
  if (format.empty() || format == "json") return parseJson(payload);
  if (format == "conf") return parseConf(payload);
  if (format == "regex") return parseRegex(payload, pattern, cache);
  if (format == "split") return parseSplit(payload, delimiter);
  if (format == "raw") {
    VarMap result;
    // The body keeps its surrounding white space; arg0 holds the trimmed text.
    result.emplace("body", Value(payload));
    result.emplace("arg0", Value(trimSpace(payload)));
    return result;
  }
  return fail(fmt::format("unsupported format: {}", format));
}

}  // namespace tq
