/*
 * Runs the configuration checker on temporary folders and compares its findings with the exact
 * text expected, position included. The usual path is that writeConfig lays down a set of files
 * that gives no finding, with one file replaced, and check runs the checker and returns the
 * formatted findings without the folder's name. As whole lists are compared, an extra finding or a
 * changed order fails a test just as a lost one does. The connector types come from one engine
 * that the tests share, except where a test describes types of its own. The last two tests compare
 * the checker with the loader and with the transformation code, so that what it reports matches
 * what happens at run time.
 */
#include "engine/config_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/loader.h"
#include "connectors/wiring.h"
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
  {"id": "tick", "type": "timer", "enabled": true, "trigger": true, "interval": "1m"},
  {"id": "web", "type": "http", "address": "http://localhost",
   "transformations": [{"type": "value_map", "in": "a", "out": "b", "map": "m"}]}
]})"},
    {"actions.json", R"({"version": 1, "data": [
  {"id": "say", "type": "log", "Timeout": "2s"}
]})"},
    {"flows.json", R"({"version": 1, "data": [
  {"id": "f", "enabled": false, "triggers": ["tick"], "steps": [
    {"id": "a", "type": "get", "source": "web", "if": [{"op": "regex", "left_var": "x", "right_const": "^a+$"}]},
    {"id": "b", "type": "action", "action": "say", "goto": "end", "goto_alt": "a"},
    {"id": "l", "type": "action", "action": "log", "params": {"message": "by type"}},
    {"id": "c", "type": "wait", "params": {"duration": "{{later}}"}}
  ]}
]})"},
    {"value_maps.json", R"({"version": 1, "data": {"m": {"a": 1}}})"},
    {"secret.json", R"({"version": 1, "data": {"shared_secret": "x"}})"},
};

// The types of the connectors the daemon runs with.
const Registry* connectorTypes() {
  // The engine is built and wired on the first call and then kept until the program ends, so later
  // tests reuse it.
  static const std::unique_ptr<Engine> engine = [] {
    auto e = std::make_unique<Engine>();
    wireConnectors(*e);
    return e;
  }();
  // The pointer leads into the engine and stays valid only because the engine is static; with a
  // local engine it would dangle as soon as the function returned.
  return &engine->registry();
}

// Returns the findings as text, in the order in which checkConfig gives them. It does not sort
// them, so the lists expected by the tests also pin the order by file, line and column.
std::vector<std::string> check(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& f : checkConfig(dir.str(), connectorTypes())) {
    std::string line = formatFinding(f);
    // Paths relative to the folder, for readable expectations.
    if (line.starts_with(dir.str() + "/")) line = line.substr(dir.str().size() + 1);
    // A message may hold the folder as well, as when a file cannot be opened: "open
    // DIR/actions.json: No such file or directory" becomes "open actions.json: ...". The search
    // starts again from the front after each removal, and it ends because the line gets shorter
    // every time.
    for (size_t p; (p = line.find(dir.str() + "/")) != std::string::npos;) {
      line.erase(p, dir.str().size() + 1);
    }
    out.push_back(line);
  }
  return out;
}

// Writes the base files with the text of `file` replaced by `content`. An empty `file` matches no
// name and leaves the base as it is. The content "<absent>" leaves a base file out, which gives
// the case of a missing file.
void writeConfig(const TempDir& dir, const std::string& file, const std::string& content) {
  for (const auto& [name, text] : kBase) {
    if (name == file && content == "<absent>") continue;
    dir.write(name, name == file ? content : text);
  }
  // A name outside the base, such as settings.json, is added beside the base files. "<absent>" has
  // no special meaning here and would be written as the file's text.
  if (!file.empty() && !kBase.contains(file)) dir.write(file, content);
  // The mode a new file gets depends on the umask, often 0644, and that would add the warning
  // about a readable secret to every list. Setting it here keeps the secret file out of the
  // results of tests that are about something else.
  chmod((dir.str() + "/secret.json").c_str(), 0600);
}

