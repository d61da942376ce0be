/*
 * Runs applyTransformations over short lists and compares three things: the returned bool, the
 * output map and the logged lines. The fixture's run() clears the previous output and log, parses
 * a JSON object as input and starts the pipeline, so what a test reads afterwards belongs to its
 * latest run. Log texts are compared word for word, including odd spacing, so rewording a message
 * in the pipeline breaks tests here. The tests go through the types one by one, then the order and
 * stopping rules of the list, and end with a sweep of malformed settings.
 */
#include "shaping/transform.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>

#include "core/json.h"
#include "core/log.h"
#include "testing/scoped_tz.h"

// Transformations are written with designated initializers; the fields left
// out keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

// Expects valid JSON with an object at the top; callers pass nothing else, as the result is
// unwrapped without a check.
VarMap parse(const char* json) { return decodeJson(json).value().asMap(); }

// Runs a list over a JSON input and keeps the result, the output and the log.
class TransformPipeline : public ::testing::Test {
 protected:
  // Value maps are left alone, so a test fills `maps` once and reuses it over several runs. No
  // TransformFailure is passed, which makes the log the place where these tests see why a list
  // ended.
  bool run(const std::vector<Transformation>& list, const char* inputJson) {
    out.clear();
    log.clear();
    input = parse(inputJson);
    return applyTransformations(list, maps, input, out);
  }
  std::vector<std::string> lines() const { return log.lines(); }

  ValueMaps maps;
  // Kept as a member so that a test can compare an output with the value it was read from.
  VarMap input;
  VarMap out;
  LogCapture log;
};

// Success alone logs nothing; the lines checked elsewhere come from the steps.
TEST_F(TransformPipeline, EmptyListSucceedsWithNothing) {
  EXPECT_TRUE(run({}, R"({"a": 1})"));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(lines().empty());
}

// 21.456 to one place is 214.56, rounded to 215, divided back to 21.5. A negative count is taken
// as 0, which gives 21. With 400 places the power itself is infinite, and 1e300 with 10 places
// overflows in the product; in both cases the number comes back unrounded.
TEST_F(TransformPipeline, RoundsHalvesAwayFromZero) {
  struct Case {
    const char* input;
    int32_t places;
    double want;
  } cases[] = {
      {R"({"v": 21.456})", 1, 21.5},
      {R"({"v": 21.456})", -3, 21},
      {R"({"v": "21.456"})", 1, 21.5},
      {R"({"v": 2.5})", 0, 3},
      {R"({"v": -2.5})", 0, -3},
      {R"({"v": 1.005})", 2, 1},  // 1.005 * 100 lies just below the half
      {R"({"v": 21.456})", 400, 21.456},
      {R"({"v": 1e300})", 10, 1e300},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT, because the next line reads "t" with at(), which throws when the
    // step wrote nothing.
    ASSERT_TRUE(run({{.Type = "round", .In = "v", .Out = "t", .DecimalPlaces = c.places}}, c.input))
        << c.input;
    EXPECT_EQ(out.at("t"), Value(c.want)) << c.input << " " << c.places;
  }
  // Run once more because the log of the loop's last row belongs to another input. The blank at
  // the end of the expected line is part of the logged text.
  run({{.Type = "round", .In = "v", .Out = "t", .DecimalPlaces = 1}}, R"({"v": 21.456})");
  EXPECT_EQ(lines(),
            std::vector<std::string>{"applyTransformations - round: v = 21.456 -> t = 21.5 "});
}

