/*
 * Checks a configuration folder and returns findings with file, line and column, sorted by place.
 * checkConfig reads each file through readFile, tries the loader's own decoder on its data, then
 * walks the raw values for what decoding does not tell: unknown keys, names that refer to nothing,
 * bad durations, patterns and placeholders. The files share a Tables object, filled by value maps,
 * data sources and actions before flows look names up in it, so the order of the files matters.
 * Each FileCheck keeps its file's text to turn a path like data[3].qos into a position.
 */
#include "engine/config_check.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>

#include "config/loader.h"
#include "core/duration.h"
#include "core/json.h"
#include "core/json_locate.h"
#include "core/text.h"
#include "engine/connector.h"
#include "shaping/math.h"
#include "shaping/template.h"

namespace tq {

namespace {

using namespace std::string_view_literals;

// What the flow executor and the transformation pipeline know. Data source
// and action types are what the connectors describe in the registry.
constexpr std::array kStepTypes = {"get"sv,    "math"sv,   "wait"sv,   "round"sv,
                                   "action"sv, "branch"sv, "string"sv, "throttle"sv};
// knownNames hands these same lists out, so a word added here is accepted by the check and shown
// to callers together.
constexpr std::array kTransformationTypes = {
    "copy"sv,          "math"sv, "template"sv,  "round"sv,     "value_map"sv, "format_date"sv,
    "find_in_array"sv, "trim"sv, "lowercase"sv, "uppercase"sv, "replace"sv,   "regex_replace"sv};
constexpr std::array kConditionOps = {"exists"sv, "=="sv, "!="sv, "<"sv,
                                      ">"sv,      "<="sv, ">="sv, "regex"sv};
constexpr std::array kGetFunctions = {"time"sv, "state"sv, "device"sv, "random"sv, "darkness"sv};
constexpr std::array kActionFunctions = {"set_state"sv, "set_variable"sv};
constexpr std::array kStringFunctions = {"trim"sv, "lowercase"sv, "uppercase"sv, "replace"sv,
                                         "regex_replace"sv};

template <typename C>
bool contains(const C& known, std::string_view word) {
  return std::find(std::begin(known), std::end(known), word) != std::end(known);
}

// Counts insertions, deletions and substitutions while keeping a single row. Before step i, row[j]
// is the distance from the first i-1 letters of `a` to the first j of `b`; `diag` saves the old
// row[j-1], which the loop has just overwritten. From "mth" to "math" the result is 1.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// " (did you mean "x"?)" for the nearest known word, when one is near.
template <typename C>
std::string didYouMean(std::string_view word, const C& known) {
  std::string_view best;
  size_t bestDistance = SIZE_MAX;
  for (std::string_view k : known) {
    size_t d = editDistance(word, k);
    // Strictly less, so of several equally near words the first in the list is offered.
    if (d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  // A word may differ in two places, or in a third of its letters when that is more: two for
  // "wat", four for a word of twelve. For the step type "wat", "wait" is at distance 1 and is
  // suggested. An empty `best` covers an empty list of known words.
  if (best.empty() || bestDistance > std::max<size_t>(2, word.size() / 3)) return {};
  return fmt::format(" (did you mean \"{}\"?)", best);
}

// A text in double quotes as people read it (not JSON-escaped: "<<" stays).
std::string inQuotes(std::string_view s) { return quote(s); }

// The edit distance with adjacent transpositions counted as one edit, for
// "one typo away": a letter wrong, missing, extra or swapped.
size_t typoDistance(std::string_view a, std::string_view b) {
  // The full table is kept, since a swap looks back two rows, which a single rolling row would
  // have lost.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The last two letters are the same pair in reverse order: one edit on top of what precedes
      // them. "tpye" against "type" thus gives 1, where editDistance gives 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Changes only A to Z, whatever the locale; bytes of UTF-8 sequences pass through as they are.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The member that fills `field`: the exact key, else one equal without
// regard to letter case.
struct Member {
  // The key as the file spells it, needed to build a path that can be found in the text. `value`
  // points into the searched map and is valid only as long as that map is.
  std::string key;
  const Value* value = nullptr;
};
std::optional<Member> member(const VarMap& m, std::string_view field) {
  if (auto it = m.find(field); it != m.end()) return Member{it->first, &it->second};
  for (const auto& [k, v] : m) {
    // Only the map's key is lowered, so callers must pass `field` in lower case for this fallback
    // to match.
    if (asciiLower(k) == field) return Member{k, &v};
  }
  return std::nullopt;
}

// Empty for a missing member, for one that is not a text and for an empty text alike; callers that
// must tell these apart use member.
std::string textOf(const VarMap& m, std::string_view field) {
  auto mem = member(m, field);
  return mem && mem->value->isString() ? mem->value->asString() : std::string();
}

// Only the JSON value true counts; the text "true" or the number 1 does not.
bool isTrue(const VarMap& m, std::string_view field) {
  auto mem = member(m, field);
  return mem && mem->value->kind() == Kind::Bool && mem->value->asBool();
}

// `base` and a member key in the loader's path notation.
std::string join(const std::string& base, std::string_view key) {
  // Letters, digits and underscores may stand bare after a dot. Other keys, the empty one
  // included, go into brackets with quotes and backslashes escaped: under "data[0]" the key "my
  // key" becomes data[0]["my key"]. FileCheck::at parses the result again, so both must agree on
  // this notation.
  bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (plain) return base.empty() ? std::string(key) : base + "." + std::string(key);
  std::string q = "[\"";
  for (char c : key) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  return base + q + "\"]";
}

std::string indexed(const std::string& base, size_t i) { return fmt::format("{}[{}]", base, i); }

// The placeholders of a text as the expansion finds them: where each
// begins and ends, and its inside.
struct Placeholder {
  // Byte offsets into the text, `end` being one past the closing braces. `inside` is a view of
  // that text, which must outlive it.
  size_t begin = 0, end = 0;
  std::string_view inside;
};
std::vector<Placeholder> placeholders(std::string_view text) {
  std::vector<Placeholder> out;
  const VarMap* none[] = {nullptr};
  // The expansion is run only for its callback, so that the check sees the same placeholders as
  // the real one. The callback writes nothing and the expanded text is dropped.
  expandByTemplate(text, none, [&](std::string&, size_t begin, std::string_view, bool) {
    // A placeholder is "{{", text without "}", "}}": it ends at the first "}".
    size_t close = text.find('}', begin + 2);
    // For "a{{x}}b", begin is 1 and close is 4, which gives the end 6 and the inside "x".
    out.push_back({begin, close + 2, text.substr(begin + 2, close - begin - 2)});
  });
  return out;
}

// The offset of the first "{{" outside every placeholder.
std::optional<size_t> strayOpening(std::string_view text) {
  const auto found = placeholders(text);
  size_t next = 0;
  // Both lists run forward, so `next` never has to go back. In "{{a}} {{b" the placeholder covers
  // bytes 0 to 4; the opening at 0 is skipped as part of it, and the one at 6 is returned.
  for (size_t p = text.find("{{"); p != std::string_view::npos; p = text.find("{{", p + 1)) {
    while (next < found.size() && found[next].end <= p) ++next;
    if (next < found.size() && found[next].begin <= p) continue;
    return p;
  }
  return std::nullopt;
}

// One file under check.
class FileCheck {
 public:
  // Findings go straight into the caller's vector, shared by the checks of all files, so it must
  // outlive this object.
  FileCheck(std::string path, std::vector<ConfigFinding>& out)
      : path_(std::move(path)), out_(out) {}

  const std::string& path() const { return path_; }
  // Must be called before anything that reports through at(), which looks positions up in this
  // text. Until then only report() with an explicit position makes sense.
  void setText(std::string text) { text_ = std::move(text); }

  void report(size_t line, size_t column, std::string message,
              Severity severity = Severity::Error) {
    out_.push_back({path_, line, column, severity, std::move(message)});
  }
  // At the value under `where` (at its key with `atKey`).
  void at(const std::string& where, std::string message, bool atKey = false,
          Severity severity = Severity::Error) {
    // Decoded values carry no positions, so the place is searched in the file's text anew for each
    // finding.
    JsonPos p = locateJson(text_, parseJsonPath(where), atKey);
    report(p.line, p.column, std::move(message), severity);
  }
  void warnAt(const std::string& where, std::string message, bool atKey = false) {
    at(where, std::move(message), atKey, Severity::Warning);
  }
  // At the member that fills `field` of the object at `where`, or at the object.
  void atField(const std::string& where, const VarMap& object, std::string_view field,
               std::string message, Severity severity = Severity::Error) {
    // The path uses the key as written in the file, since "Type" would not be found under "type".
    // A missing field has no place of its own, so the finding goes to the object that lacks it.
    auto mem = member(object, field);
    at(mem ? join(where, mem->key) : where, std::move(message), false, severity);
  }
  void warnAtField(const std::string& where, const VarMap& object, std::string_view field,
                   std::string message) {
    atField(where, object, field, std::move(message), Severity::Warning);
  }

  // Keys of the object at `where` that fill no field of `kind`. One typo
  // away from a field, the key was meant for it and the field stays unset:
  // an error. Unlike any field (an editor's own keys, a comment), it is only
  // ignored.
  void unknownKeys(const std::string& where, const VarMap& object, RecordKind kind,
                   std::string_view what) {
    const auto known = recordKeys(kind);
    for (const auto& [key, value] : object) {
      if (isRecordKey(kind, key)) continue;
      // Compared in lower case, so that letter case does not add to the distance.
      const std::string lower = asciiLower(key);
      std::string_view meant;
      for (std::string_view k : known) {
        // Two letters are too few to call one of them a typo ("ui", "id").
        if (std::max(lower.size(), k.size()) >= 3 && typoDistance(lower, k) <= 1) {
          meant = k;
          break;
        }
      }
      if (!meant.empty()) {
        at(join(where, key),
           fmt::format("unknown key {} in {}, ignored (did you mean {}?)", inQuotes(key), what,
                       inQuotes(meant)),
           true);
      } else {
        warnAt(join(where, key), fmt::format("unknown key {} in {}, ignored", inQuotes(key), what),
               true);
      }
    }
  }

  // A duration field that does not parse.
  void duration(const std::string& where, const VarMap& object, std::string_view field) {
    std::string text = textOf(object, field);
    // A text with "{{" gets its value only when it is expanded, so it cannot be judged here. Empty
    // stands for unset, and so does a value that is not a text.
    if (text.empty() || text.find("{{") != std::string::npos) return;
    if (auto d = parseDuration(text); !d) {
      atField(where, object, field,
              fmt::format("{}: invalid duration {}: {}", field, inQuotes(text), d.error().message));
    }
  }

  // A text that goes through the placeholder expansion: a placeholder whose
  // name is empty always renders "null", and a "{{" that opens no complete
  // placeholder stays in the text as written. The text itself is not quoted:
  // it may be a password.
  void templateText(const std::string& where, const VarMap& object, std::string_view field) {
    auto mem = member(object, field);
    if (!mem || !mem->value->isString()) return;
    const std::string& text = mem->value->asString();
    if (text.find("{{") == std::string::npos) return;
    for (const Placeholder& p : placeholders(text)) {
      std::string_view inside = trimSpace(p.inside);
      // The name is what stands before the first colon, or the whole inside when there is none.
      // "{{ : x }}" has a colon but nothing in front of it, and is reported like "{{ }}".
      if (trimSpace(inside.substr(0, inside.find(':'))).empty()) {
        warnAtField(where, object, field,
                    fmt::format("{}: placeholder {} names no variable: it always renders null",
                                field, inQuotes(text.substr(p.begin, p.end - p.begin))));
      }
    }
    // Only the first stray opening is reported. The offset counts from 0 and the message from 1,
    // so an opening at offset 6 reads "byte 7".
    if (auto stray = strayOpening(text)) {
      warnAtField(where, object, field,
                  fmt::format("{}: the \"{{{{\" at byte {} opens no placeholder (a placeholder "
                              "is {{{{name}}}}): it stays in the text as written",
                              field, *stray + 1));
    }
  }

  // An arithmetic expression that is expanded, then evaluated. Without a
  // placeholder it is refused before evaluation; with placeholders only what
  // no rendering can change is judged: a byte outside them that the
  // evaluator takes for no token.
  void mathExpression(const std::string& where, const VarMap& object, std::string_view field,
                      std::string_view refused) {
    auto mem = member(object, field);
    if (!mem || !mem->value->isString() || mem->value->asString().empty()) return;
    const std::string& text = mem->value->asString();
    const auto found = placeholders(text);
    // Without a placeholder this is an error in either case: "1+2" is reported although it
    // evaluates. The evaluation only adds its reason to the message when it fails too, and
    // `refused` tells the reader what follows at run time.
    if (found.empty()) {
      auto value = evalMath(text);
      atField(where, object, field,
              fmt::format(
                  "{}: expression {} holds no placeholder{}: {}", field, inQuotes(text),
                  value ? std::string()
                        : fmt::format(" and does not evaluate either ({})", value.error().message),
                  refused));
      return;
    }
    size_t from = 0;
    // One round more than there are placeholders, for the text after the last one. In
    // "{{a}}*{{b}}" the pieces are empty, "*" and empty, so only the "*" is examined.
    for (size_t i = 0; i <= found.size(); ++i) {
      size_t to = i < found.size() ? found[i].begin : text.size();
      for (size_t k = from; k < to; ++k) {
        // Each byte is tried alone, because a token may continue into what a placeholder renders.
        // The first byte refused ends the check with one finding for the expression.
        auto token = tokenizeMath(std::string_view(text).substr(k, 1));
        if (!token) {
          atField(where, object, field,
                  fmt::format("{}: expression {} cannot be evaluated whatever its placeholders "
                              "hold: {}",
                              field, inQuotes(text), token.error().message));
          return;
        }
      }
      if (i < found.size()) from = found[i].end;
    }
  }

  void regex(const std::string& where, const VarMap& object, std::string_view field,
             const Value* value = nullptr) {
    // Without a value from the caller it is looked up by field name; the field still names the
    // place of the finding.
    if (!value) {
      auto mem = member(object, field);
      if (!mem) return;
      value = mem->value;
    }
    // With a placeholder the pattern is known only after expansion.
    if (!value->isString() || value->asString().find("{{") != std::string::npos) return;
    // Quiet keeps RE2 from logging the error itself; it is reported as a finding instead.
    RE2 re(value->asString(), RE2::Quiet);
    if (!re.ok()) {
      atField(where, object, field,
              fmt::format("{}: invalid regular expression {}: {}", field,
                          inQuotes(value->asString()), re.error()));
    }
  }

 private:
  std::string path_;
  std::string text_;
  std::vector<ConfigFinding>& out_;
};

struct FileData {
  Value data;
  std::string key;  // the key that holds it in the file ("data", "Data", ...)
};

// Reads a file and its envelope; its "data" when both are sound.
std::optional<FileData> readFile(FileCheck& f) {
  // Never open anything but a regular file: a FIFO would block the check
  // (and the reload that runs it), a device could be endless.
  struct stat st {};
  // stat follows links, so a link to a regular file passes. When stat itself fails, nothing is
  // reported here and the read below decides.
  if (::stat(f.path().c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    f.report(1, 1, "not a regular file");
    return std::nullopt;
  }
  auto text = readConfigText(f.path());
  if (!text) {
    f.report(1, 1, text.error().message);
    return std::nullopt;
  }
  // Set before decoding, because the envelope checks below already locate their findings in it.
  f.setText(*text);
  auto json = decodeJson(*text, {.keepIntegers = true});
  if (!json) {
    // Where and as the daemon's loader reports it.
    const JsonError e = describeJsonError(*text, json.error().message);
    f.report(e.pos.line, e.pos.column, "invalid JSON: " + e.message);
    return std::nullopt;
  }
  if (!json->isMap()) {
    f.report(1, 1, R"(expected an object {"version": 1, "data": ...})");
    return std::nullopt;
  }
  // Done ahead of parseVersioned, so that a misspelled envelope key is still reported when the
  // envelope is then refused.
  f.unknownKeys("", json->asMap(), RecordKind::Envelope, "the file's envelope");
  auto data = parseVersioned(f.path(), *text);
  if (!data) {
    std::string message = data.error().message;
    // formatFinding puts the path in front of each message, so a path already there would appear
    // twice.
    if (message.starts_with(f.path() + ": ")) message = message.substr(f.path().size() + 2);
    f.atField("", json->asMap(), "version", message);
    return std::nullopt;
  }
  auto key = member(json->asMap(), "data");
  return FileData{std::move(*data), key ? key->key : std::string("data")};
}

// A wrong kind in "data": "data[3].qos: number 300 out of range (0 to 255)".
void decodeFailure(FileCheck& f, const FileData& file, const std::string& message,
                   std::string_view consequence = "the file is not loaded") {
  // The decoder's message starts with the path of the wrong value. "data[3].qos: number 300 out of
  // range" gives the path data[3].qos; a message without ": " is placed at the data as a whole.
  auto colon = message.find(": ");
  std::string where = colon == std::string::npos ? "data" : message.substr(0, colon);
  // The loader names the member "data" in whatever case the file writes it.
  if (where.starts_with("data")) where = join("", file.key) + where.substr(4);
  f.at(where, fmt::format("{}; {}", message, consequence));
}

// A file path the daemon opens as written: relative, it resolves against the
// daemon's working folder, which is this process's for the daemon's own
// check and "/" for a service.
void relativePath(FileCheck& f, const std::string& where, const VarMap& object,
                  std::string_view field) {
  auto mem = member(object, field);
  if (!mem || !mem->value->isString()) return;
  std::string_view path = mem->value->asString();
  // ":memory:" is SQLite's name for a database without a file. A path that begins with a
  // placeholder may turn out absolute.
  if (path.empty() || path == ":memory:" || path.starts_with("{{")) return;
  std::string_view file = path;
  // SQLite also takes URIs. "file:db/x.sqlite?mode=ro" is reduced to "db/x.sqlite", which is
  // relative and gets the warning; with "//" after the scheme it is left alone.
  if (file.starts_with("file:")) {
    file.remove_prefix(5);
    if (file.starts_with("//") || file.empty() || file.starts_with("{{")) return;
    if (auto q = file.find('?'); q != std::string_view::npos) file = file.substr(0, q);
  }
  if (file.starts_with("/")) return;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // Without a working folder there is nothing to resolve against, so no warning is given.
  if (ec) return;
  f.warnAtField(where, object, field,
                fmt::format("{}: {} is relative: it resolves against the daemon's working "
                            "folder, {} for one started in {} (a service starts in /)",
                            field, inQuotes(path), (cwd / file).string(), cwd.string()));
}

// The types of a kind the connectors describe, by name.
std::vector<std::string_view> describedNames(const Registry& registry, TypeKind kind) {
  // The names are views of what the registry describes and must not outlive it.
  std::vector<std::string_view> out;
  for (const TypeInfo* t : registry.described(kind)) out.push_back(t->name);
  return out;
}

// The fields of a described type that its connector expands.
void templateFields(FileCheck& f, const std::string& where, const VarMap& object,
                    const TypeInfo* info) {
  // A type without a description does not tell which of its fields are expanded, so none are
  // checked.
  if (!info) return;
  for (const FieldInfo& field : info->fields) {
    if (field.templated) f.templateText(where, object, field.name);
  }
}

// A missing type is reported at the object, an unknown one at its "type" member with the nearest
// known word. `alsoKnown` lets a caller accept a type that is registered but not described; such a
// type passes but is not among the suggestions.
template <typename C>
void checkType(FileCheck& f, const std::string& where, const VarMap& object, std::string_view what,
               const C& known, bool alsoKnown = false) {
  std::string type = textOf(object, "type");
  if (type.empty()) {
    f.at(where, fmt::format("{} without a type", what));
  } else if (!contains(known, type) && !alsoKnown) {
    f.atField(where, object, "type",
              fmt::format("unknown {} type {}{}", what, inQuotes(type), didYouMean(type, known)));
  }
}

// What the files define, for the checks of the names that refer to it. A
// table whose file did not load is unknown: names in it are not checked.
struct Tables {
  // Points at the objects inside the decoded data_sources.json, so that data must stay alive until
  // the flows are checked.
  std::map<std::string, const VarMap*, std::less<>> sources;
  bool sourcesKnown = false;
  std::set<std::string, std::less<>> actions;
  bool actionsKnown = false;
  std::set<std::string, std::less<>> valueMaps;
  bool valueMapsKnown = false;
};

void checkTransformations(FileCheck& f, const std::string& where, const VarMap& owner,
                          const Tables& tables) {
  auto list = member(owner, "transformations");
  if (!list || !list->value->isList()) return;
  const std::string base = join(where, list->key);
  const List& items = list->value->asList();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].isMap()) continue;
    const std::string at = indexed(base, i);
    const VarMap& t = items[i].asMap();
    f.unknownKeys(at, t, RecordKind::Transformation, "a transformation");
    checkType(f, at, t, "transformation", kTransformationTypes);
    const std::string type = textOf(t, "type");
    // A missing "map" gives the empty name, which is then looked up like others. If
    // value_maps.json did not load, nothing is said about the name here.
    if (type == "value_map" && tables.valueMapsKnown) {
      std::string name = textOf(t, "map");
      if (!tables.valueMaps.contains(name)) {
        f.atField(at, t, "map",
                  fmt::format("value map {} is not defined in value_maps.json{}", inQuotes(name),
                              didYouMean(name, tables.valueMaps)));
      }
    }
    if (type == "regex_replace") f.regex(at, t, "pattern");
    if (type == "math" || type == "template") f.templateText(at, t, "in");
    if (type == "math") {
      // "optional" changes only the consequence named in the message, not whether the expression
      // is refused.
      f.mathExpression(at, t, "in",
                       isTrue(t, "optional") ? "the transformation is always skipped"
                                             : "the transformation always fails");
    }
    if (type == "format_date" && textOf(t, "in_format").empty()) {
      // The empty layout reads only the empty text, which is refused as input.
      f.atField(at, t, "in_format",
                "format_date without an in_format: no input text can be read, so the "
                "transformation never succeeds");
    }
  }
}

// Besides reporting, this fills tables.sources for the checks of flows. It leaves sourcesKnown
// alone: the caller sets that only when the loader's decoder accepted the whole file.
void checkSources(FileCheck& f, const std::string& base, const Value& data,
                  const Registry& registry, Tables& tables) {
  if (!data.isList()) return;
  const List& items = data.asList();
  std::map<std::string, size_t, std::less<>> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].isMap()) continue;
    const std::string at = indexed(base, i);
    const VarMap& s = items[i].asMap();
    f.unknownKeys(at, s, RecordKind::DataSource, "a data source");
    const std::string id = textOf(s, "id");
    if (id.empty()) {
      f.at(at, "data source without an id");
    } else if (!seen.emplace(id, i).second) {
      f.warnAtField(
          at, s, "id",
          fmt::format("duplicate data source id {}: this one replaces the earlier", inQuotes(id)));
    }
    // Assigned rather than inserted, so a later duplicate replaces the earlier one here as well,
    // and flows are judged against the one that counts.
    tables.sources[id] = &s;
    const std::string type = textOf(s, "type");
    const TypeInfo* info = registry.described(TypeKind::DataSource, type);
    checkType(f, at, s, "data source", describedNames(registry, TypeKind::DataSource),
              info || registry.fetcher(type));
    // Needs a description: for a type known only by its fetcher there is nothing to ask whether it
    // can be a trigger.
    if (isTrue(s, "trigger") && info && !info->trigger) {
      f.atField(at, s, "trigger",
                fmt::format("a data source of type {} cannot be a trigger", inQuotes(type)));
    }
    // Only a missing "enabled" is worth a warning; an explicit false says that the trigger is
    // meant to be off.
    if (isTrue(s, "trigger") && !member(s, "enabled")) {
      f.warnAt(at, fmt::format("trigger {} has no \"enabled\", so it is off: add \"enabled\": "
                               "true to start it (or false to say so)",
                               inQuotes(id)));
    }
    if (type == "file" || type == "sqlite") relativePath(f, at, s, "path");
    for (auto field : {"interval"sv, "initial_delay"sv, "timeout"sv, "cache_ttl"sv}) {
      f.duration(at, s, field);
    }
    if (textOf(s, "format") == "regex") f.regex(at, s, "pattern");
    templateFields(f, at, s, info);
    if (auto args = member(s, "args"); args && args->value->isList()) {
      const List& a = args->value->asList();
      for (size_t k = 0; k < a.size(); ++k) {
        // Only arguments written as objects have keys to check; plain values are passed over.
        if (a[k].isMap()) {
          f.unknownKeys(indexed(join(at, args->key), k), a[k].asMap(), RecordKind::TypedArg,
                        "a method argument");
        }
      }
    }
  }
}

