/*
 * Tests the SQL connector from the handle cache up to complete fetches and actions, comparing log
 * lines as well as results. The SQLite tests work on files in temporary folders; the MariaDB tests
 * need a server named by the test settings. Thin wrappers put one shared set of handles in front
 * of the connector's functions, so handles opened by one test can still be cached in the next. The
 * check with hostile values is written once and run against both databases through a pair of
 * callbacks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "connectors/sql/mariadb_client.h"
#include "connectors/sql/sql_common.h"
#include "connectors/sql/sql_source.h"
#include "core/log.h"
#include "core/text.h"
#include "shaping/sql_quote.h"
#include "shaping/template.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using testing::TempDir;

// The tests share one set of handles, as the flows of one daemon share the
// connector's.
SqlHandles& handles() {
  // Built on the first call and kept until the program ends. C++ makes this initialization safe
  // when several threads arrive at once.
  static SqlHandles h;
  return h;
}

Result<std::shared_ptr<SqlHandle>> getSQLConnection(
    std::string_view type, const std::string& address, const std::string& username,
    const std::string& password, const std::string& path, const std::string& database) {
  return handles().get(type, address, username, password, path, database);
}

// Has the name of the connector's function without its `handles` argument, so the tests read like
// calls made by a flow; the tq:: prefix selects the connector's own function. The two action
// wrappers below work the same way.
Result<VarMap> fetchSQL(const std::string& runId, const DataSource& source) {
  return tq::fetchSQL(handles(), runId, source);
}

Status Action_sqlite_query(const CallContext& call, const Action& action, const VarMap& params) {
  return tq::Action_sqlite_query(handles(), call, action, params);
}

Status Action_mysql_query(const CallContext& call, const Action& action, const VarMap& params) {
  return tq::Action_mysql_query(handles(), call, action, params);
}

Result<std::shared_ptr<SqlHandle>> sqlite(const std::string& path) {
  return getSQLConnection("sqlite", "", "", "", path, "");
}

// Handles are compared as pointers: the same connection text must give the very same object,
// another path or database name a different one.
TEST(SqlConnection, OneHandlePerConnectionText) {
  TempDir dir;
  const std::string a = dir.str() + "/a.db";
  auto first = sqlite(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(*sqlite(a), *first);
  EXPECT_NE(*sqlite(dir.str() + "/b.db"), *first);
  // Creating a handle does not open the database.
  EXPECT_FALSE(std::filesystem::exists(a));

  // Nothing has to listen on this port, because making a handle does not connect.
  auto server = [](const std::string& database) {
    return getSQLConnection("mysql", "127.0.0.1:1", "u", "p", "", database);
  };
  ASSERT_TRUE(server("one"));
  EXPECT_EQ(*server("one"), *server("one"));
  EXPECT_NE(*server("one"), *server("two"));

  auto other = getSQLConnection("postgres", "", "", "", a, "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "unsupported sql type: postgres");
  // The port is read when the handle is asked for, so a bad one fails here and not at the first
  // statement.
  auto badPort = getSQLConnection("mysql", "db:port", "u", "p", "", "x");
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().message, "invalid port in address \"db:port\"");

  // Tasks asking for a new database at the same time get one handle.
  const std::string c = dir.str() + "/c.db";
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::shared_ptr<SqlHandle>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = *sqlite(c); });
  }
  // The elements may be compared only after every thread has ended.
  for (auto& t : threads) t.join();
  for (const auto& h : got) EXPECT_EQ(h, got[0]);
}

TEST(SqlConnection, MariaDbClientLoadsOnFirstUseAndExplainsAMissingLibrary) {
  auto loaded = mariaDbClient();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_NE((*loaded)->real_query, nullptr);

  auto missing = loadMariaDbClient("libnot-a-client.so.9");
  // Only the start of the message is compared, since the text of the system's loader follows it.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with(
      "cannot load the MariaDB client library: libnot-a-client.so.9"))
      << missing.error().message;
  // A library without the client's functions is refused, not half bound.
  auto wrong = loadMariaDbClient("libsqlite3.so.0");
  // This library exists and can be opened, so the failure comes from a function it does not have,
  // and the message names that function.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "cannot load the MariaDB client library: libsqlite3.so.0 has no mysql_close");
}

// The action reads nothing but the run id from the call, so one engine, built on first use, serves
// all calls.
Status runSqlite(const std::string& path, const std::string& query) {
  static Engine engine;
  return Action_sqlite_query(callFor(engine, "3"), Action{.Path = path, .Query = query}, {});
}

DataSource sqliteSource(const std::string& path, const std::string& query) {
  return {.ID = "db", .Type = "sqlite", .Path = path, .Query = query};
}

TEST(SqlSqlite, FetchGivesTheFirstRowWithItsValueKinds) {
  TempDir dir;
  const std::string path = dir.str() + "/data.db";
  // Creates the file and fills the table in one action, as SQLite runs every statement of the
  // text. The first inserted row holds one value of each kind: integer, float, text, NULL and
  // blob, then a date as text and one as an integer.
  ASSERT_TRUE(runSqlite(path,
                        "CREATE TABLE t(a, b, c, d, e, at DATETIME, day DATE);"
                        "INSERT INTO t VALUES (42, 2.5, 'x', NULL, x'00ff', "
                        "'2026-12-15 10:00:00', 20261215), (1, 0, '', NULL, NULL, NULL, NULL),"
                        "(2, 0, '', NULL, NULL, NULL, NULL);"));
  // The descending order puts 42 before 2 and 1, so the row with all the kinds comes first.
  auto row = fetchSQL("1", sqliteSource(path, "SELECT * FROM t ORDER BY a DESC"));
  ASSERT_TRUE(row) << row.error().message;
  // The blob x'00ff' must arrive as its two bytes. Its expected value needs the explicit length 2,
  // because the text would otherwise end at its leading NUL and be empty.
  const VarMap want = {
      {"a", Value::int64(42)},
      {"b", Value(2.5)},
      {"c", Value("x")},
      {"d", Value()},
      {"e", Value(std::string("\0\xff", 2))},
      // Date columns keep their stored form.
      {"at", Value("2026-12-15 10:00:00")},
      {"day", Value::int64(20261215)},
  };
  EXPECT_EQ(*row, want);

  // The first error is made by fetchSQL for a query that runs but finds nothing; the other two are
  // SQLite's own messages, passed on unchanged.
  struct Case {
    const char* query;
    const char* error;
  } errors[] = {
      {"SELECT * FROM t WHERE a > 100", "no rows found in sqlite"},
      {"SELECT * FROM nope", "no such table: nope"},
      {"SELEKT 1", "near \"SELEKT\": syntax error"},
  };
  for (const auto& c : errors) {
    auto got = fetchSQL("1", sqliteSource(path, c.query));
    ASSERT_FALSE(got) << c.query;
    EXPECT_EQ(got.error().message, c.error);
  }

  // Both columns have the same name, so the map keeps a single entry, the later one.
  auto dup = fetchSQL("1", sqliteSource(path, "SELECT 1 AS n, 'later' AS n"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, (VarMap{{"n", Value("later")}}));
}

TEST(SqlSqlite, ANewPathBecomesAnEmptyDatabase) {
  TempDir dir;
  const std::string path = dir.str() + "/new.db";
  // The query fails, but only after the database was opened, and opening is what creates the file.
  auto got = fetchSQL("1", sqliteSource(path, "SELECT * FROM t"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no such table: t");
  EXPECT_TRUE(std::filesystem::exists(path));

  // A folder that does not exist: the open fails at the first use, and the
  // handle tries again once it can.
  const std::string later = dir.str() + "/later/x.db";
  got = fetchSQL("1", sqliteSource(later, "SELECT 1 AS one"));
  ASSERT_FALSE(got);
  // SQLite creates a missing file but not a missing folder. For a failed open the message starts
  // with the path.
  EXPECT_EQ(got.error().message, later + ": unable to open database file");
  std::filesystem::create_directory(dir.path() / "later");
  got = fetchSQL("1", sqliteSource(later, "SELECT 1 AS one"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->at("one"), Value::int64(1));
}

TEST(SqlActions, SqliteQueryParametersFallbacksAndLogLines) {
  TempDir dir;
  const std::string path = dir.str() + "/act.db";
  Engine engine;
  auto act = [&](const Action& a, const VarMap& params = {}) {
    return Action_sqlite_query(callFor(engine, "3", "flow", "step"), a, params);
  };

  // The three ways to lack something: no path and no address, no statement with a usable path, and
  // an address without a statement. The "x" in "{{nothing}}x" keeps that path from being empty, so
  // the missing statement alone stops the second case.
  struct Missing {
    Action action;
  } missing[] = {
      {Action{.Query = "SELECT 1"}},
      {Action{.Path = "{{nothing}}x", .Query = ""}},
      {Action{.Address = path}},
  };
  for (const auto& c : missing) {
    // A new capture for each case, so the comparison covers exactly the lines of this one action.
    LogCapture logs;
    auto st = act(c.action);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "missing params");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[3] Action_sqlite_query - missing params"});
  }

  LogCapture logs;
  // `address` stands in for an empty `path`, `payload` for an empty `query`.
  ASSERT_TRUE(act(Action{.Address = dir.str() + "/{{name}}.db", .Payload = "CREATE TABLE t(v)"},
                  {{"name", Value("act")}}));
  // 7.0 is written into the statement as 7, so SQLite stores an integer, which the fetch below
  // confirms.
  ASSERT_TRUE(
      act(Action{.Path = path, .Query = "INSERT INTO t VALUES ({{n}})"}, {{"n", Value(7.0)}}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[3] Action_sqlite_query - success",
                                                    "[3] Action_sqlite_query - success"}));
  auto row = fetchSQL("1", sqliteSource(path, "SELECT v FROM t"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("v"), Value::int64(7));

  // Drops the success lines, so that the next comparison sees only the failing action.
  logs.clear();
  // The expected log line shows the statement after expansion: it's has become 'it''s'.
  auto st =
      act(Action{.Path = path, .Query = "INSERT INTO nope VALUES ({{v}})"}, {{"v", Value("it's")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no such table: nope");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"[3] Action_sqlite_query - exec error: no such table: nope | "
                                     "Query: INSERT INTO nope VALUES ('it''s')"});
}

TEST(SqlActions, StatementsWithANulByteAreRefused) {
  TempDir dir;
  const std::string path = dir.str() + "/nul.db";
  Engine engine;
  ASSERT_TRUE(runSqlite(path, "CREATE TABLE t(v)"));
  // Three bytes: a, NUL, b. The length keeps the text from ending at the NUL.
  const VarMap params = {{"v", Value(std::string("a\0b", 3))}};
  // A NUL in a comment used to hide the statement after it, and the action
  // still reported success.
  {
    // One written into the configured text itself.
    const std::string query("INSERT INTO t VALUES (1); -- x\0\nINSERT INTO t VALUES (2)", 56);
    // Expansion lets a NUL in the configured text through; the handle then refuses the text as a
    // whole, so the INSERT in front of the NUL does not run either.
    LogCapture logs;
    auto st =
        Action_sqlite_query(callFor(engine, "3"), Action{.Path = path, .Query = query}, params);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "SQL statement contains a NUL byte");
    ASSERT_EQ(logs.lines().size(), 1u);
    // Only the start is compared, because the rest of the line is the statement with the NUL in
    // it.
    EXPECT_TRUE(logs.lines()[0].starts_with(
        "[3] Action_sqlite_query - exec error: SQL statement contains a NUL byte | Query: "));
  }
  // One a value brings is refused before the statement is made, naming
  // the placeholder; the payload's placeholders count too.
  const Action actions[] = {
      {.Path = path, .Query = "INSERT INTO t VALUES (1) -- {{v}}\n; INSERT INTO t VALUES (2)"},
      {.Path = path, .Query = "INSERT INTO t VALUES ('{{v}}')"},
      {.Path = path, .Query = "INSERT INTO t VALUES ({{v}})"},
      {.Payload = "INSERT INTO t VALUES ({{v}})", .Path = path},
  };
  // These fail during expansion, before a handle is asked for, so their log line has no "Query:"
  // part. In the last action the query is empty, so the payload is expanded and refused.
  for (const Action& action : actions) {
    LogCapture logs;
    auto st = Action_sqlite_query(callFor(engine, "3"), action, params);
    ASSERT_FALSE(st) << quote(action.Query);
    EXPECT_EQ(st.error().message, "placeholder {{v}} holds a NUL byte");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "[3] Action_sqlite_query - placeholder {{v}} holds a NUL byte"});
  }
  // 17 counts the NUL at the end of the literal. A source's query is not expanded, so here the
  // check of the handle has to find it.
  auto fetched = fetchSQL("1", sqliteSource(path, std::string("SELECT 1 AS n --\0", 17)));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "SQL statement contains a NUL byte");
  // A count of 0 proves that none of the refused statements ran, not even the part before the NUL.
  auto count = fetchSQL("1", sqliteSource(path, "SELECT count(*) AS n FROM t"));
  ASSERT_TRUE(count);
  EXPECT_EQ(count->at("n"), Value::int64(0));
}

TEST(SqlActions, PlaceholdersCannotLeadTheDatabasePathElsewhere) {
  TempDir dir;
  // Has to exist before the accepted cases run, since SQLite does not create folders.
  std::filesystem::create_directory(dir.path() / "sub");
  const std::string base = dir.str();
  Engine engine;
  // Several rows are refused only for what value and configured text form together: a "." behind a
  // configured "." makes "..", and "file:" in front of a configured absolute path makes a URI. A
  // look at the value alone would not show this.
  struct Case {
    std::string path;
    Value value;
    const char* error;  // nullptr: the statement runs
  } cases[] = {
      {base + "/sub/{{v}}.db", Value("ok"), nullptr},
      {base + "/sub/../{{v}}.db", Value("up"), nullptr},  // the owner wrote the ".."
      {"{{v}}", Value(base + "/abs.db"), "a placeholder made it absolute"},
      {"{{v}}/x.db", Value("/" + base), "a placeholder made it absolute"},
      {base + "/sub/{{v}}.db", Value("../../../etc/x"), "a placeholder added a \"..\" segment"},
      {base + "/sub/{{v}}/x.db", Value(".."), "a placeholder added a \"..\" segment"},
      {base + "/sub/.{{v}}/x.db", Value("."), "a placeholder added a \"..\" segment"},
      {base + "/sub/{{v}}", Value("a/../../b.db"), "a placeholder added a \"..\" segment"},
      {"file:{{v}}", Value(base + "/u.db"), "a placeholder made it absolute"},
      {"{{v}}" + base + "/u.db", Value("file:"), "a placeholder made it a URI"},
      {"file:" + base + "/{{v}}", Value("u.db?mode=ro"),
       "a placeholder added URI syntax ('?', '#' or '%')"},
      {"file:" + base + "/{{v}}", Value("%2e%2e/u.db"),
       "a placeholder added URI syntax ('?', '#' or '%')"},
      {"file://{{v}}" + base + "/u.db", Value("host"),
       "a placeholder is part of the URI authority"},
      {"file:" + base + "/sub/{{v}}.db", Value("uri"), nullptr},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    auto st = Action_sqlite_query(
        callFor(engine, "3"), Action{.Path = c.path, .Query = "CREATE TABLE IF NOT EXISTS t(v)"},
        {{"v", c.value}});
    if (!c.error) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().message;
      continue;
    }
    ASSERT_FALSE(st) << c.path << " with " << c.value.asString();
    // The message quotes the path after expansion, so the test expands it the same way to build
    // the expected text.
    const std::string rendered = expandByTemplate(c.path, {{"v", c.value}});
    EXPECT_EQ(st.error().message, "database path " + quote(rendered) + ": " + c.error);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"[3] Action_sqlite_query - " + st.error().message});
  }
  // The files show where the statements really went. up.db lies in the base folder because the
  // configured "sub/.." leads back to it; abs.db and u.db belong to refused cases and must not
  // appear.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sub" / "ok.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "up.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sub" / "uri.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "abs.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "u.db"));
}

// Counts the entries of /proc/self/fd, one for each open descriptor of this process (Linux).
// Reading the folder takes a descriptor too, but it does so in every count, so differences between
// two counts stay right.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST(SqlActions, OpenSqliteHandlesStayBounded) {
  TempDir dir;
  // A handle in use when it is pushed out of the cache stays usable.
  auto held = sqlite(dir.str() + "/held.db");
  ASSERT_TRUE(held);
  // Opens the connection, so that its descriptors are already part of the count taken next.
  ASSERT_TRUE((*held)->exec("CREATE TABLE t(v)"));
  const size_t before = openDescriptors();
  // 1000 different paths against a limit of 32 handles: `held` leaves the cache long before the
  // end, and without the limit the descriptors would grow with every path.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(runSqlite(dir.str() + "/db" + std::to_string(i) + ".db", "CREATE TABLE t(v)"));
  }
  // Allows one descriptor for each handle the cache may hold.
  EXPECT_LE(openDescriptors(), before + kMaxSqliteHandles);
  // The shared pointer in `held` keeps the handle and its connection alive without the cache.
  EXPECT_TRUE((*held)->exec("INSERT INTO t VALUES (1)"));
  // A path whose handle was pushed out gets a new one to the same database.
  EXPECT_TRUE(runSqlite(dir.str() + "/db0.db", "INSERT INTO t VALUES (1)"));
  // The table was created in the loop and the row added after its handle had left the cache, so a
  // count of 1 shows that both reached the same file.
  auto row = fetchSQL("1", sqliteSource(dir.str() + "/db0.db", "SELECT count(*) AS n FROM t"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("n"), Value::int64(1));
}

TEST(SqlActions, ConcurrentRunsShareOneSqliteHandle) {
  TempDir dir;
  const std::string path = dir.str() + "/busy.db";
  Engine engine;
  // The table has to exist before the threads start to insert.
  ASSERT_TRUE(Action_sqlite_query(callFor(engine, "1"),
                                  Action{.Path = path, .Query = "CREATE TABLE t(v)"}, {}));
  LogCapture quiet;
  std::vector<std::thread> threads;
  // An ASSERT inside a thread would leave only that lambda, so failures are counted and checked
  // after the join.
  std::atomic<int> failures = 0;
  // Each insert has its own value: `i` stays below 20, so thread 5 writes 500 to 519 and no two
  // threads overlap. Six threads with 20 inserts give 120 rows, and 120 distinct values show that
  // none was lost or written twice.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto st = Action_sqlite_query(callFor(engine, "1"),
                                      Action{.Path = path, .Query = "INSERT INTO t VALUES ({{v}})"},
                                      {{"v", Value(double(t * 100 + i))}});
        if (!st) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto row =
      fetchSQL("1", sqliteSource(path, "SELECT count(*) AS n, count(DISTINCT v) AS d FROM t"));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (VarMap{{"n", Value::int64(120)}, {"d", Value::int64(120)}}));
}

TEST(SqlActions, MysqlQueryNeedsAddressDatabaseAndQuery) {
  Engine engine;
  // No server is needed, as each variant fails the check for empty fields before a handle is asked
  // for.
  const Action full{.Address = "127.0.0.1:1", .Database = "x", .Query = "SELECT 1"};
  // Each copy loses one field and keeps the others, so that field alone causes the error.
  Action noDatabase = full, noQuery = full, noAddress = full;
  noDatabase.Database.clear();
  noQuery.Query.clear();
  noAddress.Address.clear();
  for (const Action& a : {noDatabase, noQuery, noAddress}) {
    LogCapture logs;
    auto st = Action_mysql_query(callFor(engine, "9"), a, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "missing params");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[9] Action_mysql_query - missing params"});
  }
}

// Values from outside that would change a statement that took them as they
// stand.
const std::vector<std::string>& hostileSqlValues() {
  // The values cover both kinds of quotes, backslashes in front of quotes, comment markers, line
  // ends that would close a line comment, texts that look like NULL, and the empty text. "{{v}}"
  // is there to show that a value is not expanded a second time.
  static const std::vector<std::string> values = {
      "it's",
      "say \"hi\"",
      "'; DROP TABLE CANARY; --",
      "'); DROP TABLE CANARY; --",
      "\"); DROP TABLE CANARY; --",
      "x' OR '1'='1",
      "a\\",
      "\\'",
      "\\\"",
      "\\'); DROP TABLE CANARY; --",
      "back\\\\slash",
      "-- comment",
      "/* c */",
      "*/ DROP TABLE CANARY; /*",
      "line\n); DROP TABLE CANARY; --",
      "# hash\n); DROP TABLE CANARY; #",
      "\r\n",
      "`",
      "]",
      "$(x) `y` | & ; &&",
      "\\0",
      "%_",
      "null",
      "NULL",
      "",
      "Straße ✓",
      "{{v}}",
      "!",
  };
  return values;
}

