/*
 * Checks parsePayload one format at a time, mostly by comparing whole maps, so a surplus variable
 * fails a case just as a wrong value does. Successful cases go through parseOk and refused ones
 * through parseError, which returns the message for comparison. Neither helper passes a cache, so
 * no compiled pattern carries over between cases.
 */
#include "shaping/payload.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace tq {
namespace {

// The expected map comes from decodeJson itself, so comparing against it shows that the decoder's
// values pass through unchanged, not that the decoder is right.
VarMap json(const char* text) { return decodeJson(text).value().asMap(); }

VarMap parseOk(std::string_view format, std::string_view payload, std::string_view pattern = "",
               std::string_view delimiter = "") {
  auto r = parsePayload(format, payload, pattern, delimiter);
  EXPECT_TRUE(r.has_value()) << format << ": " << (r ? "" : r.error().message);
  // A failed parse continues as an empty map; only the expectation above keeps a case that wants
  // VarMap{} from passing on an error.
  return r.value_or(VarMap{});
}

std::string parseError(std::string_view format, std::string_view payload,
                       std::string_view pattern = "", std::string_view delimiter = "") {
  auto r = parsePayload(format, payload, pattern, delimiter);
  EXPECT_FALSE(r.has_value()) << format << " " << payload;
  return r ? "" : r.error().message;
}

TEST(ParsePayload, Json) {
  EXPECT_EQ(parseOk("", R"({"a": 1, "b": {"c": [true, null, "x"]}})"),
            json(R"({"a": 1, "b": {"c": [true, null, "x"]}})"));
  EXPECT_EQ(parseOk("json", R"({"a": 1})").at("a"), Value(1.0));
  EXPECT_EQ(parseOk("json", " null "), VarMap{});
  EXPECT_EQ(parseError("json", "[1, 2]"), "json: top-level value must be an object, not an array");
  EXPECT_EQ(parseError("json", "\"s\""), "json: top-level value must be an object, not a string");
  EXPECT_EQ(parseError("json", "3"), "json: top-level value must be an object, not a number");
  EXPECT_EQ(parseError("json", "true"), "json: top-level value must be an object, not a boolean");
  // Malformed text gives the decoder's own error.
  EXPECT_EQ(parseError("", "{\"a\":"), decodeJson("{\"a\":").error().message);
  // Empty input is an error, unlike the literal null; only the presence of a message is checked,
  // not its wording.
  EXPECT_FALSE(parseError("json", "").empty());
}

TEST(ParsePayload, Conf) {
  // The header line ends in CR LF, and the CR must not end up in the section's name.
  const char* payload =
      "name = \"Kitchen\"\n"
      "# comment = no\n"
      "[net]\r\n"
      "  ip = '10.0.0.2'  \n"
      "enabled\n";
  VarMap want{{"name", Value("Kitchen")},
              {"net", mapValue({{"ip", Value("10.0.0.2")}, {"enabled", Value("true")}})}};
  EXPECT_EQ(parseOk("conf", payload), want);

  // Blanks are trimmed before quotes are removed, so " spaced " keeps its inner blanks. Quotes go
  // from the ends only, whatever their kind or number: '"mixed"' becomes mixed, while it"s stays
  // whole.
  EXPECT_EQ(parseOk("conf",
                    "q = it\"s\n"
                    "w = \"\"wrapped\"\"\n"
                    "m = '\"mixed\"'\n"
                    "a=b=c\n"
                    "=x\n"
                    "n = 42\n"
                    "c = v # not a comment\n"
                    "; skipped\n"
                    "inner = \" spaced \"\n"
                    "dup = 1\n"
                    "dup = 2"),
            (VarMap{{"q", Value("it\"s")},
                    {"w", Value("wrapped")},
                    {"m", Value("mixed")},
                    {"a", Value("b=c")},
                    {"", Value("x")},
                    {"n", Value("42")},
                    {"c", Value("v # not a comment")},
                    {"inner", Value(" spaced ")},
                    {"dup", Value("2")}}));

  // "[]" leaves an empty map under the empty name, yet top=1 lands beside that map, not in it.
  EXPECT_EQ(parseOk("conf", "[ main ]\nk=v\n[]\ntop=1\n[ main ]\nk2=v2\n[empty]\n"),
            (VarMap{{" main ", mapValue({{"k", Value("v")}, {"k2", Value("v2")}})},
                    {"", Value(VarMap{})},
                    {"top", Value("1")},
                    {"empty", Value(VarMap{})}}));
  EXPECT_EQ(parseOk("conf", "\n# only comments\n\n"), VarMap{});
}

TEST(ParsePayload, ConfSectionNamedLikeAnEarlierKeyReplacesIt) {
  EXPECT_EQ(parseOk("conf", "net = off\n[net]\nip = 1\n"),
            (VarMap{{"net", mapValue({{"ip", Value("1")}})}}));
  // And a later top-level key replaces a section.
  EXPECT_EQ(parseOk("conf", "[net]\nip = 1\n[]\nnet = off\n"),
            (VarMap{{"net", Value("off")}, {"", Value(VarMap{})}}));
  // "=x" first stores a text under the empty name, which "[]" then replaces by a map.
  EXPECT_EQ(parseOk("conf", "=x\n[]\nk = v\n"), (VarMap{{"", Value(VarMap{})}, {"k", Value("v")}}));
}

TEST(ParsePayload, Regex) {
  const char* pattern = R"((\d+)\s+(?P<unit>\w+))";
  // The named group is number 2 but appears only as unit, without an arg2; the later match "7 g"
  // is ignored.
  EXPECT_EQ(parseOk("regex", "weight: 42 kg, 7 g", pattern),
            (VarMap{{"arg1", Value("42")}, {"unit", Value("kg")}}));
  EXPECT_EQ(parseOk("regex", "no digits here", pattern), VarMap{});
  EXPECT_EQ(parseOk("regex", "b", "(a)?(b)"), (VarMap{{"arg1", Value("")}, {"arg2", Value("b")}}));
  // An empty match still counts as a match, so arg1 is present.
  EXPECT_EQ(parseOk("regex", "", "(x*)"), (VarMap{{"arg1", Value("")}}));
  // A match without capture groups looks the same as no match.
  EXPECT_EQ(parseOk("regex", "abc", "b"), VarMap{});
  EXPECT_EQ(parseError("regex", "x"), "regex format requires a pattern");
  EXPECT_EQ(parseError("regex", "x", "("), "missing ): (");
  EXPECT_EQ(parseError("regex", "x", "a(?=b)"), "invalid perl operator: (?=");
}

TEST(ParsePayload, SplitAndRaw) {
  EXPECT_EQ(
      parseOk("split", "a, b,,c", "", ","),
      (VarMap{
          {"arg0", Value("a")}, {"arg1", Value("b")}, {"arg2", Value("")}, {"arg3", Value("c")}}));
  // A trailing delimiter yields one last empty piece.
  EXPECT_EQ(parseOk("split", "1::2::", "", "::"),
            (VarMap{{"arg0", Value("1")}, {"arg1", Value("2")}, {"arg2", Value("")}}));
  EXPECT_EQ(parseOk("split", "", "", ","), (VarMap{{"arg0", Value("")}}));
  EXPECT_EQ(parseError("split", "a,b"), "split format requires a delimiter parameter");

  EXPECT_EQ(parseOk("raw", " {\"a\": 1}\n"),
            (VarMap{{"body", Value(" {\"a\": 1}\n")}, {"arg0", Value("{\"a\": 1}")}}));
  EXPECT_EQ(parseError("JSON", "{}"), "unsupported format: JSON");
  EXPECT_EQ(parseError("xml", "<a/>"), "unsupported format: xml");
}

}  // namespace
}  // namespace tq