// Needs tables.valueMaps, which checkConfig fills before it comes to the data sources.
void checkSourceTransformations(FileCheck& f, const std::string& base, const Value& data,
                                const Tables& tables) {
  if (!data.isList()) return;
  const List& items = data.asList();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].isMap()) checkTransformations(f, indexed(base, i), items[i].asMap(), tables);
  }
}

void checkActions(FileCheck& f, const std::string& base, const Value& data,
                  const Registry& registry, Tables& tables) {
  if (!data.isList()) return;
  const List& items = data.asList();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].isMap()) continue;
    const std::string at = indexed(base, i);
    const VarMap& a = items[i].asMap();
    f.unknownKeys(at, a, RecordKind::Action, "an action");
    const std::string id = textOf(a, "id");
    if (id.empty()) {
      f.at(at, "action without an id");
    } else if (!tables.actions.insert(id).second) {
      f.warnAtField(
          at, a, "id",
          fmt::format("duplicate action id {}: this one replaces the earlier", inQuotes(id)));
    }
    const std::string type = textOf(a, "type");
    const TypeInfo* info = registry.described(TypeKind::Action, type);
    checkType(f, at, a, "action", describedNames(registry, TypeKind::Action),
              info || registry.action(type));
    if (type == "sqlite_query") {
      // Follows the field that is in use: "path" when it holds a text, else "address".
      relativePath(f, at, a, textOf(a, "path").empty() ? "address" : "path");
    }
    f.duration(at, a, "timeout");
    templateFields(f, at, a, info);
  }
}

