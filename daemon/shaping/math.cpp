/*
 * Evaluates an expression in three stages: text to tokens, tokens to postfix order through a stack
 * of operators, and postfix to a value over a stack of doubles. Numbers stay text until the last
 * stage, so a parenthesis error is reported before a malformed number. The stages share no state
 * and pass errors up as results. The overload with a configured text expands its placeholders
 * again, but only after a failure, to find out which were missing.
 */
#include "shaping/math.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "core/text.h"
#include "shaping/template.h"

namespace tq {

namespace {

constexpr const char* kInvalidExpression = "math: invalid expression";
constexpr const char* kMismatched = "math: mismatched parentheses";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Everything but * and / ranks as 1, which suits + and -, the only other operators the tokenizer
// makes.
int precedence(std::string_view op) { return op == "*" || op == "/" ? 2 : 1; }

// A number token: digits with at most one point, at least one digit.
Result<double> parseNumber(const std::string& tok) {
  size_t points = 0, digits = 0;
  for (char c : tok) {
    if (c == '.') ++points;
    if (isDigit(c)) ++digits;
  }
  // The sum check refuses any other character, such as a sign or an exponent, in a token that did
  // not come from tokenizeMath.
  if (points > 1 || digits == 0 || points + digits != tok.size()) {
    return fail(fmt::format("math: invalid number: {}", quote(tok)));
  }
  double d = 0;
  // from_chars ignores the locale, so the point is the decimal mark everywhere, and the fixed
  // format takes no exponent.
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d, std::chars_format::fixed);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large when a non-zero digit comes before the point, otherwise too
    // small: the latter is 0 as far as a double can tell.
    for (char c : tok) {
      // A 1 with 400 zeros fails on its first digit; "0.00...1" reaches the point with only zeros
      // seen and gives 0.
      if (c == '.') break;
      if (c != '0') return fail(fmt::format("math: number out of range: {}", quote(tok)));
    }
    return 0.0;
  }
  if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) {
    return fail(fmt::format("math: invalid number: {}", quote(tok)));
  }
  return d;
}

}  // namespace

Result<std::vector<mathToken>> tokenizeMath(std::string_view expression) {
  std::vector<mathToken> tokens;
  // The loop has no step of its own: each branch has to move i or return, or it would never end.
  for (size_t i = 0; i < expression.size();) {
    char c = expression[i];
    switch (c) {
      case ' ':
      case '\t':
        ++i;
        continue;
      case '(':
        tokens.push_back({"lp", "("});
        ++i;
        continue;
      case ')':
        tokens.push_back({"rp", ")"});
        ++i;
        continue;
      case '+':
      case '-':
      case '*':
      case '/':
        tokens.push_back({"op", std::string(1, c)});
        ++i;
        continue;
      default:
        // Leaves only the switch; the number test below still has to see this character.
        break;
    }
    if (isDigit(c) || c == '.') {
      size_t start = i;
      while (i < expression.size() && (isDigit(expression[i]) || expression[i] == '.')) ++i;
      tokens.push_back({"num", std::string(expression.substr(start, i - start))});
      continue;
    }
    // The cast keeps bytes above 127 from turning negative where char is signed: 0xC3 is shown as
    // U+00C3.
    return fail(
        fmt::format("math: invalid character: {}", codePointText(static_cast<unsigned char>(c))));
  }
  return tokens;
}

// Numbers go straight out and operators wait on the stack: "2+3*4" becomes 2 3 4 * +. The stack
// points into `tokens`, which must stay unchanged meanwhile.
Result<std::vector<mathToken>> toRPN(const std::vector<mathToken>& tokens) {
  std::vector<mathToken> out;
  std::vector<const mathToken*> stack;
  out.reserve(tokens.size());
  for (const mathToken& t : tokens) {
    if (t.kind == "num") {
      out.push_back(t);
    } else if (t.kind == "lp") {
      stack.push_back(&t);
    } else if (t.kind == "op") {
      int p = precedence(t.val);
      // Popping on equal rank makes operators left-associative: 10-4-3 is (10-4)-3 = 3, where a
      // strict comparison would give 10-(4-3) = 9. An open parenthesis stops the loop.
      while (!stack.empty() && stack.back()->kind == "op" && precedence(stack.back()->val) >= p) {
        out.push_back(*stack.back());
        stack.pop_back();
      }
      stack.push_back(&t);
    } else if (t.kind == "rp") {
      while (true) {
        // The stack ran out before an open parenthesis was found, so this closing one has no
        // partner.
        if (stack.empty()) return fail(kMismatched);
        const mathToken* top = stack.back();
        stack.pop_back();
        if (top->kind == "lp") break;
        out.push_back(*top);
      }
    }
  }
  while (!stack.empty()) {
    // An open parenthesis still here was never closed.
    if (stack.back()->kind == "lp") return fail(kMismatched);
    out.push_back(*stack.back());
    stack.pop_back();
  }
  return out;
}

Result<double> evalRPN(const std::vector<mathToken>& rpn) {
  std::vector<double> stack;
  stack.reserve(rpn.size());
  for (const mathToken& t : rpn) {
    if (t.kind == "num") {
      auto d = parseNumber(t.val);
      if (!d) return std::unexpected(d.error());
      stack.push_back(*d);
      continue;
    }
    // An operator needs two operands, which is why "-3" fails. The size check also covers the read
    // of val[0].
    if (t.kind != "op" || t.val.size() != 1 || stack.size() < 2) return fail(kInvalidExpression);
    // The right operand was pushed last. The left one is overwritten in place by the result, so
    // nothing is pushed back.
    double right = stack.back();
    stack.pop_back();
    double& left = stack.back();
    switch (t.val[0]) {
      case '+':
        left = left + right;
        break;
      case '-':
        left = left - right;
        break;
      case '*':
        left = left * right;
        break;
      case '/':
        left = left / right;
        break;
      default:
        return fail(kInvalidExpression);
    }
  }
  // "2 3" leaves two values and an empty expression none.
  if (stack.size() != 1) return fail(kInvalidExpression);
  return stack.front();
}

Result<double> evalMath(std::string_view expression) {
  auto tokens = tokenizeMath(expression);
  if (!tokens) return std::unexpected(tokens.error());
  auto rpn = toRPN(*tokens);
  if (!rpn) return std::unexpected(rpn.error());
  return evalRPN(*rpn);
}

Result<double> evalMath(std::string_view expanded, std::string_view configured,
                        std::span<const VarMap* const> maps) {
  auto result = evalMath(expanded);
  if (result) return result;
  std::vector<std::string_view> missing;
  // The expanded text is thrown away; this pass only collects the placeholders reported as not
  // found.
  expandByTemplate(configured, maps,
                   [&](std::string& out, size_t begin, std::string_view rendering, bool found) {
                     out += rendering;
                     if (found) return;
                     // A placeholder ends at the first "}" after its "{{".
                     const size_t close = configured.find('}', begin + 2);
                     // For "{{a}}" at 0 the first "}" is at 3, and 3 + 2 - 0 takes all five
                     // characters.
                     missing.push_back(configured.substr(begin, close + 2 - begin));
                   });
  // With no placeholder to blame, the evaluator's own error stands.
  if (missing.empty()) return result;
  std::string names;
  for (std::string_view m : missing) {
    if (!names.empty()) names += ", ";
    names += m;
  }
  return fail(fmt::format("math: {} {} not set (the expression reads {})", names,
                          missing.size() == 1 ? "is" : "are", quote(expanded)));
}

}  // namespace tq