TEST_F(TransformPipeline, RoundRefusesWhatIsNoNumber) {
  EXPECT_FALSE(run({{.Type = "round", .In = "v", .Out = "t"}}, R"({"v": "abc"})"));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "applyTransformations round: value can't be cast to float: abc - ending "
                         "transformations"});
  // The optional step logs the same message without the "ending transformations" part, and the
  // list counts as a success.
  EXPECT_TRUE(run({{.Type = "round", .In = "v", .Out = "t", .Optional = true}}, R"({"v": [1]})"));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "applyTransformations round: value can't be cast to float: [1]"});
  // A missing input leaves two lines: the in/out check logs the first, and the step adds its own
  // when that check fails.
  EXPECT_FALSE(run({{.Type = "round", .In = "missing", .Out = "t"}}, "{}"));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "ensureInOutVariables - input variable not found: missing, optional: false",
                "applyTransformations round: missing variables - ending transformations"}));
  EXPECT_TRUE(out.empty());
}

TEST_F(TransformPipeline, CopyReadsTheInputMapOnly) {
  ASSERT_TRUE(run({{.Type = "copy", .In = "a/b", .Out = "x"}}, R"({"a": {"b": [1, 2]}})"));
  // The list is copied as a list; only the log shows it as text.
  EXPECT_EQ(out.at("x"), input.at("a").asMap().at("b"));
  EXPECT_EQ(lines(),
            std::vector<std::string>{"applyTransformations - copy: a/b = [1 2] -> x = [1 2]"});

  // "t" exists only among the outputs: it passes the check but is not copied.
  Transformation makeT{.Type = "template", .In = "hi", .Out = "t"};
  // The template step needs no placeholder, so "hi" becomes the output "t". The copy finds "t"
  // among the outputs and passes its check, then looks again in the input alone and fails there.
  EXPECT_FALSE(run({makeT, {.Type = "copy", .In = "t", .Out = "c"}}, "{}"));
  EXPECT_EQ(lines().back(), "applyTransformations - copy: required input path 't' not found");
  // The optional copy goes on to its log line with nothing read or stored, hence "<nil>" on both
  // sides.
  EXPECT_TRUE(run({makeT, {.Type = "copy", .In = "t", .Out = "c", .Optional = true}}, "{}"));
  EXPECT_FALSE(out.contains("c"));
  EXPECT_EQ(lines().back(), "applyTransformations - copy: t = <nil> -> c = <nil>");

  // An output of the same name does not hide the input's value.
  ASSERT_TRUE(run(
      {{.Type = "template", .In = "other", .Out = "a"}, {.Type = "copy", .In = "a", .Out = "c"}},
      R"({"a": "orig"})"));
  // The lookup hits the output "a" = "other" first; the second read, from the input, brings back
  // "orig".
  EXPECT_EQ(out.at("c"), Value("orig"));
}

// A null input is treated as missing by the in/out check, so the copy is refused or skipped before
// it could store a null.
TEST_F(TransformPipeline, CopyOfNullOrEmptyNames) {
  EXPECT_FALSE(run({{.Type = "copy", .In = "n", .Out = "x"}}, R"({"n": null})"));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "ensureInOutVariables - input variable not found: n, optional: false",
                         "applyTransformations copy: missing variables - ending transformations"}));
  EXPECT_TRUE(run({{.Type = "copy", .In = "n", .Out = "x", .Optional = true}}, R"({"n": null})"));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "ensureInOutVariables - input variable not found: n, optional: true"});
  // The input is there this time; the empty output name alone makes the check fail.
  EXPECT_FALSE(run({{.Type = "copy", .In = "n", .Out = ""}}, R"({"n": 1})"));
}

