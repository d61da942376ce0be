// Template expansion for shell command lines and SQL statements.
//
// The values that placeholders bring into a command line or a statement come
// from outside (MQTT payloads, HTTP bodies, mail, socket variables), so each
// rendering is escaped for the place where its placeholder stands in the
// configured text. The configured text itself (written by the device owner)
// is copied as it is; only renderings are changed, and a rendering always
// arrives as one literal value.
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
// Inside $(...) and `...` the text is scanned as a command of its own;
// renderings inside `...` get the extra backslashes that the backquotes take
// away again. A backslash in the configured text right before a placeholder
// escapes the rendering's first character, which is then written so that it
// stays that character; a "$" right before a placeholder is kept from
// joining the rendering into an expansion.
//
// SQL (SQLite or MariaDB). The configured text is scanned for string
// literals, quoted identifiers and comments:
//   bare             a missing name's rendering (null) becomes NULL; a plain
//                    number (-?digits[.digits][e[+-]digits]) stays a number,
//                    in parentheses when it is negative and follows a "-";
//                    anything else becomes a string literal '...'.
//   '...' / "..."    the quote is doubled; for MariaDB also \ becomes \\ and
//                    a NUL byte \0 (MariaDB reads backslash escapes in
//                    literals; in a "..." literal or identifier the same
//                    rules hold for "). Any other NUL byte stays, and the
//                    database handle then refuses the statement.
//   `...`            ` is doubled.
//   [...] (SQLite)   ] is left out (SQLite has no escape for it).
//   -- and # (MariaDB) line comments: line breaks become blanks.
//   /* ... */        "*/" is broken up so the comment cannot end early (and
//                    for MariaDB a comment cannot become /*!...*/ code).
// MariaDB's /*! ... */ and /*M! ... */ hold code and are scanned as such.
// MariaDB is assumed to read backslash escapes in literals (its default).
// With NO_BACKSLASH_ESCAPES a backslash in a value is stored doubled but
// still cannot end the literal; only a configured backslash written right
// before a placeholder inside a literal would then be misread.
//
// Pure functions; safe on any thread as long as the maps are not changed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace tq {

enum class SqlDialect { SQLite, MariaDB };

// The command line `text` with its placeholders expanded against `maps`
// (earliest map wins, as in expandByTemplate) and escaped as above. Fails
// when a placeholder in an arithmetic context (see below) does not render as
// a plain number: "placeholder {{n}} in an arithmetic context must be a
// number, got \"a[$(id)]\"".
Result<std::string> expandShellCommand(std::string_view text, std::span<const VarMap* const> maps);
Result<std::string> expandShellCommand(std::string_view text, const VarMap& vars);

// The statement `text` with its placeholders expanded and escaped for
// `dialect`.
std::string expandSqlStatement(std::string_view text, std::span<const VarMap* const> maps,
                               SqlDialect dialect);
std::string expandSqlStatement(std::string_view text, const VarMap& vars, SqlDialect dialect);

// `s` as one shell word: as it is when made only of the characters listed
// above, otherwise in single quotes.
std::string shellWord(std::string_view s);

// `s` as an SQL string literal in single quotes for `dialect`.
std::string sqlStringLiteral(std::string_view s, SqlDialect dialect);

}  // namespace tq
