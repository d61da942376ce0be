/*
 * Decides whether a step's condition list holds for a run. evaluateConditions folds the list into
 * one boolean; for each condition evaluateSingle fetches the sides through resolveSide and picks
 * the comparison by the operator's text. Ordering goes through toFloat, whose failures become
 * false, so no error leaves the evaluation.
 */
#include "flows/conditions.h"

#include <re2/re2.h>

#include "core/text.h"
#include "engine/engine.h"
#include "shaping/regex.h"
#include "shaping/value_path.h"

namespace tq {

bool evaluateConditions(const Engine& engine, const VarMap& vars,
                        const std::vector<Condition>& conditions) {
  if (conditions.empty()) return true;
  bool result = evaluateSingle(engine, vars, conditions.front());
  for (size_t i = 1; i < conditions.size(); ++i) {
    bool v = evaluateSingle(engine, vars, conditions[i]);
    if (conditions[i].Logic == "or") {
      result = result || v;
    } else {
      result = result && v;
    }
  }
  return result;
}

Value resolveSide(const Engine& engine, std::string_view varName, std::string_view stateName,
                  const Value& constant, const VarMap& vars) {
  if (!varName.empty()) {
    auto it = vars.find(varName);
    return it == vars.end() ? Value() : it->second;
  }
  if (!stateName.empty()) return engine.GetState(std::string(stateName)).first;
  return constant;
}

bool evaluateSingle(const Engine& engine, const VarMap& vars, const Condition& c) {
  Value left = resolveSide(engine, c.LeftVar, c.LeftState, c.LeftConst, vars);
  const std::string& op = c.Op;
  // Answered before the right side is resolved, so this test costs no lookup for it.
  if (op == "exists") return !left.isNull();
  Value right = resolveSide(engine, c.RightVar, c.RightState, c.RightConst, vars);
  if (op == "==") return left == right;
  // Equality negated rather than a comparison of its own, which is why NaN != NaN is true.
  if (op == "!=") return !(left == right);
  if (op == "<" || op == ">" || op == "<=" || op == ">=") return compareValues(left, right, op);
  if (op == "regex") {
    // A constant pattern is compiled once per loaded condition.
    const bool constant = c.RightVar.empty() && c.RightState.empty();
    // A pattern from a variable or state can change between runs, so it gets no slot.
    return matchRegex(left, right, constant ? c.RightRegex.get() : nullptr);
  }
  return false;
}

bool compareValues(const Value& left, const Value& right, std::string_view op) {
  auto l = toFloat(left);
  auto r = toFloat(right);
  if (!l || !r) return false;
  // IEEE comparisons are false whenever a NaN takes part.
  if (op == "<") return *l < *r;
  if (op == ">") return *l > *r;
  if (op == "<=") return *l <= *r;
  if (op == ">=") return *l >= *r;
  return false;
}

Result<double> toFloat(const Value& v) {
  switch (v.kind()) {
    case Kind::Float64:
      return v.asFloat64();
    case Kind::Float32:
      return static_cast<double>(v.asFloat32());
    case Kind::Int:
      return static_cast<double>(v.asNative());
    case Kind::Int64:
      // Beyond 2^53 a double cannot hold every integer: 9007199254740993 becomes 9007199254740992,
      // so "<=" and ">=" both hold between the two.
      return static_cast<double>(v.asInt64());
    case Kind::String: {
      const std::string& s = v.asString();
      // parseFloatLiteral tolerates white space around the number; here the
      // whole text must be the number.
      std::optional<double> d;
      // Trimming " 42" leaves two characters of three, so d stays empty and the text is refused.
      if (trimSpace(s).size() == s.size()) d = parseFloatLiteral(s);
      if (!d) return fail("not a number: " + quote(cutText(s)));
      return *d;
    }
    default:
      return fail("not a number");
  }
}

bool matchRegex(const Value& left, const Value& right, RegexSlot* cache) {
  if (!right.isString() || right.asString().empty()) return false;
  const std::shared_ptr<const RE2> re = cachedRegex(cache, right.asString());
  // A pattern that does not compile, such as "((", matches nothing.
  if (!re->ok()) return false;
  return RE2::PartialMatch(defaultText(left), *re);
}

}  // namespace tq