// `stepIds` must hold the ids of the whole flow before the first call, since a goto may name a
// later step.
void checkStep(FileCheck& f, const std::string& at, const VarMap& s, const std::string& flowId,
               const std::set<std::string, std::less<>>& stepIds, const Tables& tables,
               const Registry& registry) {
  f.unknownKeys(at, s, RecordKind::Step, "a step");
  checkType(f, at, s, "step", kStepTypes);
  const std::string type = textOf(s, "type");
  const std::string function = textOf(s, "function");
  auto unknownFunction = [&](const auto& known) {
    // An empty function means that the step has none, which is judged by the step type below.
    if (!function.empty() && !contains(known, function)) {
      f.atField(at, s, "function",
                fmt::format("unknown function {} for a {} step{}", inQuotes(function), type,
                            didYouMean(function, known)));
    }
  };
  if (type == "get") {
    unknownFunction(kGetFunctions);
    const std::string source = textOf(s, "source");
    // A function takes precedence: when one is given, "source" is not looked up. Without one, a
    // source is required, and it is compared with the table only if the data sources loaded.
    if (function.empty() && source.empty()) {
      f.at(at, "a get step needs a source or a function");
    } else if (function.empty() && tables.sourcesKnown && !tables.sources.contains(source)) {
      std::vector<std::string_view> ids;
      for (const auto& [id, ds] : tables.sources) ids.push_back(id);
      f.atField(at, s, "source",
                fmt::format("data source {} does not exist{}", inQuotes(source),
                            didYouMean(source, ids)));
    }
  } else if (type == "action") {
    unknownFunction(kActionFunctions);
    const std::string action = textOf(s, "action");
    // An id that is not configured stands for the action type of that name.
    const bool isType = registry.described(TypeKind::Action, action) || registry.action(action);
    if (function.empty() && action.empty()) {
      f.at(at, "an action step needs an action or a function");
    } else if (function.empty() && tables.actionsKnown && !tables.actions.contains(action) &&
               !isType) {
      std::vector<std::string_view> names(tables.actions.begin(), tables.actions.end());
      // Suggestions draw on configured ids and described types, since either may stand in
      // "action".
      for (std::string_view t : describedNames(registry, TypeKind::Action)) names.push_back(t);
      f.atField(at, s, "action",
                fmt::format("action {} is neither a configured action nor an action type{}",
                            inQuotes(action), didYouMean(action, names)));
    }
  } else if (type == "string") {
    unknownFunction(kStringFunctions);
  }
  if (auto params = member(s, "params"); params && params->value->isMap()) {
    const std::string pat = join(at, params->key);
    const VarMap& p = params->value->asMap();
    if (type == "wait" || type == "throttle") f.duration(pat, p, "duration");
    if (type == "string" && function == "regex_replace") f.regex(pat, p, "pattern");
    // The parameters the handler expands.
    for (const auto& entry : p) {
      const std::string& key = entry.first;
      // A get step expands its parameters only when it reads a source, and an action step all but
      // "variable" and "static". A string step leaves out "out", and a math step expands "in"
      // alone. Other step types expand none, so a "{{" there is not remarked on.
      bool expanded = (type == "get" && function.empty()) ||
                      (type == "action" && key != "variable" && key != "static") ||
                      (type == "string" && key != "out") || (type == "math" && key == "in");
      if (expanded) f.templateText(pat, p, key);
    }
    if (type == "math") {
      // Parameter names are matched exactly.
      auto in = p.find("in"), out = p.find("out");
      // A key such as "In" does not count here, unlike the record fields that member finds in
      // other letter case.
      if (in == p.end() || out == p.end() || !in->second.isString() || !out->second.isString()) {
        f.at(pat, "a math step needs the texts \"in\" and \"out\" in params: it always fails");
      } else {
        f.mathExpression(pat, p, "in", "the math step always fails");
      }
    }
  } else if (type == "math") {
    // Reached when params is missing or is not an object; the finding then goes to the step, as
    // there is no object to point at.
    f.at(at, "a math step needs the texts \"in\" and \"out\" in params: it always fails");
  }
  for (auto field : {"goto"sv, "goto_alt"sv}) {
    std::string target = textOf(s, field);
    // "end" is accepted without a step of that name. An empty target counts as unset.
    if (!target.empty() && target != "end" && !stepIds.contains(target)) {
      f.atField(at, s, field,
                fmt::format("{} {} names no step of flow {}{}", field, inQuotes(target),
                            inQuotes(flowId), didYouMean(target, stepIds)));
    }
  }
  if (auto conditions = member(s, "if"); conditions && conditions->value->isList()) {
    const List& c = conditions->value->asList();
    for (size_t k = 0; k < c.size(); ++k) {
      if (!c[k].isMap()) continue;
      const std::string cat = indexed(join(at, conditions->key), k);
      const VarMap& cond = c[k].asMap();
      f.unknownKeys(cat, cond, RecordKind::Condition, "a condition");
      const std::string op = textOf(cond, "op");
      if (!contains(kConditionOps, op)) {
        f.atField(cat, cond, "op",
                  op.empty() ? std::string("condition without an op")
                             : fmt::format("unknown condition op {}{}", inQuotes(op),
                                           didYouMean(op, kConditionOps)));
      }
      // Only a constant right side can be compiled ahead; one that comes from elsewhere is not
      // checked here.
      if (op == "regex") {
        if (auto right = member(cond, "right_const"))
          f.regex(cat, cond, "right_const", right->value);
      }
    }
  }
}

