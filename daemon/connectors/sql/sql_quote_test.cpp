#include "shaping/sql_quote.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(QuotingSql, EscapesEachRenderingForWhereItStands) {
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
    EXPECT_EQ(expandSqlStatement(c.text, vars, SqlDialect::SQLite), c.sqlite) << c.text;
    EXPECT_EQ(expandSqlStatement(c.text, vars, SqlDialect::MariaDB), c.maria) << c.text;
  }
}

}  // namespace
}  // namespace tq
