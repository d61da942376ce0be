/*
 * Tests the reading of configuration files at two levels. The LoadVersioned tests write real files
 * into a temporary directory and go through open, size check, JSON reader, envelope and decoder,
 * so their errors begin with the path. The DecodeRecords tests hand a parsed value straight to one
 * decoder, so their errors begin with "data". Most expected errors are compared as whole texts,
 * which makes the wording of the messages and the places in them part of what a change to the
 * loader must keep.
 */
#include "config/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/json.h"
#include "testing/config_files.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using testing::envelope;
using testing::TempDir;

Value parse(const std::string& text) {
  auto v = decodeJson(text, {.keepIntegers = true});
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// One file of each kind is loaded with good data. The type of the target picks the loadVersioned
// overload and with it the decoder; the file name plays no part in that choice.
TEST(LoadVersioned, ReadsEveryRecordKind) {
  TempDir dir;
  auto sources = dir.write("data_sources.json", envelope(R"([
    {"id": "clock", "name": "Clock", "type": "timer", "enabled": true, "trigger": true,
     "interval": "30s", "schedule_hours": [6, 18], "count": -3, "i2c_address": 72,
     "filters": {"state": "on", "level": 2},
     "args": [{"type": "u", "value": 7}],
     "transformations": [{"type": "round", "in": "t", "decimal_places": 2, "optional": true}]}
  ])"));
  std::vector<DataSource> ds;
  ASSERT_TRUE(loadVersioned(sources, ds).has_value());
  // The size is asserted, not just expected, because the next line indexes the vector; on a wrong
  // size the test ends here instead of reading past the end.
  ASSERT_EQ(ds.size(), 1u);
  const DataSource& d = ds[0];
  EXPECT_EQ(d.ID, "clock");
  EXPECT_EQ(d.Name, "Clock");
  EXPECT_EQ(d.Type, "timer");
  EXPECT_TRUE(d.Enabled);
  EXPECT_TRUE(d.Trigger);
  EXPECT_EQ(d.Interval, "30s");
  EXPECT_EQ(d.ScheduleHours, (std::vector<int32_t>{6, 18}));
  EXPECT_EQ(d.Count, -3);
  // The field name differs from the key by more than letter case, so this also checks that the key
  // "i2c_address" is tied to this field.
  EXPECT_EQ(d.I2CAddress, 72);
  // Numbers inside Value fields are floats.
  EXPECT_EQ(d.Filters.at("level"), Value(2.0));
  EXPECT_EQ(d.Filters.at("state"), Value("on"));
  ASSERT_EQ(d.Args.size(), 1u);
  EXPECT_EQ(d.Args[0].Type, "u");
  EXPECT_EQ(d.Args[0].value, Value(7.0));
  ASSERT_EQ(d.Transformations.size(), 1u);
  EXPECT_EQ(d.Transformations[0].Type, "round");
  EXPECT_EQ(d.Transformations[0].DecimalPlaces, 2);
  EXPECT_TRUE(d.Transformations[0].Optional);

  auto actions = dir.write("actions.json", envelope(R"([
    {"id": "pub", "type": "mqtt_publish", "qos": 2, "retained": true, "topic": "a/b",
     "args": [1, "x", {"n": 3}]}
  ])"));
  std::vector<Action> as;
  ASSERT_TRUE(loadVersioned(actions, as).has_value());
  ASSERT_EQ(as.size(), 1u);
  EXPECT_EQ(as[0].Qos, 2);
  EXPECT_TRUE(as[0].Retained);
  EXPECT_EQ(as[0].Topic, "a/b");
  // The list is wrapped in a Value so that it can be compared as a whole. The expected text says
  // 1.0 and 3.0 where the file says 1 and 3, because parse keeps integer literals as integers
  // while a loaded Value field holds floats.
  EXPECT_EQ(Value(as[0].Args), parse(R"([1.0, "x", {"n": 3.0}])"));
  // Checks the kind itself, so the conversion to float is proved without relying on how two Values
  // compare.
  EXPECT_EQ(as[0].Args[0].kind(), Kind::Float64);

  auto flows = dir.write("flows.json", envelope(R"([
    {"id": "f1", "enabled": true, "triggers": ["clock", "clock"], "actions": ["pub"],
     "steps": [
       {"id": "s1", "type": "get", "source": "clock", "mapping": {"Temp": "t"},
        "params": {"deep": [1, {"x": 2}]}, "goto": "s2", "goto_alt": "end",
        "if": [{"op": "==", "left_var": "t", "right_const": 5, "group": 1, "logic": "or"}]},
       {"id": "s2", "type": "action", "action": "pub"}
     ]},
    {"id": "f1"}
  ])"));
  FlowList fl;
  ASSERT_TRUE(loadVersioned(flows, fl).has_value());
  ASSERT_EQ(fl.size(), 2u);  // duplicates are kept in file order
  // A repeated trigger is kept too: loading does not remove duplicates inside a record's lists any
  // more than among the records.
  EXPECT_EQ(fl[0].Triggers, (std::vector<std::string>{"clock", "clock"}));
  ASSERT_EQ(fl[0].Steps.size(), 2u);
  const Step& s = fl[0].Steps[0];
  EXPECT_EQ(s.Mapping.at("Temp"), "t");  // map keys are kept as written
  EXPECT_EQ(Value(s.Params), parse(R"({"deep": [1.0, {"x": 2.0}]})"));
  // Goes through a map, a list and a map again to reach the 2, which shows that numbers are
  // converted at inner levels and not only at the top of "params".
  EXPECT_EQ(s.Params.at("deep").asList()[1].asMap().at("x").kind(), Kind::Float64);
  EXPECT_EQ(s.GotoAlt, "end");
  ASSERT_EQ(s.If.size(), 1u);
  EXPECT_EQ(s.If[0].RightConst, Value(5.0));
  EXPECT_EQ(s.If[0].Group, 1);
  EXPECT_EQ(s.If[0].Logic, "or");
  EXPECT_EQ(fl[0].Steps[1].Action, "pub");

  auto maps =
      dir.write("value_maps.json", envelope(R"({"modes": {"1": "on", "0": 0}, "none": null})"));
  ValueMaps vm;
  ASSERT_TRUE(loadVersioned(maps, vm).has_value());
  EXPECT_EQ(vm.at("modes").at("1"), Value("on"));
  EXPECT_EQ(vm.at("modes").at("0"), Value(0.0));
  // A null in place of a whole map still leaves an entry under its name, with an empty map in it;
  // the name is not dropped.
  EXPECT_TRUE(vm.at("none").empty());

  auto secret = dir.write("secret.json", envelope(R"({"shared_secret": "s3cret"})"));
  SecretFile sf;
  ASSERT_TRUE(loadVersioned(secret, sf).has_value());
  EXPECT_EQ(sf.SharedSecret, "s3cret");
}

// Each row is a complete file, not wrapped by envelope, because the envelope itself is under test.
// Rows with an empty error must load.
TEST(LoadVersioned, EnvelopeErrors) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string error;  // "" means success; PATH is replaced by the file's path
  };
  // The row with 4294967297 guards the range check: that number is 2^32 + 1, so cutting it to 32
  // bits before checking would give 1, the accepted version. In the row with two "version" keys
  // the last one counts, so the file is refused as version 2. A missing and a null version both
  // read as 0 and share one message.
  const Case cases[] = {
      {R"({"version": 2, "data": []})", "config version 2 not supported in PATH"},
      {R"({"data": []})", "config version 0 not supported in PATH"},
      {R"({"version": null, "data": []})", "config version 0 not supported in PATH"},
      {R"({"version": -1, "data": []})", "config version -1 not supported in PATH"},
      {R"({"version": 1.0, "data": []})",
       "PATH: version: expected an integer literal without fraction or exponent, got 1.0"},
      {R"({"version": "1", "data": []})", "PATH: version: expected an integer, got string"},
      {R"({"version": 4294967297, "data": []})",
       "PATH: version: number 4294967297 out of range (-2147483648 to 2147483647)"},
      {R"([1])", "PATH: expected an object, got array"},
      {R"({"Version": 1, "DATA": [{"id": "a"}]})", ""},
      {R"({"version": 1})", ""},
      {R"({"version": 1, "data": null, "comment": "x"})", ""},
      // The version is checked before "data" is decoded.
      {R"({"version": 3, "data": 5})", "config version 3 not supported in PATH"},
      {R"({"version": 1, "data": 5})", "PATH: data: expected an array, got number"},
      {R"({"version": 1, "version": 2, "data": []})", "config version 2 not supported in PATH"},
  };
  for (const auto& c : cases) {
    auto path = dir.write("data_sources.json", c.content);
    // Starting with one default record makes a cleared target visible: if a failed load emptied or
    // replaced the vector with an empty one, the size at the end of the loop would be 0 instead of
    // 1.
    std::vector<DataSource> target(1);  // must stay as it is on failure
    auto st = loadVersioned(path, target);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful status.
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.content << ": " << st.error().message;
      continue;
    }
    std::string want = c.error;
    // Puts the real path in for the first PATH only. Every non-empty error in the table must
    // contain the word once: without it find returns npos and replace throws.
    want.replace(want.find("PATH"), 4, path);
    ASSERT_FALSE(st.has_value()) << c.content;
    EXPECT_EQ(st.error().message, want) << c.content;
    EXPECT_EQ(target.size(), 1u) << c.content;
  }
}