TEST(ConfigCheck, SilentOnASoundConfigurationLoudOnAnOpenSecretOrAFifo) {
  TempDir dir;
  writeConfig(dir, "", "");
  // The other tests rely on this empty list: as the base gives no finding, whatever a table case
  // reports comes from the file it replaced. The base also holds forms that must stay silent: a
  // flow with "enabled" set to false, an action named by its type, and a duration that is a
  // placeholder and has no value to parse yet.
  EXPECT_EQ(check(dir), std::vector<std::string>{});
  chmod((dir.str() + "/secret.json").c_str(), 0644);
  // Only regular files are read: a FIFO would block.
  fs::remove(dir.path() / "value_maps.json");
  // mkfifo fails if the path exists, hence the removal just before. The assertion stops the test
  // if no FIFO could be made, since the list below would then be about a missing file.
  ASSERT_EQ(mkfifo((dir.str() + "/value_maps.json").c_str(), 0600), 0);
  // Both findings stand at 1:1 because they concern the file and no place in its text. The data
  // source "web" still names the map "m", yet no finding says that it is undefined: names in a
  // file that could not be read are not checked.
  EXPECT_EQ(check(dir),
            (std::vector<std::string>{
                "secret.json:1:1: warning: readable by group or others (mode 0644); make it "
                "the owner's alone: chmod 600",
                "value_maps.json:1:1: error: not a regular file"}));
}

// The daemon reads the secret neither through a link nor from a file of a
// mebibyte or more: the check says so instead of reading it.
TEST(ConfigCheck, SecretFilesTheDaemonRefusesToRead) {
  TempDir dir;
  writeConfig(dir, "", "");
  const std::string secret = dir.str() + "/secret.json";
  // Renaming keeps the mode 0600 and the valid content, so the link is the only thing left to
  // object to. The link's target is relative and resolves against the folder that holds the link.
  fs::rename(secret, dir.str() + "/real.json");
  fs::create_symlink("real.json", secret);
  EXPECT_EQ(check(dir),
            std::vector<std::string>{"secret.json:1:1: error: a symbolic link: the "
                                     "daemon reads the secret only from a file itself"});
  // The link has to go first: an ordinary open for writing would follow it and fill real.json,
  // leaving secret.json a link.
  fs::remove(secret);
  // Leading spaces are allowed in JSON, so the text remains valid and only its size is at fault. 1
  // << 20 is 1048576 spaces, and the base text adds 46 bytes, which gives the 1048622 in the
  // message. The largest size accepted is one byte below the mebibyte, 1048575.
  dir.write("secret.json", std::string(1 << 20, ' ') + kBase.at("secret.json"));
  chmod(secret.c_str(), 0600);
  EXPECT_EQ(check(dir),
            std::vector<std::string>{"secret.json:1:1: error: too large (1048622 bytes): the "
                                     "daemon reads a secret file of at most 1048575"});
}

