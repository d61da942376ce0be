/*
 * Turns file paths into variables on request, and inotify events on watched paths into trigger
 * runs. install() registers both uses, and both read files through fetchFile. start() groups the
 * enabled file triggers by path and gives each path a task that holds its own copy of the group,
 * so stop() can drop the map while tasks are still ending. A task sets up its watch, waits in
 * poll, and turns each reported record into a FileEvent, which is then offered to the path's
 * triggers one after another. The stop token together with an eventfd ends the wait, and the
 * engine's observer is told whether the watch runs.
 */
#include "connectors/file/file_trigger.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "core/log.h"
#include "core/sys.h"
#include "core/text.h"
#include "engine/dispatch.h"
#include "shaping/payload.h"
#include "shaping/transform.h"

namespace tq {

namespace {

// The last element of a path, as a listing shows it: trailing slashes are
// ignored, "/" stays "/" and the empty path gives ".".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop stops at one character, so "//" arrives here as "/"; without this test the substr
  // below would give an empty name.
  if (path == "/") return "/";
  // "/tmp/a/" is "/tmp/a" by now: the last slash is at index 4 and the result is "a". A name
  // without a slash is returned whole.
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What the watch reports, by operation kind.
constexpr uint32_t kCreateMask = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kWriteMask = IN_MODIFY;
constexpr uint32_t kRemoveMask = IN_DELETE | IN_DELETE_SELF;
// Renaming an entry inside a watched directory gives two events: the old name counts as a rename
// here, the new name as a creation through IN_MOVED_TO.
constexpr uint32_t kRenameMask = IN_MOVE_SELF | IN_MOVED_FROM;
constexpr uint32_t kChmodMask = IN_ATTRIB;
// Used twice: as the request to the kernel and as the filter in the read loop, so a new operation
// kind must be added here to arrive at all.
constexpr uint32_t kWatchMask = kCreateMask | kWriteMask | kRemoveMask | kRenameMask | kChmodMask;

struct FileEvent {
  std::string path;  // the watched path, or an entry inside a watched directory
  bool create = false;
  bool write = false;
  bool remove = false;
  bool rename = false;
  bool chmod = false;
};

// The kernel sends a name only for an entry of a watched directory. With len 0 the path stays
// exactly the watched text, which handleFileEvent relies on when it compares the two.
FileEvent toFileEvent(const std::string& watched, const struct inotify_event& ev) {
  FileEvent fe;
  fe.path = watched;
  if (ev.len > 0) {
    // The name is padded with NULs to the record's length.
    std::string_view name(ev.name, strnlen(ev.name, ev.len));
    // Both "/tmp/in" and "/tmp/in/" give "/tmp/in/a" for the entry "a".
    if (fe.path.empty() || fe.path.back() != '/') fe.path.push_back('/');
    fe.path.append(name);
  }
  fe.create = (ev.mask & kCreateMask) != 0;
  fe.write = (ev.mask & kWriteMask) != 0;
  fe.remove = (ev.mask & kRemoveMask) != 0;
  fe.rename = (ev.mask & kRenameMask) != 0;
  fe.chmod = (ev.mask & kChmodMask) != 0;
  return fe;
}

// The operation names and the quoted path, e.g. `WRITE|CHMOD "/tmp/a"`.
std::string eventText(const FileEvent& fe) {
  std::string ops;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!ops.empty()) ops.push_back('|');
    ops.append(name);
  };
  add(fe.create, "CREATE");
  add(fe.write, "WRITE");
  add(fe.remove, "REMOVE");
  add(fe.rename, "RENAME");
  add(fe.chmod, "CHMOD");
  // The read loop passes on only records with a bit of kWatchMask, so at least one operation name
  // stands before the space.
  return ops + " " + quote(fe.path);
}

