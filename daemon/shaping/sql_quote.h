// Template expansion for SQL statements.
//
// The values that placeholders bring into a statement come from outside (MQTT
// payloads, HTTP bodies, mail, socket variables), so each rendering is
// escaped for the place where its placeholder stands in the configured text.
// The configured text itself (written by the device owner) is copied as it
// is; only renderings are changed, and a rendering always arrives as one
// literal value.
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
//                    rules hold for ").
// A rendering that would put a NUL byte into the statement as it is
// (anywhere else) refuses the whole statement (see expandSqlStatement): the
// client libraries read a statement as a C string, which ends at the NUL.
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

// The statement `text` with its placeholders expanded against `maps`
// (earliest map wins, as in expandByTemplate) and escaped for `dialect`.
// Fails with "placeholder {{x}} holds a NUL byte" when a rendering would put
// one into the statement as it is.
Result<std::string> expandSqlStatement(std::string_view text, std::span<const VarMap* const> maps,
                                       SqlDialect dialect);
Result<std::string> expandSqlStatement(std::string_view text, const VarMap& vars,
                                       SqlDialect dialect);

// `s` as an SQL string literal in single quotes for `dialect`.
std::string sqlStringLiteral(std::string_view s, SqlDialect dialect);

}  // namespace tq
