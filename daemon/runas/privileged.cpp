#include "runas/privileged.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/text.h"

namespace tq {

namespace {

// The nine permission bits as ls shows them, after a "-": -rw-rw-r--.
std::string permissionText(mode_t mode) {
  std::string s = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

// The configuration folder's privileged.json, or an error when the engine has
// no configuration folder (the list would otherwise land in "/").
Result<std::string> privilegedPath(Engine& engine) {
  std::string dir = engine.session().ConfigPath;
  if (dir.empty()) return fail("no configuration folder");
  return dir + "/" + kPrivilegedConfigFile;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct ParsedConfig {
  std::vector<std::string> names;
  uint64_t generation = 0;  // 0 when the file has none
};

// A non-negative integer read with keepIntegers, or nullopt.
std::optional<uint64_t> wholeNumber(const Value& v) {
  if (auto i = v.signedInteger(); i && *i >= 0) return static_cast<uint64_t>(*i);
  return v.unsignedInteger();
}

Result<ParsedConfig> parsePrivilegedConfig(std::string_view content) {
  auto doc = decodeJson(content, {.keepIntegers = true});
  if (!doc) return std::unexpected(doc.error());
  ParsedConfig parsed;
  if (doc->isNull()) return parsed;
  if (!doc->isMap()) return fail("privileged config is not a JSON object");
  if (auto g = doc->asMap().find("generation"); g != doc->asMap().end() && !g->second.isNull()) {
    auto n = wholeNumber(g->second);
    if (!n) return fail("generation: expected a whole number");
    parsed.generation = *n;
  }
  auto it = doc->asMap().find("allowed_run_as");
  if (it == doc->asMap().end() || it->second.isNull()) return parsed;
  if (!it->second.isList()) return fail("allowed_run_as: expected a list of texts");
  for (const Value& v : it->second.asList()) {
    if (v.isNull()) {
      parsed.names.emplace_back();
    } else if (v.isString()) {
      parsed.names.push_back(v.asString());
    } else {
      return fail("allowed_run_as: expected a list of texts");
    }
  }
  return parsed;
}

// One list the daemon wrote: its generation and digest.
struct Approval {
  uint64_t generation = 0;
  std::string sha256;
  bool matches(uint64_t g, const std::string& digest) const {
    return generation == g && sha256 == digest;
  }
};

// The record in the state folder. An update first records the new list as
// pending beside the one in force, then renames the new file into place,
// then records it as the one in force. A file that is either of the two is
// trusted meanwhile, so a crash at any point leaves a list that works, and
// the start after it settles the update (see recoverPrivilegedConfig).
struct Record {
  std::optional<Approval> current;  // none: no list was approved yet
  std::optional<Approval> pending;
  std::string pendingPath;  // the file the pending list goes to
  bool empty() const { return !current && !pending; }
};

// Opens a file for reading: never through a link, never waiting on a FIFO.
// -1 with errno set on failure.
int openNoFollow(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

std::string recordPath(const std::string& stateDir) {
  return stateDir + "/" + kPrivilegedStateFile;
}

std::optional<Approval> approvalOf(const Value& v) {
  if (!v.isMap()) return std::nullopt;
  auto g = v.asMap().find("generation");
  auto d = v.asMap().find("sha256");
  if (g == v.asMap().end() || d == v.asMap().end() || !d->second.isString()) return std::nullopt;
  auto generation = wholeNumber(g->second);
  if (!generation) return std::nullopt;
  return Approval{*generation, d->second.asString()};
}

// The record; an empty one when there is none yet.
Result<Record> readRecord(const std::string& stateDir) {
  const std::string path = recordPath(stateDir);
  UniqueFd fd(openNoFollow(path));
  if (!fd) {
    if (errno == ENOENT) return Record{};
    return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  }
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > 8192) {
    return fail(fmt::format("{} is not a small regular file", path));
  }
  auto text = readAll(fd.get());
  fd.reset();
  if (!text) return fail(fmt::format("read {}: {}", path, text.error().message));
  auto doc = decodeJson(*text, {.keepIntegers = true});
  if (!doc || !doc->isMap()) return fail(fmt::format("{}: not a JSON object", path));
  Record record;
  const auto& map = doc->asMap();
  if (map.contains("generation") || map.contains("sha256")) {
    record.current = approvalOf(*doc);
    if (!record.current) {
      return fail(fmt::format("{}: expected a generation and a sha256 digest", path));
    }
  }
  if (auto p = map.find("pending"); p != map.end()) {
    record.pending = approvalOf(p->second);
    auto where = p->second.isMap() ? p->second.asMap().find("path") : map.end();
    if (!record.pending || where == map.end() || !where->second.isString()) {
      return fail(fmt::format("{}: expected a generation, a sha256 digest and a path", path));
    }
    record.pendingPath = where->second.asString();
  }
  if (record.empty())
    return fail(fmt::format("{}: expected a generation and a sha256 digest", path));
  return record;
}

std::string encodeRecord(const Record& record) {
  std::string out = "{";
  if (record.current) {
    out += fmt::format("\"generation\":{},\"sha256\":\"{}\"", record.current->generation,
                       record.current->sha256);
  }
  if (record.pending) {
    if (record.current) out += ",";
    out += fmt::format("\"pending\":{{\"generation\":{},\"sha256\":\"{}\",\"path\":",
                       record.pending->generation, record.pending->sha256);
    appendJsonString(out, record.pendingPath);
    out += "}";
  }
  out += "}\n";
  return out;
}

// Makes the state folder (mode 0700) when missing and refuses one that is
// not a folder of the daemon's own.
Status prepareStateDir(const std::string& stateDir) {
  if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("mkdir {}: {}", stateDir, errnoText(errno)));
  }
  struct stat sb {};
  if (::lstat(stateDir.c_str(), &sb) != 0) {
    return fail(fmt::format("stat {}: {}", stateDir, errnoText(errno)));
  }
  if (!S_ISDIR(sb.st_mode) || sb.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is not a folder owned by the daemon", stateDir));
  }
  if ((sb.st_mode & 07777) != 0700 && ::chmod(stateDir.c_str(), 0700) != 0) {
    return fail(fmt::format("chmod {}: {}", stateDir, errnoText(errno)));
  }
  return {};
}

// Makes a rename or removal in `folder` durable. Best effort: the change
// itself has happened, and a folder that cannot be synced (some file systems
// refuse) is no reason to report it as failed.
void syncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// Temporary files are the target's name, a dot and six characters of
// mkostemp.
constexpr size_t kTempSuffix = 7;
bool isTempOf(std::string_view name, std::string_view target) {
  return name.size() == target.size() + kTempSuffix && name.starts_with(target) &&
         name[target.size()] == '.';
}

// Writes `content` to a new temporary file beside `path` with `mode`, owned
// by root, synced; returns its name. Every error names `path`.
Result<std::string> writeTemp(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  // mkostemp creates the file exclusively, so nothing planted under the
  // temporary name is ever followed.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return fail(fmt::format("cannot write {}: {}", path, errnoText(errno)));
  auto abandon = [&](int err) -> Result<std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", path, errnoText(err)));
  };
  if (auto st = writeAll(fd.get(), content); !st) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", path, st.error().message));
  }
  if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return abandon(errno);
  if (sb.st_uid != 0 && ::geteuid() == 0 && ::fchown(fd.get(), 0, static_cast<gid_t>(-1)) != 0) {
    return abandon(errno);
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // Closed here to see its error: a failed close may mean lost data.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", path, errnoText(err)));
  }
  return tmp;
}