// The search goes on behind the inserted text, so a `to` that contains `from` cannot make it run
// for ever. `from` must not be empty, because an empty text is found at every position.
std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Runs every hostile value through statement templates against a real
// database: each must arrive as one literal value, and the canary table must
// stay as it is. `exec` runs an action statement with the parameters,
// `query` reads a row.
void checkHostileValues(SqlDialect dialect, const std::string& table, const std::string& canary,
                        const std::function<Status(const std::string&, const VarMap&)>& exec,
                        const std::function<Result<VarMap>(const std::string&)>& query) {
  // `text` is the statement under test, with T standing for the table. `stored` gives what column
  // v must hold afterwards for a given value: the value itself, or a fixed text where the
  // placeholder stands in a comment or the statement deletes.
  struct Template {
    std::string text;
    std::string prepare;  // run before, as it stands
    std::function<std::string(const std::string&)> stored;
  };
  auto value = [](const std::string& v) { return v; };
  auto x = [](const std::string&) { return std::string("x"); };
  // In the DELETE template the row 'keep' must survive, as it equals none of the values. If x' OR
  // '1'='1 were taken as SQL, the condition would be true for every row and the count would drop
  // to 0.
  std::vector<Template> templates = {
      {"INSERT INTO T(v) VALUES ('{{v}}')", "", value},
      {"INSERT INTO T(v) VALUES ({{v}})", "", value},
      {"INSERT INTO T(v) VALUES (\"{{v}}\")", "", value},
      {"INSERT INTO T(v) VALUES ('x' -- {{v}}\n)", "", x},
      {"INSERT INTO T(v) VALUES ('x' /* {{v}} */)", "", x},
      {"INSERT INTO T(v) VALUES ('x' /*{{v}}*/)", "", x},
      {"DELETE FROM T WHERE v = '{{v}}' OR v = {{v}}", "INSERT INTO T(v) VALUES ('keep')",
       [](const std::string&) { return std::string("keep"); }},
  };
  // "#" starts a comment only in MariaDB; SQLite would reject the statement.
  if (dialect == SqlDialect::MariaDB) {
    templates.push_back({"INSERT INTO T(v) VALUES ('x' # {{v}}\n)", "", x});
  }
  for (const auto& t : templates) {
    // Puts the real table name into the INSERT templates. "T(" is searched for because a plain T
    // also occurs inside INSERT; the DELETE template has no "T(" and gets its name at the exec
    // call below.
    const std::string text = replaceAll(t.text, "T(", table + "(");
    for (const std::string& v : hostileSqlValues()) {
      SCOPED_TRACE("template: " + quote(t.text) + ", value: " + quote(v));
      // Each value starts with an empty table, so the single row counted below belongs to this
      // value.
      ASSERT_TRUE(exec("DELETE FROM " + table, {}));
      if (!t.prepare.empty()) {
        ASSERT_TRUE(exec(replaceAll(t.prepare, "T(", table + "("), {}));
      }
      const VarMap params = {{"v", Value(v)}};
      auto st = exec(replaceAll(text, "DELETE FROM T ", "DELETE FROM " + table + " "), params);
      ASSERT_TRUE(st) << st.error().message << "\nstatement: "
                      << quote(expandSqlStatement(text, params, dialect).value_or(""));
      // An aggregate query gives a row even for an empty table, so a lost row shows as a wrong
      // count and not as "no rows found". With one row, MAX(v) is simply its value.
      auto row = query("SELECT COUNT(*) AS n, MAX(v) AS v FROM " + table);
      ASSERT_TRUE(row) << row.error().message;
      // SQLite gives the count as an integer and MariaDB as text; turning it into text lets one
      // comparison serve both.
      EXPECT_EQ(defaultText(row->at("n")), "1");
      EXPECT_EQ(row->at("v"), Value(t.stored(v)));
      // The canary is read after every value, so a failure names the value that caused it.
      auto alive = query("SELECT c FROM " + canary);
      ASSERT_TRUE(alive) << alive.error().message;
      EXPECT_EQ(alive->at("c"), Value("alive"));
    }
  }
}