void handleFileEvent(Engine& engine, const FileWatcher& watcher, const FileEvent& fe) {
  struct stat st {};
  // This looks at the path as it is now, not as it was at the event. For a removed path stat fails
  // and the result is false, so fetchFile still runs below and supplies exists = false.
  const bool watchedIsDir = ::stat(watcher.File.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  for (const DataSource& trigger : watcher.Triggers) {
    const std::string runId = Engine::NewRunID();
    VarMap vars;
    if (!watchedIsDir && fe.path == watcher.File) {
      if (auto data = fetchFile(runId, trigger)) {
        vars = std::move(*data);
      } else {
        // A failed fetch does not drop the event: vars stays empty and the trigger's filters see
        // the event variables alone.
        logf("[{}] startFileTrigger - fetchFile error: {}", runId, data.error().message);
      }
    }
    // These are assigned after the file data so that they win: a JSON file with its own "path" or
    // "write" key cannot replace what the event says.
    vars.insert_or_assign("path", Value(watcher.File));
    vars.insert_or_assign("file", Value(fe.path));
    vars.insert_or_assign("write", Value(fe.write));
    vars.insert_or_assign("create", Value(fe.create));
    vars.insert_or_assign("remove", Value(fe.remove));
    vars.insert_or_assign("rename", Value(fe.rename));
    vars.insert_or_assign("chmod", Value(fe.chmod));
    // Built once and shared by every call; the callback captures nothing and takes the run id and
    // trigger from its arguments.
    static const TriggerRoute route{
        TriggerRoute::Untransformed::Empty, nullptr,
        [](const std::string& runId, const DataSource& t) {
          logf("[{}] startFileTrigger - trigger '{}' transformations failed", runId, t.ID);
        },
        nullptr};
    routeTriggerEvent(engine, runId, trigger, std::move(vars), route);
  }
}

}  // namespace