// Renames the temporary file `tmp` over `path` (removing it on failure).
Status commitTemp(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot replace {}: {}", path, errnoText(err)));
  }
  syncFolder(folderOf(path));
  return {};
}

Status replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  auto tmp = writeTemp(path, content, mode);
  if (!tmp) return std::unexpected(tmp.error());
  return commitTemp(*tmp, path);
}

// Replaces the record (removes it when empty: no list was ever approved).
Status writeRecord(const std::string& stateDir, const Record& record) {
  const std::string path = recordPath(stateDir);
  if (record.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(fmt::format("cannot remove {}: {}", path, errnoText(errno)));
    }
    syncFolder(stateDir);
    return {};
  }
  return replaceFile(path, encodeRecord(record), 0600);
}

// Writers of the list (and the settling of an interrupted update) take
// turns, so generations are never handed out twice.
std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

// What a privileged.json holds, as far as the record is concerned.
struct FileState {
  bool readable = false;
  std::string error;  // why not
  uint64_t generation = 0;
  std::string sha256;
};

// The file's generation and digest; only a root-owned regular file counts.
FileState examine(const std::string& path) {
  FileState st;
  UniqueFd fd(openNoFollow(path));
  if (!fd) {
    st.error = errnoText(errno);
    return st;
  }
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != 0) {
    st.error = "not a regular file owned by root";
    return st;
  }
  auto content = readAll(fd.get());
  if (!content) {
    st.error = content.error().message;
    return st;
  }
  auto parsed = parsePrivilegedConfig(*content);
  st.readable = true;
  st.generation = parsed ? parsed->generation : 0;
  st.sha256 = sha256Hex(*content);
  return st;
}

