#include "control/unix_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "control/json_stream.h"
#include "control/observe_commands.h"
#include "control/polkit.h"
#include "control/service_notify.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/version.h"
#include "engine/cli.h"
#include "runas/privileged.h"

namespace tq {

namespace {

// Group that may use the control socket (the device's "users" group).
constexpr gid_t kSocketGroup = 100;

// A connection thread runs the JSON reader and writer, whose encoder recurses
// once per nesting level of a value (up to the reader's depth limit), and a
// reload. Unoptimised and sanitizer builds need far more stack for the same
// depth, so they keep the usual size.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr size_t kConnectionStackSize = size_t{2} << 20;
#else
constexpr size_t kConnectionStackSize = size_t{8} << 20;
#endif

constexpr auto kSubscriberWriteLimit = std::chrono::milliseconds(50);

// After an accept error caused by a lack of descriptors or memory, wait this
// long before trying again (doubling up to the maximum), so the loop neither
// spins nor floods the log while the shortage lasts.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);

constexpr std::string_view kOkLine = "{\"ok\":true}\n";

// Starts `fn` on a detached thread with the connection stack size.
bool startSmallThread(std::function<void()> fn, int& err) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t thread;
  err = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete heap;
    return false;
  }
  return true;
}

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

// "[alice bob]", as a list of names prints in the log.
std::string listText(const RunAsList& names) {
  std::string s = "[";
  if (names) {
    for (size_t i = 0; i < names->size(); ++i) {
      if (i > 0) s += ' ';
      s += (*names)[i];
    }
  }
  s += ']';
  return s;
}

SocketResponse failure(std::string error) {
  SocketResponse r;
  r.error = std::move(error);
  return r;
}

SocketResponse success() {
  SocketResponse r;
  r.ok = true;
  return r;
}

}  // namespace

// --- SocketConnection ---------------------------------------------------------

bool SocketConnection::lockWrites(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(writeMu_);
  if (deadline) {
    if (!writeCv_.wait_until(lock, *deadline, [&] { return !writing_; })) return false;
  } else {
    writeCv_.wait(lock, [&] { return !writing_; });
  }
  writing_ = true;
  return true;
}

void SocketConnection::unlockWrites() {
  {
    std::lock_guard lock(writeMu_);
    writing_ = false;
  }
  writeCv_.notify_one();
}

bool SocketConnection::writeLine(std::string_view line) {
  lockWrites(std::nullopt);
  bool ok = true;
  while (!line.empty()) {
    ssize_t n = ::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  unlockWrites();
  return ok;
}

bool SocketConnection::writeLineWithin(std::string_view line, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  if (!lockWrites(deadline)) return false;
  bool ok = true;
  while (!line.empty()) {
    ssize_t n = ::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      line.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    auto left = deadline - Clock::now();
    if ((err != EAGAIN && err != EWOULDBLOCK) || left <= Clock::duration::zero()) {
      ok = false;
      break;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    pollfd pfd{fd_.get(), POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(ms.count()));
  }
  unlockWrites();
  return ok;
}

void SocketConnection::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

// --- RequestDispatcher ----------------------------------------------------------

RequestDispatcher::RequestDispatcher() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    logf("StartUnixSocket - cannot start the request task, requests run in their connection: {}",
         e.what());
  }
}

RequestDispatcher::~RequestDispatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RequestDispatcher::post(std::function<void()> work) {
  if (!thread_.joinable()) {
    work();
    return;
  }
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return pending_.size() < kMaxPending || stopping_; });
    pending_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void RequestDispatcher::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return !pending_.empty() || stopping_; });
      if (pending_.empty()) return;
      work = std::move(pending_.front());
      pending_.pop_front();
    }
    room_.notify_one();
    work();
  }
}

// --- UnixSocketServer -----------------------------------------------------------

UnixSocketServer::UnixSocketServer(Authorizer authorize, size_t maxAuthenticated)
    : authorize_(authorize ? std::move(authorize)
                           : Authorizer(polkitChecker(std::string(kDefaultSystemBus)))),
      maxAuthenticated_(maxAuthenticated) {}

UnixSocketServer::~UnixSocketServer() {
  stopping_ = true;
  if (stopFd_) {
    const uint64_t one = 1;
    (void)!::write(stopFd_.get(), &one, sizeof one);
  }
  if (loopThread_.joinable()) loopThread_.join();
  pending_.clear();
  listenFd_.reset();
  epollFd_.reset();
  {
    std::unique_lock lock(connMu_);
    for (const auto& c : connections_) c->shutdown();
    connCv_.wait(lock, [&] { return connections_.empty(); });
  }
  if (broadcaster_.joinable()) {
    broadcaster_.request_stop();
    broadcaster_.join();
  }
  stopFd_.reset();
}

