#include "control/unix_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "control/following.h"
#include "control/json_stream.h"
#include "control/polkit.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sys.h"
#include "engine/cli.h"

namespace tq {

namespace {

// After an accept error caused by a lack of descriptors or memory, wait this
// long before trying again (doubling up to the maximum), so the loop neither
// spins nor floods the log while the shortage lasts.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);
// Connections accepted in one round of the loop, before the others get
// their turn.
constexpr int kAcceptsPerRound = 64;
// How long an answer that ends its connection may take to be read.
constexpr auto kCloseLinger = std::chrono::seconds(5);
// Bytes read from one connection in one round of the loop.
constexpr size_t kReadChunk = 64 * 1024;

constexpr std::string_view kOkLine = "{\"ok\":true}\n";

SocketResponse failure(std::string error) {
  SocketResponse r;
  r.error = std::move(error);
  return r;
}

}  // namespace

UnixSocketServer::UnixSocketServer(Authorizer authorize, Limits limits)
    : authorize_(authorize ? std::move(authorize)
                           : Authorizer(polkitChecker(std::string(kDefaultSystemBus)))),
      limits_(limits),
      pool_(std::make_unique<WorkerPool>(WorkerPool::Limits{
          .maxThreads = 4, .queueSize = size_t{1} << 16, .idleTimeout = std::chrono::seconds(5)})) {
}

UnixSocketServer::~UnixSocketServer() {
  (void)StopServing(std::chrono::milliseconds(0));
  pool_.reset();  // waits for the long requests under way
  connections_.clear();
}

bool UnixSocketServer::StopServing(std::chrono::milliseconds grace) {
  if (engine_ != nullptr) engine_->broadcastChan().setReadyHook({});
  if (loopThread_.joinable()) {
    loop_.mailbox()->post([this] { stopping_ = true; });
    loopThread_.join();
  }
  // Answers of requests under way are dropped from now on.
  loop_.closeMailbox();
  for (auto& [id, c] : connections_) c->shutdown();
  listening_ = ListeningSocket();  // removes the socket file
  return pool_->waitFor(grace);
}

Status UnixSocketServer::StartUnixSocket(Engine& engine) {
  engine_ = &engine;
  const std::string& path = engine.options().socketPath;
  if (auto st = makeSocketFolder(path); !st) {
    logf("StartUnixSocket - Failed to create socket dir: {}", st.error().message);
    flushLog();
    std::_Exit(1);
  }
  if (!loop_.ok()) return fail(fmt::format("listen unix {}: {}", path, errnoText(errno)));
  auto socket = ListeningSocket::bind(path);
  if (!socket) return std::unexpected(socket.error());
  listening_ = std::move(*socket);
  if (!loop_.add(listening_.fd(), kListenKey, EPOLLIN)) {
    return fail(fmt::format("listen unix {}: {}", path, errnoText(errno)));
  }
  logf("StartUnixSocket - listening on {}", path);
  try {
    loopThread_ = std::thread([this] { eventLoop(); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("listen unix {}: cannot start the accept task: {}", path, e.what()));
  }
  return {};
}

// --- The loop -------------------------------------------------------------------

void UnixSocketServer::eventLoop() {
  std::array<epoll_event, 64> events;
  while (!stopping_) {
    std::chrono::milliseconds timeout(-1);
    std::optional<TimePoint> next = acceptPausedUntil_;
    if (!timers_.empty() && (!next || timers_.begin()->first < *next)) {
      next = timers_.begin()->first;
    }
    if (next) {
      timeout = std::max(
          std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now()),
          std::chrono::milliseconds(0));
    }
    const int n = loop_.wait(events, timeout);
    if (n < 0) {
      logf("StartUnixSocket - accept error: {}", errnoText(errno));
      return;
    }
    for (int i = 0; i < n && !stopping_; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == EventLoop::kMailboxKey) {
        for (auto& work : loop_.takePosted()) work();
      } else if (key == kListenKey) {
        acceptReady();
      } else if (Connection* c = find(key)) {
        onEvents(*c, events[i].events);
      }
    }

    const TimePoint now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      const uint64_t id = timers_.begin()->second;
      timers_.erase(timers_.begin());
      if (Connection* c = find(id)) {
        c->timerAt.reset();
        onTimer(*c, now);
      }
    }
    if (acceptPausedUntil_ && now >= *acceptPausedUntil_) acceptPausedUntil_.reset();
    const bool listen = !acceptPausedUntil_;
    if (listen != watchingListener_) {
      if (listen) {
        loop_.add(listening_.fd(), kListenKey, EPOLLIN);
      } else {
        loop_.remove(listening_.fd());
      }
      watchingListener_ = listen;
    }
    for (uint64_t id : closed_) connections_.erase(id);
    closed_.clear();
  }
}