TEST(LoadVersioned, UnreadableAndInvalidFiles) {
  TempDir dir;
  std::vector<Action> target;
  // This path is only put together and no file is written there, so the open itself fails.
  auto missing = (dir.path() / "actions.json").string();
  auto st = loadVersioned(missing, target);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "open " + missing + ": No such file or directory");

  // A directory can be opened for reading, and it is the read that fails. That is why this message
  // begins with "read" where the one for the missing file begins with "open".
  auto isDir = dir.str();
  st = loadVersioned(isDir, target);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "read " + isDir + ": Is a directory");

  // A syntax error names the file, the line and the column of the token the
  // reader could not take, as "trellquind check" places it.
  auto bad = dir.write("actions.json", "{\"version\": 1,\n \"data\": [}\n");
  // The place 2:11 counts from 1: in the second line the space is column 1, the key with its colon
  // takes 2 to 8, another space is 9, the opening bracket 10 and the unexpected brace 11.
  st = loadVersioned(bad, target);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            bad +
                ":2:11: invalid JSON: syntax error while parsing value - unexpected '}'; "
                "expected '[', '{', or a literal");

  // ... but never quotes what it last read: that may be the secret.
  SecretFile secret;
  // The text breaks off inside the quoted value, so the unfinished token at the end of the input
  // is the secret itself, the very thing a syntax error would tend to show.
  auto cut = dir.write("secret.json", R"({"version": 1, "data": {"shared_secret": "hunter2)");
  st = loadVersioned(cut, secret);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message.find("hunter2"), std::string::npos) << st.error().message;

  // Nesting beyond the reader's limit is refused, not a crash.
  std::string deep(200000, '[');
  // The brackets are never closed, so the file is also a syntax error. The expected words prove
  // that the depth limit stopped the reader first.
  st = loadVersioned(dir.write("actions.json", envelope(deep)), target);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("exceeded max depth"), std::string::npos);
}

