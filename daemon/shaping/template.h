// Text templates: "{{name}}" placeholders replaced by values at the moment of
// use. Every configured text that holds placeholders (step parameters, action
// fields, commands, queries, transformation texts) goes through here.
//
// A placeholder is exactly what the regular expression \{\{([^}]+)\}\} finds:
// two opening braces, one or more characters none of which is "}", two
// closing braces. Placeholders are found left to right without overlap, may
// span lines, do not nest, and a replacement is never scanned again. A text
// without a complete placeholder comes back unchanged; "{{}}", "{{x}" and any
// other stray brace stay as they are.
//
// The inside, white space trimmed, is split at every ":" into
//   path[:start[:length]]
// The path (trimmed) is a value path (shaping/value_path.h) looked up in the
// given maps: the first segment is a top-level name, taken from the earliest
// map that holds it. A name that is not found renders as "null" (the cut is
// then ignored). A found value renders as templateText (core/text.h): its
// default text, except that a float without fractional part renders as a
// plain integer (21.0 -> "21", 1e6 -> "1000000"). Whole floats of magnitude
// 2^63 or more have no exact 64-bit integer rendering and keep their default
// text ("1e+19", "-9.223372036854776e+18").
//
// With a start (trimmed) or a length, the rendering is cut by Unicode code
// points; N is the number of code points:
//   start   an integer; empty or not an integer: 0; negative: N + start;
//           then limited to 0..N
//   length  missing, empty or not an integer: up to the end; 0 or positive:
//           that many code points; negative: end at N + length. Unlike the
//           start it is not trimmed on its own: in "{{v:0: 3}}" the length
//           " 3" is not an integer (the inside as a whole is trimmed, so
//           "{{v:0:3 }}" is fine).
// An end before the start gives the empty text. Parts after the third are
// ignored. When cutting, a byte that is not part of valid UTF-8 counts as one
// code point and comes out as U+FFFD; without a cut such bytes stay as they
// are.
//
// Nothing fails. The functions keep no state; they may run on any number of
// threads at once, provided the maps are not changed during the call.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace tq {

// Expands `text` against `maps`; where several maps hold the same top-level
// name, the earliest in the list wins. Null entries in `maps` are skipped.
std::string expandByTemplate(std::string_view text, std::span<const VarMap* const> maps);
std::string expandByTemplate(std::string_view text, const VarMap& map);
// `first` wins over `second`.
std::string expandByTemplate(std::string_view text, const VarMap& first, const VarMap& second);

// Called for each placeholder, left to right, instead of appending its
// rendering: `out` holds the expansion so far (the configured text before the
// placeholder and what earlier calls appended), `placeholderBegin` is the
// offset of the placeholder's "{{" in the configured text, `rendering` is what
// the plain expansion would append ("null" when the name was not found) and
// `found` says whether the name was found. The hook appends what it wants.
using RenderHook = std::function<void(std::string& out, size_t placeholderBegin,
                                      std::string_view rendering, bool found)>;
// The expansion above with each rendering handed to `hook`, so callers that
// must treat values by where they stand (quoting for a command line or a
// statement) share the placeholder grammar. A text without a complete
// placeholder comes back unchanged and the hook is not called.
std::string expandByTemplate(std::string_view text, std::span<const VarMap* const> maps,
                             const RenderHook& hook);

// The refusal of a rendering that holds a NUL byte, for texts that become a
// command line or a statement: a C string ends at the first NUL, so the rest
// of the command would be lost without a word. "placeholder {{x}} holds a
// NUL byte", naming the placeholder as written.
Error nulByteRefusal(std::string_view placeholder);

}  // namespace tq