void checkFlows(FileCheck& f, const std::string& base, const Value& data, const Tables& tables,
                const Registry& registry) {
  if (!data.isList()) return;
  const List& items = data.asList();
  std::set<std::string, std::less<>> flowIds;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].isMap()) continue;
    const std::string at = indexed(base, i);
    const VarMap& flow = items[i].asMap();
    f.unknownKeys(at, flow, RecordKind::Flow, "a flow");
    const std::string id = textOf(flow, "id");
    if (id.empty()) {
      f.at(at, "flow without an id");
    } else if (!flowIds.insert(id).second) {
      f.warnAtField(at, flow, "id",
                    fmt::format("duplicate flow id {}: both flows run", inQuotes(id)));
    }
    if (!member(flow, "enabled")) {
      f.warnAt(at, fmt::format("flow {} has no \"enabled\", so no trigger starts it: add "
                               "\"enabled\": true (or false to say so)",
                               inQuotes(id)));
    }
    if (auto triggers = member(flow, "triggers"); triggers && triggers->value->isList()) {
      const List& t = triggers->value->asList();
      for (size_t k = 0; k < t.size(); ++k) {
        if (!t[k].isString()) continue;
        const std::string& name = t[k].asString();
        const std::string tat = indexed(join(at, triggers->key), k);
        auto source = tables.sources.find(name);
        // If data_sources.json did not load, a trigger name is not judged: the table may lack
        // sources that the file does define.
        if (!tables.sourcesKnown) {
          continue;
        } else if (source == tables.sources.end()) {
          // The control socket's "trigger" fires any id: only it starts this.
          std::vector<std::string_view> ids;
          for (const auto& [sid, ds] : tables.sources) ids.push_back(sid);
          f.warnAt(tat, fmt::format("trigger {} names no data source{}: only a client's "
                                    "\"trigger\" request fires it",
                                    inQuotes(name), didYouMean(name, ids)));
        } else if (!isTrue(*source->second, "trigger")) {
          f.warnAt(tat, fmt::format("data source {} is not a trigger (its \"trigger\" is not "
                                    "true): only a client's \"trigger\" request fires it",
                                    inQuotes(name)));
        }
      }
    }
    auto steps = member(flow, "steps");
    if (!steps || !steps->value->isList()) continue;
    const List& st = steps->value->asList();
    // Two passes over the steps: the first collects the ids, the second checks each step against
    // the complete set, so that a goto to a later step is not reported as unknown.
    std::set<std::string, std::less<>> stepIds;
    for (size_t k = 0; k < st.size(); ++k) {
      if (!st[k].isMap()) continue;
      std::string sid = textOf(st[k].asMap(), "id");
      if (sid.empty()) continue;
      if (!stepIds.insert(sid).second) {
        f.warnAtField(indexed(join(at, steps->key), k), st[k].asMap(), "id",
                      fmt::format("duplicate step id {} in flow {}: goto reaches the last one",
                                  inQuotes(sid), inQuotes(id)));
      }
    }
    for (size_t k = 0; k < st.size(); ++k) {
      if (st[k].isMap()) {
        checkStep(f, indexed(join(at, steps->key), k), st[k].asMap(), id, stepIds, tables,
                  registry);
      }
    }
  }
}

}  // namespace

