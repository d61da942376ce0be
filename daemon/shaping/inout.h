// The common check of a transformation's `in` and `out` names and of the
// input value it looked up, shared by the transformations that read one
// value and write one output.
#pragma once

#include <optional>
#include <string_view>

#include "core/value.h"

namespace tq {

enum class InOut {
  Proceed,  // names given and a non-null value found
  Fail,     // something is missing and the transformation is mandatory
  Skip,     // something is missing and the transformation is optional
};

// `value` is the looked-up input: nullopt when not found. Logs one line per
// problem:
//   "ensureInOutVariables - input variable name empty: %s, optional: %v"
//   "ensureInOutVariables - output variable name empty: %s, optional: %v"
//   "ensureInOutVariables - input variable not found: %s, optional: %v"
// (the last also for a null value, and always after the first).
InOut ensureInOutVariables(std::string_view in, std::string_view out, bool optional,
                           const std::optional<Value>& value);

}  // namespace tq
