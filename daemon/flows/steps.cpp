/*
 * Carries out single steps of a flow. Each process function reads the step's parameters, does its
 * work on the engine or on the run's variables in vars, and returns a StepResult naming the step
 * to go to next. Success leads to Goto; an error leads to GotoAlt and is returned along with it,
 * except in processThrottle. Results are handed on by storing them in vars under a name, where
 * later steps pick them up by that name or by template expansion. Waiting and throttling leave
 * vars untouched.
 */
#include "flows/steps.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"
#include "flows/functions.h"
#include "shaping/math.h"
#include "shaping/regex.h"
#include "shaping/string_transform.h"
#include "shaping/template.h"
#include "shaping/value_path.h"

namespace tq {

namespace {

// The null pointer means the key is absent; a key holding a null value still gives a pointer. It
// points into the map, so it lasts only as long as that entry.
const Value* find(const VarMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The value a handler reads from the expanded parameters: a text expanded
// against the run variables, anything else as configured; null when absent.
std::optional<Value> expanded(const VarMap& raw, std::string_view key, const VarMap& vars) {
  const Value* v = find(raw, key);
  if (!v) return std::nullopt;
  if (v->isString()) return Value(expandByTemplate(v->asString(), vars));
  return *v;
}

// The text of an expanded parameter; empty when it is missing or not a text.
std::string expandedText(const VarMap& raw, std::string_view key, const VarMap& vars) {
  const Value* v = find(raw, key);
  if (!v || !v->isString()) return {};
  return expandByTemplate(v->asString(), vars);
}

StepResult success(const Step& step) { return {step.Goto, std::nullopt}; }

StepResult failure(const Step& step, std::string message) {
  return {step.GotoAlt, Error(std::move(message))};
}

// --- Text rewriting of the "string" step ----------------------------------

// --- "set_state" and "set_variable" ----------------------------------------

StepResult setFunction(Engine& engine, const std::string& runId, VarMap& vars, const Step& step) {
  const std::string& fn = step.Function;
  const VarMap& raw = step.Params;
  // Logs before moving the message into the result; the other order would log an emptied text.
  auto err = [&](std::string message) {
    logf("[{}] {} error: {}", runId, fn, message);
    return failure(step, std::move(message));
  };
  std::optional<Value> name = expanded(raw, "name", vars);
  if (!name) return err("missing 'name' parameter");
  if (!name->isString()) return err("'name' must resolve to a string");

  Value value;
  const Value* variable = find(raw, "variable");
  // A text in "variable" settles the source even when no such variable exists: the value then
  // stays null, and "static" and "template" are not tried.
  if (variable && variable->isString()) {
    const Value* v = find(vars, variable->asString());
    if (v) value = *v;
  } else if (const Value* fixed = find(raw, "static")) {
    // Stored as configured: placeholders in a static text are not expanded, and "static" wins over
    // "template".
    value = *fixed;
  } else if (auto tpl = expanded(raw, "template", vars)) {
    value = std::move(*tpl);
  } else {
    return err("missing 'variable', 'template', or 'static'");
  }

  const std::string& key = name->asString();
  // processAction lets only set_state and set_variable through, so the else branch means
  // set_variable.
  if (fn == "set_state") {
    engine.WriteState(key, value);
    logf("[{}] State set (internal): {} -> {}", runId, cutText(key), cutValueText(value));
  } else {
    logf("[{}] set_variable: {} -> {}", runId, cutText(key), cutValueText(value));
    vars.insert_or_assign(key, std::move(value));
  }
  return success(step);
}

}  // namespace

VarMap resolveParams(const VarMap& raw, const VarMap& vars) {
  VarMap out;
  for (const auto& [k, v] : raw) {
    // Only texts at the top level are expanded; a list goes through unchanged, texts inside it
    // included. The keys arrive in order, so inserting at the end needs no search.
    out.emplace_hint(out.end(), k, v.isString() ? Value(expandByTemplate(v.asString(), vars)) : v);
  }
  return out;
}

StepResult processGet(Engine& engine, const std::string& runId, VarMap& vars, const Step& step) {
  std::optional<VarMap> result;
  std::optional<Error> error;
  if (!step.Function.empty()) {
    // A function takes precedence over a source and gets the parameters as configured, without
    // expansion.
    auto r = callInternalFunction(engine, step.Function, step.Params);
    if (r) {
      result = std::move(*r);
    } else {
      error = std::move(r.error());
    }
  } else if (step.Source.empty()) {
    return failure(step, "get step missing function or source");
  } else {
    // A fetch can return data and an error together, so both are kept and the data is stored
    // before the error is acted on.
    FetchResult f = engine.FetchData(runId, step.Source, resolveParams(step.Params, vars));
    result = std::move(f.result);
    error = std::move(f.error);
  }

  if (!step.Mapping.empty()) {
    if (result) {
      for (const auto& [key, variable] : step.Mapping) {
        const Value* v = find(*result, key);
        // A key the result lacks leaves its variable as it was, perhaps with a value from an
        // earlier step.
        if (!v) continue;
        vars.insert_or_assign(variable, *v);
        logf("[{}] Get mapped: {} -> {} ({})", runId, key, variable, cutValueText(*v));
      }
    }
  } else if (result) {
    // Without a mapping each entry lands in vars under its own name and replaces what was there:
    // "time" sets hour, date and the rest. The values can be moved because the result is not used
    // again.
    for (auto& [k, v] : *result) vars.insert_or_assign(k, std::move(v));
  }

  if (error) {
    logf("[{}] Get error (partial data saved): {}", runId,
         cutText(error->message, kRecordErrorLimit));
    return {step.GotoAlt, std::move(error)};
  }
  return success(step);
}

StepResult processAction(Engine& engine, const std::string& runId, VarMap& vars, const Step& step,
                         const std::string& flowId) {
  if (!step.Function.empty()) {
    logf("[{}] Running Internal Function: {}", runId, step.Function);
    if (step.Function == "set_state" || step.Function == "set_variable") {
      return setFunction(engine, runId, vars, step);
    }
    logf("[{}] Unknown internal function: {}", runId, step.Function);
    return failure(step, fmt::format("Unknown internal function: {}", step.Function));
  }
  logf("[{}] Running Action: {}", runId, step.Action);
  auto status = engine.RunAction(runId, step.Action, step.Params, step.ID, flowId, &vars);
  if (!status) return {step.GotoAlt, std::move(status.error())};
  return success(step);
}

StepResult processThrottle(Engine& engine, const std::string& runId, const VarMap& vars,
                           const Step& step, const std::string& flowId) {
  // The key separates flows, steps and scope values: flow "f", step "s" and a scope naming a
  // variable that holds "bath" give "f_s_bath", so each value is throttled on its own. A variable
  // that is not set adds the text of a null value.
  std::string key = flowId + "_" + step.ID;
  if (const Value* scope = find(step.Params, "scope"); scope && scope->isList()) {
    for (const Value& element : scope->asList()) {
      const Value* v = find(vars, defaultText(element));
      key.push_back('_');
      appendDefaultText(key, v ? *v : Value());
    }
  }

  bool active = false;
  auto outcome = engine.withThrottleTable([&](Engine::ThrottleTable& table) -> StepResult {
    const Value* text = find(step.Params, "duration");
    // The empty target, instead of GotoAlt, keeps a bad duration apart from an active throttle,
    // for which GotoAlt is the branch.
    if (!text || !text->isString())
      return {"", Error("wait error: duration missing or not a string")};
    auto duration = parseDuration(text->asString());
    if (!duration) {
      return {"", Error(fmt::format("wait error: invalid duration '{}': {}", text->asString(),
                                    duration.error().message))};
    }
    if (!table.pass(key, engine.now(), *duration)) {
      active = true;
      // Being throttled is no error: the result carries none, and the trailing true sets it apart
      // from an ordinary success.
      return {step.GotoAlt, std::nullopt, true};
    }
    return success(step);
  });
  if (active) {
    logf("[{}] Throttle ACTIVE for {}. Executing goto: {}", runId, cutText(key), step.GotoAlt);
  }
  return outcome;
}

StepResult processWait(const std::string& runId, const Step& step) {
  const Value* text = find(step.Params, "duration");
  // Unlike in processThrottle, a bad duration leads to GotoAlt here.
  if (!text || !text->isString())
    return failure(step, "wait error: duration missing or not a string");
  auto duration = parseDuration(text->asString());
  if (!duration) {
    return failure(step, fmt::format("wait error: invalid duration '{}': {}", text->asString(),
                                     duration.error().message));
  }
  logf("[{}] Waiting {}...", runId, formatDuration(*duration));
  // Blocks the calling thread for the whole time; a zero or negative duration goes straight on.
  if (*duration > Duration::zero()) std::this_thread::sleep_for(*duration);
  return success(step);
}

StepResult processMath(const std::string& runId, VarMap& vars, const Step& step) {
  auto err = [&](std::string message) {
    logf("[{}] {}", runId, message);
    return failure(step, std::move(message));
  };
  const Value* in = find(step.Params, "in");
  const Value* out = find(step.Params, "out");
  if (!in || !out) return err("math step requires 'in' and 'out' in params");
  if (!in->isString() || !out->isString()) return err("math 'in' and 'out' params must be strings");

  const std::string& expression = in->asString();
  std::string text = expandByTemplate(expression, vars);
  // Text that expansion leaves as it was counts as unresolved, so an expression without
  // placeholders, such as "1 + 2", is refused too.
  if (text == expression || text.empty()) {
    return err(fmt::format("math variables not found or resolved to empty: {}", expression));
  }
  const VarMap* maps[] = {&vars};
  auto result = evalMath(text, expression, maps);
  if (!result) {
    logf("[{}] Math expression error: {}", runId,
         cutText(result.error().message, kRecordErrorLimit));
    return {step.GotoAlt, std::move(result.error())};
  }
  Value v(*result);
  logf("[{}] Math evaluated: {} -> {} = {}", runId, expression, out->asString(), v);
  vars.insert_or_assign(out->asString(), std::move(v));
  return success(step);
}

StepResult processRound(const std::string& runId, VarMap& vars, const Step& step) {
  const Value* in = find(step.Params, "in");
  const Value* out = find(step.Params, "out");
  if (!in || !out || !in->isString() || !out->isString() || in->asString().empty() ||
      out->asString().empty()) {
    return failure(step, "round requires 'in' and 'out' strings");
  }
  const Value* input = find(vars, in->asString());
  Value value = input ? *input : Value();
  auto x = toFloat64(value);
  if (!x) {
    logf("[{}] Round error: {} is not a number", runId, cutValueText(value));
    return failure(step, "value not a float");
  }

  // Beyond ±400 decimals 10^d is 0 or infinite in double precision, so the
  // clamp changes no result; it keeps the conversion to int defined.
  constexpr double kMaxDecimals = 400;
  // Stays 0 when "decimals" is missing, NaN or no number; the text "2" is not read as 2.
  double places = 0;
  if (const Value* d = find(step.Params, "decimals")) {
    if (d->kind() == Kind::Float64 || d->kind() == Kind::Float32) {
      double f = d->kind() == Kind::Float64 ? d->asFloat64() : static_cast<double>(d->asFloat32());
      // NaN has to be sorted out first: it would come through the clamp and make the conversion to
      // int undefined. Fractions are cut, so 2.9 means 2 decimals.
      if (!std::isnan(f)) places = std::trunc(std::clamp(f, -kMaxDecimals, kMaxDecimals));
    } else if (auto i = d->signedInteger()) {
      places = static_cast<double>(std::clamp<int64_t>(*i, -400, 400));
    } else if (auto u = d->unsignedInteger()) {
      places = static_cast<double>(std::min<uint64_t>(*u, 400));
    }
  }
  const int decimals = static_cast<int>(places);
  // Negative decimals round to the left of the point: 1234 with -2 is scaled to 12.34, rounded to
  // 12 and divided back to 1200.
  const double scale = std::pow(10.0, decimals);
  const double scaled = *x * scale;
  double r;
  if (scale == 0) {
    // For a finite value the division below would be 0 / 0 here and give NaN.
    r = 0;  // fewer decimals than any double has digits: everything rounds to 0
  } else if (!std::isfinite(scaled)) {
    // Also catches 0 times an infinite scale, which is NaN, and a value that is itself infinite;
    // both come back unchanged.
    r = *x;  // more decimals than a double holds: nothing to round
  } else {
    r = std::round(scaled) / scale;  // std::round: halves away from zero
  }
  Value rounded(r);
  logf("[{}] Round: {} -> {} ({} decimals)", runId, cutValueText(value), rounded, decimals);
  vars.insert_or_assign(out->asString(), std::move(rounded));
  return success(step);
}

StepResult processString(const std::string& runId, VarMap& vars, const Step& step) {
  std::optional<Value> in = expanded(step.Params, "in", vars);
  if (!in) return failure(step, "string step requires 'in' parameter");
  const Value* out = find(step.Params, "out");
  if (!out || !out->isString()) return failure(step, "string step requires 'out' string parameter");
  // "in" is the text itself after expansion, not the name of a variable as in processRound; a
  // value of another kind is turned into text here.
  const std::string input = defaultText(*in);

  const std::string& fn = step.Function;
  std::string result;
  if (fn == "trim") {
    result = trimSpace(input);
  } else if (fn == "lowercase") {
    result = mapCase(input, false);
  } else if (fn == "uppercase") {
    result = mapCase(input, true);
  } else if (fn == "replace") {
    std::string search = expandedText(step.Params, "search", vars);
    if (search.empty()) return failure(step, "replace requires a 'search' parameter");
    result = replaceLiteral(input, search, expandedText(step.Params, "replace", vars));
  } else if (fn == "regex_replace") {
    const std::shared_ptr<const RE2> re =
        cachedRegex(step.PatternRegex.get(), expandedText(step.Params, "pattern", vars));
    // RE2 reports a bad pattern through ok() instead of throwing, so this test has to come before
    // the regex is used.
    if (!re->ok()) {
      logf("[{}] string error: invalid regex pattern: {}", runId, re->error());
      return failure(step, re->error());
    }
    result = replaceRegex(input, *re, expandedText(step.Params, "replace", vars));
  } else {
    return failure(step, fmt::format("unknown string function: {}", fn));
  }
  logf("[{}] String ({}): '{}' -> {} = '{}'", runId, fn, cutText(input), out->asString(),
       cutText(result));
  // Done last, so "out" may name a variable that the input was built from.
  vars.insert_or_assign(out->asString(), Value(std::move(result)));
  return success(step);
}

}  // namespace tq