namespace {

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

Status UnixSocketServer::StartUnixSocket(Engine& engine) {
  engine_ = &engine;
  const std::string path = engine.options().socketPath;
  const std::string dir = std::filesystem::path(path).parent_path().string();

  if (!dir.empty()) {
    auto created = mkdirAll(dir, 0755);
    if (!created) {
      logf("StartUnixSocket - Failed to create socket dir: {}", created.error().message);
      flushLog();
      std::_Exit(1);
    }
    // The daemon's own folder (the default one, or one made just now) goes
    // to the socket group. An existing folder named with -s, such as /tmp or
    // a home folder, keeps the owner and group it has.
    const std::string defaultDir =
        std::filesystem::path(EngineOptions{}.socketPath).parent_path().string();
    if (*created || dir == defaultDir) {
      (void)::fchownat(AT_FDCWD, dir.c_str(), ::getuid(), kSocketGroup, AT_SYMLINK_NOFOLLOW);
    }
  }

  if (auto st = clearSocketPath(path); !st) return st;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string tmp = temporarySocketName(path);
  if (path.size() >= sizeof addr.sun_path || tmp.size() >= sizeof addr.sun_path) {
    return fail(fmt::format("listen unix {}: {}", path, errnoText(ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(fmt::format("listen unix {}: socket: {}", path, errnoText(errno)));
  // Bound under a umask that leaves nobody else any access, at a name no
  // client knows; owner and mode are set on that name (never following a
  // link), and only then does the socket appear at its path.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(oldMask);
  auto abandon = [&](const char* step, int err) -> Status {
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
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", errno);

  epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epollFd_ || !stopFd_) {
    return fail(fmt::format("listen unix {}: {}", path, errnoText(errno)));
  }
  listenFd_ = std::move(fd);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd_.get();
  ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, listenFd_.get(), &ev);
  ev.data.fd = stopFd_.get();
  ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, stopFd_.get(), &ev);

  logf("StartUnixSocket - listening on {}", path);
  try {
    loopThread_ = std::thread([this] { eventLoop(); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("listen unix {}: cannot start the accept task: {}", path, e.what()));
  }
  return {};
}

void UnixSocketServer::eventLoop() {
  using SteadyClock = std::chrono::steady_clock;
  auto backoffUntil = std::optional<SteadyClock::time_point>();
  auto backoff = std::chrono::milliseconds::zero();
  epoll_event events[64];
  while (!stopping_) {
    // Sleep until the nearest deadline of a waiting connection.
    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next = backoffUntil;
    for (const auto& [fd, p] : pending_) {
      auto at = p.refuseAt ? *p.refuseAt : p.closeAt;
      if (!next || at < *next) next = at;
    }
    int timeout = -1;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }
    int n = ::epoll_wait(epollFd_.get(), events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      logf("StartUnixSocket - accept error: {}", errnoText(errno));
      return;
    }
    if (stopping_) return;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stopFd_.get()) return;
      if (fd == listenFd_.get()) {
        acceptReady();
        continue;
      }
      auto it = pending_.find(fd);
      if (it == pending_.end() || it->second.refuseAt) continue;
      if (!readPending(it->second)) closePending(fd);
    }

    // Deadlines.
    now = SteadyClock::now();
    if (backoffUntil && now >= *backoffUntil) backoffUntil.reset();
    std::vector<int> due;
    for (const auto& [fd, p] : pending_) {
      if ((p.refuseAt ? *p.refuseAt : p.closeAt) <= now) due.push_back(fd);
    }
    for (int fd : due) {
      if (pending_.at(fd).refuseAt) {
        const std::string line = encodeSocketResponse(failure("unauthorized"));
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      closePending(fd);
    }
    if (acceptShortage_) {
      // Out of descriptors or memory: stop watching the socket for a while
      // (doubling up to the maximum), so the loop neither spins nor floods
      // the log while the shortage lasts.
      acceptShortage_ = false;
      backoff =
          backoff == backoff.zero() ? kAcceptBackoffMin : std::min(backoff * 2, kAcceptBackoffMax);
      backoffUntil = SteadyClock::now() + backoff;
    } else if (!backoffUntil && n > 0) {
      backoff = backoff.zero();
    }
    // New clients wait in the socket's backlog while the loop holds as many
    // unauthenticated clients as it takes, or while it backs off.
    watchListening(!backoffUntil && pending_.size() < kMaxUnauthenticated);
  }
}

void UnixSocketServer::watchListening(bool on) {
  if (on == listening_) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd_.get();
  ::epoll_ctl(epollFd_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd_.get(), &ev);
  listening_ = on;
}

void UnixSocketServer::acceptReady() {
  while (pending_.size() < kMaxUnauthenticated) {
    UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED) continue;
      logf("StartUnixSocket - accept error: {}", errnoText(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) acceptShortage_ = true;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd.get();
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
      logf("StartUnixSocket - accept error: {}", errnoText(errno));
      continue;
    }
    Pending& p = pending_[fd.get()];
    p.fd = std::move(fd);
    p.framer.setLimit(kMaxUnauthenticatedRequest);
    p.closeAt = std::chrono::steady_clock::now() + kAuthTimeout;
  }
}

void UnixSocketServer::closePending(int fd) {
  ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  pending_.erase(fd);
}

namespace {

// Writes a short answer to a connection of the loop without waiting: a
// client that does not read its answers is not worth waiting for.
bool sendNow(int fd, std::string_view line) {
  ssize_t n;
  do {
    n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(line.size());
}

SocketResponse tooLarge() { return failure("request too large"); }
SocketResponse badNumber() { return failure("invalid request: number out of range"); }

}  // namespace

bool UnixSocketServer::readPending(Pending& p) {
  char chunk[16384];
  ssize_t got;
  do {
    got = ::read(p.fd.get(), chunk, sizeof chunk);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (got <= 0) return false;
  p.framer.append(std::string_view(chunk, static_cast<size_t>(got)));

  std::string text;
  for (;;) {
    switch (p.framer.next(text)) {
      case JsonFramer::Next::NeedMore:
        return true;
      case JsonFramer::Next::Malformed:
        return false;
      case JsonFramer::Next::TooLarge:
        (void)sendNow(p.fd.get(), encodeSocketResponse(tooLarge()));
        return false;
      case JsonFramer::Next::Value:
        break;
    }
    const bool first = !p.sawValue;
    p.sawValue = true;
    auto value = decodeJson(text);
    if (!value) {
      if (JsonStreamReader::decodeFailure(value.error()) != JsonStreamReader::End::BadNumber) {
        return false;
      }
      if (!sendNow(p.fd.get(), encodeSocketResponse(badNumber()))) return false;
      continue;
    }
    if (!value->isMap()) {
      if (first) return false;  // a client of this socket starts with an object
      continue;
    }
    const VarMap& object = value->asMap();

    if (auto it = object.find("secret"); it != object.end()) {
      const std::string given = it->second.isString() ? it->second.asString() : std::string();
      if (!authenticate(given)) {
        // Answered when the wait is over; nothing more is read meanwhile.
        p.refuseAt = std::chrono::steady_clock::now() + secretFailed(p.fd.get());
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, p.fd.get(), nullptr);
        return true;
      }
      secretSucceeded(p.fd.get());
      if (atConnectionCap()) {
        (void)sendNow(p.fd.get(), encodeSocketResponse(failure("too many connections")));
        return false;
      }
      if (!sendNow(p.fd.get(), kOkLine)) return false;
      handOver(p.fd.get());
      return true;
    }

    std::string_view cmd;
    if (auto it = object.find("cmd"); it != object.end() && it->second.isString()) {
      cmd = it->second.asString();
    }
    if (cmd != "ping" && cmd != "version") {
      (void)sendNow(p.fd.get(), encodeSocketResponse(failure("unauthenticated")));
      return false;
    }
    auto request = decodeSocketRequest(object);
    if (!request) continue;
    SocketResponse response = success();
    if (cmd == "ping") {
      response.data["system"] = VarMap{{"pong", Value(true)}};
    } else {
      response.data["system"] = VarMap{{"version", Value(std::string(buildVersion()))}};
    }
    if (!sendNow(p.fd.get(), encodeSocketResponse(response))) return false;
  }
}

void UnixSocketServer::handOver(int fd) {
  auto node = pending_.extract(fd);
  ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  UniqueFd owned = std::move(node.mapped().fd);
  // The connection's own thread reads and writes blocking.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return;
  JsonFramer framer = std::move(node.mapped().framer);
  framer.setLimit(engine_->options().maxRequestSize);
  (void)startConnection(std::move(owned), std::move(framer));
}

bool UnixSocketServer::atConnectionCap() {
  std::lock_guard lock(connMu_);
  if (connections_.size() < maxAuthenticated_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!capReported_ || now - *capReported_ >= std::chrono::minutes(1)) {
    logf("handleUnixConn - {} clients connected, refusing more", connections_.size());
    capReported_ = now;
  }
  return true;
}

bool UnixSocketServer::startConnection(UniqueFd fd, JsonFramer framer) {
  auto conn = std::make_shared<SocketConnection>(std::move(fd));
  {
    std::lock_guard lock(connMu_);
    connections_.insert(conn);
  }
  int err = 0;
  bool started = false;
  try {
    started = startSmallThread(
        [this, conn, framer = std::move(framer)]() mutable {
          Counters& counters = engine_->observer().counters();
          counters.socketClientsAccepted.fetch_add(1, std::memory_order_relaxed);
          counters.socketClients.fetch_add(1, std::memory_order_relaxed);
          JsonStreamReader reader(conn->fd(), std::move(framer));
          handleUnixConn(conn, reader);
          counters.socketClients.fetch_sub(1, std::memory_order_relaxed);
          std::lock_guard lock(connMu_);
          connections_.erase(conn);
          connCv_.notify_all();
        },
        err);
  } catch (const std::system_error& e) {
    err = e.code().value();
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  if (!started) {
    logf("StartUnixSocket - accept error: could not start connection task: {}", errnoText(err));
    std::lock_guard lock(connMu_);
    connections_.erase(conn);
    connCv_.notify_all();
  }
  return started;
}

void UnixSocketServer::addListener(const std::shared_ptr<SocketConnection>& conn) {
  std::lock_guard lock(listenerMu_);
  listeners_.insert(conn);
}

void UnixSocketServer::removeListener(const std::shared_ptr<SocketConnection>& conn) {
  std::lock_guard lock(listenerMu_);
  listeners_.erase(conn);
}

bool UnixSocketServer::authenticate(const std::string& given) {
  if (secretMatches(engine_->SharedSecret(), given)) return true;
  // A client may just have written a new secret file: read it again when it
  // changed (a failure is logged by the loader and keeps the secret in force).
  (void)engine_->LoadSecretIfChanged();
  return secretMatches(engine_->SharedSecret(), given);
}

std::chrono::milliseconds UnixSocketServer::secretFailed(int fd) {
  auto peer = getPeerCredentials(fd);
  const uid_t uid = peer ? peer->uid : static_cast<uid_t>(-1);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(guessMu_);
  Guesses& g = guesses_[uid];
  g.delay = g.delay == g.delay.zero()
                ? std::chrono::milliseconds(kSecretDelayMin)
                : std::min(g.delay * 2, std::chrono::milliseconds(kSecretDelayMax));
  ++g.unreported;
  if (!g.lastReport || now - *g.lastReport >= std::chrono::minutes(1)) {
    logf(
        "handleUnixConn - {} wrong secret(s) from uid {} since the last report, answers now "
        "delayed by {} ms",
        g.unreported, uid == static_cast<uid_t>(-1) ? int64_t{-1} : int64_t{uid}, g.delay.count());
    g.unreported = 0;
    g.lastReport = now;
  }
  return g.delay;
}

void UnixSocketServer::secretSucceeded(int fd) {
  auto peer = getPeerCredentials(fd);
  if (!peer) return;
  std::lock_guard lock(guessMu_);
  if (auto it = guesses_.find(peer->uid); it != guesses_.end()) it->second.delay = {};
}

void UnixSocketServer::pause(std::chrono::milliseconds delay) {
  pollfd pfd{stopFd_.get(), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r != 0 && !(r < 0 && errno == EINTR)) return;
  }
}

void UnixSocketServer::handleUnixConn(const std::shared_ptr<SocketConnection>& conn,
                                      JsonStreamReader& reader) {
  for (;;) {
    auto value = reader.next();
    if (!value) {
      if (value.error() == JsonStreamReader::End::BadNumber) {
        if (!conn->writeLine(encodeSocketResponse(badNumber()))) break;
        continue;
      }
      if (value.error() == JsonStreamReader::End::TooLarge) {
        conn->writeLine(encodeSocketResponse(tooLarge()));
      }
      break;  // end of stream or not JSON: close without a response
    }
    if (!value->isMap()) continue;
    const VarMap& object = value->asMap();

    if (auto it = object.find("secret"); it != object.end()) {
      const std::string given = it->second.isString() ? it->second.asString() : std::string();
      if (!authenticate(given)) {
        pause(secretFailed(conn->fd()));
        conn->writeLine(encodeSocketResponse(failure("unauthorized")));
        break;
      }
      secretSucceeded(conn->fd());
      if (!conn->writeLine(kOkLine)) break;
      continue;
    }

    auto request = decodeSocketRequest(object);
    if (!request) continue;
    if (!processSocketCommand(conn, *request)) break;
  }
  removeListener(conn);
  conn->shutdown();
}

bool UnixSocketServer::processSocketCommand(const std::shared_ptr<SocketConnection>& conn,
                                            const SocketRequest& request) {
  const std::string& cmd = request.cmd;
  if (auto line = observeCommand(*engine_, request)) return conn->writeLine(*line);
  SocketResponse response;
  if (cmd == "ping") {
    response = success();
    response.data["system"] = VarMap{{"pong", Value(true)}};
  } else if (cmd == "version") {
    response = success();
    response.data["system"] = VarMap{{"version", Value(std::string(buildVersion()))}};
  } else if (cmd == "listen") {
    addListener(conn);
    response = success();
  } else if (cmd == "get_states") {
    response = success();
    response.states = engine_->GetStates();
  } else if (cmd == "get_data") {
    response = success();
    response.data = engine_->GetData();
  } else if (cmd == "trigger") {
    if (request.trigger.empty()) {
      response = failure("missing trigger");
    } else {
      logf("handleUnixConn - executing trigger {}", request.trigger);
      std::string runId = Engine::NewRunID();
      dispatcher_.post([engine = engine_, runId, trigger = request.trigger, vars = request.vars] {
        engine->HandleTriggerEvent(runId, trigger, vars);
      });
      response = success();
    }
  } else if (cmd == "execute_flow") {
    if (request.flow.empty()) {
      response = failure("missing flow");
    } else {
      logf("handleUnixConn - executing flow {}", request.flow);
      std::string runId = Engine::NewRunID();
      dispatcher_.post([engine = engine_, runId, flow = request.flow, vars = request.vars] {
        (void)engine->ExecuteFlow(runId, flow, vars);
      });
      response = success();
    }
  } else if (cmd == "follow_flow") {
    return followFlow(conn, request);
  } else if (cmd == "reload") {
    logLine("handleUnixConn - reloading");
    auto st = reloadAnnounced(*engine_);
    response = st ? success() : failure(st.error().message);
  } else if (cmd == "update_privileged_config") {
    response = updatePrivilegedConfig(conn, request);
  } else {
    response = failure("unknown command");
  }
  return conn->writeLine(encodeSocketResponse(response));
}

SocketResponse UnixSocketServer::updatePrivilegedConfig(
    const std::shared_ptr<SocketConnection>& conn, const SocketRequest& request) {
  auto peer = getPeerCredentials(conn->fd());
  if (!peer) return failure("could not identify caller: " + peer.error().message);
  logf(
      "handleUnixConn - update_privileged_config requested by pid={} uid={}, checking polkit "
      "authorization",
      peer->pid, peer->uid);

  auto authorized = authorize_(kUpdatePrivilegedConfigAction, peer->pid, peer->uid);
  if (!authorized) {
    logf("handleUnixConn - update_privileged_config - authorization check failed: {}",
         authorized.error().message);
    return failure("authorization check failed: " + authorized.error().message);
  }
  if (!*authorized) {
    logLine("handleUnixConn - update_privileged_config - denied by polkit");
    return failure("not authorized");
  }

  if (auto st = writePrivilegedConfig(*engine_, request.allowedRunAs); !st) {
    logf("handleUnixConn - update_privileged_config - write failed: {}", st.error().message);
    return failure("write failed: " + st.error().message);
  }
  logf("handleUnixConn - update_privileged_config - success, allowed_run_as={}",
       listText(request.allowedRunAs));
  return success();
}

void UnixSocketServer::StartBroadcaster(Engine& engine) {
  try {
    broadcaster_ =
        std::jthread([this, &engine](std::stop_token st) { runBroadcaster(engine, st); });
  } catch (const std::system_error& e) {
    // Without it nothing is pushed: producers find the queue full and drop
    // their messages, as they do for a slow broadcaster.
    logf("StartBroadcaster - cannot start the broadcaster task: {}", e.what());
  }
}

void UnixSocketServer::runBroadcaster(Engine& engine, std::stop_token st) {
  std::string line;
  for (;;) {
    auto message = engine.broadcastChan().receive(st);
    if (!message) return;  // the queue was closed (engine stop)
    line.clear();
    appendJson(line, *message);
    line += '\n';

    std::lock_guard lock(listenerMu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if ((*it)->writeLineWithin(line, kSubscriberWriteLimit)) {
        ++it;
      } else {
        (*it)->shutdown();
        it = listeners_.erase(it);
      }
    }
  }
}

}  // namespace tq
