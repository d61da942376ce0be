#include "shaping/transform.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/text.h"
#include "shaping/date_layout.h"
#include "shaping/inout.h"
#include "shaping/math.h"
#include "shaping/string_transform.h"
#include "shaping/template.h"
#include "shaping/value_path.h"

namespace tq {

namespace {

enum class Outcome { Done, Skipped, Failed };

// Where the running pipeline reports why it failed, when its caller asked.
thread_local std::string* failureText = nullptr;

// Logs `text`, the line of a transformation that ends the pipeline, and
// keeps it for the caller. Such a line may quote outside values (what an
// expression or a date could not read): it is cut like any record of them.
Outcome failedWith(std::string text) {
  if (text.size() > kRecordErrorLimit) text = cutText(text, kRecordErrorLimit);
  logLine(text);
  if (failureText) *failureText = std::move(text);
  return Outcome::Failed;
}

// The input of a transformation: `In` looked up in the output map first and
// then in the input map.
struct Lookup {
  std::optional<Value> value;
  bool fromOutput = false;
};

Lookup lookUp(std::string_view path, const VarMap& input, const VarMap& output) {
  if (auto v = getNestedValue(output, path)) return {std::move(v), true};
  return {getNestedValue(input, path), false};
}

// The text of a text-like value without copying it, or nullptr.
const std::string* textOf(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
    case Kind::ObjectPath:
    case Kind::Signature:
      return &v.asString();
    default:
      return nullptr;
  }
}

// The in/out check with the type's "missing variables" line. nullopt: go on.
std::optional<Outcome> checkInOut(const Transformation& t, const Lookup& in,
                                  std::string_view type) {
  switch (ensureInOutVariables(t.In, t.Out, t.Optional, in.value)) {
    case InOut::Fail:
      return failedWith(
          fmt::format("applyTransformations {}: missing variables - ending transformations", type));
    case InOut::Skip:
      return Outcome::Skipped;
    case InOut::Proceed:
      break;
  }
  return std::nullopt;
}

Outcome doCopy(const Transformation& t, const VarMap& input, VarMap& output) {
  Lookup in = lookUp(t.In, input, output);
  if (auto done = checkInOut(t, in, "copy")) return *done;
  // The value itself always comes from the input map, even when an earlier
  // output of the same name passed the check above.
  std::optional<Value> read = in.fromOutput ? getNestedValue(input, t.In) : std::move(in.value);
  if (read) {
    output.insert_or_assign(t.Out, *read);
  } else if (!t.Optional) {
    return failedWith(
        fmt::format("applyTransformations - copy: required input path '{}' not found", t.In));
  }
  static const Value kNull;
  auto stored = output.find(t.Out);
  logf("applyTransformations - copy: {} = {} -> {} = {}", t.In, cutValueText(read ? *read : kNull),
       t.Out, cutValueText(stored != output.end() ? stored->second : kNull));
  return Outcome::Done;
}

// A step that cannot finish: an optional one is skipped with `skipped`
// logged, any other ends the list with `failed` and the end noted.
Outcome stepFailed(const Transformation& t, const std::string& skipped, const std::string& failed) {
  if (t.Optional) {
    logLine(skipped.size() > kRecordErrorLimit ? cutText(skipped, kRecordErrorLimit) : skipped);
    return Outcome::Skipped;
  }
  return failedWith(failed + " - ending transformations");
}

Outcome stepFailed(const Transformation& t, const std::string& message) {
  return stepFailed(t, message, message);
}

// The checks of `In` and `Out` shared by "math" and "template".
std::optional<Outcome> checkExpression(const Transformation& t) {
  if (t.In.empty()) {
    return stepFailed(t, "applyTransformations - optional input variable not found: ",
                      "applyTransformations - input variable not found: ");
  }
  if (t.Out.empty()) {
    return failedWith(fmt::format("applyTransformations - no output specified: {}", t.Out));
  }
  return std::nullopt;
}

Outcome doMath(const Transformation& t, const VarMap& input, VarMap& output) {
  if (auto o = checkExpression(t)) return *o;
  std::string expr = expandByTemplate(t.In, output, input);
  // An expression without any placeholder (constants only) is refused.
  if (expr.empty() || expr == t.In) {
    return stepFailed(t, "applyTransformations - optional input variables not found: " + t.In,
                      "applyTransformations - input variables not found: " + t.In);
  }
  const VarMap* maps[] = {&output, &input};
  Result<double> r = evalMath(expr, t.In, maps);
  if (!r) {
    return stepFailed(t, "applyTransformations -  math expression error: " + r.error().message);
  }
  Value result(*r);
  logf("applyTransformations - math: {} -> {} = {}", t.In, t.Out, result);
  output.insert_or_assign(t.Out, std::move(result));
  return Outcome::Done;
}

Outcome doTemplate(const Transformation& t, const VarMap& input, VarMap& output) {
  if (auto o = checkExpression(t)) return *o;
  Value text(expandByTemplate(t.In, output, input));
  logf("applyTransformations - template: {} -> {} = {}", t.In, t.Out, cutText(text.asString()));
  output.insert_or_assign(t.Out, std::move(text));
  return Outcome::Done;
}

// round(x * 10^places) / 10^places, halves away from zero. With more places
// than a double can hold, the product (or the power itself) overflows and the
// formula would give an infinity or NaN; the number is then returned as it is,
// since it has nothing left to round.
double roundTo(double x, int32_t places) {
  double f = std::pow(10.0, places < 0 ? 0 : places);
  double r = std::round(x * f) / f;
  if (std::isfinite(x) && !std::isfinite(r)) return x;
  return r;
}

Outcome doRound(const Transformation& t, const VarMap& input, VarMap& output) {
  Lookup in = lookUp(t.In, input, output);
  if (auto done = checkInOut(t, in, "round")) return *done;
  const Value& v = *in.value;
  std::optional<double> x = toFloat64(v);
  if (!x) {
    return stepFailed(
        t, "applyTransformations round: value can't be cast to float: " + cutValueText(v));
  }
  Value result(roundTo(*x, t.DecimalPlaces));
  logf("applyTransformations - round: {} = {} -> {} = {} ", t.In, cutValueText(v), t.Out, result);
  output.insert_or_assign(t.Out, std::move(result));
  return Outcome::Done;
}

Outcome doValueMap(const Transformation& t, const ValueMaps& valueMaps, const VarMap& input,
                   VarMap& output) {
  Lookup in = lookUp(t.In, input, output);
  if (auto done = checkInOut(t, in, "value_map")) return *done;
  // From here on `Optional` no longer helps: a missing map or key always fails.
  if (t.Map.empty()) {
    return failedWith(fmt::format("applyTransformations - no value map specified: {}", t.Map));
  }
  auto map = valueMaps.find(t.Map);
  if (map == valueMaps.end()) {
    return failedWith(fmt::format("applyTransformations - no value map found: {}", t.Map));
  }
  const Value& v = *in.value;
  const std::string* text = textOf(v);
  auto entry = text ? map->second.find(*text) : map->second.find(defaultText(v));
  if (entry == map->second.end()) {
    return failedWith(fmt::format("applyTransformations - value_map failed: {}", Value()));
  }
  logf("applyTransformations - value_map: {} = {} -> {} = {}", t.In, cutValueText(v), t.Out,
       entry->second);
  output.insert_or_assign(t.Out, entry->second);
  return Outcome::Done;
}

Outcome doFormatDate(const Transformation& t, const VarMap& input, VarMap& output) {
  Lookup in = lookUp(t.In, input, output);
  if (auto done = checkInOut(t, in, "date_format")) return *done;
  const Value& v = *in.value;
  if (!v.isString() || v.asString().empty()) {
    if (t.Optional) return Outcome::Skipped;
    return failedWith("applyTransformations - date_format: input is not a valid string");
  }
  Result<std::string> date =
      reformatDate(v.asString(), resolveDateFormat(t.InFormat), resolveDateFormat(t.OutFormat));
  if (!date) {
    return stepFailed(t, "applyTransformations - date_format parse error: " + date.error().message);
  }
  logf("applyTransformations - date_format: {} = {} -> {} = {}", t.In, cutText(v.asString()), t.Out,
       cutText(*date));
  output.insert_or_assign(t.Out, Value(std::move(*date)));
  return Outcome::Done;
}

Outcome doFindInArray(const Transformation& t, const VarMap& input, VarMap& output) {
  std::optional<Value> array = getNestedValue(input, t.In);
  if (!array) {
    return stepFailed(t, "applyTransformations - find_in_array: optional array not found: " + t.In,
                      "applyTransformations - find_in_array: array not found: " + t.In);
  }
  const List* items = array->isList()                ? &array->asList()
                      : array->kind() == Kind::Array ? &array->asArray().items
                                                     : nullptr;
  if (!items) {
    return stepFailed(t, "applyTransformations - find_in_array: " + t.In + " is not an array");
  }
  // Each element is read as the entry "item" of a map of its own, so the
  // paths behave as they do everywhere else (an empty path names the empty
  // key inside the element, not the element).
  const std::string matchPath = "item/" + t.MatchPath;
  const std::string extractPath = "item/" + t.ExtractPath;
  VarMap wrap;
  Value& item = wrap["item"];
  for (const Value& element : *items) {
    item = element;
    std::optional<Value> field = getNestedValue(wrap, matchPath);
    if (!field || !defaultTextIs(*field, t.MatchValue)) continue;
    // The first match decides; without the extracted path it counts as none.
    std::optional<Value> extracted = getNestedValue(wrap, extractPath);
    if (!extracted) break;
    logf("applyTransformations - find_in_array: {} where {} == {} -> {} = {}", t.In, t.MatchPath,
         t.MatchValue, t.Out, cutValueText(*extracted));
    output.insert_or_assign(t.Out, std::move(*extracted));
    return Outcome::Done;
  }
  const std::string wanted = fmt::format("{} == {} in {}", t.MatchPath, t.MatchValue, t.In);
  return stepFailed(t, "applyTransformations - find_in_array: no match for " + wanted);
}

bool isStringType(std::string_view type) {
  return type == "trim" || type == "lowercase" || type == "uppercase" || type == "replace" ||
         type == "regex_replace";
}

}  // namespace