TEST(SqlInjection, HostileValuesStayLiteralInSqliteStatements) {
  TempDir dir;
  const std::string path = dir.str() + "/inj.db";
  Engine engine;
  LogCapture quiet;
  // Both callbacks go through the connector's own action and fetch, so the values take the same
  // way as in a flow: expansion, quoting, then the database.
  auto exec = [&](const std::string& statement, const VarMap& params) {
    return Action_sqlite_query(callFor(engine, "1"), Action{.Path = path, .Query = statement},
                               params);
  };
  auto query = [&](const std::string& q) { return fetchSQL("1", sqliteSource(path, q)); };
  ASSERT_TRUE(
      exec("CREATE TABLE t(v TEXT); CREATE TABLE canary(c TEXT);"
           "INSERT INTO canary VALUES ('alive')",
           {}));
  // SQLite runs every statement of an action, so an escape would show.
  checkHostileValues(SqlDialect::SQLite, "t", "canary", exec, query);
}

TEST(SqlInjection, HostileValuesStayLiteralInMariaDbStatements) {
  TQ_REQUIRE_SERVICE(address, "TQ_MYSQL_ADDRESS");
  TQ_REQUIRE_SERVICE(user, "TQ_MYSQL_USER");
  TQ_REQUIRE_SERVICE(password, "TQ_MYSQL_PASSWORD");
  TQ_REQUIRE_SERVICE(database, "TQ_MYSQL_DATABASE");
  // The process id keeps test runs that share one server from using each other's tables.
  const std::string suffix = std::to_string(::getpid());
  const std::string table = "inj_" + suffix, canary = "canary_" + suffix;
  Engine engine;
  LogCapture quiet;
  // C++ requires designated initializers in the order in which the members are declared, so the
  // order here and in the DataSource below cannot be changed freely.
  auto exec = [&](const std::string& statement, const VarMap& params) {
    return Action_mysql_query(callFor(engine, "1"),
                              Action{.Address = address,
                                     .Database = database,
                                     .Query = statement,
                                     .Username = user,
                                     .Password = password},
                              params);
  };
  auto query = [&](const std::string& q) {
    return fetchSQL("1", {.Type = "mysql",
                          .Address = address,
                          .Username = user,
                          .Password = password,
                          .Database = database,
                          .Query = q});
  };
  // The character set is given so that values such as "Straße ✓" can be stored whatever the
  // default of the database is.
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (v TEXT) CHARACTER SET utf8mb4", {}));
  // Drops both tables when the test ends, also when an ASSERT leaves it early. The lambda refers
  // to `exec`, `table` and `canary`, so this object must be declared after them to be destroyed
  // before them. IF EXISTS covers an exit before the canary table was made.
  struct Drop {
    std::function<void()> fn;
    ~Drop() { fn(); }
  } drop{[&] { exec("DROP TABLE IF EXISTS " + table + ", " + canary, {}); }};
  ASSERT_TRUE(exec("CREATE TABLE " + canary + " (c TEXT)", {}));
  ASSERT_TRUE(exec("INSERT INTO " + canary + " VALUES ('alive')", {}));
  checkHostileValues(SqlDialect::MariaDB, table, canary, exec, query);
}

