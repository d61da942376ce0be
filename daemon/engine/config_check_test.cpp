#include "engine/config_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/loader.h"
#include "core/json.h"
#include "shaping/transform.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A configuration with no finding; each case replaces one file.
const std::map<std::string, std::string> kBase = {
    {"data_sources.json",
     R"({"version": 1, "data": [
  {"id": "tick", "type": "timer", "trigger": true, "interval": "1m"},
  {"id": "web", "type": "http", "address": "http://localhost",
   "transformations": [{"type": "value_map", "in": "a", "out": "b", "map": "m"}]}
]})"},
    {"actions.json", R"({"version": 1, "data": [
  {"id": "say", "type": "log", "Timeout": "2s"}
]})"},
    {"flows.json", R"({"version": 1, "data": [
  {"id": "f", "triggers": ["tick"], "steps": [
    {"id": "a", "type": "get", "source": "web", "if": [{"op": "regex", "left_var": "x", "right_const": "^a+$"}]},
    {"id": "b", "type": "action", "action": "say", "goto": "end", "goto_alt": "a"},
    {"id": "c", "type": "wait", "params": {"duration": "{{later}}"}}
  ]}
]})"},
    {"value_maps.json", R"({"version": 1, "data": {"m": {"a": 1}}})"},
    {"secret.json", R"({"version": 1, "data": {"shared_secret": "x"}})"},
};

std::vector<std::string> check(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& f : checkConfig(dir.str())) {
    std::string line = formatFinding(f);
    // Paths relative to the folder, for readable expectations.
    if (line.starts_with(dir.str() + "/")) line = line.substr(dir.str().size() + 1);
    for (size_t p; (p = line.find(dir.str() + "/")) != std::string::npos;) {
      line.erase(p, dir.str().size() + 1);
    }
    out.push_back(line);
  }
  return out;
}

void writeConfig(const TempDir& dir, const std::string& file, const std::string& content) {
  for (const auto& [name, text] : kBase) {
    if (name == file && content == "<absent>") continue;
    dir.write(name, name == file ? content : text);
  }
  chmod((dir.str() + "/secret.json").c_str(), 0600);
}

TEST(ConfigCheck, SilentOnASoundConfigurationLoudOnAnOpenSecretOrAFifo) {
  TempDir dir;
  writeConfig(dir, "", "");
  EXPECT_EQ(check(dir), std::vector<std::string>{});
  chmod((dir.str() + "/secret.json").c_str(), 0644);
  // Only regular files are read: a FIFO would block.
  fs::remove(dir.path() / "value_maps.json");
  ASSERT_EQ(mkfifo((dir.str() + "/value_maps.json").c_str(), 0600), 0);
  EXPECT_EQ(check(dir), (std::vector<std::string>{
                            "secret.json:1:1: readable by group or others (mode 0644); make it "
                            "the owner's alone: chmod 600",
                            "value_maps.json:1:1: not a regular file"}));
}

