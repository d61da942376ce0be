// Dispatch helpers shared by every trigger family.
#pragma once

#include "core/value.h"

namespace tq {

// Whether an event passes a data source's "filters". Empty filters pass
// everything. Every filter name must be present in the event; the wanted
// value "*" (a text) accepts any value, any other wanted value must have the
// same default text as the event's value (so the text 1, the float 1 and an
// integer 1 are all equal here).
bool matchFilters(const VarMap& filters, const VarMap& event);

}  // namespace tq
