// Configuration records: plain data mirroring the JSON keys of the files in
// the configuration directory. Empty values mean "not given". The loader
// (config/loader.h) fills them; nothing else changes them after a load, and
// tables of them are shared read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/value.h"

namespace re2 {
class RE2;
}

namespace tq {

// A record's regular expression, compiled on first use (shaping/regex.h)
// and then shared by every copy of the record; a reload makes new records
// and so compiles again.
struct RegexSlot {
  std::once_flag once;
  std::string pattern;                 // the text compiled
  std::shared_ptr<const re2::RE2> re;  // may hold a compile error
};
using RegexCache = std::shared_ptr<RegexSlot>;

// One element of a step's "if".
struct Condition {
  std::string Logic;      // "or" joins with OR; anything else with AND
  std::string Op;         // "exists", "==", "!=", "<", ">", "<=", ">=", "regex"
  int32_t Group = 0;      // kept, no meaning
  std::string LeftVar;    // left side from a flow variable
  std::string LeftState;  // left side from a named state
  Value LeftConst;        // left side as a constant
  std::string RightVar;
  std::string RightState;
  Value RightConst;
  RegexCache RightRegex = std::make_shared<RegexSlot>();  // "regex" against RightConst
};

// One element of a data source's "transformations". All keys optional.
struct Transformation {
  std::string Type;
  std::string In;
  std::string Out;
  std::string InFormat;
  std::string OutFormat;
  std::string Map;  // name of a value map
  std::string Search;
  std::string Replace;
  std::string Pattern;
  RegexCache PatternRegex = std::make_shared<RegexSlot>();
  std::string MatchPath;
  std::string MatchValue;
  std::string ExtractPath;
  bool Optional = false;
  int32_t DecimalPlaces = 0;
};

// One element of a data source's "args": a D-Bus argument and its type name.
struct TypedArg {
  std::string Type;
  Value value;  // key "value"
};

// One element of a flow's "steps".
struct Step {
  std::string ID;
  std::string Type;  // "get", "math", "wait", "round", "action", "branch", "string", "throttle"
  std::string Source;
  std::string Function;
  StringMap Mapping;  // result key -> variable name
  std::string Action;
  VarMap Params;
  std::string Goto;
  std::string GotoAlt;
  std::string Name;
  std::vector<Condition> If;
  RegexCache PatternRegex = std::make_shared<RegexSlot>();  // Params "pattern"
};

// One element of "flows.json".
struct Flow {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::vector<std::string> Triggers;
  std::vector<std::string> Actions;  // kept, no meaning
  VarMap Filters;                    // kept, no meaning
  std::vector<Step> Steps;
};

// One element of "data_sources.json".
struct DataSource {
  std::string ID;
  std::string Name;
  std::string Type;
  bool Enabled = false;
  std::string Address;
  std::string Username;
  std::string Password;
  std::string Topic;
  std::string Interface;
  std::string Path;
  std::string Database;
  std::string Query;
  std::string Destination;
  std::string Method;
  std::string Signal;
  std::vector<TypedArg> Args;
  std::string Format;
  std::string Pattern;
  RegexCache PatternRegex = std::make_shared<RegexSlot>();
  std::string Delimiter;
  bool Trigger = false;
  VarMap Filters;
  std::vector<Transformation> Transformations;
  std::string Interval;
  std::string InitialDelay;
  std::vector<int32_t> ScheduleSeconds;
  std::vector<int32_t> ScheduleMinutes;
  std::vector<int32_t> ScheduleHours;
  std::vector<int32_t> ScheduleWeekdays;
  std::vector<int32_t> ScheduleDays;
  std::vector<int32_t> ScheduleMonths;
  std::vector<int32_t> ScheduleYears;
  bool Insecure = false;
  std::string Timeout;
  std::string CacheTTL;
  std::string ContentType;
  std::string Payload;
  std::string Command;
  std::string RunAs;
  int32_t Count = 0;
  int32_t I2CAddress = 0;
  int32_t Register = 0;
  int32_t Length = 0;
  // The largest message, body or reply the source accepts from its peer, in
  // bytes; 0 or less: the connector's default budget (docs/BUDGETS.md).
  int32_t MaxSize = 0;
};

// One element of "actions.json".
struct Action {
  std::string ID;
  std::string Name;
  std::string Type;
  bool Enabled = false;  // kept; running an action does not consult it
  std::string Address;
  std::string ContentType;
  std::string Payload;
  std::string Destination;
  std::string Path;
  std::string Database;
  std::string Query;
  std::string Interface;
  std::string Method;
  List Args;
  std::string Timeout;
  std::string Username;
  std::string Password;
  std::string Topic;
  uint8_t Qos = 0;
  bool Retained = false;
  std::string Command;
  std::string Message;
  std::string RunAs;
  std::string Host;
  std::string Port;
  std::string From;
  std::string To;
  std::string Bcc;
  std::string Subject;
  std::string Body;
  bool Insecure = false;
  int32_t I2CAddress = 0;
  std::string Sequence;
  bool KeepaliveConnection = false;  // mqtt_publish: keep the connection between calls
  // The largest reply or answer the action accepts from its peer, in bytes;
  // 0 or less: the connector's default budget (docs/BUDGETS.md).
  int32_t MaxSize = 0;
};

// "value_maps.json": map name -> (key text -> Value).
using ValueMaps = std::map<std::string, VarMap, std::less<>>;

// Immutable snapshots installed as a whole on each load.
using DataSourceTable = std::map<std::string, DataSource, std::less<>>;
using ActionTable = std::map<std::string, Action, std::less<>>;
using FlowList = std::vector<Flow>;

}  // namespace tq