// Covers both guards: the size taken from the opened file, and the limit on the read for input
// whose size says nothing.
TEST(LoadVersioned, FilesAboveTheSizeLimitAreRefusedBeforeReading) {
  TempDir dir;
  std::vector<Action> target;
  auto path = dir.write("actions.json", envelope("[]"));
  // Growing a file with truncate fills it with zero bytes, so a file of 16777217 bytes is made
  // without writing that much data.
  ASSERT_EQ(::truncate(path.c_str(), kMaxConfigFileSize + 1), 0);
  auto st = loadVersioned(path, target);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, path + ": file too large (16777217 bytes, limit 16777216)");

  // At the limit the file is read.
  ASSERT_EQ(::truncate(path.c_str(), kMaxConfigFileSize), 0);
  // The file now holds the envelope followed by zero bytes. Whether the JSON reader takes that is
  // left open; the check below only rules out a refusal for size.
  st = loadVersioned(path, target);
  EXPECT_TRUE(st.has_value() || st.error().message.find("too large") == std::string::npos)
      << st.error().message;

  // Without a size to check, the read itself stops past the limit.
  st = loadVersioned("/dev/zero", target);
  ASSERT_FALSE(st.has_value());
  // Only the start is compared, since the number of bytes reported for an endless device depends
  // on where the read stopped.
  EXPECT_TRUE(st.error().message.starts_with("/dev/zero: file too large (")) << st.error().message;
}