// GoogleTest builds a new fixture for each test, but the table name depends only on the process id
// and is the same in all of them. A test that creates the table therefore has to drop it at its
// end, or the next CREATE fails.
class SqlMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    address = testing::serviceSetting("TQ_MYSQL_ADDRESS");
    // Under CI a missing server is a failure, so these tests cannot drop out unnoticed; elsewhere
    // they are skipped. Both macros return from SetUp and the test body is then not run, so
    // action() and source() can rely on `address` being set.
    if (!address) {
      if (std::getenv("CI")) FAIL() << "test service setting missing: TQ_MYSQL_ADDRESS";
      GTEST_SKIP() << "test service not running: TQ_MYSQL_ADDRESS";
    }
    user = testing::serviceSetting("TQ_MYSQL_USER").value_or("");
    password = testing::serviceSetting("TQ_MYSQL_PASSWORD").value_or("");
    database = testing::serviceSetting("TQ_MYSQL_DATABASE").value_or("");
    table = "t_" + std::to_string(::getpid());
  }

  Action action(const std::string& query) const {
    return {.Address = *address,
            .Database = database,
            .Query = query,
            .Username = user,
            .Password = password};
  }
  DataSource source(const std::string& query) const {
    return {.ID = "m",
            .Type = "mysql",
            .Address = *address,
            .Username = user,
            .Password = password,
            .Database = database,
            .Query = query};
  }
  // The run id "8" is what the expected log lines below start with.
  Status exec(const std::string& query, const VarMap& params = {}) {
    return Action_mysql_query(callFor(engine, "8"), action(query), params);
  }

  std::optional<std::string> address;
  std::string user, password, database, table;
  Engine engine;
};

