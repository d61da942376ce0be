/*
 * Keeps the list of names that commands may run as in a JSON file, and answers whether one name is
 * on it. The functions taking an Engine derive the path from its session's configuration folder
 * and pass it to those taking a path. Writing fills a temporary file, gives it the mode and owner
 * that reading later demands, and renames it last. Reading checks owner and mode on the descriptor
 * it then reads from, and only a listed name reaches the user database. Nothing is cached between
 * calls.
 */
#include "control/privileged.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/sys.h"
#include "core/json.h"
#include "core/text.h"

namespace tq {

namespace {


// The nine permission bits as ls shows them, after a "-": -rw-rw-r--.
std::string permissionText(mode_t mode) {
  // The mask moves from 0400 down to 0001. For 0664 it hits at i = 0, 1, 3, 4 and 6, which gives
  // -rw-rw-r--; file type and set-id bits are not shown.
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

// write() may take fewer bytes than offered, so the view shrinks by what was taken until it is
// empty. An interrupted call is simply repeated.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A null document and a missing or null list count as a list without names, so the caller refuses
// the user instead of reporting a parse error. Other wrong kinds are errors, and one bad element
// rejects the whole list.
Result<std::vector<std::string>> parseAllowedRunAs(std::string_view content) {
  auto doc = decodeJson(content);
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> names;
  if (doc->isNull()) return names;
  if (!doc->isMap()) return fail("privileged config is not a JSON object");
  auto it = doc->asMap().find("allowed_run_as");
  if (it == doc->asMap().end() || it->second.isNull()) return names;
  if (!it->second.isList()) return fail("allowed_run_as: expected a list of texts");
  for (const Value& v : it->second.asList()) {
    if (v.isNull()) {
      names.emplace_back();
    } else if (v.isString()) {
      names.push_back(v.asString());
    } else {
      return fail("allowed_run_as: expected a list of texts");
    }
  }
  return names;
}

}  // namespace

// An unset list and an empty one differ only in the text written; parseAllowedRunAs reads both as
// no names.
std::string encodePrivilegedConfig(const RunAsList& allowedRunAs) {
  std::string out = "{\n  \"version\": 1,\n  \"allowed_run_as\": ";
  if (!allowedRunAs) {
    out += "null";
  } else if (allowedRunAs->empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < allowedRunAs->size(); ++i) {
      out += "    ";
      appendJsonString(out, (*allowedRunAs)[i]);
      // A comma follows each name but the last: with two names, i = 0 gives 1 < 2 and a comma, i =
      // 1 gives 2 < 2 and none.
      out += i + 1 < allowedRunAs->size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

Status writePrivilegedConfigFile(const std::string& path, const RunAsList& allowedRunAs) {
  const std::string content = encodePrivilegedConfig(allowedRunAs);
  std::string tmp = path + ".XXXXXX";
  // mkostemp creates the file exclusively, so nothing planted under the
  // temporary name is ever followed.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  // mkostemp has replaced the six X in tmp by now, so the messages and unlink calls below use the
  // real name.
  if (fd < 0) return fail(fmt::format("create temporary file for {}: {}", path, errnoText(errno)));
  // The error number is passed in because close and unlink may overwrite errno before the message
  // is built.
  auto abandon = [&](std::string what, int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(fmt::format("{} {}: {}", what, tmp, errnoText(err)));
  };
  if (auto st = writeAll(fd, content); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(fmt::format("write {}: {}", tmp, st.error().message));
  }
  // mkostemp creates the file with mode 0600. fchmod ignores the umask, so the result is exactly
  // 0644, which passes the reader's test for group and other write bits.
  if (::fchmod(fd, 0644) != 0) return abandon("chmod", errno);
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return abandon("stat", errno);
  // A process already running as root skips this call. Group -1 leaves the group as it is; the
  // reader checks only the user id.
  if (sb.st_uid != 0 && ::fchown(fd, 0, static_cast<gid_t>(-1)) != 0) {
    return abandon("chown", errno);
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return abandon("sync", errno);
  // close can still report a write error. It is not called again after failing, which is why
  // abandon is not used here.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("close {}: {}", tmp, errnoText(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("rename {} {}: {}", tmp, path, errnoText(err)));
  }
  return {};
}

Result<UserAccount> resolvePrivilegedUserFile(const std::string& path, const std::string& runAs) {
  // O_NOFOLLOW: a link in the user's folder is refused, not followed.
  // O_NONBLOCK: a FIFO planted there cannot hold the caller up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return fail(fmt::format("privileged config not found: open {}: {}", path, errnoText(errno)));
  }
  // fstat looks at the opened file, not at the path, so the checks hold for the bytes read below
  // even if the path is replaced meanwhile.
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    ::close(fd);
    return fail("could not read privileged config ownership");
  }
  if (sb.st_uid != 0) {
    ::close(fd);
    return fail(fmt::format(
        "privileged config {} is not owned by root (owned by uid {}) - refusing", path, sb.st_uid));
  }
  // 022 covers the write bits of group and other: 0644 & 022 is 0 and passes, 0664 & 022 is 020
  // and is refused.
  if (sb.st_mode & 022) {
    ::close(fd);
    return fail(
        fmt::format("privileged config {} is writable by group or other (mode {}) - refusing", path,
                    permissionText(sb.st_mode)));
  }
  auto read = readAll(fd);
  ::close(fd);
  if (!read) {
    return fail(
        fmt::format("could not read privileged config: read {}: {}", path, read.error().message));
  }
  const std::string& content = *read;

  auto names = parseAllowedRunAs(content);
  if (!names) return fail("could not parse privileged config: " + names.error().message);
  // Names are compared byte for byte. A listed name without an account still fails, with the error
  // of the lookup.
  for (const std::string& name : *names) {
    if (name == runAs) return lookupUserAccount(runAs);
  }
  return fail(
      fmt::format("user {} is not in privileged config's allowed_run_as list", quote(runAs)));
}

Status writePrivilegedConfig(Engine& engine, const RunAsList& allowedRunAs) {
  auto path = privilegedPath(engine);
  if (!path) return std::unexpected(path.error());
  return writePrivilegedConfigFile(*path, allowedRunAs);
}

Result<UserAccount> resolvePrivilegedUser(Engine& engine, const std::string& runAs) {
  auto path = privilegedPath(engine);
  if (!path) return fail("privileged config not found: " + path.error().message);
  return resolvePrivilegedUserFile(*path, runAs);
}

// The strings in pw point into buf, so they are copied into the account before buf goes away.
// ERANGE means buf was too small: it doubles from 1024 up to 1048576 bytes, and at that size
// ERANGE is returned as an error.
Result<UserAccount> lookupUserAccount(const std::string& name) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return fail(fmt::format("user: lookup username {}: {}", name, errnoText(err)));
    // An unknown name is not an error to getpwnam_r: it returns 0 and leaves found null.
    if (!found) return fail(fmt::format("user: unknown user {}", name));
    UserAccount account;
    account.uid = pw.pw_uid;
    account.gid = pw.pw_gid;
    account.name = pw.pw_name ? pw.pw_name : "";
    account.displayName = pw.pw_gecos ? pw.pw_gecos : "";
    // The display name is the first comma-separated part of the GECOS field.
    if (auto comma = account.displayName.find(','); comma != std::string::npos) {
      account.displayName.resize(comma);
    }
    account.home = pw.pw_dir ? pw.pw_dir : "";
    return account;
  }
}

}  // namespace tq