// The decoders are called directly, with no file or envelope around the data. The first column
// names the decoder, the second is the text of "data".
TEST(DecodeRecords, WrongKindsFailWithTheirPlace) {
  struct Case {
    const char* file;
    std::string data;
    std::string error;  // "" means success
  };
  // Places spell a key as the file does ("data[0].Steps[0].ID"), and map keys stand quoted in
  // brackets. Limits are tried on both sides: 2147483647 passes and 2147483648 fails, qos 255
  // passes and 300 fails, trace_runs 100000 passes and 100001 fails. 1e2 is a whole number but is
  // refused for its exponent, and shows as 100.0 because it was read as a float.
  const Case cases[] = {
      {"sources", R"({"id": "a"})", "data: expected an array, got object"},
      {"sources", R"([1])", "data[0]: expected an object, got number"},
      {"sources", R"([{"enabled": "yes"}])", "data[0].enabled: expected a boolean, got string"},
      {"sources", R"([{"id": 5}])", "data[0].id: expected a string, got number"},
      {"sources", R"([{"count": 2.5}])",
       "data[0].count: expected an integer literal without fraction or exponent, got 2.5"},
      {"sources", R"([{"count": 1e2}])",
       "data[0].count: expected an integer literal without fraction or exponent, got 100.0"},
      {"sources", R"([{"count": true}])", "data[0].count: expected an integer, got boolean"},
      {"sources", R"([{"count": 2147483647, "register": -2147483648}])", ""},
      {"sources", R"([{"count": 2147483648}])",
       "data[0].count: number 2147483648 out of range (-2147483648 to 2147483647)"},
      {"sources", R"([{"length": -2147483649}])",
       "data[0].length: number -2147483649 out of range (-2147483648 to 2147483647)"},
      {"sources", R"([{"length": 18446744073709551615}])",
       "data[0].length: number 18446744073709551615 out of range (-2147483648 to 2147483647)"},
      {"sources", R"([{}, {"schedule_hours": [1, "2"]}])",
       "data[1].schedule_hours[1]: expected an integer, got string"},
      {"sources", R"([{"filters": []}])", "data[0].filters: expected an object, got array"},
      {"sources", R"([{"triggers": {}}])", ""},  // not a field of a data source
      {"sources", R"([{"transformations": [{"optional": 1}]}])",
       "data[0].transformations[0].optional: expected a boolean, got number"},
      {"sources", R"([{"args": [{"type": 1}]}])",
       "data[0].args[0].type: expected a string, got number"},
      {"actions", R"([{"qos": 255}, {"qos": 0}])", ""},
      {"actions", R"([{"qos": 300}])", "data[0].qos: number 300 out of range (0 to 255)"},
      {"actions", R"([{"qos": -1}])", "data[0].qos: number -1 out of range (0 to 255)"},
      {"actions", R"([{"args": {"a": 1}}])", "data[0].args: expected an array, got object"},
      {"actions", R"([{"retained": "true"}])", "data[0].retained: expected a boolean, got string"},
      {"flows", R"([{"triggers": "t"}])", "data[0].triggers: expected an array, got string"},
      {"flows", R"([{"steps": [{}, {"if": [{"group": 1.5}]}]}])",
       "data[0].steps[1].if[0].group: expected an integer literal without fraction or exponent, "
       "got 1.5"},
      {"flows", R"([{"steps": [{"mapping": {"a": 1}}]}])",
       R"(data[0].steps[0].mapping["a"]: expected a string, got number)"},
      {"flows", R"([{"steps": [{"params": "x"}]}])",
       "data[0].steps[0].params: expected an object, got string"},
      {"flows", R"([{"Steps": [{"ID": 3}]}])",
       "data[0].Steps[0].ID: expected a string, got number"},
      {"maps", R"({"m": [1]})", R"(data["m"]: expected an object, got array)"},
      {"maps", R"([])", "data: expected an object, got array"},
      {"secret", R"({"shared_secret": 12345})",
       "data.shared_secret: expected a string, got number"},
      {"secret", R"("x")", "data: expected an object, got string"},
      // settings.json follows the same rules, with trace_runs kept in range.
      {"settings", R"({"trace_runs": 100000, "Comment": "kept", "TRACE_RUNS": 3})", ""},
      {"settings", "null", ""},
      {"settings", R"({"trace_runs": 1.0})",
       "data.trace_runs: expected an integer literal without fraction or exponent, got 1.0"},
      {"settings", R"({"trace_runs": 100001})",
       "data.trace_runs: number 100001 out of range (0 to 100000)"},
      {"settings", R"({"trace_runs": -1})",
       "data.trace_runs: number -1 out of range (0 to 100000)"},
      {"settings", R"({"trace_runs": "5"})", "data.trace_runs: expected an integer, got string"},
  };
  for (const auto& c : cases) {
    Value data = parse(c.data);
    std::string file = c.file;
    // The decoders return different Result types, so the error is copied out into one common
    // variable; empty means that decoding succeeded.
    std::optional<Error> err;
    if (file == "sources") {
      if (auto r = decodeDataSources(data); !r) err = r.error();
    } else if (file == "actions") {
      if (auto r = decodeActions(data); !r) err = r.error();
    } else if (file == "flows") {
      if (auto r = decodeFlows(data); !r) err = r.error();
    } else if (file == "maps") {
      if (auto r = decodeValueMaps(data); !r) err = r.error();
    } else if (file == "settings") {
      if (auto r = decodeSettings(data); !r) err = r.error();
    } else {
      // The last branch takes every name not listed above, so a misspelled first column in the
      // table would be decoded as a secret.
      if (auto r = decodeSecret(data); !r) err = r.error();
    }
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.data << ": " << err->message;
    } else {
      ASSERT_TRUE(err) << c.data;
      EXPECT_EQ(err->message, c.error) << c.data;
    }
  }
}