// 3 * 2 + 1.5 gives 7.5. "2*3" is refused because expanding it changes nothing. "{{missing}}+1"
// does change, to "null+1", so it reaches the evaluator, whose error names the placeholder.
// "{{neg}}*2" becomes "-2*2", which the evaluator rejects. An empty text is caught before any
// expansion.
TEST_F(TransformPipeline, MathNeedsAPlaceholderAndAValidExpression) {
  struct Case {
    const char* in;
    bool optional;
    bool ok;
    const char* line;  // the last line logged
  } cases[] = {
      {"{{a}} * 2 + {{b/c}}", false, true,
       "applyTransformations - math: {{a}} * 2 + {{b/c}} -> m = 7.5"},
      {"2*3", false, false,
       "applyTransformations - input variables not found: 2*3 - ending transformations"},
      {"2*3", true, true, "applyTransformations - optional input variables not found: 2*3"},
      {"{{missing}}+1", false, false,
       "applyTransformations -  math expression error: math: {{missing}} is not set (the "
       "expression reads \"null+1\") - ending transformations"},
      {"{{missing}}+1", true, true,
       "applyTransformations -  math expression error: math: {{missing}} is not set (the "
       "expression reads \"null+1\")"},
      {"{{neg}}*2", false, false,
       "applyTransformations -  math expression error: math: invalid expression - ending "
       "transformations"},
      {"", false, false,
       "applyTransformations - input variable not found:  - ending transformations"},
      {"", true, true, "applyTransformations - optional input variable not found: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run({{.Type = "math", .In = c.in, .Out = "m", .Optional = c.optional}},
                  R"({"a": 3, "b": {"c": 1.5}, "neg": -2})"),
              c.ok)
        << c.in;
    EXPECT_EQ(lines().back(), c.line) << c.in;
  }
  // A fresh run, since the loop's last row has an empty expression and leaves no output to read.
  run({{.Type = "math", .In = "{{a}} * 2 + {{b/c}}", .Out = "m"}}, R"({"a": 3, "b": {"c": 1.5}})");
  EXPECT_EQ(out.at("m"), Value(7.5));

  // An empty output name fails even when optional.
  EXPECT_FALSE(run({{.Type = "math", .In = "{{a}}", .Out = "", .Optional = true}}, R"({"a": 1})"));
  EXPECT_EQ(lines(), std::vector<std::string>{"applyTransformations - no output specified: "});
}

// The first step finds no output yet and takes "x" from the input. The second reads "x" from the
// outputs, falls back to the input for "y" and renders the unknown name as "null"; unlike math, a
// template does not fail on it.
TEST_F(TransformPipeline, TemplatesPreferEarlierOutputs) {
  ASSERT_TRUE(run({{.Type = "template", .In = "{{x}}", .Out = "x"},
                   {.Type = "template", .In = "{{x}}-{{y}}-{{none}}", .Out = "t"}},
                  R"({"x": "in", "y": 2})"));
  EXPECT_EQ(out.at("t"), Value("in-2-null"));
  EXPECT_EQ(lines().back(),
            "applyTransformations - template: {{x}}-{{y}}-{{none}} -> t = in-2-null");
  EXPECT_FALSE(run({{.Type = "template", .In = "a", .Out = "", .Optional = true}}, "{}"));
  // An empty `In` is the one case here that `Optional` covers: the step is skipped and nothing is
  // written.
  EXPECT_TRUE(run({{.Type = "template", .In = "", .Out = "t", .Optional = true}}, "{}"));
  EXPECT_TRUE(out.empty());
}

