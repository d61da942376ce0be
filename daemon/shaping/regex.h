// Regular expressions (RE2 syntax, default flags) as the configuration uses
// them: compiled once per loaded record rather than on every call.
#pragma once

#include <memory>
#include <string_view>

#include "config/records.h"

namespace re2 {
class RE2;
}

namespace tq {

// `pattern` compiled with RE2's own logging off. A pattern that does not
// compile still gives an object: its ok() is false and error() says why.
std::shared_ptr<const re2::RE2> compileRegex(std::string_view pattern);

// `pattern` compiled once and kept in `slot` for the later calls with the
// same text. A call with another text (a pattern with placeholders, or a
// record changed after its first use) compiles its own, as does a call
// without a slot.
std::shared_ptr<const re2::RE2> cachedRegex(RegexSlot* slot, std::string_view pattern);

}  // namespace tq
