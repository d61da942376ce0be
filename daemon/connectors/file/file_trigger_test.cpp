/*
 * Checks the mode text, the file fetch and the watch tasks against real files in temporary
 * directories. The fetch tests call fetchFile directly. The trigger tests build an engine with
 * just the file connector, start its file triggers and judge the outcome by the captured log, so
 * the wording of those log lines is part of what they check. A watch is set up in its own task, so
 * a test must first see it report an event, or fail, before making the changes it is about.
 */
#include "connectors/file/file_trigger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The cases pin the order of the letters: type first, then the special bits, then the nine
// permissions. A character device has both "D" and "c", and a regular file loses its leading dash
// once a special bit is set.
TEST(FileModeText, ListsTypeSpecialBitsAndPermissions) {
  struct Case {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},  {S_IFREG | 0600, "-rw-------"},
      {S_IFDIR | 0755, "drwxr-xr-x"},  {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"}, {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0644, "prw-r--r--"},  {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},  {S_IFREG | S_ISUID | S_ISGID | 0755, "ugrwxr-xr-x"},
      {S_IFREG | 0, "----------"},
  };
  // A failing case prints its mode in octal, the form used in the table.
  for (const auto& c : cases) EXPECT_EQ(fileModeText(c.mode), c.want) << std::oct << c.mode;
}

DataSource fileSource(std::string path, std::string format = "") {
  return {.ID = "f", .Type = "file", .Path = std::move(path), .Format = std::move(format)};
}