TEST(ConfigCheck, FindsEachKindOfProblemAtItsPosition) {
  // `file` and `content` go to writeConfig, and `want` is the complete list for the folder. A
  // finding that the replaced file causes in another file therefore has to be listed as well.
  struct Case {
    std::string name, file, content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"JSON syntax: points at the token the reader did not expect",
       "flows.json",
       "{\"version\": 1, \"data\": [\n  {\"id\": \"f\" \"steps\": []}\n]}",
       {"flows.json:2:14: error: invalid JSON: syntax error while parsing object - unexpected "
        "string "
        "literal; expected '}'"}},
      {"missing file; names in it are not checked",
       "actions.json",
       "<absent>",
       {"actions.json:1:1: error: open actions.json: No such file or directory"}},
      {"wrong kind",
       "actions.json",
       "{\"version\": 1, \"data\": [\n  {\"id\": \"say\", \"type\": \"log\", \"qos\": 300}\n]}",
       {"actions.json:2:39: error: data[0].qos: number 300 out of range (0 to 255); the file is "
        "not "
        "loaded"}},
      {"an integer written with a fraction, which the schemas cannot refuse",
       "actions.json",
       "{\"version\": 1, \"data\": [\n  {\"id\": \"say\", \"type\": \"log\", \"qos\": 1.0}\n]}",
       {"actions.json:2:39: error: data[0].qos: expected an integer literal without fraction or "
        "exponent, got 1.0; the file is not loaded"}},
      {"version",
       "value_maps.json",
       "{\"version\": 2,\n \"data\": {}}",
       {"value_maps.json:1:13: error: config version 2 not supported in value_maps.json"}},
      {"unknown keys, in any record and under a data key in another case",
       "data_sources.json",
       "{\"version\": 1, \"Data\": [\n"
       "  {\"id\": \"tick\", \"tpye\": \"timer\", \"trigger\": true, \"enabled\": true},\n"
       "  {\"id\": \"web\", \"type\": \"http\", \"Comment\": \"x\",\n"
       "   \"transformations\": [{\"type\": \"copy\", \"ot\": \"b\"}]}\n]}",
       {"data_sources.json:2:3: error: data source without a type",
        "data_sources.json:2:18: error: unknown key \"tpye\" in a data source, ignored (did you "
        "mean "
        "\"type\"?)",
        "data_sources.json:3:33: warning: unknown key \"Comment\" in a data source, ignored",
        "data_sources.json:4:41: error: unknown key \"ot\" in a transformation, ignored (did you "
        "mean "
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
       "  ], \"enabled\": true}\n]}",
       {"flows.json:3:25: error: unknown step type \"gett\" (did you mean \"get\"?)",
        "flows.json:4:44: error: unknown function \"tiem\" for a get step (did you mean \"time\"?)",
        "flows.json:5:47: error: unknown function \"upper\" for a string step",
        "flows.json:6:49: error: unknown condition op \"=~\" (did you mean \"==\"?)",
        "flows.json:6:87: error: right_const: invalid regular expression \"(\": missing ): ("}},
      {"unknown data source and transformation types, bad durations",
       "data_sources.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"tick\", \"type\": \"timr\", \"trigger\": true, \"interval\": \"1 minute\", "
       "\"enabled\": true},\n"
       "  {\"id\": \"web\", \"type\": \"shell\", \"trigger\": true,\n"
       "   \"transformations\": [{\"type\": \"valuemap\"}, {\"type\": \"value_map\", \"map\": "
       "\"mm\"}], \"enabled\": true}\n]}",
       {"data_sources.json:2:26: error: unknown data source type \"timr\" (did you mean "
        "\"timer\"?)",
        "data_sources.json:2:63: error: interval: invalid duration \"1 minute\": unknown unit \" "
        "minute\" "
        "in duration \"1 minute\"",
        "data_sources.json:3:45: error: a data source of type \"shell\" cannot be a trigger",
        "data_sources.json:4:33: error: unknown transformation type \"valuemap\" (did you mean "
        "\"value_map\"?)",
        "data_sources.json:4:75: error: value map \"mm\" is not defined in value_maps.json (did "
        "you mean "
        "\"m\"?)"}},
      {"names that name nothing, and ids that repeat",
       "flows.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"f\", \"triggers\": [\"tock\", \"web\"], \"steps\": [\n"
       "    {\"id\": \"a\", \"type\": \"get\", \"source\": \"webb\", \"goto\": \"z\"},\n"
       "    {\"id\": \"a\", \"type\": \"action\", \"action\": \"sya\", \"goto_alt\": \"end\"},\n"
       "    {\"id\": \"w\", \"type\": \"wait\", \"params\": {\"duration\": \"5 sec\"}}\n"
       "  ], \"enabled\": true},\n"
       "  {\"id\": \"f\", \"enabled\": true}\n]}",
       {"flows.json:2:28: warning: trigger \"tock\" names no data source (did you mean "
        "\"tick\"?): only a client's \"trigger\" request fires it",
        "flows.json:2:36: warning: data source \"web\" is not a trigger (its \"trigger\" is not "
        "true): only a client's \"trigger\" request fires it",
        "flows.json:3:42: error: data source \"webb\" does not exist (did you mean \"web\"?)",
        "flows.json:3:58: error: goto \"z\" names no step of flow \"f\" (did you mean \"a\"?)",
        "flows.json:4:12: warning: duplicate step id \"a\" in flow \"f\": goto reaches the last "
        "one",
        "flows.json:4:45: error: action \"sya\" is neither a configured action nor an action type "
        "(did you mean \"say\"?)",
        "flows.json:5:56: error: duration: invalid duration \"5 sec\": unknown unit \" sec\" in "
        "duration "
        "\"5 sec\"",
        "flows.json:7:10: warning: duplicate flow id \"f\": both flows run"}},
      {"a throttle's duration (its interval is no parameter of it)",
       "flows.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"f\", \"enabled\": true, \"steps\": [\n"
       "    {\"id\": \"t\", \"type\": \"throttle\", \"params\": {\"duration\": \"1 hour\", "
       "\"interval\": \"x\"}}\n"
       "  ]}\n]}",
       {"flows.json:3:60: error: duration: invalid duration \"1 hour\": unknown unit \" hour\" "
        "in duration \"1 hour\""}},
      {"unknown action type, duplicate action",
       "actions.json",
       "{\"version\": 1, \"data\": [\n  {\"id\": \"say\", \"type\": \"lgo\"},\n  {\"id\": \"say\", "
       "\"type\": \"log\"}\n]}",
       {"actions.json:2:25: error: unknown action type \"lgo\" (did you mean \"log\"?)",
        "actions.json:3:10: warning: duplicate action id \"say\": this one replaces the earlier"}},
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
       "  ], \"enabled\": true}\n]}",
       {"flows.json:3:50: error: in: expression \"2 + 3\" holds no placeholder: the math step "
        "always "
        "fails",
        "flows.json:4:50: error: in: expression \"2 x 3\" holds no placeholder and does not "
        "evaluate "
        "either (math: invalid character: x): the math step always fails",
        "flows.json:5:50: error: in: expression \"{{a}} x {{b}}\" cannot be evaluated whatever its "
        "placeholders hold: math: invalid character: x",
        "flows.json:7:43: error: a math step needs the texts \"in\" and \"out\" in params: it "
        "always "
        "fails"}},
      {"math transformations, templates and a date layout that never read",
       "data_sources.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"tick\", \"type\": \"timer\", \"trigger\": true, \"enabled\": true},\n"
       "  {\"id\": \"web\", \"type\": \"http\", \"address\": \"http://h/{{path}\",\n"
       "   \"transformations\": [\n"
       "    {\"type\": \"math\", \"in\": \"{{v}} % 2\", \"out\": \"y\"},\n"
       "    {\"type\": \"math\", \"in\": \"1.5\", \"out\": \"y\", \"optional\": true},\n"
       "    {\"type\": \"template\", \"in\": \"{{ :3}} and {{v}}\", \"out\": \"y\"},\n"
       "    {\"type\": \"template\", \"in\": \"{{{v}}} {{}} {v}\", \"out\": \"y\"},\n"
       "    {\"type\": \"format_date\", \"in\": \"d\", \"out\": \"y\", \"out_format\": \"unix\"}\n"
       "  ]}\n]}",
       {"data_sources.json:3:44: warning: address: the \"{{\" at byte 10 opens no placeholder (a "
        "placeholder is {{name}}): it stays in the text as written",
        "data_sources.json:5:28: error: in: expression \"{{v}} % 2\" cannot be evaluated whatever "
        "its "
        "placeholders hold: math: invalid character: %",
        "data_sources.json:6:28: error: in: expression \"1.5\" holds no placeholder: the "
        "transformation "
        "is always skipped",
        "data_sources.json:7:32: warning: in: placeholder \"{{ :3}}\" names no variable: it always "
        "renders "
        "null",
        "data_sources.json:8:32: warning: in: the \"{{\" at byte 9 opens no placeholder (a "
        "placeholder is "
        "{{name}}): it stays in the text as written",
        "data_sources.json:9:5: error: format_date without an in_format: no input text can be "
        "read, so "
        "the transformation never succeeds"}},
      {"templates of actions and step parameters",
       "actions.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"say\", \"type\": \"log\", \"message\": \"level {{level\"},\n"
       "  {\"id\": \"pub\", \"type\": \"mqtt_publish\", \"payload\": \"{{ {{}}\"},\n"
       "  {\"id\": \"run\", \"type\": \"shell\", \"command\": \"echo {{ }}\"}\n"
       "]}",
       {"actions.json:2:43: warning: message: the \"{{\" at byte 7 opens no placeholder (a "
        "placeholder is "
        "{{name}}): it stays in the text as written",
        "actions.json:4:45: warning: command: placeholder \"{{ }}\" names no variable: it always "
        "renders "
        "null"}},
      {"secret without a secret",
       "secret.json",
       "{\"version\": 1, \"data\": {\"secret\": \"x\"}}",
       {"secret.json:1:24: warning: no shared_secret: no client can authenticate",
        "secret.json:1:25: warning: unknown key \"secret\" in the secret file, ignored"}},
      {"a step naming an action type runs that type; a name near none is an error",
       "flows.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"f\", \"enabled\": true, \"steps\": [\n"
       "    {\"id\": \"a\", \"type\": \"action\", \"action\": \"log\"},\n"
       "    {\"id\": \"b\", \"type\": \"action\", \"action\": \"write_state\"},\n"
       "    {\"id\": \"c\", \"type\": \"action\", \"action\": \"write_data\"},\n"
       "    {\"id\": \"d\", \"type\": \"action\", \"action\": \"wirte_state\"}\n"
       "  ]}\n]}",
       {"flows.json:6:45: error: action \"wirte_state\" is neither a configured action nor an "
        "action type (did you mean \"write_state\"?)"}},
      {"an editor's keys are ignored; a key one typo from a field is an error; ops show as "
       "written",
       "flows.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"f\", \"enabled\": true, \"ui_layout\": {\"x\": 1}, \"trigers\": [\"tick\"],\n"
       "   \"ui\": 1,\n"
       "   \"steps\": [{\"id\": \"a\", \"type\": \"branch\", \"if\": [{\"op\": \"<<\"}]}]}\n]}",
       {"flows.json:2:32: warning: unknown key \"ui_layout\" in a flow, ignored",
        "flows.json:2:55: error: unknown key \"trigers\" in a flow, ignored (did you mean "
        "\"triggers\"?)",
        "flows.json:3:4: warning: unknown key \"ui\" in a flow, ignored",
        "flows.json:4:58: error: unknown condition op \"<<\" (did you mean \"<\"?)"}},
      {"what stays off for want of \"enabled\"",
       "data_sources.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"tick\", \"type\": \"timer\", \"trigger\": true},\n"
       "  {\"id\": \"off\", \"type\": \"timer\", \"trigger\": true, \"enabled\": false},\n"
       "  {\"id\": \"web\", \"type\": \"http\"}\n]}",
       {"data_sources.json:2:3: warning: trigger \"tick\" has no \"enabled\", so it is off: add "
        "\"enabled\": true to start it (or false to say so)"}},
      {"relative file paths depend on the daemon's working folder",
       "data_sources.json",
       "{\"version\": 1, \"data\": [\n"
       "  {\"id\": \"tick\", \"type\": \"timer\", \"trigger\": true, \"enabled\": true},\n"
       "  {\"id\": \"inbox\", \"type\": \"file\", \"path\": \"in/box\"},\n"
       "  {\"id\": \"db\", \"type\": \"sqlite\", \"path\": \"file:data.db?mode=ro\"},\n"
       "  {\"id\": \"abs\", \"type\": \"sqlite\", \"path\": \"/var/data.db\"},\n"
       "  {\"id\": \"mem\", \"type\": \"sqlite\", \"path\": \":memory:\"},\n"
       "  {\"id\": \"web\", \"type\": \"http\", \"path\": \"rel\"}\n]}",
       {fmt::format("data_sources.json:3:43: warning: path: \"in/box\" is relative: it resolves "
                    "against the daemon's working folder, {0}/in/box for one started in {0} (a "
                    "service starts in /)",
                    fs::current_path().string()),
        fmt::format("data_sources.json:4:42: warning: path: \"file:data.db?mode=ro\" is relative: "
                    "it resolves against the daemon's working folder, {0}/data.db for one "
                    "started in {0} (a service starts in /)",
                    fs::current_path().string())}},
      {"settings: a syntax error",
       "settings.json",
       "{\"version\": 1, \"data\": {\"trace_runs\": }}",
       {"settings.json:1:39: error: invalid JSON: syntax error while parsing value - unexpected "
        "'}'; expected '[', '{', or a literal"}},
      {"settings: keys, literals and ranges",
       "settings.json",
       "{\"version\": 1, \"data\": {\"trace_run\": 5, \"theme\": \"dark\", \"trace_runs\": 1.0}}",
       {"settings.json:1:25: error: unknown key \"trace_run\" in the settings, ignored (did you "
        "mean \"trace_runs\"?)",
        "settings.json:1:41: warning: unknown key \"theme\" in the settings, ignored",
        "settings.json:1:72: error: data.trace_runs: expected an integer literal without fraction "
        "or exponent, got 1.0; the settings are ignored"}},
      {"settings: a number out of range",
       "settings.json",
       "{\"version\": 1, \"data\": {\"trace_runs\": 100001}}",
       {"settings.json:1:39: error: data.trace_runs: number 100001 out of range (0 to 100000); the "
        "settings are ignored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so a file that only one case adds, such as
    // settings.json, cannot affect the next.
    TempDir dir;
    writeConfig(dir, c.file, c.content);
    // A mismatch does not end the loop, so one run shows every case that differs, each under the
    // name given to the trace above.
    EXPECT_EQ(check(dir), c.want);
  }
}

// The daemon's log and "trellquind check" place a JSON error at the same line
// and column (of characters, at the token the reader could not take), with the
// same words.
// Data source and action types, whether a type can be a trigger and which
// fields are expanded are what the registry's descriptions say.
TEST(ConfigCheck, TypesAndExpandedFieldsComeFromTheRegistry) {
  // Each type declares a single field. The files below put the same "{{}}" into a declared field
  // and into fields these types do not declare, "payload" of a beep and "path" of a timer, and
  // only the declared ones may give a warning.
  static constexpr FieldInfo kSensorFields[] = {{"address", "where", true, true}};
  static constexpr FieldInfo kBeepFields[] = {{"message", "what", false, true}};
  // This registry starts empty and has no connectors installed, so even "timer", which the other
  // tests use freely, is an unknown type here.
  Registry registry;
  // The type is described as readable and nothing says that it can be a trigger. That is why
  // "trigger": true on it is expected to be an error.
  registry.describe({.name = "sensor",
                     .kind = TypeKind::DataSource,
                     .readable = true,
                     .description = "reads",
                     .fields = kSensorFields});
  registry.describe(
      {.name = "beep", .kind = TypeKind::Action, .description = "beeps", .fields = kBeepFields});
  TempDir dir;
  writeConfig(dir, "", "");
  dir.write("data_sources.json", R"({"version": 1, "data": [
  {"id": "s", "type": "sensor", "trigger": true, "enabled": true, "address": "{{}}"},
  {"id": "t", "type": "timer", "path": "{{}}"}
]})");
  dir.write("actions.json", R"({"version": 1, "data": [
  {"id": "a", "type": "beep", "message": "{{}}", "payload": "{{}}"},
  {"id": "b", "type": "beeb"}
]})");
  // The base flow refers to "web", "say" and "log", none of which exists in this test. Without an
  // empty list of flows, its dangling names would add findings of their own.
  dir.write("flows.json", R"({"version": 1, "data": []})");
  std::vector<std::string> got;
  for (const auto& f : checkConfig(dir.str(), &registry)) {
    // check() cannot be used here because it passes the connectors' registry. Cutting the folder
    // and the slash off the front is enough, as the messages expected below hold no path.
    got.push_back(formatFinding(f).substr(dir.str().size() + 1));
  }
  // The warning has the same ending for both types. "{{}}" is the whole text, so it starts at byte
  // 1: these offsets count from 1, like the columns.
  const std::string stray =
      ": the \"{{\" at byte 1 opens no placeholder (a placeholder is {{name}}): it stays in "
      "the text as written";
  // "beeb" gets a suggestion because the described "beep" is one letter away, while "timer" gets
  // none because "sensor", the only data source type described, is not close to it.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "actions.json:2:42: warning: message" + stray,
                     "actions.json:3:23: error: unknown action type \"beeb\" (did you mean "
                     "\"beep\"?)",
                     "data_sources.json:2:44: error: a data source of type \"sensor\" cannot be a "
                     "trigger",
                     "data_sources.json:2:78: warning: address" + stray,
                     "data_sources.json:3:23: error: unknown data source type \"timer\"",
                 }));
}

