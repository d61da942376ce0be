// File data sources and file watch triggers.
//
// fetchFile reads a "file" data source: with `format` "none" or "null" the
// path's metadata (following symbolic links), otherwise the whole content
// turned into variables by payload extraction ("raw" when `format` is
// empty). A missing path is not an error: it gives {exists: false}.
//
// A "file" data source with `enabled` and `trigger` set is also watched with
// inotify: a file path watches that file, a directory path the entries of
// that directory, one level deep. Triggers on the same path text share one
// task; each event is handled for every trigger on the path in turn, each
// with its own run id. The event variables (the fetched file data for an
// event on a watched file itself, then path, file and the flags write,
// create, remove, rename and chmod) feed the trigger's filters and its
// transformations; the flows receive only what the transformations write (an
// empty map without transformations). A path that cannot be watched at start
// (for instance it does not exist yet) stays inactive until the family is
// started again.
//
// Thread-safety: start() and stop() are called by the engine from one reload
// at a time; each watch task holds its own copy of its FileWatcher.
// fetchFile may be called from any thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/records.h"
#include "core/error.h"
#include "core/task.h"
#include "core/value.h"
#include "engine/engine.h"

namespace tq {

// The triggers watching one path.
struct FileWatcher {
  std::string File;                  // the path as configured
  std::vector<DataSource> Triggers;  // copies, in the order they were grouped
};

// The metadata or extracted content of `source.Path`; `runId` is not used.
// Errors: "stat PATH: REASON", "open PATH: REASON", "read PATH: REASON"
// (for instance a directory read with a content format), and those of
// parsePayload.
Result<VarMap> fetchFile(const std::string& runId, const DataSource& source);

// A file mode in the ten-or-more-character listing form: the type and special
// bit letters of "dalTLDpSugct?" that apply (or "-"), then rwxrwxrwx with "-"
// for clear bits: 0644 regular gives -rw-r--r--, a 0755 directory drwxr-xr-x,
// a character device Dcrw-rw-rw-.
std::string fileModeText(mode_t mode);

class FileTriggers final : public TriggerFamily {
 public:
  // StartFileTriggers: groups the file triggers by path, one task per path.
  void start(Engine& engine) override;
  // StopFileTriggers: cancels every watch task without waiting for it.
  void stop(Engine& engine) override;

  // The body of one watch task; returns when it is cancelled, when the watch
  // cannot be set up, or when the notifier fails for good.
  static void startFileTrigger(Engine& engine, std::stop_token st, const FileWatcher& watcher);

 private:
  // Path -> watcher and path -> cancel function of its task; both absent
  // while stopped.
  std::optional<std::map<std::string, FileWatcher>> file_watchers;
  TaskSet file_watcher_tasks;  // one per watched path
};

// The file connector: the "file" trigger family and fetcher.
class FileConnector final : public Connector {
 public:
  void install(Registry& registry) override;
};

}  // namespace tq