Connection* UnixSocketServer::find(uint64_t id) {
  auto it = connections_.find(id);
  return it == connections_.end() || it->second->closed ? nullptr : it->second.get();
}

void UnixSocketServer::acceptReady() {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    UniqueFd fd(::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      logf("StartUnixSocket - accept error: {}", errnoText(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: stop watching the socket for a while
        // (doubling up to the maximum).
        acceptBackoff_ =
            acceptBackoff_.count() == 0
                ? std::chrono::milliseconds(kAcceptBackoffMin)
                : std::min(acceptBackoff_ * 2, std::chrono::milliseconds(kAcceptBackoffMax));
        acceptPausedUntil_ = std::chrono::steady_clock::now() + acceptBackoff_;
      }
      return;
    }
    acceptBackoff_ = std::chrono::milliseconds(0);
    admit(std::move(fd));
  }
}

void UnixSocketServer::admit(UniqueFd fd) {
  auto peer = getPeerCredentials(fd.get());
  const uid_t uid = peer ? peer->uid : static_cast<uid_t>(-1);
  const pid_t pid = peer ? peer->pid : 0;
  if (limits_.full(uid, PeerLimits::Kind::Unauthenticated)) {
    limits_.reportFull(uid, PeerLimits::Kind::Unauthenticated);
    // The user's own longest silent connection makes room; when every one
    // of them waits for its refusal, the new one goes.
    if (!evictSilent(uid)) return;
  }
  const TimePoint now = std::chrono::steady_clock::now();
  const uint64_t id = ++nextId_;
  auto c = std::make_unique<Connection>(id, std::move(fd), uid, pid,
                                        peer ? std::string() : peer.error().message, now);
  c->framer.setLimit(kMaxUnauthenticatedRequest);
  c->authDeadline = now + kAuthTimeout;
  c->watched = EPOLLIN;
  if (!loop_.add(c->fd(), id, EPOLLIN)) {
    logf("StartUnixSocket - accept error: {}", errnoText(errno));
    return;
  }
  limits_.add(uid, PeerLimits::Kind::Unauthenticated);
  Connection& ref = *c;
  connections_.emplace(id, std::move(c));
  schedule(ref);
}

bool UnixSocketServer::evictSilent(uid_t uid) {
  Connection* silent = nullptr;
  for (auto& [id, c] : connections_) {
    if (c->closed || c->authenticated || c->uid() != uid || c->refuseAt) continue;
    if (!silent || c->lastHeard < silent->lastHeard) silent = c.get();
  }
  if (silent == nullptr) return false;
  close(*silent);
  return true;
}