std::string describe(const FileState& st) {
  if (!st.readable) return st.error;
  return fmt::format("generation {}", st.generation);
}

// Settles an update that was recorded as pending but never finished: the
// file that went into place is recorded as the list in force, or, when the
// rename never happened, the pending list is dropped. Returns what it found
// and did, for the log. With the write mutex held.
std::vector<std::string> settlePending(const std::string& stateDir, Record& record) {
  std::vector<std::string> lines;
  const std::string path = record.pendingPath;
  const Approval pending = *record.pending;
  const FileState file = examine(path);
  std::string found =
      fmt::format("{}: an update to generation {} was interrupted", path, pending.generation);
  if (file.readable && pending.matches(file.generation, file.sha256)) {
    record.current = pending;
    found += "; the new list is in place, update finished";
  } else if (file.readable && record.current &&
             record.current->matches(file.generation, file.sha256)) {
    found += fmt::format("; the list in force is still generation {}, update rolled back",
                         record.current->generation);
  } else if (!record.current) {
    found += "; the new list never went into place, update rolled back";
  } else {
    found +=
        fmt::format("; the file ({}) is neither the new list nor generation {}, update dropped",
                    describe(file), record.current->generation);
  }
  record.pending.reset();
  record.pendingPath.clear();
  if (auto st = writeRecord(stateDir, record); !st) {
    found += "; the record could not be updated: " + st.error().message;
  }
  lines.push_back(std::move(found));
  return lines;
}

// Removes the temporary files that interrupted writes of `target` left in
// its folder: only regular files of the daemon's own (in the device user's
// folder, anything else is the user's).
void removeTemps(const std::string& target, std::vector<std::string>& lines) {
  const std::string folder = folderOf(target);
  const std::string name = baseName(target);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> found;
  while (const struct dirent* e = ::readdir(dir)) {
    if (isTempOf(e->d_name, name)) found.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  for (const std::string& entry : found) {
    const std::string path = folder + "/" + entry;
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(path.c_str()) == 0) {
      lines.push_back(fmt::format("removed {}, left by an interrupted write", path));
    } else {
      lines.push_back(fmt::format("cannot remove {}, left by an interrupted write: {}", path,
                                  errnoText(errno)));
    }
  }
  if (!found.empty()) syncFolder(folder);
}