TEST_F(TransformPipeline, ValueMapLooksUpTheDefaultText) {
  // Keys are matched as text: 1 and 1.0 both read "1", the string "0" is used as it stands, and
  // true reads "true". An entry may be any value, here a map.
  maps["switch"] = parse(R"({"1": "on", "0": "off", "1.5": "half", "true": {"k": 1}})");
  struct Case {
    const char* input;
    Value want;
  } cases[] = {
      {R"({"v": 1})", Value("on")},
      {R"({"v": 1.0})", Value("on")},
      {R"({"v": "0"})", Value("off")},
      {R"({"v": 1.5})", Value("half")},
      {R"({"v": true})", maps["switch"].at("true")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run({{.Type = "value_map", .In = "v", .Out = "o", .Map = "switch"}}, c.input))
        << c.input;
    EXPECT_EQ(out.at("o"), c.want) << c.input;
  }
  run({{.Type = "value_map", .In = "v", .Out = "o", .Map = "switch"}}, R"({"v": 1})");
  EXPECT_EQ(lines(), std::vector<std::string>{"applyTransformations - value_map: v = 1 -> o = on"});

  // Only a missing input is covered by optional.
  struct Fail {
    // The input is 7 for these rows, a text the map has no key for. The first three rows are
    // optional and still fail; the last is mandatory and fails on its missing input.
    Transformation t;
    const char* line;
  } fails[] = {
      {{.Type = "value_map", .In = "v", .Out = "o", .Map = "switch", .Optional = true},
       "applyTransformations - value_map failed: <nil>"},
      {{.Type = "value_map", .In = "v", .Out = "o", .Optional = true},
       "applyTransformations - no value map specified: "},
      {{.Type = "value_map", .In = "v", .Out = "o", .Map = "nope", .Optional = true},
       "applyTransformations - no value map found: nope"},
      {{.Type = "value_map", .In = "w", .Out = "o", .Map = "switch"},
       "applyTransformations value_map: missing variables - ending transformations"},
  };
  for (const auto& f : fails) {
    EXPECT_FALSE(run({f.t}, R"({"v": 7})")) << f.line;
    EXPECT_EQ(lines().back(), f.line);
  }
  // The input check runs before the map is looked at, so an optional step with a missing input is
  // skipped.
  EXPECT_TRUE(run({{.Type = "value_map", .In = "w", .Out = "o", .Map = "switch", .Optional = true}},
                  R"({"v": 7})"));
}

using testing::ScopedTZ;

// Unix times are written in the local zone: 0 is 19:00 of the day before in New York, and
// 1720000000, 09:46 UTC, is 05:46 in summer time. 03:04:05+01:00 is 02:04:05 UTC, which gives
// 1704161045. "rfc822" is not taken as a format name; as a layout it holds no date element and
// comes out literally.
TEST_F(TransformPipeline, FormatDateBetweenFormats) {
  // Has to be in place before the first run, since the expected offsets and zone names depend on
  // it.
  ScopedTZ tz("America/New_York");
  struct Case {
    const char* input;
    const char* in;
    const char* out;
    const char* want;
  } cases[] = {
      {R"({"d": "0"})", "unix", "iso8601", "1969-12-31T19:00:00-05:00"},
      {R"({"d": "0"})", "UNIX", "ISO8601", "1969-12-31T19:00:00-05:00"},
      {R"({"d": "1720000000"})", "unix", "2006-01-02 15:04 MST", "2024-07-03 05:46 EDT"},
      {R"({"d": "2024-01-02T03:04:05+01:00"})", "rfc3339", "unix", "1704161045"},
      {R"({"d": "2024-01-02T03:04:05Z"})", "iso8601", "email", "Tue, 02 Jan 2024 03:04:05 +0000"},
      {R"({"d": "2024-01-02T03:04:05Z"})", "iso8601", "rfc822", "rfc822"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        run({{.Type = "format_date", .In = "d", .Out = "o", .InFormat = c.in, .OutFormat = c.out}},
            c.input))
        << c.input << " " << c.out << ": " << lines().back();
    EXPECT_EQ(out.at("o"), Value(c.want)) << c.input << " " << c.out;
  }
  // The loop leaves the log of its last row, a single line.
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                "applyTransformations - date_format: d = 2024-01-02T03:04:05Z -> o = rfc822"});
}

TEST_F(TransformPipeline, FormatDateRefusesBadInput) {
  Transformation t{
      .Type = "format_date", .In = "d", .Out = "o", .InFormat = "unix", .OutFormat = "iso8601"};
  // The number 0 is refused although its text would be a valid unix time: the step takes strings
  // and does not convert other kinds.
  EXPECT_FALSE(run({t}, R"({"d": 0})"));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "applyTransformations - date_format: input is not a valid string"});
  EXPECT_FALSE(run({t}, R"({"d": ""})"));
  EXPECT_FALSE(run({t}, R"({"d": "x1"})"));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "applyTransformations - date_format parse error: parsing time \"x1\" as "
                         "\"unix\": invalid syntax - ending transformations"});
  EXPECT_FALSE(run({t}, "{}"));
  EXPECT_EQ(lines().back(),
            "applyTransformations date_format: missing variables - ending transformations");

  // With `Optional` set, an input of the wrong kind is skipped without a line, while a text that
  // fails to parse is still logged.
  t.Optional = true;
  EXPECT_TRUE(run({t}, R"({"d": 0})"));
  EXPECT_TRUE(lines().empty());
  t.InFormat = "2006-01-02";
  EXPECT_TRUE(run({t}, R"({"d": "2024-13-01"})"));
  EXPECT_EQ(lines(),
            std::vector<std::string>{"applyTransformations - date_format parse error: parsing time "
                                     "\"2024-13-01\": month out of range"});
  EXPECT_TRUE(out.empty());
}