bool applyTransformations(const std::vector<Transformation>& list, const ValueMaps& valueMaps,
                          const VarMap& input, VarMap& output, TransformFailure* failure) {
  struct Report {
    std::string* saved = failureText;
    explicit Report(TransformFailure* f) { failureText = f ? &f->message : nullptr; }
    ~Report() { failureText = saved; }
  } report(failure);
  size_t index = 0;
  for (const Transformation& t : list) {
    const std::string& type = t.Type;
    Outcome o = Outcome::Skipped;
    if (type == "copy") {
      o = doCopy(t, input, output);
    } else if (type == "math") {
      o = doMath(t, input, output);
    } else if (type == "template") {
      o = doTemplate(t, input, output);
    } else if (type == "round") {
      o = doRound(t, input, output);
    } else if (type == "value_map") {
      o = doValueMap(t, valueMaps, input, output);
    } else if (type == "format_date") {
      o = doFormatDate(t, input, output);
    } else if (type == "find_in_array") {
      o = doFindInArray(t, input, output);
    } else if (isStringType(type)) {
      if (!applyStringTransformation(t, input, output)) o = Outcome::Failed;
    }
    // Any other type is ignored.
    if (o == Outcome::Failed) {
      if (failure) {
        failure->index = index;
        failure->type = type;
      }
      return false;
    }
    ++index;
  }
  return true;
}

}  // namespace tq
