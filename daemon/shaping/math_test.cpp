/*
 * Checks expressions from text to result, then the separate stages. Values and error messages are
 * compared exactly, so rewording a message breaks these tests. The placeholder test expands its
 * text first and hands over both forms with the same variables, as the longer evalMath expects.
 * The last test makes sure that nesting depth is not limited by the call stack.
 */
#include "shaping/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shaping/template.h"

namespace tq {
namespace {

// Covers precedence, left association, blanks, numbers with a bare point, and division by zero as
// infinity. The long row is a number too small for a double, which must read as 0 instead of
// failing.
TEST(EvalMath, Evaluates) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* expr;
    // Compared without tolerance, so 0.1+0.2 is expected as the same sum in doubles, not as 0.3.
    double want;
  } cases[] = {
      {"2+3*4", 14},
      {"(2+3)*4", 20},
      {"10-4-3", 3},
      {"8/4/2", 1},
      {"2*3/4", 1.5},
      {" \t1 \t+\t 2\t ", 3},
      {"4-(0-2)", 6},
      {".5+5.", 5.5},
      {"((((7))))", 7},
      {"0.1+0.2", 0.1 + 0.2},
      {"1/0", inf},
      {"(0-1)/0", -inf},
      {"000123.4500", 123.45},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "1",
       0},
  };
  for (const auto& c : cases) {
    auto r = evalMath(c.expr);
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.expr;
  }
  // Kept out of the table because NaN does not compare equal to anything, itself included.
  auto nan = evalMath("0/0");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(EvalMath, RefusesWithExactTexts) {
  // 1e400 written out, beyond the largest double of about 1.8e308. Exponents are not accepted, so
  // it has to be spelled in digits.
  std::string huge = "1" + std::string(400, '0');
  // "4-(-2)" shows why a signed number fails even in parentheses: its postfix form is 4 2 - -, so
  // the first minus gives 2 and the second finds a single operand. "(2)(3)" fails the other way,
  // with two values left because nothing joins them.
  struct Case {
    std::string expr;
    std::string want;
  } cases[] = {
      {"-3", "math: invalid expression"},
      {"2*-3", "math: invalid expression"},
      {"4-(-2)", "math: invalid expression"},
      {"", "math: invalid expression"},
      {" \t ", "math: invalid expression"},
      {"()", "math: invalid expression"},
      {"2 3", "math: invalid expression"},
      {"(2)(3)", "math: invalid expression"},
      {"1+", "math: invalid expression"},
      {"(1+2", "math: mismatched parentheses"},
      {"1+2)", "math: mismatched parentheses"},
      {")(", "math: mismatched parentheses"},
      {"1e3", "math: invalid character: e"},
      {"3,5", "math: invalid character: ,"},
      {"null", "math: invalid character: n"},
      {"1\n+2", "math: invalid character: \n"},
      {"2^3", "math: invalid character: ^"},
      {"1+\xc3\xa9", "math: invalid character: \xc3\x83"},  // the byte 0xC3 as U+00C3
      {"1.2.3", "math: invalid number: \"1.2.3\""},
      {".", "math: invalid number: \".\""},
      {"1+..", "math: invalid number: \"..\""},
      {huge + "+1", "math: number out of range: \"" + huge + "\""},
  };
  for (const auto& c : cases) {
    auto r = evalMath(c.expr);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error().message, c.want) << c.expr;
  }
}

// A placeholder whose variable is missing renders "null"; the error names
// the placeholder, not the "n" the evaluator stumbled on.
TEST(EvalMath, NamesThePlaceholdersThatFoundNoVariable) {
  // 7.0 has to render as "7" for the expected texts below. The variables "minute", "a" and "b" are
  // left out on purpose.
  const VarMap vars{{"hour", Value(7.0)}, {"word", Value("seven")}};
  const VarMap* maps[] = {&vars};
  struct Case {
    std::string configured, want;
  } cases[] = {
      {"100 - {{minute}}", "math: {{minute}} is not set (the expression reads \"100 - null\")"},
      {"{{a}} + {{hour}} * {{ b }}",
       "math: {{a}}, {{ b }} are not set (the expression reads \"null + 7 * null\")"},
      // A value that is there but no number keeps the evaluator's words.
      {"{{word}} + 1", "math: invalid character: s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    // Has to use the same variables as `maps`, or the error would name placeholders that did not
    // cause it.
    const std::string expanded = expandByTemplate(c.configured, vars);
    auto r = evalMath(expanded, c.configured, maps);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
  }
  // Success returns the value directly, 7 * 2, with no search for missing names.
  auto ok = evalMath(expandByTemplate("{{hour}} * 2", vars), "{{hour}} * 2", maps);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 14.0);
}

TEST(EvalMath, StagesProduceTokensAndPostfix) {
  auto tokens = tokenizeMath("(1.5+2)*3");
  ASSERT_TRUE(tokens.has_value());
  // Parentheses are tokens here but are gone from the postfix list below, where the order alone
  // says that the sum comes before the product.
  std::vector<mathToken> want = {{"lp", "("}, {"num", "1.5"}, {"op", "+"}, {"num", "2"},
                                 {"rp", ")"}, {"op", "*"},    {"num", "3"}};
  EXPECT_EQ(*tokens, want);
  auto rpn = toRPN(*tokens);
  ASSERT_TRUE(rpn.has_value());
  std::vector<mathToken> postfix = {
      {"num", "1.5"}, {"num", "2"}, {"op", "+"}, {"num", "3"}, {"op", "*"}};
  EXPECT_EQ(*rpn, postfix);
  // Also fails if the result is an error, as only a held value can equal 10.5: (1.5 + 2) * 3.
  EXPECT_EQ(evalRPN(*rpn), 10.5);
  // Equal precedence pops: 1-2+3 is (1-2)+3.
  auto left = toRPN(tokenizeMath("1-2+3").value());
  ASSERT_TRUE(left.has_value());
  std::vector<mathToken> leftWant = {
      {"num", "1"}, {"num", "2"}, {"op", "-"}, {"num", "3"}, {"op", "+"}};
  EXPECT_EQ(*left, leftWant);
  // toRPN does not put parentheses into its output, so this case has to be handed to evalRPN
  // directly.
  EXPECT_EQ(evalRPN({{"lp", "("}}).error().message, "math: invalid expression");
}

// The pending parentheses sit in a vector, so 20000 levels cost memory and no call depth. Without
// closing ones, the error comes from the check of what is left on the stack at the end.
TEST(EvalMath, DeepNestingNeedsNoRecursion) {
  std::string deep = std::string(20000, '(') + "1" + std::string(20000, ')');
  EXPECT_EQ(evalMath(deep), 1.0);
  EXPECT_EQ(evalMath(std::string(20000, '(')).error().message, "math: mismatched parentheses");
}

}  // namespace
}  // namespace tq