// Matching compares default texts, so the number 2 and the string "2" both equal "2" and the
// earlier element wins with "b". An empty extract path reads the element's empty key. A null at
// the array's path was found, so it is reported as no array rather than as missing.
TEST_F(TransformPipeline, FindInArrayTakesTheFirstMatch) {
  const char* list = R"({"l": [{"id": 1, "v": "a"}, {"id": 2, "v": "b"}, {"id": "2", "v": "c"},
                               {"id": true, "": "empty key"}], "s": "text", "n": null})";
  struct Case {
    const char* in;
    const char* matchPath;
    const char* matchValue;
    const char* extractPath;
    bool optional;
    bool ok;
    // Empty when the step must leave "o" unwritten.
    std::optional<Value> want;
    const char* line;
  } cases[] = {
      {"l", "id", "2", "v", false, true, Value("b"),
       "applyTransformations - find_in_array: l where id == 2 -> o = b"},
      {"l", "id", "true", "", false, true, Value("empty key"),
       "applyTransformations - find_in_array: l where id == true -> o = empty key"},
      {"l", "id", "3", "v", false, false, std::nullopt,
       "applyTransformations - find_in_array: no match for id == 3 in l - ending transformations"},
      {"l", "id", "3", "v", true, true, std::nullopt,
       "applyTransformations - find_in_array: no match for id == 3 in l"},
      // The first match lacks the extracted path: no match, even though a
      // later element has it.
      {"l", "id", "true", "v", false, false, std::nullopt,
       "applyTransformations - find_in_array: no match for id == true in l - ending "
       "transformations"},
      {"s", "id", "2", "v", false, false, std::nullopt,
       "applyTransformations - find_in_array: s is not an array - ending transformations"},
      {"n", "id", "2", "v", true, true, std::nullopt,
       "applyTransformations - find_in_array: n is not an array"},
      {"x", "id", "2", "v", false, false, std::nullopt,
       "applyTransformations - find_in_array: array not found: x - ending transformations"},
      {"x", "id", "2", "v", true, true, std::nullopt,
       "applyTransformations - find_in_array: optional array not found: x"},
  };
  for (const auto& c : cases) {
    Transformation t{.Type = "find_in_array",
                     .In = c.in,
                     .Out = "o",
                     .MatchPath = c.matchPath,
                     .MatchValue = c.matchValue,
                     .ExtractPath = c.extractPath,
                     .Optional = c.optional};
    EXPECT_EQ(run({t}, list), c.ok) << c.line;
    // Compares the whole log, so a step that logged a second line would fail too.
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    auto it = out.find("o");
    // Turns a missing output into nullopt, so that one comparison covers rows with and without a
    // result.
    EXPECT_EQ(it == out.end() ? std::nullopt : std::optional<Value>(it->second), c.want) << c.line;
  }
  // D-Bus arrays count as lists; earlier outputs are not searched.
  input = {
      {"arr", Value::array("a{sv}", List{mapValue({{"k", Value::int32(5)}, {"w", Value("x")}})})}};
  // The pipeline is called directly here because run() would replace the input with parsed JSON,
  // which cannot describe a typed D-Bus array; clearing the output therefore falls to the test.
  out.clear();
  EXPECT_TRUE(applyTransformations({{.Type = "find_in_array",
                                     .In = "arr",
                                     .Out = "o",
                                     .MatchPath = "k",
                                     .MatchValue = "5",
                                     .ExtractPath = "w"}},
                                   maps, input, out));
  EXPECT_EQ(out.at("o"), Value("x"));
  // "l2" exists as an output only, and this step looks in the input alone, so the list fails.
  EXPECT_FALSE(
      run({{.Type = "template", .In = "x", .Out = "l2"},
           {.Type = "find_in_array", .In = "l2", .Out = "o", .MatchPath = "id", .MatchValue = "1"}},
          "{}"));
}

