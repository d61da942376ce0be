/*
 * Checks both names and the value without stopping at the first problem, so a single call can
 * report up to three, then turns the result into proceed, skip or fail.
 */
#include "shaping/inout.h"

#include "core/log.h"

namespace tq {

InOut ensureInOutVariables(std::string_view in, std::string_view out, bool optional,
                           const std::optional<Value>& value) {
  bool missing = false;
  if (in.empty()) {
    logf("ensureInOutVariables - input variable name empty: {}, optional: {}", in, optional);
    missing = true;
  }
  if (out.empty()) {
    logf("ensureInOutVariables - output variable name empty: {}, optional: {}", out, optional);
    missing = true;
  }
  if (!value || value->isNull()) {
    logf("ensureInOutVariables - input variable not found: {}, optional: {}", in, optional);
    missing = true;
  }
  if (!missing) return InOut::Proceed;
  // Being optional changes the outcome, not whether the problems are logged.
  return optional ? InOut::Skip : InOut::Fail;
}

}  // namespace tq
