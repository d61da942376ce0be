// Template expansion for shell command lines.
//
// The values that placeholders bring into a command line come from outside (MQTT
// payloads, HTTP bodies, mail, socket variables), so each rendering is
// escaped for the place where its placeholder stands in the configured text.
// The configured text itself (written by the device owner) is copied as it
// is; only renderings are changed, and a rendering always arrives as one
// literal value.
//
// Shell (POSIX sh, with the bash extensions $'...' and here-documents in
// mind). The configured text is scanned the way the shell reads it:
//   bare word        a rendering made only of ASCII letters, digits and
//                    _ @ % + : , . / - stays as it is ("echo {{temp}}" prints
//                    21.5); anything else, the empty text included, becomes
//                    one single-quoted word ('a b', 'it'\''s', '').
//   '...'            every ' becomes '\''.
//   "..."            \ " $ and ` get a backslash.
//   $'...'           ' and \ are written outside the string ('\'$' and
//                    '\\$') so that they mean themselves with or without
//                    $'...' support.
//   # comment        line feeds become blanks.
//   here-document    line feeds become blanks; in an unquoted document \ $
//   body             and ` also get a backslash. So that a value cannot end
//                    the document early, one that stands at the start of a
//                    line and begins with the delimiter gets the empty
//                    expansion ${IFS+} in front of it (a blank in a quoted
//                    document, which has no expansions).
// Arithmetic. bash evaluates the text of $((...)), $[...], ((...)), [[...]],
// the arguments of "let", array subscripts (a word starting name[...],
// ${name[...]}) and the offset and length in ${name:offset:length} as
// arithmetic, and evaluating "a[$(cmd)]" runs cmd whatever
// quotes the text arrived in. There (and in anything nested inside) a
// rendering must be a plain number: an optional sign, decimal digits and an
// optional fraction; anything else fails the whole expansion.
// Variable names. Where bash takes a word as a variable's name it evaluates
// a subscript in it too ("a[$(cmd)]" again): the word after printf -v, the
// names given to read (and to its -a), unset, declare, typeset, local,
// export and readonly, and the operand of test -v / [ -v ] (and -R). There a
// rendering must be a name (ASCII letters, digits and _, not starting with
// a digit); after [[ -v ]] a name or a number. The values given with
// declare -i (typeset, local: any option group holding "i"), and later
// assignments to a name so declared, are arithmetic, as are the subscripts
// of a compound assignment name=([...]=...). Options' arguments (read -p
// PROMPT) and values are words as usual.
// Inside $(...) and `...` the text is scanned as a command of its own;
// renderings inside `...` get the extra backslashes that the backquotes take
// away again. A backslash in the configured text right before a placeholder
// escapes the rendering's first character, which is then written so that it
// stays that character; a "$" right before a placeholder is kept from
// joining the rendering into an expansion.
//
// Pure functions; safe on any thread as long as the maps are not changed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace tq {

// The command line `text` with its placeholders expanded against `maps`
// (earliest map wins, as in expandByTemplate) and escaped as above. Fails
// when a rendering holds a NUL byte, wherever it stands ("placeholder {{x}}
// holds a NUL byte": the command line is handed over as a C string, which
// would end there), and when a placeholder in an arithmetic context does not
// render as a plain number: "placeholder {{n}} in an arithmetic context must be a number, got
// \"a[$(id)]\"", or one where a variable name stands not as a name:
// "placeholder {{n}} in a variable name context must be a name, got ..."
// ("... must be a name or a number, got ..." after [[ -v).
Result<std::string> expandShellCommand(std::string_view text, std::span<const VarMap* const> maps);
Result<std::string> expandShellCommand(std::string_view text, const VarMap& vars);

// `s` as one shell word: as it is when made only of the characters listed
// above, otherwise in single quotes.
std::string shellWord(std::string_view s);

}  // namespace tq
