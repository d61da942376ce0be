// Typed D-Bus arguments from configuration values.
#pragma once

#include <string_view>

#include "core/value.h"

namespace tq {

// ResolveDBusArg: the D-Bus value for a configured argument, by type name:
//   s, string            string; other values give their default text
//   i, int, int32        int32; text parsed in base 10 (unparsable: 0),
//                        numbers truncated toward zero; both saturate
//   u, uint32            uint32; the same, without a sign (negative: 0)
//   b, bool, boolean     true only for the texts true and 1 and for true
//   as                   array of strings from a text holding a JSON array
//                        (other elements become empty texts); else empty
//   a{sv}                dictionary of variants from a text holding a JSON
//                        object; else empty
//   v:NAME               NAME resolved, then wrapped in a variant
//   anything else        the value unchanged (numbers go out as doubles,
//                        lists as av, objects as a{sv})
// Never fails; unusable input gives the defaults above.
Value ResolveDBusArg(std::string_view type, const Value& value);

}  // namespace tq
