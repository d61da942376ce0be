#include "control/socket_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "core/sys.h"
#include "engine/engine.h"

namespace tq {

namespace {

// Group that may use the control socket (the device's "users" group).
constexpr gid_t kSocketGroup = 100;

// Creates `dir` and its missing parents with `mode` (less the umask). True
// when `dir` itself was created now, false when it was there already.
Result<bool> mkdirAll(const std::string& dir, mode_t mode) {
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return false;
    return fail(fmt::format("mkdir {}: {}", dir, errnoText(ENOTDIR)));
  }
  // Each parent in turn, from the top.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (dir[i - 1] == '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(fmt::format("mkdir {}: {}", prefix, errnoText(errno)));
    }
  }
  if (::stat(dir.c_str(), &sb) != 0)
    return fail(fmt::format("mkdir {}: {}", dir, errnoText(errno)));
  if (!S_ISDIR(sb.st_mode)) return fail(fmt::format("mkdir {}: {}", dir, errnoText(ENOTDIR)));
  return true;
}

bool fillAddress(sockaddr_un& addr, const std::string& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether something listens at `path`: a connection is taken, or the
// listener's backlog is full. Never waits.
bool answers(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(addr, path)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

// Removes what an earlier run left at the socket path. Only a socket or a
// symbolic link is removed; anything else there is somebody's data.
Status clearSocketPath(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("stat {}: {}", path, errnoText(errno)));
  }
  if (!S_ISSOCK(sb.st_mode) && !S_ISLNK(sb.st_mode)) {
    const char* what = S_ISDIR(sb.st_mode)   ? "a directory"
                       : S_ISREG(sb.st_mode) ? "a regular file"
                                             : "not a socket";
    return fail(fmt::format("{} is {}, not a socket: refusing to remove it", path, what));
  }
  // A daemon that still answers there keeps its socket.
  if (answers(path)) return fail(fmt::format("another daemon answers on {}", path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("remove {}: {}", path, errnoText(errno)));
  }
  return {};
}

// A name next to `path` that nobody else picks: the socket is bound there
// and renamed into place once owner and mode are right.
std::string temporarySocketName(const std::string& path) {
  std::random_device rd;
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return fmt::format("{}.tq-{:08x}", dir, rd());
}

}  // namespace

Status makeSocketFolder(const std::string& socketPath) {
  const std::string dir = std::filesystem::path(socketPath).parent_path().string();
  if (dir.empty()) return {};
  auto created = mkdirAll(dir, 0755);
  if (!created) return std::unexpected(created.error());
  const std::string defaultDir =
      std::filesystem::path(EngineOptions{}.socketPath).parent_path().string();
  if (*created || dir == defaultDir) {
    (void)::fchownat(AT_FDCWD, dir.c_str(), ::getuid(), kSocketGroup, AT_SYMLINK_NOFOLLOW);
  }
  return {};
}

Result<ListeningSocket> ListeningSocket::bind(const std::string& path) {
  if (auto st = clearSocketPath(path); !st) return std::unexpected(st.error());

  sockaddr_un addr;
  const std::string tmp = temporarySocketName(path);
  if (path.size() >= sizeof addr.sun_path || !fillAddress(addr, tmp)) {
    return fail(fmt::format("listen unix {}: {}", path, errnoText(ENAMETOOLONG)));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(fmt::format("listen unix {}: socket: {}", path, errnoText(errno)));
  // Bound under a umask that leaves nobody else any access, at a name no
  // client knows; owner and mode are set on that name (never following a
  // link), and only then does the socket appear at its path.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(oldMask);
  auto abandon = [&](const char* step, int err) -> Result<ListeningSocket> {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(fmt::format("listen unix {}: {}: {}", path, step, errnoText(err)));
  };
  if (bound != 0) {
    return fail(fmt::format("listen unix {}: bind: {}", path, errnoText(bindErr)));
  }
  (void)::fchownat(AT_FDCWD, tmp.c_str(), ::getuid(), kSocketGroup, AT_SYMLINK_NOFOLLOW);
  if (::fchmodat(AT_FDCWD, tmp.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return abandon("chmod", errno);
    // No link-safe call here: the name is the socket just bound, in a
    // folder only the daemon writes to (or a sticky one).
    if (::chmod(tmp.c_str(), 0660) != 0) return abandon("chmod", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return abandon("listen", errno);
  struct stat sb {};
  if (::lstat(tmp.c_str(), &sb) != 0) return abandon("stat", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", errno);

  ListeningSocket s;
  s.fd_ = std::move(fd);
  s.path_ = path;
  s.dev_ = sb.st_dev;
  s.ino_ = sb.st_ino;
  return s;
}

ListeningSocket::ListeningSocket(ListeningSocket&& o) noexcept
    : fd_(std::move(o.fd_)),
      path_(std::move(o.path_)),
      dev_(std::exchange(o.dev_, 0)),
      ino_(std::exchange(o.ino_, 0)) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    dev_ = std::exchange(o.dev_, 0);
    ino_ = std::exchange(o.ino_, 0);
  }
  return *this;
}

ListeningSocket::~ListeningSocket() { close(); }

void ListeningSocket::close() {
  if (!fd_) return;
  fd_.reset();
  // Only the file this socket was bound to: a daemon started later may have
  // put its own there.
  struct stat sb {};
  if (::lstat(path_.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode) && sb.st_dev == dev_ &&
      sb.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace tq