TEST_F(SqlMariaDb, FetchGivesTheFirstRowAsText) {
  LogCapture logs;
  ASSERT_TRUE(exec("CREATE TABLE " + table +
                   " (a INT, b DOUBLE, c VARCHAR(10), d INT NULL, at DATETIME, id INT)"));
  ASSERT_TRUE(exec("INSERT INTO " + table +
                   " VALUES (42, 2.5, 'x', NULL, '2026-12-15 10:00:00', 1), "
                   "(1, 0, '', 0, NULL, 2), (2, 0, '', 0, NULL, 3)"));
  // One line for the CREATE and one for the INSERT.
  EXPECT_EQ(logs.count("[8] Action_mysql_query - success"), 2u);

  // `id` serves only for the order: it puts the row with the mixed values first.
  auto row = fetchSQL("1", source("SELECT a, b, c, d, at FROM " + table + " ORDER BY id"));
  ASSERT_TRUE(row) << row.error().message;
  // Every value is text here, also the INT and the DOUBLE, where SQLite gives numbers; only NULL
  // stays null.
  EXPECT_EQ(*row, (VarMap{{"a", Value("42")},
                          {"b", Value("2.5")},
                          {"c", Value("x")},
                          {"d", Value()},
                          {"at", Value("2026-12-15 10:00:00")}}));

  auto dup = fetchSQL("1", source("SELECT 1 AS n, 'later' AS n"));
  ASSERT_TRUE(dup) << dup.error().message;
  EXPECT_EQ(*dup, (VarMap{{"n", Value("later")}}));

  auto none = fetchSQL("1", source("SELECT a FROM " + table + " WHERE a > 100"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no rows found in mysql");

  // The name is derived from the table of this process, so it can be expected not to exist, and
  // the server repeats it in its error.
  auto bad = fetchSQL("1", source("SELECT * FROM nope_" + table));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Error 1146 (42S02): Table '" + database + ".nope_" + table + "' doesn't exist");
  // The handle stays usable after an error.
  EXPECT_TRUE(fetchSQL("1", source("SELECT 1 AS one")));

  EXPECT_TRUE(exec("DROP TABLE " + table));
}

TEST_F(SqlMariaDb, ErrorsOfTheServerAreLoggedAndReturned) {
  LogCapture logs;
  Action wrong = action("SELECT 1");
  wrong.Password = "not-the-password";
  auto st = Action_mysql_query(callFor(engine, "8"), wrong, {});
  ASSERT_FALSE(st);
  // Only the start is compared, because the client host that follows the "@" depends on where the
  // test runs.
  EXPECT_TRUE(
      st.error().message.starts_with("Error 1045 (28000): Access denied for user '" + user + "'@"))
      << st.error().message;
  // The login happens with the first statement, so a wrong password is logged as an exec error and
  // not as a connect error.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[8] Action_mysql_query - exec error: " +
                                                   st.error().message + " | Query: SELECT 1"});
  EXPECT_EQ(logs.lines()[0].find("not-the-password"), std::string::npos);

  logs.clear();
  st = exec("INSERT INTO nope_" + table + " VALUES ({{v}})", {{"v", Value("a'b")}});
  ASSERT_FALSE(st);
  // The expected line is built from the returned error, which checks that log and caller get the
  // same text without fixing the server's wording.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"[8] Action_mysql_query - exec error: " + st.error().message +
                                     " | Query: INSERT INTO nope_" + table + " VALUES ('a''b')"});
}