TEST(FetchFile, MetadataFollowsLinks) {
  TempDir dir;
  const std::string file = dir.write("data.txt", "hello");
  // Sets the mode explicitly, so the expected text does not depend on the umask.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const std::string link = (dir.path() / "link").string();
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  struct stat st {};
  // Taken from the target, since the fetch through the link must report the target's times.
  ASSERT_EQ(stat(file.c_str(), &st), 0);

  for (const char* format : {"none", "null"}) {
    auto meta = fetchFile("1", fileSource(link, format));
    ASSERT_TRUE(meta) << meta.error().message;
    // Size, mode and time come from the target, but base_name comes from the path as given:
    // "link", not "data.txt". The size is the 5 bytes of "hello", and 384 is 0600 in decimal. A
    // stat of the link itself would give a mode starting with "L".
    const VarMap want = {
        {"exists", Value(true)},
        {"size", Value::int64(5)},
        {"base_name", Value("link")},
        {"is_directory", Value(false)},
        {"modify_time", Value::int64(st.st_mtim.tv_sec)},
        {"mode", Value("-rw-------")},
        {"permissions", Value::uint32(384)},
    };
    // Comparing whole maps also catches a key that should not be there.
    EXPECT_EQ(Value(*meta), Value(want)) << defaultText(Value(*meta));
  }

  // The trailing slash must not leave base_name empty.
  auto d = fetchFile("1", fileSource(dir.str() + "/", "none"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("is_directory"), Value(true));
  EXPECT_EQ(d->at("base_name"), Value(dir.path().filename().string()));
  EXPECT_EQ(d->at("mode").asString().front(), 'd');
}

TEST(FetchFile, MetadataBeyond32Bits) {
  // A sparse file of 5 GiB, last changed in 2040: neither fits 32 bits.
  TempDir dir;
  const std::string file = dir.write("big", "");
  // truncate extends the file without writing data. 5 << 30 is 5368709120, above the unsigned
  // 32-bit limit of 4294967295.
  ASSERT_EQ(truncate(file.c_str(), off_t{5} << 30), 0);
  // The entries are access time and modification time. 2224749600 is above 2147483647, the largest
  // signed 32-bit value.
  const struct timespec times[2] = {{2224749600, 0}, {2224749600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto meta = fetchFile("1", fileSource(file, "none"));
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->at("size"), Value::int64(int64_t{5} << 30));
  EXPECT_EQ(meta->at("modify_time"), Value::int64(2224749600));
}

TEST(FetchFile, ContentGoesThroughPayloadExtraction) {
  TempDir dir;
  const std::string json = dir.write("a.json", R"({"temp": 21.5})");
  const std::string text = dir.write("a.txt", "  on \n");

  auto parsed = fetchFile("1", fileSource(json, "json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Value(*parsed), mapValue({{"temp", Value(21.5)}}));

  // "body" keeps the bytes as they are, while "arg0" has the surrounding blanks and the newline
  // removed.
  auto raw = fetchFile("1", fileSource(text));  // empty format reads raw
  ASSERT_TRUE(raw);
  EXPECT_EQ(Value(*raw), mapValue({{"body", Value("  on \n")}, {"arg0", Value("on")}}));

  // The format does not matter here: the missing path is noticed before parsing, and the result is
  // a value, not an error.
  auto missing = fetchFile("1", fileSource(dir.str() + "/nope", "json"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(Value(*missing), mapValue({{"exists", Value(false)}}));

  // With the empty format a directory passes the stat and fails only when its content is read; the
  // metadata formats accept it.
  auto isDir = fetchFile("1", fileSource(dir.str()));
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message, "read " + dir.str() + ": Is a directory");

  // A regular file used as a folder gives ENOTDIR, which must stay an error and not turn into
  // {exists: false}.
  auto notDir = fetchFile("1", fileSource(text + "/x", "none"));
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message, "stat " + text + "/x: Not a directory");

  // The text "  on \n" is readable but is not JSON, so the parse error has to come through.
  EXPECT_FALSE(fetchFile("1", fileSource(text, "json")));
}

// Destroying the engine joins the watch tasks.
std::unique_ptr<Engine> newEngine(std::vector<DataSource> sources) {
  auto e = std::make_unique<Engine>();
  e->addConnector(std::make_unique<FileConnector>());
  DataSourceTable table;
  for (auto& s : sources) table.emplace(s.ID, std::move(s));
  // Only the data sources are filled in; the tests look at whether a trigger event starts, not at
  // what a flow does with it.
  e->setTables(std::move(table), {}, {}, {});
  return e;
}

// Builds an enabled trigger. The filters decide which events start it, so the tests tell events
// apart by the trigger ids in the log.
DataSource watch(std::string id, std::string path, std::string format, VarMap filters,
                 std::vector<Transformation> transformations = {}) {
  return {.ID = std::move(id),
          .Type = "file",
          .Enabled = true,
          .Path = std::move(path),
          .Format = std::move(format),
          .Trigger = true,
          .Filters = std::move(filters),
          .Transformations = std::move(transformations)};
}

// Touches `path` until the watch reports it, so that the test's own changes
// come after the watch is in place.
bool primeWatch(const LogCapture& log, const std::string& path) {
  // A chmod made before the watch exists goes unseen, hence the repetition: up to 500 rounds of 10
  // ms, about 5 s. Setting the same mode again still raises an attribute event.
  for (int i = 0; i < 500; ++i) {
    chmod(path.c_str(), 0644);
    if (log.contains("startFileTrigger event: CHMOD " + quote(path))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Opening in append mode does not truncate, so the earlier content stays in front of the new text.
void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

TEST(FileTriggers, TriggersOnOnePathShareAWatch) {
  LogCapture log;
  TempDir dir;
  const std::string file = dir.write("status.json", R"({"level": 3})");
  // Both filters ask for a write, so the chmod events of primeWatch start neither trigger.
  auto owned = newEngine({
      // The file's metadata and the event flags reach the filters.
      watch("meta", file, "none",
            {{"exists", Value(true)},
             {"write", Value(true)},
             {"base_name", Value("status.json")},
             {"chmod", Value(false)}}),
      // Extracted content does too; `file` goes to the flows by a copy.
      watch("content", file, "json", {{"level", Value(3.0)}, {"write", Value(true)}},
            {{.Type = "copy", .In = "file", .Out = "where"}}),
  });
  Engine& engine = *owned;
  engine.StartFileTriggers();
  // Two triggers with the same path text must end up in one group, hence one watcher with two
  // triggers.
  EXPECT_TRUE(log.contains("StartFileTriggers - file_watchers: 1"));
  EXPECT_TRUE(log.contains("StartFileTriggers - file_watcher: " + file + ", triggers: 2"));
  ASSERT_TRUE(primeWatch(log, file));

  // Rewrites the same bytes in one write: a single WRITE event.
  { std::ofstream(file, std::ios::in | std::ios::out) << R"({"level": 3})"; }
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: content", 5s));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: meta", 5s));
  EXPECT_TRUE(log.contains("startFileTrigger event: WRITE " + quote(file) + ", ok: true"));
  EXPECT_TRUE(log.contains("applyTransformations - copy: file = " + file + " -> where = " + file));

  // Invalid content: the fetch error is logged and the event still handled
  // with the event variables alone, so "content" no longer passes its filter.
  log.clear();
  // The file now holds the old JSON object followed by "not json", which no longer parses as a
  // whole.
  append(file, "not json");
  // "meta" reads only metadata, so the broken content does not keep it from starting.
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: meta", 5s));
  EXPECT_TRUE(log.contains("] startFileTrigger - fetchFile error: "));
  EXPECT_FALSE(log.contains("started for trigger: content"));

  engine.StopFileTriggers();
  // No wait is needed: the line is logged during the stop call itself, before the tasks are
  // cancelled.
  EXPECT_TRUE(log.contains("Signaling file watcher to shut down: " + file));
}

TEST(FileTriggers, DirectoryEntriesCarryNoFileData) {
  LogCapture log;
  TempDir dir;
  const std::string watched = (dir.path() / "inbox").string();
  // The directory has to exist before the start, since a watch that cannot be added is not tried
  // again.
  std::filesystem::create_directory(watched);
  // For an event on an entry, "path" stays the watched directory and "file" names the entry; the
  // first trigger checks both. The second passes only if "exists" was set, that is, if file data
  // was fetched.
  auto owned = newEngine({
      watch("created", watched, "none", {{"create", Value(true)}, {"path", Value(watched)}},
            {{.Type = "copy", .In = "file", .Out = "entry"}}),
      watch("with-data", watched, "none", {{"exists", Value("*")}}),
  });
  Engine& engine = *owned;
  engine.StartFileTriggers();
  ASSERT_TRUE(primeWatch(log, watched));

  const std::string entry = watched + "/new.txt";
  { std::ofstream(entry) << "x"; }
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: created", 5s));
  EXPECT_TRUE(log.contains("startFileTrigger event: CREATE " + quote(entry) + ", ok: true"));
  EXPECT_TRUE(
      log.contains("applyTransformations - copy: file = " + entry + " -> entry = " + entry));
  // Neither kind of event brings file data: an entry's path differs from the watched one, and a
  // change of the directory itself is excluded because it is a directory.
  EXPECT_FALSE(log.contains("trigger: with-data"));
  engine.StopFileTriggers();
}

TEST(FileTriggers, MissingPathStaysInactive) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.str() + "/later.txt";
  auto owned = newEngine({watch("later", path, "none", {})});
  Engine& engine = *owned;
  engine.StartFileTriggers();
  // Waiting for the error first matters: a file created earlier could still be found by the task,
  // and the watch would succeed.
  ASSERT_TRUE(
      log.waitFor("startFileTrigger add error for " + path + ": No such file or directory", 5s));
  { std::ofstream(path) << "x"; }
  append(path, "y");
  // The absence of an event can only be checked after giving one time to appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(log.contains("startFileTrigger event"));
  engine.StopFileTriggers();
}

}  // namespace
}  // namespace tq
