// Checking a configuration folder without starting anything. The files are
// read by the loader, as a reload reads them; each finding names the file,
// line and column it concerns and is an error or a warning.
//
// Errors: what the daemon refuses or what can never work as written:
//  - JSON errors, a wrong envelope or version, values of the wrong kind (an
//    integer written 1.0, a trace_runs out of range in settings.json);
//  - a key one typo away from a known one (the field meant stays unset);
//  - unknown data source, action, step, transformation and condition types,
//    and unknown functions of "get", "action" and "string" steps;
//  - ids that name nothing: a step's source, goto or goto_alt, an action
//    step's action that is neither configured nor an action type (an id that
//    is not configured stands for the type of that name), a transformation's
//    value map; records without an id or a type;
//  - durations and regular expressions that do not parse; a trigger on a
//    type that cannot be one;
//  - what fails whatever a run's variables hold: an arithmetic expression
//    without a placeholder, or with a byte outside its placeholders that the
//    evaluator cannot read; a date conversion without an input layout.
// Warnings: what the daemon runs, though likely not as meant:
//  - keys that fill no field and resemble none (an editor's own keys);
//  - a flow, or a trigger data source, without "enabled" (it stays off);
//  - a flow trigger that names no trigger data source (only the control
//    socket's "trigger" can start it);
//  - ids that repeat (the later record wins);
//  - a relative file path (it depends on the daemon's working folder);
//  - in a text the daemon expands, a placeholder without a name (always
//    "null") or a "{{" that opens none (kept as written);
//  - a secret file that group or others may read, or one without a secret.
// Nothing is reported on what the daemon runs as intended.
// The daemon logs the same findings at every reload.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

class Registry;

enum class Severity { Warning, Error };

struct ConfigFinding {
  std::string file;  // the file's path
  size_t line = 1;
  size_t column = 1;
  Severity severity = Severity::Error;
  std::string message;
};

// The findings for the configuration folder `dir`, sorted by file, line and
// column. The data source and action types are those `registry` describes
// or dispatches (its connectors installed); with none, no type is known.
std::vector<ConfigFinding> checkConfig(const std::string& dir, const Registry* registry);

// The names the check knows besides the connectors' types: what the flow
// executor, the conditions and the transformation pipeline run.
enum class KnownNames {
  StepTypes,
  ConditionOps,
  TransformationTypes,
  GetFunctions,     // "function" of a "get" step
  ActionFunctions,  // "function" of an "action" step
  StringFunctions,  // "function" of a "string" step
};
std::vector<std::string_view> knownNames(KnownNames which);

// "error" or "warning".
std::string_view severityName(Severity s);

// "FILE:LINE:COLUMN: error: message" (or "warning: "), the form compilers
// use, which editors and CI read.
std::string formatFinding(const ConfigFinding& f);

}  // namespace tq
