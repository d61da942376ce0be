// The text-rewriting transformations of the pipeline: "trim", "lowercase",
// "uppercase", "replace" and "regex_replace".
//
// The value named by `In` is read from the output map first, then from the
// input map (value paths, shaping/value_path.h), checked with
// ensureInOutVariables, turned into its default text, rewritten, and stored
// as a text under `Out` in the output map:
//   trim           leading and trailing Unicode white space removed
//   lowercase,     every code point mapped by the simple (one to one) Unicode
//   uppercase      case mapping; "ß" therefore stays "ß" in upper case. Bytes
//                  that are not valid UTF-8 are kept as they are.
//   replace        every occurrence of `Search` (left to right, no overlap)
//                  replaced by `Replace` taken literally
//   regex_replace  every match of `Pattern` (RE2 syntax, default flags,
//                  compiled once per record) replaced by `Replace` with dollar
//                  references expanded: $n ${n} (submatch n, $0 the whole
//                  match), $name ${name} (named group); the unbraced name is
//                  the longest run of letters, digits and "_"; $$ is "$"; a
//                  group that does not exist or did not take part gives the
//                  empty text; a "$" that starts no valid reference is copied.
//                  An empty match right after the previous match is skipped,
//                  so "a*" on "baaac" matches "", "aaa" and "" at the end.
//
// Returns true to go on with the pipeline and false to end it. Missing names
// or input: false when mandatory, true (nothing stored) when optional. An
// empty `Search` or `Pattern`, or a pattern that does not compile, logs and
// returns `Optional` without storing anything. Any other `Type` does nothing
// and returns true. Logs every outcome with the pipeline's fixed texts. Safe
// on any thread.
#pragma once

#include <string>
#include <string_view>

#include "config/records.h"
#include "core/value.h"

namespace re2 {
class RE2;
}

namespace tq {

// The rewrites themselves, shared with the flow's "string" step.
// Simple case mapping of every code point (ß stays ß in upper case).
std::string mapCase(std::string_view s, bool upper);
// Every occurrence of `search` (non-empty) replaced by `with`, left to right.
std::string replaceLiteral(std::string_view s, std::string_view search, std::string_view with);
// Every match of `re` replaced by `replacement` with its dollar references
// expanded as described above.
std::string replaceRegex(std::string_view s, const re2::RE2& re, std::string_view replacement);

bool applyStringTransformation(const Transformation& t, const VarMap& input, VarMap& output);

}  // namespace tq
