#include "control/unix_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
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
#include "control/polkit.h"
#include "control/privileged.h"
#include "core/sys.h"
#include "core/json.h"
#include "core/log.h"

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

SocketConnection::~SocketConnection() { ::close(fd_); }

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
    ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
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
    ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
    pollfd pfd{fd_, POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(ms.count()));
  }
  unlockWrites();
  return ok;
}

void SocketConnection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// --- RequestDispatcher ----------------------------------------------------------

RequestDispatcher::RequestDispatcher() : thread_([this] { run(); }) {}

RequestDispatcher::~RequestDispatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
  thread_.join();
}

void RequestDispatcher::post(std::function<void()> work) {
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

UnixSocketServer::UnixSocketServer(Authorizer authorize)
    : authorize_(authorize ? std::move(authorize) : Authorizer(checkPolkitAuthorization)) {}

UnixSocketServer::~UnixSocketServer() {
  stopping_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  {
    std::unique_lock lock(connMu_);
    for (const auto& c : connections_) c->shutdown();
    connCv_.wait(lock, [&] { return connections_.empty(); });
  }
  if (broadcaster_.joinable()) {
    broadcaster_.request_stop();
    broadcaster_.join();
  }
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

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("listen unix {}: socket: {}", path, errnoText(errno)));
  // Bound under a umask that leaves nobody else any access, at a name no
  // client knows; owner and mode are set on that name (never following a
  // link), and only then does the socket appear at its path.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(oldMask);
  auto abandon = [&](const char* step, int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(fmt::format("listen unix {}: {}: {}", path, step, errnoText(err)));
  };
  if (bound != 0) {
    ::close(fd);
    return fail(fmt::format("listen unix {}: bind: {}", path, errnoText(bindErr)));
  }
  (void)::fchownat(AT_FDCWD, tmp.c_str(), ::getuid(), kSocketGroup, AT_SYMLINK_NOFOLLOW);
  if (::fchmodat(AT_FDCWD, tmp.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return abandon("chmod", errno);
    // No link-safe call here: the name is the socket just bound, in a
    // folder only the daemon writes to (or a sticky one).
    if (::chmod(tmp.c_str(), 0660) != 0) return abandon("chmod", errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) return abandon("listen", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", errno);

  listenFd_ = fd;

  logf("StartUnixSocket - listening on {}", path);
  try {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("listen unix {}: cannot start the accept task: {}", path, e.what()));
  }
  return {};
}

void UnixSocketServer::acceptLoop() {
  auto backoff = std::chrono::milliseconds::zero();
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (stopping_) return;
      if (err == EINTR) continue;
      logf("StartUnixSocket - accept error: {}", errnoText(err));
      if (err == EBADF || err == EINVAL || err == ENOTSOCK) return;  // no listener any more
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        backoff = backoff == backoff.zero() ? kAcceptBackoffMin
                                            : std::min(backoff * 2, kAcceptBackoffMax);
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = backoff.zero();
    if (!startConnection(fd)) {
      // Out of threads: the client is turned away, the loop goes on.
      std::this_thread::sleep_for(kAcceptBackoffMin);
    }
  }
}

bool UnixSocketServer::startConnection(int fd) {
  auto conn = std::make_shared<SocketConnection>(fd);
  {
    std::lock_guard lock(connMu_);
    connections_.insert(conn);
  }
  int err = 0;
  bool started = startSmallThread(
      [this, conn] {
        handleUnixConn(conn);
        std::lock_guard lock(connMu_);
        connections_.erase(conn);
        connCv_.notify_all();
      },
      err);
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

void UnixSocketServer::handleUnixConn(const std::shared_ptr<SocketConnection>& conn) {
  JsonStreamReader reader(conn->fd());
  bool authenticated = false;
  for (;;) {
    auto value = reader.next();
    if (!value) break;  // end of stream or not JSON: close without a response
    if (!value->isMap()) continue;
    const VarMap& object = value->asMap();

    if (auto it = object.find("secret"); it != object.end()) {
      const std::string given = it->second.isString() ? it->second.asString() : std::string();
      if (!authenticate(given)) {
        conn->writeLine(encodeSocketResponse(failure("unauthorized")));
        break;
      }
      authenticated = true;
      if (!conn->writeLine(kOkLine)) break;
      continue;
    }

    std::string_view cmd;
    if (auto it = object.find("cmd"); it != object.end() && it->second.isString()) {
      cmd = it->second.asString();
    }
    if (!authenticated && cmd != "ping" && cmd != "version") {
      conn->writeLine(encodeSocketResponse(failure("unauthenticated")));
      break;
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
  SocketResponse response;
  if (cmd == "ping") {
    response = success();
    response.data["system"] = VarMap{{"pong", Value(true)}};
  } else if (cmd == "version") {
    response = success();
    response.data["system"] = VarMap{{"version", Value("1.0")}};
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
  } else if (cmd == "reload") {
    logLine("handleUnixConn - reloading");
    auto st = engine_->Reload();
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
  broadcaster_ = std::jthread([this, &engine](std::stop_token st) { runBroadcaster(engine, st); });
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