std::string fileModeText(mode_t mode) {
  std::string out;
  bool irregular = false;
  switch (mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      out += 'd';
      break;
    case S_IFLNK:
      out += 'L';
      break;
    case S_IFBLK:
      out += 'D';
      break;
    case S_IFCHR:
      out += 'D';  // a character device is a device, with 'c' after the special bits
      break;
    case S_IFIFO:
      out += 'p';
      break;
    case S_IFSOCK:
      out += 'S';
      break;
    default:
      // Only remembered here, because the '?' belongs after the special bit letters.
      irregular = true;
      break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if ((mode & S_IFMT) == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (irregular) out += '?';
  // Reached with nothing written only by a regular file without special bits; a setuid file shows
  // "u" and no leading dash.
  if (out.empty()) out += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  // The mask moves from 0400 (owner read, i = 0) down to 0001 (others execute, i = 8), in step
  // with kRwx: 0640 gives "rw-r-----".
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? kRwx[i] : '-';
  return out;
}

// The stat comes before the format is looked at, so a missing path gives {exists: false} for
// content formats too.
Result<VarMap> fetchFile(const std::string& /*runId*/, const DataSource& source) {
  struct stat st {};
  if (::stat(source.Path.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int e = errno;
    // Only ENOENT counts as missing. A path that runs through a regular file fails with ENOTDIR
    // and is reported as an error.
    if (e == ENOENT) {
      VarMap missing;
      missing.emplace("exists", Value(false));
      return missing;
    }
    return fail(fmt::format("stat {}: {}", source.Path, errnoText(e)));
  }
  const std::string format = source.Format.empty() ? "raw" : source.Format;
  if (format == "none" || format == "null") {
    VarMap meta;
    meta.emplace("exists", Value(true));
    meta.emplace("size", Value::int64(static_cast<int64_t>(st.st_size)));
    meta.emplace("base_name", Value(baseName(source.Path)));
    meta.emplace("is_directory", Value(S_ISDIR(st.st_mode)));
    meta.emplace("modify_time", Value::int64(static_cast<int64_t>(st.st_mtim.tv_sec)));
    meta.emplace("mode", Value(fileModeText(st.st_mode)));
    // The mask drops the type and special bits, so 0600 gives 384; setuid, setgid and sticky show
    // only in "mode".
    meta.emplace("permissions", Value::uint32(static_cast<uint32_t>(st.st_mode & 0777)));
    return meta;
  }
  // From here on the variables are those of parsePayload; no "exists" is added to them.
  auto content = readWholeFile(source.Path);
  if (!content) return std::unexpected(content.error());
  return parsePayload(format, *content, source.Pattern, source.Delimiter,
                      source.PatternRegex.get());
}

void FileTriggers::start(Engine& engine) {
  // An existing map is kept and added to, so stop() must come before a second start(), or each
  // trigger would be grouped twice.
  if (!file_watchers) file_watchers.emplace();
  for (const auto& [id, source] : *engine.dataSources()) {
    if (!source.Enabled || !source.Trigger || source.Type != "file") continue;
    // The key is the path text as configured: "/tmp/a" and "/tmp/a/" become two groups with two
    // tasks.
    FileWatcher& w = (*file_watchers)[source.Path];
    w.File = source.Path;
    w.Triggers.push_back(source);
  }
  logf("StartFileTriggers - file_watchers: {}", file_watchers->size());
  for (const auto& [path, watcher] : *file_watchers) {
    logf("StartFileTriggers - file_watcher: {}, triggers: {}", path, watcher.Triggers.size());
    // The task owns the copy because startFileTrigger takes only a reference and stop() resets the
    // map without waiting. The engine is held by reference and must outlive the task.
    auto started = file_watcher_tasks.start(path, [&engine, copy = watcher](std::stop_token st) {
      startFileTrigger(engine, st, copy);
    });
    // One path that fails to start is logged, and the loop goes on with the others.
    if (!started) logf("StartFileTriggers - cannot watch {}: {}", path, started.error().message);
  }
}

void FileTriggers::stop(Engine&) {
  for (const std::string& path : file_watcher_tasks.keys()) {
    logf("Signaling file watcher to shut down: {}", path);
  }
  file_watcher_tasks.stopAll();
  // Dropping the groups lets the next start() build them afresh from the engine's current data
  // sources.
  file_watchers.reset();
}

namespace {

// Tells the engine's trigger records about every trigger of `watcher`. A
// task that was asked to stop reports nothing: its successor may already be
// running under the same trigger identifiers.
void reportHealth(Engine& engine, std::stop_token st, const FileWatcher& watcher, bool running,
                  const std::string& error = {}) {
  if (st.stop_requested()) return;
  Observer& o = engine.observer();
  for (const DataSource& trigger : watcher.Triggers) {
    o.setRunning(FamilyId::File, trigger.ID, running);
    // The error is separate from the running flag: a queue overflow reports a running watch and an
    // error together.
    if (!error.empty()) o.reportError(trigger.ID, error);
  }
}

}  // namespace

void FileTriggers::startFileTrigger(Engine& engine, std::stop_token st,
                                    const FileWatcher& watcher) {
  // Non-blocking, so that a read with nothing queued returns EAGAIN instead of holding the task
  // where the eventfd cannot wake it.
  UniqueFd notifier(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (notifier.get() < 0) {
    logf("startFileTrigger init error: {}", errnoText(errno));
    reportHealth(engine, st, watcher, false, "inotify: " + errnoText(errno));
    return;
  }
  // Cancellation wakes the wait through this descriptor.
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) {
    logf("startFileTrigger init error: {}", errnoText(errno));
    reportHealth(engine, st, watcher, false, "eventfd: " + errnoText(errno));
    return;
  }
  if (::inotify_add_watch(notifier.get(), watcher.File.c_str(), kWatchMask) < 0) {
    const int err = errno;
    logf("startFileTrigger add error for {}: {}", watcher.File, errnoText(err));
    reportHealth(engine, st, watcher, false,
                 fmt::format("cannot watch {}: {}", watcher.File, errnoText(err)));
    return;
  }
  reportHealth(engine, st, watcher, true);
  // Declared after `wake`, so it is destroyed first; its destructor waits for a callback in
  // progress, and the write never meets a closed descriptor. If the stop was already requested,
  // the callback runs right here. Nothing reads the eventfd, so it stays readable once written.
  std::stop_callback onStop(st, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  // Room for 16 records with the longest name: 16 * (16 + 255 + 1) = 4352 bytes. A buffer too
  // small for the next record makes read fail with EINVAL, and the alignment is needed for the
  // cast below.
  alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  while (!st.stop_requested()) {
    struct pollfd fds[2] = {{notifier.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      logf("watcher error for {}: {}", watcher.File, errnoText(err));
      reportHealth(engine, st, watcher, false, "watch failed: " + errnoText(err));
      return;
    }
    // The wake descriptor may be what ended the poll, so the stop is checked before the notifier
    // is read.
    if (st.stop_requested()) return;
    const ssize_t n = ::read(notifier.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // The notifier cannot deliver any more: the watch is over.
      const int err = errno;
      logf("watcher error for {}: {}", watcher.File, errnoText(err));
      reportHealth(engine, st, watcher, false, "watch failed: " + errnoText(err));
      return;
    }
    // One read can return several records; a stop abandons those not yet handled.
    for (ssize_t off = 0; off < n && !st.stop_requested();) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // `len` includes the name's padding, so a record with len 16 takes 32 bytes. The offset
      // moves before the checks below, whose `continue` would otherwise meet the same record
      // again.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        logf("watcher error for {}: {}", watcher.File, "event queue overflow");
        // Still running: the watch itself survives an overflow, only the events that found no room
        // are gone.
        reportHealth(engine, st, watcher, true, "event queue overflow: events were lost");
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        // The kernel ended the watch: the path was removed, renamed away or
        // unmounted. No further event comes until the family starts again.
        struct stat sb {};
        const bool gone = ::stat(watcher.File.c_str(), &sb) != 0;
        // The path may exist again although the watch has ended, for example when another file was
        // renamed over it: the watch belonged to the old inode. The stat only picks the wording.
        reportHealth(
            engine, st, watcher, false,
            gone ? fmt::format("{} was removed; not watched until the next reload", watcher.File)
                 : fmt::format("watch on {} ended; not watched until the next reload",
                               watcher.File));
        // The task does not return here; it goes back to poll and waits for the stop.
        continue;
      }
      if (!(ev->mask & kWatchMask)) continue;  // IN_IGNORED (the watch ended), IN_UNMOUNT
      const FileEvent fe = toFileEvent(watcher.File, *ev);
      logf("startFileTrigger event: {}, ok: {}", eventText(fe), true);
      handleFileEvent(engine, watcher, fe);
    }
  }
}

namespace {

constexpr FieldInfo kFileFields[] = {
    {"path", "the file or folder read and watched, as written", true},
    {"format", "how the content is read; empty: raw; \"none\" or \"null\": the metadata"},
    {"pattern", "the regular expression of the \"regex\" format"},
    {"delimiter", "the separator of the \"csv\" format"},
};
// These names must be kept in step by hand with the keys set in handleFileEvent and fetchFile.
constexpr VariableInfo kFileVariables[] = {
    {"path", "the watched path"},
    {"file", "the path the event names (the path itself, or an entry of a folder)"},
    {"write", "the event includes a write"},
    {"create", "the event includes a creation"},
    {"remove", "the event includes a removal"},
    {"rename", "the event includes a rename"},
    {"chmod", "the event includes an attribute change"},
    {"exists",
     "the file exists (with size, base_name, is_directory, modify_time, mode, "
     "permissions, or its content read by format)"},
};

}  // namespace

void FileConnector::install(Registry& registry) {
  registry.describe({.name = "file",
                     .kind = TypeKind::DataSource,
                     .readable = true,
                     .trigger = true,
                     .description = "reads a file's content or metadata; as a trigger, fires on "
                                    "its changes (flows receive what the transformations write)",
                     .fields = kFileFields,
                     .variables = kFileVariables});
  registry.setFamily(FamilyId::File, std::make_unique<FileTriggers>());
  // The fetcher ignores the caller's variables: the path is used as configured.
  registry.addFetcher("file", [](const CallContext& call, const DataSource& source, const VarMap&) {
    return fetchFile(call.runId, source);
  });
}

}  // namespace tq