// Gives the same broken file to the loader and to the checker and compares the two messages in
// full, path and position included. No position is written down here, so the test holds the two
// together without fixing the numbers.
TEST(ConfigCheck, JsonErrorsReadAsTheLoaderReportsThem) {
  const char* texts[] = {
      "{\"version\": 1, \"data\": [\n  {\"id\": \"f\" \"steps\": []}\n]}",
      "{\"version\": 1, \"data\": [\n  {\"id\": tru, \"steps\": []}\n]}",
      "{\"version\": 1, \"data\": [\n  {\"name\": \"\u00e9t\u00e9\" 12}\n]}",
      "{\"version\": 1, \"data\": [",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TempDir dir;
    writeConfig(dir, "flows.json", text);
    FlowList flows;
    auto loaded = loadVersioned(dir.str() + "/flows.json", flows);
    // The loader has to fail here, because error() below may only be read when there is no value.
    ASSERT_FALSE(loaded.has_value());
    std::vector<std::string> shown;
    for (const auto& f : checkConfig(dir.str(), connectorTypes())) {
      if (f.file.ends_with("flows.json")) shown.push_back(formatFinding(f));
    }
    // One syntax error must give exactly one finding, with no others derived from the unread file.
    // The assertion also guards the access to shown[0].
    ASSERT_EQ(shown.size(), 1u);
    std::string daemon = loaded.error().message;
    // The checker's line differs from the loader's only by the severity, so "error: " is inserted
    // after the position: "flows.json:2:14: invalid JSON" becomes "flows.json:2:14: error: invalid
    // JSON". If the loader's wording changed, find would return npos, and npos + 2 wraps round to
    // 1; the text would then be inserted in the wrong place and the comparison would fail.
    EXPECT_EQ(shown[0], daemon.insert(daemon.find(": invalid JSON") + 2, "error: "));
  }
}