TEST_F(SqlMariaDb, StatementsWithANulByteAreRefused) {
  const VarMap params = {{"v", Value(std::string("a\0b", 3))}};
  // 15 counts the NUL and the "y" behind it, so the handle is given the whole text.
  auto written = exec(std::string("SELECT 1 -- x\0y", 15), params);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "SQL statement contains a NUL byte");
  // Comments and names in backticks have no escape for a NUL, so expansion refuses the value
  // there.
  for (const char* query : {"SELECT 1 -- {{v}}", "SELECT `{{v}}`", "SELECT 1 # {{v}}"}) {
    auto st = exec(query, params);
    ASSERT_FALSE(st) << quote(query);
    EXPECT_EQ(st.error().message, "placeholder {{v}} holds a NUL byte");
  }
  auto fetched = fetchSQL("1", source(std::string("SELECT 1 AS n #\0", 16)));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "SQL statement contains a NUL byte");
  // Inside a literal the value is escaped (\0) and arrives as it is.
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (v VARBINARY(8))"));
  ASSERT_TRUE(exec("INSERT INTO " + table + " VALUES ('{{v}}')", params));
  auto row = fetchSQL("1", source("SELECT v FROM " + table));
  ASSERT_TRUE(row) << row.error().message;
  // All three bytes come back, so neither the statement nor the reading of the result stopped at
  // the NUL.
  EXPECT_EQ(row->at("v"), Value(std::string("a\0b", 3)));
  EXPECT_TRUE(exec("DROP TABLE " + table));
}

TEST_F(SqlMariaDb, ConcurrentRunsShareOnePool) {
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (v INT)"));
  LogCapture quiet;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  // Six threads with ten inserts each give 60 different values. That is more threads than the two
  // idle connections the pool keeps, so connections may be opened and closed while the test runs.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!exec("INSERT INTO " + table + " VALUES ({{v}})",
                  {{"v", Value(double(t * 100 + i))}})) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto row = fetchSQL("1", source("SELECT COUNT(DISTINCT v) AS n FROM " + table));
  ASSERT_TRUE(row) << row.error().message;
  // The count is compared as the text "60", since MariaDB values arrive as text.
  EXPECT_EQ(row->at("n"), Value("60"));
  EXPECT_TRUE(exec("DROP TABLE " + table));
}

}  // namespace
}  // namespace tq