// A temporary file of the daemon's own beside `target` that holds exactly
// the list `approval` names.
std::optional<std::string> findTemp(const std::string& target, const Approval& approval) {
  const std::string folder = folderOf(target);
  const std::string name = baseName(target);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> found;
  while (const struct dirent* e = ::readdir(dir)) {
    if (isTempOf(e->d_name, name)) found.push_back(folder + "/" + e->d_name);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  for (const std::string& path : found) {
    const FileState st = examine(path);
    if (st.readable && approval.matches(st.generation, st.sha256)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return {};  // matches no recorded digest
  }
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string encodePrivilegedConfig(const RunAsList& allowedRunAs,
                                   std::optional<uint64_t> generation) {
  std::string out = "{\n  \"version\": 1,\n";
  if (generation) out += fmt::format("  \"generation\": {},\n", *generation);
  out += "  \"allowed_run_as\": ";
  if (!allowedRunAs) {
    out += "null";
  } else if (allowedRunAs->empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < allowedRunAs->size(); ++i) {
      out += "    ";
      appendJsonString(out, (*allowedRunAs)[i]);
      out += i + 1 < allowedRunAs->size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

Status writePrivilegedConfigFile(const std::string& path, const RunAsList& allowedRunAs) {
  return replaceFile(path, encodePrivilegedConfig(allowedRunAs), 0644);
}

Status writePrivilegedConfigFile(const std::string& path, const RunAsList& allowedRunAs,
                                 const std::string& stateDir) {
  std::lock_guard lock(writeMutex());
  if (auto st = prepareStateDir(stateDir); !st) return st;
  auto record = readRecord(stateDir);
  if (!record) return std::unexpected(record.error());
  if (record->pending) {
    // An update that a crash interrupted, not yet settled by a start.
    for (const std::string& line : settlePending(stateDir, *record)) {
      logf("writePrivilegedConfig - {}", line);
    }
  }
  const Record before = *record;
  const uint64_t generation = (before.current ? before.current->generation : 0) + 1;
  const std::string content = encodePrivilegedConfig(allowedRunAs, generation);
  const Approval next{generation, sha256Hex(content)};

  // 1. The new list, complete and synced, beside the old one.
  auto tmp = writeTemp(path, content, 0644);
  if (!tmp) return std::unexpected(tmp.error());
  // 2. The record names it as pending: from here on either file is trusted.
  Record pending = before;
  pending.pending = next;
  pending.pendingPath = path;
  if (auto st = writeRecord(stateDir, pending); !st) {
    ::unlink(tmp->c_str());
    return st;
  }
  // 3. The new list goes into place.
  if (auto st = commitTemp(*tmp, path); !st) {
    // The old list stays; so does its record, when it can be put back (a
    // pending record left behind is settled by the next write or start).
    (void)writeRecord(stateDir, before);
    return st;
  }
  // 4. It is the list in force.
  Record done;
  done.current = next;
  if (auto st = writeRecord(stateDir, done); !st) {
    return fail(fmt::format("{} is in place, but {}", path, st.error().message));
  }
  return {};
}

namespace {

// `stateDir` empty: no record is consulted.
Result<UserAccount> resolveFrom(const std::string& path, const std::string& runAs,
                                const std::string* stateDir) {
  // O_NOFOLLOW: a link in the user's folder is refused, not followed.
  // O_NONBLOCK: a FIFO planted there cannot hold the caller up.
  UniqueFd fd(openNoFollow(path));
  if (!fd) {
    return fail(fmt::format("privileged config not found: open {}: {}", path, errnoText(errno)));
  }
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) {
    return fail("could not read privileged config ownership");
  }
  if (sb.st_uid != 0) {
    return fail(fmt::format(
        "privileged config {} is not owned by root (owned by uid {}) - refusing", path, sb.st_uid));
  }
  if (sb.st_mode & 022) {
    return fail(
        fmt::format("privileged config {} is writable by group or other (mode {}) - refusing", path,
                    permissionText(sb.st_mode)));
  }
  auto read = readAll(fd.get());
  fd.reset();
  if (!read) {
    return fail(
        fmt::format("could not read privileged config: read {}: {}", path, read.error().message));
  }
  const std::string& content = *read;

  auto parsed = parsePrivilegedConfig(content);
  if (!parsed) return fail("could not parse privileged config: " + parsed.error().message);
  if (stateDir) {
    auto record = readRecord(*stateDir);
    if (!record) {
      return fail("could not read the record of the approved privileged config: " +
                  record.error().message);
    }
    const std::string digest = record->empty() ? std::string() : sha256Hex(content);
    // During an update (or after one a crash interrupted) the new list is
    // trusted beside the old one.
    const bool isPending = record->pending && record->pendingPath == path &&
                           record->pending->matches(parsed->generation, digest);
    if (record->current && !isPending) {
      const Approval& last = *record->current;
      if (parsed->generation < last.generation) {
        return fail(fmt::format(
            "privileged config {} is an older generation ({}) than the approved one ({}) - "
            "refusing",
            path, parsed->generation, last.generation));
      }
      if (!last.matches(parsed->generation, digest)) {
        return fail(
            fmt::format("privileged config {} does not match the approved generation {} - refusing",
                        path, last.generation));
      }
    }
  }
  for (const std::string& name : parsed->names) {
    if (name == runAs) return userByName(runAs);
  }
  return fail(
      fmt::format("user {} is not in privileged config's allowed_run_as list", quote(runAs)));
}

}  // namespace

Result<UserAccount> resolvePrivilegedUserFile(const std::string& path, const std::string& runAs) {
  return resolveFrom(path, runAs, nullptr);
}

Result<UserAccount> resolvePrivilegedUserFile(const std::string& path, const std::string& runAs,
                                              const std::string& stateDir) {
  // The file and the record are read one after the other: an update that
  // finishes in between leaves the file read older than the record. Read
  // both again then; a file that still does not match is refused.
  auto first = readRecord(stateDir);
  auto resolved = resolveFrom(path, runAs, &stateDir);
  if (!resolved && first) {
    auto now = readRecord(stateDir);
    const auto same = [](const std::optional<Approval>& a, const std::optional<Approval>& b) {
      return a.has_value() == b.has_value() && (!a || a->matches(b->generation, b->sha256));
    };
    if (now && !(same(first->current, now->current) && same(first->pending, now->pending))) {
      resolved = resolveFrom(path, runAs, &stateDir);
    }
  }
  return resolved;
}

std::vector<std::string> recoverPrivilegedConfigFile(const std::string& path,
                                                     const std::string& stateDir) {
  std::lock_guard lock(writeMutex());
  std::vector<std::string> lines;
  // A list the daemon wrote with a generation, but no record of it: the
  // state folder was lost. The list is trusted as a list from before records
  // were kept (only the daemon writes such files); the start says so.
  auto unrecorded = [&] {
    if (path.empty()) return;
    const FileState st = examine(path);
    if (st.readable && st.generation > 0) {
      lines.push_back(fmt::format(
          "{} is generation {}, but {} holds no record of it: it is trusted as it stands until "
          "the next update",
          path, st.generation, stateDir));
    }
  };
  struct stat sb {};
  if (::lstat(stateDir.c_str(), &sb) != 0) {
    if (errno == ENOENT) {
      unrecorded();
    } else {
      lines.push_back(fmt::format("cannot examine {}: {}", stateDir, errnoText(errno)));
    }
    return lines;
  }
  removeTemps(recordPath(stateDir), lines);
  auto record = readRecord(stateDir);
  if (!record) {
    lines.push_back(record.error().message);
    if (!path.empty()) removeTemps(path, lines);
    return lines;
  }
  if (record->empty()) unrecorded();
  std::string pendingPath = record->pendingPath;
  if (record->pending) {
    auto settled = settlePending(stateDir, *record);
    lines.insert(lines.end(), settled.begin(), settled.end());
  }
  const std::string& file = path.empty() ? pendingPath : path;
  if (!file.empty() && record->current) {
    FileState st = examine(file);
    if (!record->current->matches(st.generation, st.sha256)) {
      // A writer that recorded the list before renaming it into place may
      // have been stopped in between with the list complete beside the file.
      if (auto tmp = findTemp(file, *record->current)) {
        if (auto done = commitTemp(*tmp, file); done) {
          lines.push_back(
              fmt::format("{}: the approved generation {} was found complete in {}, left by an "
                          "interrupted write, and put in place",
                          file, record->current->generation, *tmp));
          st = examine(file);
        } else {
          lines.push_back(done.error().message);
        }
      }
    }
    if (!st.readable || !record->current->matches(st.generation, st.sha256)) {
      lines.push_back(fmt::format(
          "{} ({}) is not the approved generation {}: run_as stays refused until the next "
          "update",
          file, describe(st), record->current->generation));
    }
  }
  if (!pendingPath.empty()) removeTemps(pendingPath, lines);
  if (!path.empty() && path != pendingPath) removeTemps(path, lines);
  return lines;
}

Status writePrivilegedConfig(Engine& engine, const RunAsList& allowedRunAs) {
  auto path = privilegedPath(engine);
  if (!path) return std::unexpected(path.error());
  const std::string& stateDir = engine.options().stateDir;
  if (stateDir.empty()) return fail("no state folder");
  return writePrivilegedConfigFile(*path, allowedRunAs, stateDir);
}

Result<UserAccount> resolvePrivilegedUser(Engine& engine, const std::string& runAs) {
  auto path = privilegedPath(engine);
  if (!path) return fail("privileged config not found: " + path.error().message);
  const std::string& stateDir = engine.options().stateDir;
  if (stateDir.empty()) return fail("privileged config not trusted: no state folder");
  return resolvePrivilegedUserFile(*path, runAs, stateDir);
}

void recoverPrivilegedConfig(Engine& engine) {
  const std::string& stateDir = engine.options().stateDir;
  if (stateDir.empty()) return;
  // Before Start() the session is not set yet; -c names the folder.
  std::string dir = engine.session().ConfigPath;
  if (dir.empty()) dir = engine.options().configPathStatic;
  const std::string path = dir.empty() ? std::string() : dir + "/" + kPrivilegedConfigFile;
  for (const std::string& line : recoverPrivilegedConfigFile(path, stateDir)) {
    logf("recoverPrivilegedConfig - {}", line);
  }
}

}  // namespace tq
