/*
 * Checks how expandSqlStatement writes placeholder values into a statement for the SQLite and the
 * MariaDB dialect. Both tests walk a table of templates and expand each one for both dialects from
 * a fixed set of variables. One compares the complete text that comes out, the other whether a
 * value holding a NUL byte is refused or escaped. No database is involved.
 */
#include "shaping/sql_quote.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(QuotingSql, EscapesEachRenderingForWhereItStands) {
  // "numtext" is text that reads as a number and comes out unquoted. "null" is the text null and
  // comes out quoted, which keeps it apart from {{missing}}, a name that is not set here and gives
  // NULL.
  const VarMap vars = {
      {"n", Value(42.0)},           {"neg", Value(-1.0)},     {"f", Value(2.5)},
      {"s", Value("it's")},         {"dq", Value("a\"b")},    {"bs", Value("a\\")},
      {"bt", Value("x`y")},         {"br", Value("x]y")},     {"nl", Value("a\nb\r")},
      {"close", Value("*/ DROP")},  {"bang", Value("!DROP")}, {"null", Value("null")},
      {"numtext", Value("-1.5e3")}, {"qs", Value("'x")},      {"star", Value("*")},
      {"slash", Value("/x")}};
  struct Case {
    const char* text;
    const char* sqlite;
    const char* maria;
  } cases[] = {
      {"SELECT {{n}}, {{f}}, {{numtext}}", "SELECT 42, 2.5, -1.5e3", "SELECT 42, 2.5, -1.5e3"},
      {"SELECT {{missing}}, {{null}}", "SELECT NULL, 'null'", "SELECT NULL, 'null'"},
      {"SELECT 5-{{neg}}, {{neg}}", "SELECT 5-(-1), -1", "SELECT 5-(-1), -1"},
      {"SELECT {{s}}", "SELECT 'it''s'", "SELECT 'it''s'"},
      {"SELECT '{{s}}', '{{missing}}'", "SELECT 'it''s', 'null'", "SELECT 'it''s', 'null'"},
      {"SELECT '{{bs}}', {{bs}}", "SELECT 'a\\', 'a\\'", "SELECT 'a\\\\', 'a\\\\'"},
      {"SELECT \"{{dq}}\"", "SELECT \"a\"\"b\"", "SELECT \"a\"\"b\""},
      // In SQLite the backslash does not escape: the placeholder is bare, and
      // its literal runs on into the quote after it.
      {"SELECT 'x''{{s}}', 'a\\'{{s}}'", "SELECT 'x''it''s', 'a\\''it''s''",
       "SELECT 'x''it''s', 'a\\'it''s'"},
      {"SELECT `{{bt}}`", "SELECT `x``y`", "SELECT `x``y`"},
      {"SELECT [{{br}}]", "SELECT [xy]", "SELECT ['x]y']"},
      {"SELECT 1 -- {{nl}}\n, {{n}}", "SELECT 1 -- a b \n, 42", "SELECT 1 -- a b \n, 42"},
      {"SELECT 1 /* {{close}} */", "SELECT 1 /* * / DROP */", "SELECT 1 /* * / DROP */"},
      {"SELECT 1 /*{{bang}}*/", "SELECT 1 /*!DROP*/", "SELECT 1 /* !DROP*/"},
      {"SELECT 1 /**{{close}}*/", "SELECT 1 /*** / DROP*/", "SELECT 1 /*** / DROP*/"},
      {"SELECT 1 /*{{star}}/ */", "SELECT 1 /** / */", "SELECT 1 /* * / */"},
      {"SELECT 1 /**{{slash}} */", "SELECT 1 /** /x */", "SELECT 1 /** /x */"},
      {"SELECT 1 # {{nl}}\n", "SELECT 1 # 'a\nb\r'\n", "SELECT 1 # a b \n"},
      {"SELECT 1 --{{neg}}", "SELECT 1 ---1", "SELECT 1 --(-1)"},
      {"SELECT 1 /*!{{s}} */", "SELECT 1 /*!it's */", "SELECT 1 /*!'it''s' */"},
      {"SELECT '\\{{s}}'", "SELECT '\\it''s'", "SELECT '\\it''s'"},
      {"SELECT '\\{{qs}}'", "SELECT '\\''x'", "SELECT '\\'x'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expandSqlStatement(c.text, vars, SqlDialect::SQLite).value(), c.sqlite) << c.text;
    EXPECT_EQ(expandSqlStatement(c.text, vars, SqlDialect::MariaDB).value(), c.maria) << c.text;
  }
}

// A NUL byte ends the statement where the client library reads it: a
// rendering that would bring one refuses the statement, naming the
// placeholder. Only MariaDB's literals have an escape for it.
TEST(QuotingSql, RefusesARenderingThatWouldBringANulByte) {
  // The length 3 is needed: built from the literal alone, the string would end at the NUL.
  const VarMap vars = {{"v", Value(std::string("a\0b", 3))}, {"ok", Value("x")}};
  // Whether a row is refused depends on what the place is in that dialect. [{{ v }}] is a quoted
  // name in SQLite, but a bare literal between brackets in MariaDB, where the NUL can be escaped.
  struct Case {
    const char* text;
    bool sqliteRefused;
    bool mariaRefused;
  } cases[] = {
      {"SELECT {{v}}", true, false},        {"SELECT '{{ok}}{{v}}'", true, false},
      {"SELECT \"{{v}}\"", true, false},    {"SELECT `{{v}}`", true, true},
      {"SELECT [{{ v }}]", true, false},    {"SELECT 1 -- {{v}}", true, true},
      {"SELECT 1 /* {{v}} */", true, true}, {"SELECT 1 # {{v}}", true, true},
  };
  for (const auto& c : cases) {
    for (auto [dialect, refused] : {std::pair{SqlDialect::SQLite, c.sqliteRefused},
                                    std::pair{SqlDialect::MariaDB, c.mariaRefused}}) {
      auto r = expandSqlStatement(c.text, vars, dialect);
      if (refused) {
        ASSERT_FALSE(r) << c.text;
        // The error repeats the placeholder as it was written, inner spaces included.
        const bool spaced = std::string_view(c.text).find("{{ v }}") != std::string_view::npos;
        const std::string placeholder = spaced ? "{{ v }}" : "{{v}}";
        EXPECT_EQ(r.error().message, "placeholder " + placeholder + " holds a NUL byte");
      } else {
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->find('\0'), std::string::npos) << c.text;
      }
    }
  }
}

}  // namespace
}  // namespace tq
