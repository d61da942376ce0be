// SQL quoting: a value placed in a statement must come back from SQLite as
// that value (a text as the same bytes, a plain number as the same number),
// and comments around it must not let it escape. The MariaDB dialect is
// expanded too, for crashes.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shaping/sql_quote.h"

namespace {

sqlite3* database() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open_v2(":memory:", &d, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      std::abort();
    return d;
  }();
  return db;
}

[[noreturn]] void fail(const std::string& statement, const std::string& value,
                       const std::string& why) {
  std::fprintf(stderr, "statement: %s\nvalue: [%s]\n%s\n", statement.c_str(), value.c_str(),
               why.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kTemplates[] = {
      "SELECT {{v}}",          "SELECT '{{v}}'",
      "SELECT {{v}} -- {{v}}", "SELECT /* {{v}} */ {{v}}",
      "SELECT 1-{{v}}+{{v}}",  "SELECT [{{v}}] FROM (SELECT 1 AS [{{v}}])",
  };
  FuzzedDataProvider in(data, size);
  size_t which = in.ConsumeIntegralInRange<size_t>(0, std::size(kTemplates) - 1);
  std::string value = in.ConsumeRemainingBytesAsString();
  const tq::VarMap vars = {{"v", tq::Value(value)}};
  (void)tq::expandSqlStatement(kTemplates[which], vars, tq::SqlDialect::MariaDB);

  // The connector refuses a statement holding a NUL byte.
  if (value.find('\0') != std::string::npos) return 0;
  const auto expanded = tq::expandSqlStatement(kTemplates[which], vars, tq::SqlDialect::SQLite);
  if (!expanded) fail(kTemplates[which], value, "refused: " + expanded.error().message);
  const std::string& statement = *expanded;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(database(), statement.c_str(), static_cast<int>(statement.size()),
                              &stmt, &tail);
  if (rc != SQLITE_OK) {
    // Only an identifier may be refused (SQLite cannot hold every name).
    if (which == 5) return 0;
    fail(statement, value, std::string("prepare: ") + sqlite3_errmsg(database()));
  }
  if (tail != statement.c_str() + statement.size()) fail(statement, value, "a second statement");
  if (sqlite3_step(stmt) != SQLITE_ROW) fail(statement, value, "no row");
  if (sqlite3_column_count(stmt) != 1) fail(statement, value, "not one column");

  const int type = sqlite3_column_type(stmt, 0);
  std::string why;
  if (which == 4) {
    // 1 - v + v is 1 for any number v (the quoting keeps "- -5" from
    // becoming a comment or "--5"); a text reads as 0; infinities give NULL.
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) why = "not a number";
  } else if (which == 5) {
    if (type != SQLITE_INTEGER || sqlite3_column_int64(stmt, 0) != 1) why = "not the column";
  } else if (type == SQLITE_TEXT) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    std::string got(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    if (got != value) why = "came back as [" + got + "]";
  } else if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    // A plain number is passed as a number.
    char* end = nullptr;
    double want = std::strtod(value.c_str(), &end);
    if (end != value.c_str() + value.size() || sqlite3_column_double(stmt, 0) != want)
      why = "came back as the number " + std::to_string(sqlite3_column_double(stmt, 0));
  } else {
    why = "came back as type " + std::to_string(type);
  }
  sqlite3_finalize(stmt);
  if (!why.empty()) fail(statement, value, why);
  return 0;
}
