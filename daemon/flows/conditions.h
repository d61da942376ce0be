// Conditions: the "if" list that gates a step.
//
// The list is joined left to right without precedence: the first condition
// gives the start value (its "logic" is ignored); each further one is joined
// with OR when its "logic" is exactly "or", and with AND otherwise. Every
// condition is evaluated. An empty list is true.
//
// A side is a run variable (exact name, no path), else a named state, else the
// constant; whatever is missing is null. Operators:
//   "exists"               the left side is not null
//   "==" / "!="            same kind and equal value / anything else. A float 7
//                          and an integer 7 are different kinds. Lists and maps
//                          (and the D-Bus containers) compare element by
//                          element, each element by kind and value, so two
//                          lists are equal when they hold equal elements in the
//                          same order and two maps when they hold the same keys
//                          with equal values. NaN equals nothing.
//   "<" ">" "<=" ">="      both sides through toFloat; false when either is not
//                          a number, and for NaN
//   "regex"                the right side is a non-empty RE2 pattern searched
//                          (unanchored) in the left side's default text
//   anything else          false
// Nothing here fails or logs. Safe on any thread; a state side takes the state
// store's read lock for the lookup only.
#pragma once

#include <string_view>
#include <vector>

#include "config/records.h"
#include "core/error.h"
#include "core/value.h"

namespace tq {

class Engine;

bool evaluateConditions(const Engine& engine, const VarMap& vars,
                        const std::vector<Condition>& conditions);
bool evaluateSingle(const Engine& engine, const VarMap& vars, const Condition& c);
Value resolveSide(const Engine& engine, std::string_view varName, std::string_view stateName,
                  const Value& constant, const VarMap& vars);
// Ordering of two values with "<", ">", "<=" or ">="; any other operator,
// a side that is not a number, or a NaN gives false.
bool compareValues(const Value& left, const Value& right, std::string_view op);
// A number out of a 64- or 32-bit float, the native or 64-bit integer, or a
// text that is exactly a floating-point literal (decimal, exponent or
// hexadecimal notation, inf/infinity/nan in any case; no surrounding white
// space). Errors: "not a number" for every other kind, and
// "not a number: %q" for a text that does not parse or lies beyond the range.
Result<double> toFloat(const Value& v);
// `cache` keeps the compiled pattern of a constant right side.
bool matchRegex(const Value& left, const Value& right, RegexSlot* cache = nullptr);

}  // namespace tq
