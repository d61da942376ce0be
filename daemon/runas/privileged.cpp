#include "runas/privileged.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/json.h"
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

// The record of the list written last.
struct ApprovedList {
  uint64_t generation = 0;
  std::string sha256;
};

// Opens a file of the state folder for reading: never through a link, never
// waiting on a FIFO. -1 with errno set on failure.
int openNoFollow(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// The record, nullopt when there is none yet.
Result<std::optional<ApprovedList>> readApproved(const std::string& stateDir) {
  const std::string path = stateDir + "/" + kPrivilegedStateFile;
  UniqueFd fd(openNoFollow(path));
  if (!fd) {
    if (errno == ENOENT) return std::optional<ApprovedList>();
    return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  }
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > 4096) {
    return fail(fmt::format("{} is not a small regular file", path));
  }
  auto text = readAll(fd.get());
  fd.reset();
  if (!text) return fail(fmt::format("read {}: {}", path, text.error().message));
  auto doc = decodeJson(*text, {.keepIntegers = true});
  if (!doc || !doc->isMap()) return fail(fmt::format("{}: not a JSON object", path));
  ApprovedList approved;
  auto g = doc->asMap().find("generation");
  auto d = doc->asMap().find("sha256");
  std::optional<uint64_t> generation;
  if (g != doc->asMap().end()) generation = wholeNumber(g->second);
  if (!generation || d == doc->asMap().end() || !d->second.isString()) {
    return fail(fmt::format("{}: expected a generation and a sha256 digest", path));
  }
  approved.generation = *generation;
  approved.sha256 = d->second.asString();
  return std::optional<ApprovedList>(std::move(approved));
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

// Writes `content` to `path` through a temporary file in the same folder
// with `mode`, synced, then renamed over `path`.
Status replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  // mkostemp creates the file exclusively, so nothing planted under the
  // temporary name is ever followed.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return fail(fmt::format("create temporary file for {}: {}", path, errnoText(errno)));
  auto abandon = [&](std::string what, int err) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(fmt::format("{} {}: {}", what, tmp, errnoText(err)));
  };
  if (auto st = writeAll(fd.get(), content); !st) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(fmt::format("write {}: {}", tmp, st.error().message));
  }
  if (::fchmod(fd.get(), mode) != 0) return abandon("chmod", errno);
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return abandon("stat", errno);
  if (sb.st_uid != 0 && ::geteuid() == 0 && ::fchown(fd.get(), 0, static_cast<gid_t>(-1)) != 0) {
    return abandon("chown", errno);
  }
  if (::fsync(fd.get()) != 0) return abandon("sync", errno);
  // Closed here to see its error: a failed close may mean lost data.
  if (::close(fd.release()) != 0) {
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

// Writers of the list take turns, so generations are never handed out twice.
std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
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
  auto approved = readApproved(stateDir);
  if (!approved) return std::unexpected(approved.error());
  const uint64_t generation = (*approved ? (*approved)->generation : 0) + 1;
  const std::string content = encodePrivilegedConfig(allowedRunAs, generation);
  // The record goes first: if the list cannot follow, the old list no
  // longer matches it and is refused, never trusted beyond its time.
  const std::string record =
      fmt::format("{{\"generation\":{},\"sha256\":\"{}\"}}\n", generation, sha256Hex(content));
  if (auto st = replaceFile(stateDir + "/" + kPrivilegedStateFile, record, 0600); !st) return st;
  return replaceFile(path, content, 0644);
}

namespace {

// `stateDir` empty: no record is consulted.
Result<UserAccount> resolveFrom(const std::string& path, const std::string& runAs,
                                const std::string* stateDir) {
  // O_NOFOLLOW: a link in the user's folder is refused, not followed.
  // O_NONBLOCK: a FIFO planted there cannot hold the caller up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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
    auto approved = readApproved(*stateDir);
    if (!approved) {
      return fail("could not read the record of the approved privileged config: " +
                  approved.error().message);
    }
    if (*approved) {
      const ApprovedList& last = **approved;
      if (parsed->generation < last.generation) {
        return fail(fmt::format(
            "privileged config {} is an older generation ({}) than the approved one ({}) - "
            "refusing",
            path, parsed->generation, last.generation));
      }
      if (parsed->generation != last.generation || sha256Hex(content) != last.sha256) {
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
  return resolveFrom(path, runAs, &stateDir);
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

}  // namespace tq