// Covers null as a field, as a list element, as the whole "data" and inside a Value field.
TEST(DecodeRecords, NullLeavesFieldsEmpty) {
  auto ds = decodeDataSources(parse(R"([
    {"id": null, "enabled": null, "count": null, "filters": null, "args": null,
     "schedule_days": null, "transformations": [null]},
    null
  ])"));
  ASSERT_TRUE(ds.has_value()) << ds.error().message;
  // A null element in a list becomes an empty record and keeps its position, so two elements give
  // two records and the indexes in error places still match the file.
  ASSERT_EQ(ds->size(), 2u);
  EXPECT_EQ((*ds)[0].ID, "");
  EXPECT_FALSE((*ds)[0].Enabled);
  EXPECT_EQ((*ds)[0].Count, 0);
  EXPECT_TRUE((*ds)[0].Filters.empty());
  EXPECT_TRUE((*ds)[0].Args.empty());
  ASSERT_EQ((*ds)[0].Transformations.size(), 1u);
  EXPECT_EQ((*ds)[0].Transformations[0].Type, "");
  EXPECT_EQ((*ds)[1].ID, "");

  EXPECT_TRUE(decodeFlows(Value())->empty());
  EXPECT_TRUE(decodeValueMaps(Value())->empty());
  EXPECT_EQ(decodeSecret(Value())->SharedSecret, "");
  // An object without the key gives the same result as null.
  EXPECT_EQ(decodeSecret(parse("{}"))->SharedSecret, "");

  // A null inside a Value field is kept as a null Value.
  auto fl =
      decodeFlows(parse(R"([{"steps": [{"params": {"a": null}, "if": [{"left_const": null}]}]}])"));
  ASSERT_TRUE(fl.has_value());
  EXPECT_TRUE((*fl)[0].Steps[0].Params.at("a").isNull());
  EXPECT_TRUE((*fl)[0].Steps[0].If[0].LeftConst.isNull());
}