TEST(ConfigCheck, FindsEachKindOfProblemAtItsPosition) {
  struct Case {
    std::string name, file, content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"JSON syntax: points at the token the reader did not expect",
       "flows.json",
       "{\"version\": 1, \"data\": [\n  {\"id\": \"f\" \"steps\": []}\n]}",
       {"flows.json:2:14: invalid JSON: syntax error while parsing object - unexpected string "
        "literal; expected '}'"}},
      {"missing file; names in it are not checked",
       "actions.json",
       "<absent>",
       {"actions.json:1:1: open actions.json: No such file or directory"}},
      {"wrong kind",
       "actions.json",
       "{\"version\": 1, \"data\": [\n  {\"id\": \"say\", \"type\": \"log\", \"qos\": 300}\n]}",
       {"actions.json:2:39: data[0].qos: number 300 out of range (0 to 255); the file is not "
        "loaded"}},
      {"an integer written with a fraction, which the schemas cannot refuse",
       "actions.json",
       "{\"version\": 1, \"data\": [\n  {\"id\": \"say\", \"type\": \"log\", \"qos\": 1.0}\n]}",
       {"actions.json:2:39: data[0].qos: expected an integer literal, got number 1; the file is "
        "not loaded"}},
      {"version",
       "value_maps.json",
       "{\"version\": 2,\n \"data\": {}}",
       {"value_maps.json:1:13: config version 2 not supported in value_maps.json"}},
      {"unknown keys, in any record and under a data key in another case",
       "data_sources.json",
       "{\"version\": 1, \"Data\": [\n"
       "  {\"id\": \"tick\", \"tpye\": \"timer\", \"trigger\": true},\n"
       "  {\"id\": \"web\", \"type\": \"http\", \"Comment\": \"x\",\n"
       "   \"transformations\": [{\"type\": \"copy\", \"ot\": \"b\"}]}\n]}",
       {"data_sources.json:2:3: data source without a type",
        "data_sources.json:2:18: unknown key \"tpye\" in a data source, ignored (did you mean "
        "\"type\"?)",
        "data_sources.json:3:33: unknown key \"Comment\" in a data source, ignored (did you mean "
        "\"command\"?)",
        "data_sources.json:4:41: unknown key \"ot\" in a transformation, ignored (did you mean "
        "\"out\"?)"}},
      {"unknown types and functions",
       "flows.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"f\", \"steps\": [\n"
       "    {\"id\": \"a\", \"type\": \"gett\"},\n"
       "    {\"id\": \"b\", \"type\": \"get\", \"function\": \"tiem\"},\n"
       "    {\"id\": \"c\", \"type\": \"string\", \"function\": \"upper\"},\n"
       "    {\"id\": \"d\", \"type\": \"branch\", \"if\": [{\"op\": \"=~\"}, {\"op\": \"regex\", "
       "\"right_const\": \"(\"}]}\n"
       "  ]}\n]}",
       {"flows.json:3:25: unknown step type \"gett\" (did you mean \"get\"?)",
        "flows.json:4:44: unknown function \"tiem\" for a get step (did you mean \"time\"?)",
        "flows.json:5:47: unknown function \"upper\" for a string step",
        "flows.json:6:49: unknown condition op \"=~\" (did you mean \"==\"?)",
        "flows.json:6:87: right_const: invalid regular expression \"(\": missing ): ("}},
      {"unknown data source and transformation types, bad durations",
       "data_sources.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"tick\", \"type\": \"timr\", \"trigger\": true, \"interval\": \"1 minute\"},\n"
       "  {\"id\": \"web\", \"type\": \"shell\", \"trigger\": true,\n"
       "   \"transformations\": [{\"type\": \"valuemap\"}, {\"type\": \"value_map\", \"map\": "
       "\"mm\"}]}\n]}",
       {"data_sources.json:2:26: unknown data source type \"timr\" (did you mean \"timer\"?)",
        "data_sources.json:2:63: interval: invalid duration \"1 minute\": unknown unit \" minute\" "
        "in duration \"1 minute\"",
        "data_sources.json:3:45: a data source of type \"shell\" cannot be a trigger",
        "data_sources.json:4:33: unknown transformation type \"valuemap\" (did you mean "
        "\"value_map\"?)",
        "data_sources.json:4:75: value map \"mm\" is not defined in value_maps.json (did you mean "
        "\"m\"?)"}},
      {"names that name nothing, and ids that repeat",
       "flows.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"f\", \"triggers\": [\"tock\", \"web\"], \"steps\": [\n"
       "    {\"id\": \"a\", \"type\": \"get\", \"source\": \"webb\", \"goto\": \"z\"},\n"
       "    {\"id\": \"a\", \"type\": \"action\", \"action\": \"sya\", \"goto_alt\": \"end\"},\n"
       "    {\"id\": \"w\", \"type\": \"wait\", \"params\": {\"duration\": \"5 sec\"}}\n"
       "  ]},\n"
       "  {\"id\": \"f\"}\n]}",
       {"flows.json:2:28: trigger \"tock\" is not a data source (did you mean \"tick\"?)",
        "flows.json:2:36: data source \"web\" is not a trigger (its \"trigger\" is not true)",
        "flows.json:3:42: data source \"webb\" does not exist (did you mean \"web\"?)",
        "flows.json:3:58: goto \"z\" names no step of flow \"f\" (did you mean \"a\"?)",
        "flows.json:4:12: duplicate step id \"a\" in flow \"f\": goto reaches the last one",
        "flows.json:4:45: action \"sya\" does not exist (did you mean \"say\"?)",
        "flows.json:5:56: duration: invalid duration \"5 sec\": unknown unit \" sec\" in duration "
        "\"5 sec\"",
        "flows.json:7:10: duplicate flow id \"f\": both flows run"}},
      {"unknown action type, duplicate action",
       "actions.json",
       "{\"version\": 1, \"data\": [\n  {\"id\": \"say\", \"type\": \"lgo\"},\n  {\"id\": \"say\", "
       "\"type\": \"log\"}\n]}",
       {"actions.json:2:25: unknown action type \"lgo\" (did you mean \"log\"?)",
        "actions.json:3:10: duplicate action id \"say\": this one replaces the earlier"}},
      {"arithmetic expressions that no variable can make evaluate",
       "flows.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"f\", \"steps\": [\n"
       "    {\"id\": \"a\", \"type\": \"math\", \"params\": {\"in\": \"2 + 3\", \"out\": \"x\"}},\n"
       "    {\"id\": \"b\", \"type\": \"math\", \"params\": {\"in\": \"2 x 3\", \"out\": \"x\"}},\n"
       "    {\"id\": \"c\", \"type\": \"math\", \"params\": {\"in\": \"{{a}} x {{b}}\", "
       "\"out\": \"x\"}},\n"
       "    {\"id\": \"d\", \"type\": \"math\", \"params\": {\"in\": \"({{a}}\", \"out\": "
       "\"x\"}},\n"
       "    {\"id\": \"e\", \"type\": \"math\", \"params\": {\"In\": \"{{a}} * 2\", \"out\": "
       "\"x\"}}\n"
       "  ]}\n]}",
       {"flows.json:3:50: in: expression \"2 + 3\" holds no placeholder: the math step always "
        "fails",
        "flows.json:4:50: in: expression \"2 x 3\" holds no placeholder and does not evaluate "
        "either (math: invalid character: x): the math step always fails",
        "flows.json:5:50: in: expression \"{{a}} x {{b}}\" cannot be evaluated whatever its "
        "placeholders hold: math: invalid character: x",
        "flows.json:7:43: a math step needs the texts \"in\" and \"out\" in params: it always "
        "fails"}},
      {"math transformations, templates and a date layout that never read",
       "data_sources.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"tick\", \"type\": \"timer\", \"trigger\": true},\n"
       "  {\"id\": \"web\", \"type\": \"http\", \"address\": \"http://h/{{path}\",\n"
       "   \"transformations\": [\n"
       "    {\"type\": \"math\", \"in\": \"{{v}} % 2\", \"out\": \"y\"},\n"
       "    {\"type\": \"math\", \"in\": \"1.5\", \"out\": \"y\", \"optional\": true},\n"
       "    {\"type\": \"template\", \"in\": \"{{ :3}} and {{v}}\", \"out\": \"y\"},\n"
       "    {\"type\": \"template\", \"in\": \"{{{v}}} {{}} {v}\", \"out\": \"y\"},\n"
       "    {\"type\": \"format_date\", \"in\": \"d\", \"out\": \"y\", \"out_format\": \"unix\"}\n"
       "  ]}\n]}",
       {"data_sources.json:3:44: address: the \"{{\" at byte 10 opens no placeholder (a "
        "placeholder is {{name}}): it stays in the text as written",
        "data_sources.json:5:28: in: expression \"{{v}} % 2\" cannot be evaluated whatever its "
        "placeholders hold: math: invalid character: %",
        "data_sources.json:6:28: in: expression \"1.5\" holds no placeholder: the transformation "
        "is always skipped",
        "data_sources.json:7:32: in: placeholder \"{{ :3}}\" names no variable: it always renders "
        "null",
        "data_sources.json:8:32: in: the \"{{\" at byte 9 opens no placeholder (a placeholder is "
        "{{name}}): it stays in the text as written",
        "data_sources.json:9:5: format_date without an in_format: no input text can be read, so "
        "the transformation never succeeds"}},
      {"templates of actions and step parameters",
       "actions.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"say\", \"type\": \"log\", \"message\": \"level {{level\"},\n"
       "  {\"id\": \"pub\", \"type\": \"mqtt_publish\", \"payload\": \"{{ {{}}\"},\n"
       "  {\"id\": \"run\", \"type\": \"shell\", \"command\": \"echo {{ }}\"}\n"
       "]}",
       {"actions.json:2:43: message: the \"{{\" at byte 7 opens no placeholder (a placeholder is "
        "{{name}}): it stays in the text as written",
        "actions.json:4:45: command: placeholder \"{{ }}\" names no variable: it always renders "
        "null"}},
      {"secret without a secret",
       "secret.json",
       "{\"version\": 1, \"data\": {\"secret\": \"x\"}}",
       {"secret.json:1:24: no shared_secret: no client can authenticate",
        "secret.json:1:25: unknown key \"secret\" in the secret file, ignored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeConfig(dir, c.file, c.content);
    EXPECT_EQ(check(dir), c.want);
  }
}

// The transformations the check calls hopeless fail whatever the input holds:
// the run-time code agrees with the check.
TEST(ConfigCheck, TransformationsFoundHopelessFailForAnyInput) {
  const char* transformations[] = {
      R"([{"type": "math", "in": "{{v}} % 2", "out": "y"}])",
      R"([{"type": "math", "in": "1.5", "out": "y"}])",
      R"([{"type": "format_date", "in": "v", "out": "y", "out_format": "unix"}])",
  };
  const char* inputs[] = {"1", "\"2\"", "\"(1\"", "\"1)\"", "\"2006-01-02\"", "\" \"", "\"unix\""};
  for (const char* t : transformations) {
    auto data = decodeJson(fmt::format(R"([{{"id": "s", "transformations": {}}}])", t),
                           {.keepIntegers = true});
    ASSERT_TRUE(data.has_value());
    auto sources = decodeDataSources(*data);
    ASSERT_TRUE(sources.has_value()) << sources.error().message;
    for (const char* in : inputs) {
      SCOPED_TRACE(fmt::format("{} with v = {}", t, in));
      VarMap input{{"v", *decodeJson(in)}}, output;
      EXPECT_FALSE(applyTransformations((*sources)[0].Transformations, {}, input, output));
      EXPECT_FALSE(output.contains("y"));
    }
  }
}

}  // namespace
}  // namespace tq