// The transformations the check calls hopeless fail whatever the input holds:
// the run-time code agrees with the check.
TEST(ConfigCheck, TransformationsFoundHopelessFailForAnyInput) {
  // These are transformations that the table above expects the checker to report. Whoever adds
  // another hopeless form to the checker can add it here to show that it does fail when run.
  const char* transformations[] = {
      R"([{"type": "math", "in": "{{v}} % 2", "out": "y"}])",
      R"([{"type": "math", "in": "1.5", "out": "y"}])",
      R"([{"type": "format_date", "in": "v", "out": "y", "out_format": "unix"}])",
  };
  // Each entry is JSON text for the variable v. The values are chosen to give a hopeless
  // transformation its best chance: numbers, numeric text, parentheses that a value could open or
  // close, a date, a blank and the name of a layout. With 1, for example, "{{v}} % 2" becomes "1 %
  // 2" and still fails on the "%".
  const char* inputs[] = {"1", "\"2\"", "\"(1\"", "\"1)\"", "\"2006-01-02\"", "\" \"", "\"unix\""};
  for (const char* t : transformations) {
    // In the format string "{{" and "}}" stand for single braces and "{}" takes the transformation
    // list. The "{{v}}" inside t is an argument and not part of the format, so it keeps its double
    // braces.
    auto data = decodeJson(fmt::format(R"([{{"id": "s", "transformations": {}}}])", t),
                           {.keepIntegers = true});
    ASSERT_TRUE(data.has_value());
    auto sources = decodeDataSources(*data);
    ASSERT_TRUE(sources.has_value()) << sources.error().message;
    for (const char* in : inputs) {
      SCOPED_TRACE(fmt::format("{} with v = {}", t, in));
      // Both maps are new for every input, so a "y" found in the output could only come from this
      // run.
      VarMap input{{"v", *decodeJson(in)}}, output;
      EXPECT_FALSE(applyTransformations((*sources)[0].Transformations, {}, input, output));
      // Returning false is not enough: a failed transformation must not leave a value behind under
      // its "out" name either.
      EXPECT_FALSE(output.contains("y"));
    }
  }
}

}  // namespace
}  // namespace tq
