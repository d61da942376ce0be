// Readable forms of the daemon's observation answers (runs, trace, why,
// triggers), shared by those verbs.
#pragma once

#include <string>

#include "core/value.h"

namespace tq::cli {

// The field `key` of a map value; null when absent or not a map.
const Value& field(const Value& map, std::string_view key);
// The default text of a field; `absent` when it is missing.
std::string fieldText(const Value& map, std::string_view key, std::string_view absent = "-");

// "RUN  FLOW  ORIGIN  STARTED  OUTCOME  ERRORS  STEPS" and one line per run.
std::string runsTable(const Value& runs);
// One run: a header and a line per visited step.
std::string traceText(const Value& run);
// A trigger's health, its flows and its recent events.
std::string whyText(const VarMap& answer, std::string_view id);
// One line per trigger.
std::string triggersTable(const Value& triggers);

}  // namespace tq::cli