TEST(DecodeRecords, KeyMatching) {
  struct Case {
    std::string data;
    std::string wantId;
  };
  // The two rows with "exact" have the keys in opposite order, so neither a rule of first wins nor
  // one of last wins would pass both. In the final row the first letter is an accented i, which
  // does not fold to a plain one, so the id stays empty.
  const Case cases[] = {
      {R"([{"id": "a", "comment": "ignored", "extra": {"x": [1]}}])", "a"},
      {R"([{"ID": "upper"}])", "upper"},
      {R"([{"Id": "mixed"}])", "mixed"},
      // The exact name wins over a name that differs in case, wherever it sits.
      {R"([{"ID": "upper", "id": "exact"}])", "exact"},
      {R"([{"id": "exact", "iD": "folded"}])", "exact"},
      // Of two equal keys the last wins.
      {R"([{"id": "first", "id": "second"}])", "second"},
      // Other non-ASCII letters never match a field name.
      {R"([{"\u00efd": "x"}])", ""},
  };
  for (const auto& c : cases) {
    auto ds = decodeDataSources(parse(c.data));
    ASSERT_TRUE(ds.has_value()) << c.data << ": " << ds.error().message;
    EXPECT_EQ((*ds)[0].ID, c.wantId) << c.data;
  }

  auto ds = decodeDataSources(
      parse(R"([{"Enabled": true, "I2C_ADDRESS": 9, "Schedule_Hours": [3], "TRIGGER": true,
                 "\u017Fignal": "long s", "\u212Aeep": 1}])"));
  ASSERT_TRUE(ds.has_value()) << ds.error().message;
  EXPECT_TRUE((*ds)[0].Enabled);
  EXPECT_TRUE((*ds)[0].Trigger);
  EXPECT_EQ((*ds)[0].I2CAddress, 9);
  EXPECT_EQ((*ds)[0].ScheduleHours, std::vector<int32_t>{3});
  EXPECT_EQ((*ds)[0].Signal, "long s");

  // Every key that names a field is checked, also one that loses.
  auto bad = decodeDataSources(parse(R"([{"id": "a", "ID": 5}])"));
  // The exact "id" holds good text and would win, yet the load fails on "ID", and the place names
  // the key as written.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "data[0].ID: expected a string, got number");
}

TEST(DecodeRecords, DeepValuesBecomeFloatsWithoutRecursion) {
  // Nesting close to the reader's limit inside a Value field: the integer at
  // the bottom becomes a float, and nothing overflows the stack.
  const int depth = 9000;
  // Builds 9000 objects, each the only member of the one around it, with 7 in the innermost. The
  // flow list, flow, step list and step add four more levels.
  std::string params;
  for (int i = 0; i < depth; ++i) params += R"({"a":)";
  params += "7";
  params.append(depth, '}');
  auto fl = decodeFlows(parse(R"([{"steps": [{"params": )" + params + "}]}]"));
  ASSERT_TRUE(fl.has_value()) << fl.error().message;
  // The first lookup uses up one of the 9000 levels, so the loop starts at 1 and takes the other
  // 8999. A pointer moves down the tree, so no nested Value is copied on the way; it points into
  // fl, which has to outlive it.
  const Value* v = &(*fl)[0].Steps[0].Params.at("a");
  for (int i = 1; i < depth; ++i) v = &v->asMap().at("a");
  EXPECT_EQ(*v, Value(7.0));
}

TEST(ConfigFilePath, JoinsWithOneSlash) {
  EXPECT_EQ(configFilePath("/etc/x", "flows.json"), "/etc/x/flows.json");
  EXPECT_EQ(configFilePath("/etc/x/", "flows.json"), "/etc/x/flows.json");
  // With an empty directory the result is still an absolute path, so the secret is not looked up
  // in whatever directory the process runs in.
  EXPECT_EQ(configFilePath("", "secret.json"), "/secret.json");
}

}  // namespace
}  // namespace tq