TEST_F(TransformPipeline, DriverOrderFailuresAndUnknownTypes) {
  ValueMaps none;
  // Later writes replace earlier ones and are what later steps see.
  ASSERT_TRUE(run({{.Type = "template", .In = "one", .Out = "x"},
                   {.Type = "uppercase2", .In = "x", .Out = "ignored"},
                   {.Type = "template", .In = "{{x}}+two", .Out = "x"},
                   {.Type = "uppercase", .In = "x", .Out = "u"},
                   {.Type = "Copy", .In = "x", .Out = "ignored"}},
                  "{}"));
  // "x" goes from "one" to "one+two", and the uppercase step sees the later value. "uppercase2"
  // and "Copy" match no type, as names are compared exactly, so nothing is stored under "ignored".
  EXPECT_EQ(out, (VarMap{{"x", Value("one+two")}, {"u", Value("ONE+TWO")}}));

  // A mandatory failure in the middle keeps what was written and stops.
  EXPECT_FALSE(run({{.Type = "template", .In = "a", .Out = "first"},
                    {.Type = "trim", .In = "missing", .Out = "t"},
                    {.Type = "template", .In = "b", .Out = "never"}},
                   "{}"));
  // The third step did not run: the list returns at the first failure and does not roll back
  // "first".
  EXPECT_EQ(out, (VarMap{{"first", Value("a")}}));
  EXPECT_EQ(lines().back(),
            "applyStringTransformation trim: missing variables - ending transformations");
}

TEST_F(TransformPipeline, SurvivesMalformedConfiguration) {
  // Whatever the fields hold, the pipeline ends with true or false.
  const char* texts[] = {"",     "{{", "}}",   "{{a}}",    "{{a:1:-9}}", "(((",    "2006-01-02",
                         "a/b/", "/",  "unix", "\xff\xfe", "((({{a}}",   "{{a}}/0"};
  // 9 types times 13 * 13 pairs of texts make 1521 runs.
  const char* types[] = {"copy",        "math",          "template",      "round",  "value_map",
                         "format_date", "find_in_array", "regex_replace", "replace"};
  maps["m"] = parse(R"({"1": 2})");
  for (const char* type : types) {
    for (const char* a : texts) {
      for (const char* b : texts) {
        // Two texts are spread over the fields, so an empty, unbalanced or non-UTF-8 text turns up
        // as a path, an output name, a date format and a pattern in turn. The number of places is
        // the largest int32, which drives the power of ten to infinity.
        Transformation t{.Type = type,
                         .In = a,
                         .Out = b,
                         .InFormat = b,
                         .OutFormat = a,
                         .Map = b,
                         .Search = a,
                         .Replace = b,
                         .Pattern = a,
                         .MatchPath = b,
                         .MatchValue = a,
                         .ExtractPath = b,
                         .DecimalPlaces = 2147483647};
        // The same step stands twice so that the second can meet what the first wrote. The keys
        // "a", "unix" and "" match some of the texts, which lets part of the runs get past the
        // lookup. The result is ignored, as either value is fine.
        run({t, t}, R"({"a": {"b": [1, "2006-01-02"]}, "unix": "5", "": 1})");
      }
    }
  }
  // Reaching this point is the check; a crash or an escaping exception would fail the test
  // earlier.
  SUCCEED();
}

}  // namespace
}  // namespace tq
