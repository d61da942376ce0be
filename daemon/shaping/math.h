// Arithmetic expressions: numbers, the binary operators + - * / and
// parentheses, evaluated in IEEE 754 double precision. Callers expand
// placeholders first; the evaluator knows no variables, functions or
// constants, and no unary plus or minus ("-3" and "2*-3" are invalid; write
// (0-3)). Division by zero is no error: it gives +Inf, -Inf or NaN.
//
// Error texts:
//   "math: {{%s}} is not set (the expression reads %q)"
//                                   with the configured text: a placeholder
//                                   whose variable is missing rendered "null"
//                                   and the expanded text does not evaluate
//                                   (several: "{{a}}, {{b}} are not set")
//   "math: invalid character: %c"   a byte that is not a digit, ".", operator,
//                                   parenthesis, blank or tab (the byte shown
//                                   as the character with that code)
//   "math: mismatched parentheses"
//   "math: invalid number: %q"      a number token with more than one point or
//                                   no digit ("1.2.3", ".")
//   "math: number out of range: %q" a number token beyond the double range
//   "math: invalid expression"      too few operands, nothing, or leftovers
// A number too small for a double reads as 0 (or the nearest subnormal).
//
// Pure functions, no logging; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace tq {

// One lexical token of an expression.
struct mathToken {
  std::string kind;  // "num", "op", "lp" or "rp"
  std::string val;   // a number's digits and points, the operator, "(" or ")"
  friend bool operator==(const mathToken&, const mathToken&) = default;
};

// Splits an expression into tokens; blanks and tabs separate them. A number
// is the longest run of digits and points.
Result<std::vector<mathToken>> tokenizeMath(std::string_view expression);
// Infix to postfix by precedence (* and / over + and -, all left-associative).
Result<std::vector<mathToken>> toRPN(const std::vector<mathToken>& tokens);
// Evaluates a postfix list.
Result<double> evalRPN(const std::vector<mathToken>& rpn);
// tokenizeMath, toRPN and evalRPN in turn; the first error ends it.
Result<double> evalMath(std::string_view expression);
// evalMath of `expanded`, which is `configured` expanded against `maps`.
// When it fails because a placeholder named a missing variable, the error
// names that placeholder instead of the "null" it rendered.
Result<double> evalMath(std::string_view expanded, std::string_view configured,
                        std::span<const VarMap* const> maps);

}  // namespace tq
