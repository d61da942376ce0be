/*
 * Checks the string transformations through applyStringTransformation, and the
 * ensureInOutVariables check it relies on, mostly with tables of cases. Successful rewrites go
 * through tr(), which builds the record, and rewrite(), which runs it on a one-entry input map and
 * hands back the stored text. The tests for failures, skips and lookup order call the function
 * directly, because they need the output map and the log. Log texts are compared literally, so a
 * changed message in the code needs the same change here.
 */
#include "shaping/string_transform.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "shaping/inout.h"

namespace tq {
namespace {

// The default names match the input entry "v" that rewrite() fills; a case that needs another
// source or target passes its own.
Transformation tr(std::string type, std::string in = "v", std::string out = "o") {
  Transformation t;
  t.Type = std::move(type);
  t.In = std::move(in);
  t.Out = std::move(out);
  return t;
}

// Runs one transformation over {v: value} and returns the stored text.
std::string rewrite(const Transformation& t, Value value) {
  VarMap input{{"v", std::move(value)}};
  VarMap output;
  LogCapture log;
  EXPECT_TRUE(applyStringTransformation(t, input, output)) << t.Type;
  auto it = output.find(t.Out);
  // The explicit failure is needed because some cases expect an empty text, which the "" returned
  // here would otherwise satisfy.
  if (it == output.end() || !it->second.isString()) {
    ADD_FAILURE() << t.Type << ": no text stored";
    return "";
  }
  return it->second.asString();
}

// A null Value counts as missing just like nullopt, while false is a present value and proceeds.
// The empty input name with no value logs two lines, so the check does not stop at the first
// problem.
TEST(EnsureInOutVariables, DecidesAndLogs) {
  struct Case {
    const char* in;
    const char* out;
    bool optional;
    std::optional<Value> value;
    InOut want;
    std::vector<std::string> lines;
  } cases[] = {
      {"a", "b", false, Value("x"), InOut::Proceed, {}},
      {"a", "b", false, Value(false), InOut::Proceed, {}},
      {"a",
       "b",
       false,
       std::nullopt,
       InOut::Fail,
       {"ensureInOutVariables - input variable not found: a, optional: false"}},
      {"a",
       "b",
       true,
       Value(),
       InOut::Skip,
       {"ensureInOutVariables - input variable not found: a, optional: true"}},
      {"",
       "b",
       true,
       std::nullopt,
       InOut::Skip,
       {"ensureInOutVariables - input variable name empty: , optional: true",
        "ensureInOutVariables - input variable not found: , optional: true"}},
      {"a",
       "",
       false,
       Value(1.0),
       InOut::Fail,
       {"ensureInOutVariables - output variable name empty: , optional: false"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(ensureInOutVariables(c.in, c.out, c.optional, c.value), c.want) << c.in << c.out;
    // Compares the whole list, so an extra, absent or reordered line fails too; the Proceed cases
    // must log nothing.
    EXPECT_EQ(log.lines(), c.lines) << c.in << c.out;
  }
}

// Replacement does not overlap or rescan: "aa" to "b" finds hits at 0 and 2 in "aaaa" and gives
// "bb", but only the hit at 0 in "aaa", giving "ba". The literals around \xff are split because a
// following "b" would be read as another hex digit. Numbers, booleans and maps show that the value
// is turned into text before the rewrite.
TEST(ApplyStringTransformation, RewritesTexts) {
  auto replace = [](std::string search, std::string with) {
    Transformation t = tr("replace");
    t.Search = std::move(search);
    t.Replace = std::move(with);
    return t;
  };
  struct Case {
    Transformation t;
    Value in;
    std::string want;
  } cases[] = {
      {tr("trim"), Value(" \t\n inner  text \r\n\t "), "inner  text"},
      {tr("trim"), Value("\u00a0\u3000x\u2003"), "x"},
      {tr("uppercase"), Value(2.5), "2.5"},
      {tr("lowercase"), Value(true), "true"},
      {tr("uppercase"), Value(3.0), "3"},
      {tr("uppercase"), Value("straße été ǆ"), "STRAßE ÉTÉ Ǆ"},
      {tr("lowercase"), Value("ÀÉÎ ẞ Σ Ǆ ABC"), "àéî ß σ ǆ abc"},
      {tr("uppercase"),
       Value(std::string("a\xff"
                         "b")),
       "A\xff"
       "B"},
      {tr("lowercase"), Value(mapValue({{"K", Value("V")}})), "map[k:v]"},
      {replace("aa", "b"), Value("aaaa"), "bb"},
      {replace("aa", "b"), Value("aaa"), "ba"},
      {replace("o", ""), Value("foo bar boo"), "f bar b"},
      {replace("$1", "\\0"), Value("x$1y"), "x\\0y"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.t, c.in), c.want) << c.t.Type << " " << c.want;
}

// "$1x" names a group "1x" that does not exist, so both matches vanish and " and " is left;
// "${1}x" is the way to put a letter after a group. The twenty-digit reference checks that a
// number beyond the group count gives empty text without overflowing. For "a*" on "baaac", matches
// count at 0, at 1 to 4 and at 5; the empty one at 4 touches the previous match and is skipped,
// giving "XbXcX".
TEST(ApplyStringTransformation, ExpandsDollarReferences) {
  struct Case {
    const char* pattern;
    const char* replace;
    const char* in;
    const char* want;
  } cases[] = {
      {R"((\d+)-(\d+))", "$2-$1", "10-20", "20-10"},
      {R"((\d+)-(\d+))", "$1x", "10-20 and 3-4", " and "},
      {R"((\d+)-(\d+))", "${1}x", "10-20", "10x"},
      {R"((\d+)-(\d+))", "[$0]", "a 1-2 b", "a [1-2] b"},
      {R"((?P<first>\w+) (?P<second>\w+))", "$second ${first}!", "hello world", "world hello!"},
      {R"((?P<first>\w+))", "$firstly|$9|${9}|$99999999999999999999", "ab", "|||"},
      {"(a)|(b)", "[$1$2]", "ab", "[a][b]"},
      {"x", "$$1 $", "x", "$1 $"},
      {"x", "${1", "x", "${1"},
      {"x", "${}-$-${a b}", "x", "${}-$-${a b}"},
      {"(x)", "$1é$1_$1ü", "x", ""},  // names take letters, digits and "_"
      {"(x)", "${1}é", "x", "xé"},
      {"a*", "X", "baaac", "XbXcX"},
      {"x*", "-", "héllo", "-h-é-l-l-o-"},
      {"(?i)HELLO", "bye", "Hello hello", "bye bye"},
      {"^a", "X", "aaa", "Xaa"},
      {"(?m)^a", "X", "a\na", "X\nX"},
      {"a.b", "X", "a\nb", "a\nb"},
      {"b*", "-",
       "a\xff"
       "c",
       "-a-\xff-c-"},
  };
  for (const auto& c : cases) {
    Transformation t = tr("regex_replace");
    t.Pattern = c.pattern;
    t.Replace = c.replace;
    EXPECT_EQ(rewrite(t, Value(c.in)), c.want) << c.pattern << " / " << c.replace;
  }
}

// "v" is in both maps, so the stored "earlier" proves that the output map wins. "deep/x" exists
// only in the input map and covers the fallback as well as a nested path.
TEST(ApplyStringTransformation, ReadsEarlierOutputsFirstAndLogsTheRewrite) {
  VarMap input{{"v", Value("input")}, {"deep", mapValue({{"x", Value(" 7 ")}})}};
  VarMap output{{"v", Value("  earlier  ")}};
  LogCapture log;
  ASSERT_TRUE(applyStringTransformation(tr("trim", "v", "o"), input, output));
  EXPECT_EQ(output.at("o"), Value("earlier"));
  EXPECT_TRUE(log.contains("applyStringTransformation - trim: v = '  earlier  ' -> o = 'earlier'"));
  ASSERT_TRUE(applyStringTransformation(tr("trim", "deep/x", "d"), input, output));
  EXPECT_EQ(output.at("d"), Value("7"));
}

TEST(ApplyStringTransformation, FailsOrSkipsWithoutStoring) {
  // Takes the record by value, so one base record can serve both the mandatory and the optional
  // case.
  auto with = [](Transformation t, bool optional) {
    t.Optional = optional;
    return t;
  };
  Transformation noSearch = tr("replace");
  Transformation noPattern = tr("regex_replace");
  Transformation badPattern = tr("regex_replace");
  badPattern.Pattern = "(";
  // The first four cases fail in the variable check, which adds a second line only when mandatory.
  // The others get past it and fail on their own settings, where the same line is logged either
  // way and just the return value follows Optional.
  struct Case {
    Transformation t;
    bool want;
    std::vector<std::string> lines;
  } cases[] = {
      {with(tr("trim", "missing"), false),
       false,
       {"ensureInOutVariables - input variable not found: missing, optional: false",
        "applyStringTransformation trim: missing variables - ending transformations"}},
      {with(tr("trim", "missing"), true),
       true,
       {"ensureInOutVariables - input variable not found: missing, optional: true"}},
      {with(tr("uppercase", "null"), false),
       false,
       {"ensureInOutVariables - input variable not found: null, optional: false",
        "applyStringTransformation uppercase: missing variables - ending transformations"}},
      {with(tr("lowercase", "v", ""), false),
       false,
       {"ensureInOutVariables - output variable name empty: , optional: false",
        "applyStringTransformation lowercase: missing variables - ending transformations"}},
      {with(noSearch, false), false, {"applyStringTransformation - replace: 'search' is required"}},
      {with(noSearch, true), true, {"applyStringTransformation - replace: 'search' is required"}},
      {with(noPattern, true),
       true,
       {"applyStringTransformation - regex_replace: 'pattern' is required"}},
      {with(badPattern, false),
       false,
       {"applyStringTransformation - regex_replace parse error: missing ): ("}},
      {with(badPattern, true),
       true,
       {"applyStringTransformation - regex_replace parse error: missing ): ("}},
  };
  for (const auto& c : cases) {
    VarMap input{{"v", Value("text")}, {"null", Value()}};
    VarMap output;
    LogCapture log;
    EXPECT_EQ(applyStringTransformation(c.t, input, output), c.want) << c.t.Type;
    // Holds for the cases returning true as well: going on with the pipeline must not leave an
    // empty or partial result under the output name.
    EXPECT_TRUE(output.empty()) << c.t.Type;
    EXPECT_EQ(log.lines(), c.lines) << c.t.Type;
  }
}

}  // namespace
}  // namespace tq