std::vector<ConfigFinding> checkConfig(const std::string& dir, const Registry* types) {
  // Stands in when no registry is given. Static, so that the reference to it holds for the whole
  // call.
  static const Registry kNone;
  const Registry& registry = types ? *types : kNone;
  std::vector<ConfigFinding> out;
  Tables tables;

  // Value maps first: transformations in data sources name them.
  FileCheck maps(configFilePath(dir, "value_maps.json"), out);
  if (auto file = readFile(maps)) {
    if (auto decoded = decodeValueMaps(file->data)) {
      tables.valueMapsKnown = true;
      for (const auto& [name, m] : *decoded) tables.valueMaps.insert(name);
    } else {
      decodeFailure(maps, *file, decoded.error().message);
    }
  }

  FileCheck sources(configFilePath(dir, "data_sources.json"), out);
  // Declared outside the if, because tables.sources points into its data and checkFlows reads it
  // much later.
  auto sourceFile = readFile(sources);
  if (sourceFile) {
    if (auto decoded = decodeDataSources(sourceFile->data)) {
      tables.sourcesKnown = true;
    } else {
      decodeFailure(sources, *sourceFile, decoded.error().message);
    }
    // Runs even after the decoder refused the data, so one check shows as many findings as it can.
    // With sourcesKnown left false, flows do not complain about names from a refused file.
    checkSources(sources, join("", sourceFile->key), sourceFile->data, registry, tables);
    checkSourceTransformations(sources, join("", sourceFile->key), sourceFile->data, tables);
  }

  FileCheck actions(configFilePath(dir, "actions.json"), out);
  if (auto file = readFile(actions)) {
    if (auto decoded = decodeActions(file->data)) {
      tables.actionsKnown = true;
    } else {
      decodeFailure(actions, *file, decoded.error().message);
    }
    checkActions(actions, join("", file->key), file->data, registry, tables);
  }

  FileCheck flows(configFilePath(dir, "flows.json"), out);
  if (auto file = readFile(flows)) {
    // Decoded only to find errors; the walk below works on the raw data, which still has the
    // unknown keys and the paths.
    if (auto decoded = decodeFlows(file->data); !decoded) {
      decodeFailure(flows, *file, decoded.error().message);
    }
    checkFlows(flows, join("", file->key), file->data, tables, registry);
  }

  FileCheck secret(configFilePath(dir, "secret.json"), out);
  struct stat lst {};
  // lstat looks at the link itself, where stat would report the file behind it. This comes before
  // readFile, which would follow the link.
  if (::lstat(secret.path().c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    secret.report(1, 1, "a symbolic link: the daemon reads the secret only from a file itself");
  } else if (::lstat(secret.path().c_str(), &lst) == 0 && S_ISREG(lst.st_mode) &&
             static_cast<uint64_t>(lst.st_size) >= kMaxSecretFileSize) {
    // A size equal to the constant is already refused, hence "at most" one byte less in the
    // message.
    secret.report(1, 1,
                  fmt::format("too large ({} bytes): the daemon reads a secret file of at most {}",
                              lst.st_size, kMaxSecretFileSize - 1));
  } else if (auto file = readFile(secret)) {
    const std::string base = join("", file->key);
    if (auto decoded = decodeSecret(file->data); !decoded) {
      decodeFailure(secret, *file, decoded.error().message);
    } else {
      if (file->data.isMap()) {
        secret.unknownKeys(base, file->data.asMap(), RecordKind::Secret, "the secret file");
      }
      // Judged on the decoded record, so the key counts in whatever form the decoder takes it.
      if (decoded->SharedSecret.empty()) {
        secret.warnAt(base, "no shared_secret: no client can authenticate");
      }
    }
    struct stat st {};
    // 044 is the read bit of group and of others: mode 0640 leaves 040 and is reported, 0600
    // leaves 0. The message masks with 07777 to drop the file type from the mode.
    if (::stat(secret.path().c_str(), &st) == 0 && (st.st_mode & 044) != 0) {
      secret.report(1, 1,
                    fmt::format("readable by group or others (mode {:04o}); "
                                "make it the owner's alone: chmod 600",
                                st.st_mode & 07777),
                    Severity::Warning);
    }
  }

  // Optional: checked when it is there.
  FileCheck settings(configFilePath(dir, "settings.json"), out);
  struct stat sst {};
  // Only a file that is not there is passed over in silence. A link whose target is missing
  // satisfies lstat, and other errors differ from ENOENT; both go on to readFile.
  if (::lstat(settings.path().c_str(), &sst) == 0 || errno != ENOENT) {
    if (auto file = readFile(settings)) {
      if (file->data.isMap()) {
        settings.unknownKeys(join("", file->key), file->data.asMap(), RecordKind::Settings,
                             "the settings");
      }
      if (auto decoded = decodeSettings(file->data); !decoded) {
        // Names its own consequence, as a bad settings file is ignored as a whole while the
        // default text speaks of a file that is not loaded.
        decodeFailure(settings, *file, decoded.error().message, "the settings are ignored");
      }
    }
  }

  // Findings were added in the order of the checks, not of the text. The sort is stable, so
  // several at the same place keep the order in which they were made.
  std::stable_sort(out.begin(), out.end(), [](const ConfigFinding& a, const ConfigFinding& b) {
    return std::tie(a.file, a.line, a.column) < std::tie(b.file, b.line, b.column);
  });
  return out;
}

// The views refer to string literals, so they stay valid for the life of the process.
std::vector<std::string_view> knownNames(KnownNames which) {
  auto list = [](const auto& known) {
    return std::vector<std::string_view>(std::begin(known), std::end(known));
  };
  switch (which) {
    case KnownNames::StepTypes:
      return list(kStepTypes);
    case KnownNames::ConditionOps:
      return list(kConditionOps);
    case KnownNames::TransformationTypes:
      return list(kTransformationTypes);
    case KnownNames::GetFunctions:
      return list(kGetFunctions);
    case KnownNames::ActionFunctions:
      return list(kActionFunctions);
    case KnownNames::StringFunctions:
      return list(kStringFunctions);
  }
  // Reached only by a value outside the enumerators; it gives an empty list.
  return {};
}

std::string_view severityName(Severity s) { return s == Severity::Error ? "error" : "warning"; }

// The form compilers use, which many editors can jump to, such as "flows.json:3:7: error: flow
// without an id".
std::string formatFinding(const ConfigFinding& f) {
  return fmt::format("{}:{}:{}: {}: {}", f.file, f.line, f.column, severityName(f.severity),
                     f.message);
}

}  // namespace tq
