// Checking a configuration folder without starting anything. The five files
// are read by the loader, as a reload reads them; what it refuses and what
// would make the daemon ignore something or a flow misbehave is reported,
// each finding with the file, line and column it concerns:
//  - JSON errors, a wrong envelope or version, values of the wrong kind;
//  - keys that fill no field (with the nearest known key);
//  - unknown data source, action, step, transformation and condition types,
//    and unknown functions of "get", "action" and "string" steps;
//  - ids that name nothing: a flow's trigger that is no trigger, a step's
//    source, action, goto or goto_alt, a transformation's value map; ids
//    that repeat;
//  - durations and regular expressions that do not parse;
//  - what fails or misbehaves whatever a run's variables hold: an arithmetic
//    expression without a placeholder, or with a byte outside its
//    placeholders that the evaluator cannot read; in a text the daemon
//    expands, a placeholder without a name (always "null") or a "{{" that
//    opens none (kept as written); a date conversion without an input
//    layout;
//  - a secret file that group or others may read.
// The daemon logs the same findings at every reload.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tq {

class Registry;

struct ConfigFinding {
  std::string file;  // the file's path
  size_t line = 1;
  size_t column = 1;
  std::string message;
};

// The findings for the configuration folder `dir`, sorted by file, line and
// column. With `registry`, action and data source types it holds count as
// known besides the built-in ones.
std::vector<ConfigFinding> checkConfig(const std::string& dir, const Registry* registry = nullptr);

// "FILE:LINE:COLUMN: message".
std::string formatFinding(const ConfigFinding& f);

}  // namespace tq