void UnixSocketServer::onEvents(Connection& c, uint32_t events) {
  if (c.following && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
    close(c);  // the client went away: the following ends, never the runs
    return;
  }
  if (events & EPOLLOUT) flush(c);
  if (c.closed) return;
  if (heldUp(c)) {
    // Nothing is read meanwhile; a client that is gone is closed (its
    // request under way still finishes, with nobody left to answer).
    if (events & (EPOLLHUP | EPOLLERR)) close(c);
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(c);
  if (!c.closed) serve(c);
}

void UnixSocketServer::readFrom(Connection& c) {
  readBuffer_.resize(kReadChunk);
  char* chunk = readBuffer_.data();
  ssize_t got;
  do {
    got = ::read(c.fd(), chunk, readBuffer_.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) close(c);
    return;
  }
  if (got == 0) {
    c.readEnded = true;
    return;
  }
  c.lastHeard = std::chrono::steady_clock::now();
  c.framer.append(std::string_view(chunk, static_cast<size_t>(got)));
}

bool UnixSocketServer::heldUp(const Connection& c) const {
  return c.closed || c.refuseAt || c.closeAt || c.jobRunning || c.following ||
         c.pending() >= kOutputRoom;
}

void UnixSocketServer::serve(Connection& c) {
  std::string text;
  while (!heldUp(c)) {
    const auto next = c.framer.next(text);
    if (next == JsonFramer::Next::NeedMore) {
      // Everything the client sent is answered: end once it is out.
      if (c.readEnded) answerAndClose(c, {});
      break;
    }
    if (next == JsonFramer::Next::Malformed) {
      close(c);  // not JSON: closed without an answer
      return;
    }
    if (next == JsonFramer::Next::TooLarge) {
      answerAndClose(c, encodeSocketResponse(failure("request too large")));
      return;
    }
    handleValue(c, text);
  }
  if (!c.closed) watch(c);
}

void UnixSocketServer::handleValue(Connection& c, const std::string& text) {
  const bool first = !c.sawValue;
  c.sawValue = true;
  auto value = decodeJson(text);
  if (!value) {
    if (JsonStreamReader::decodeFailure(value.error()) == JsonStreamReader::End::BadNumber) {
      answer(c, failure("invalid request: number out of range"));
    } else {
      close(c);
    }
    return;
  }
  if (!value->isMap()) {
    // A client of this socket starts with an object.
    if (first && !c.authenticated) close(c);
    return;
  }
  const VarMap& object = value->asMap();

  if (auto it = object.find("secret"); it != object.end()) {
    authenticate(c, it->second.isString() ? it->second.asString() : std::string());
    return;
  }

  std::string_view cmd;
  if (auto it = object.find("cmd"); it != object.end() && it->second.isString()) {
    cmd = it->second.asString();
  }
  if (!c.authenticated && cmd != "ping" && cmd != "version") {
    answerAndClose(c, encodeSocketResponse(failure("unauthenticated")));
    return;
  }
  auto request = decodeSocketRequest(object);
  if (!request) return;  // a field of the wrong kind: ignored
  processSocketCommand(c, *request);
}

void UnixSocketServer::authenticate(Connection& c, const std::string& given) {
  bool right = secretMatches(engine_->SharedSecret(), given);
  if (!right) {
    // A client may just have written a new secret file: read it again when
    // it changed (a failure is logged by the loader and keeps the secret in
    // force).
    (void)engine_->LoadSecretIfChanged();
    right = secretMatches(engine_->SharedSecret(), given);
  }
  if (!right) {
    // Answered when the wait is over; nothing more is read meanwhile, even
    // from a connection that had authenticated before.
    c.refuseAt = std::chrono::steady_clock::now() + backoff_.failed(c.uid());
    schedule(c);
    return;
  }
  backoff_.succeeded(c.uid());
  if (!c.authenticated) {
    if (limits_.full(c.uid(), PeerLimits::Kind::Authenticated)) {
      limits_.reportFull(c.uid(), PeerLimits::Kind::Authenticated);
      answerAndClose(c, encodeSocketResponse(failure("too many connections")));
      return;
    }
    limits_.remove(c.uid(), PeerLimits::Kind::Unauthenticated);
    limits_.add(c.uid(), PeerLimits::Kind::Authenticated);
    c.authenticated = true;
    c.framer.setLimit(engine_->options().maxRequestSize);
    Counters& counters = engine_->observer().counters();
    counters.socketClientsAccepted.fetch_add(1, std::memory_order_relaxed);
    counters.socketClients.fetch_add(1, std::memory_order_relaxed);
    schedule(c);  // no authentication deadline any more
  }
  answer(c, kOkLine);
}

void UnixSocketServer::watch(Connection& c) {
  uint32_t events = 0;
  if (!heldUp(c) && !c.readEnded) events |= EPOLLIN;
  if (c.following) events |= EPOLLRDHUP;
  if (c.pending() > 0) events |= EPOLLOUT;
  if (events == c.watched) return;
  c.watched = events;
  loop_.modify(c.fd(), c.id(), events);
}

void UnixSocketServer::schedule(Connection& c) {
  std::optional<TimePoint> at;
  auto earliest = [&](std::optional<TimePoint> t) {
    if (t && (!at || *t < *at)) at = t;
  };
  if (c.refuseAt) {
    earliest(c.refuseAt);
  } else if (!c.authenticated) {
    earliest(c.authDeadline);
  }
  earliest(c.closeAt);
  earliest(c.pushDeadline());
  if (at == c.timerAt) return;
  if (c.timerAt) timers_.erase({*c.timerAt, c.id()});
  c.timerAt = at;
  if (at) timers_.emplace(*at, c.id());
}

void UnixSocketServer::onTimer(Connection& c, TimePoint now) {
  if (c.closeAt && now >= *c.closeAt) {
    close(c);
    return;
  }
  if (auto push = c.pushDeadline(); push && now >= *push) {
    close(c);  // a listener too slow for its pushed messages
    return;
  }
  if (c.refuseAt) {
    if (now >= *c.refuseAt) {
      c.refuseAt.reset();
      answerAndClose(c, encodeSocketResponse(failure("unauthorized")));
      return;
    }
  } else if (!c.authenticated && now >= c.authDeadline) {
    close(c);  // silent for too long
    return;
  }
  schedule(c);
}

void UnixSocketServer::answer(Connection& c, std::string_view line) {
  c.queue(line);
  flush(c);
}

void UnixSocketServer::answer(Connection& c, const SocketResponse& response) {
  answer(c, encodeSocketResponse(response));
}

void UnixSocketServer::flush(Connection& c) {
  if (c.closed) return;
  const auto result = c.flush();
  if (result == Connection::Flush::Failed) {
    close(c);
    return;
  }
  if (result == Connection::Flush::Done && c.closeAt) {
    close(c);
    return;
  }
  schedule(c);
  if (c.following && c.following->waitingForRoom && c.pending() < kOutputRoom) {
    drainFollowing(c);
    if (c.closed) return;
  }
  watch(c);
}

void UnixSocketServer::answerAndClose(Connection& c, std::string_view line) {
  c.closeAt = std::chrono::steady_clock::now() + kCloseLinger;
  if (!line.empty()) c.queue(line);
  flush(c);
}

void UnixSocketServer::close(Connection& c) {
  if (c.closed) return;
  c.closed = true;
  loop_.remove(c.fd());
  c.shutdown();
  if (c.timerAt) timers_.erase({*c.timerAt, c.id()});
  c.timerAt.reset();
  if (c.following) endFollowing(c);
  if (c.listening) {
    listeners_.erase(c.id());
    limits_.remove(c.uid(), PeerLimits::Kind::Subscription);
  }
  if (c.authenticated) {
    limits_.remove(c.uid(), PeerLimits::Kind::Authenticated);
    engine_->observer().counters().socketClients.fetch_sub(1, std::memory_order_relaxed);
  } else {
    limits_.remove(c.uid(), PeerLimits::Kind::Unauthenticated);
  }
  closed_.push_back(c.id());
}

}  // namespace tq
