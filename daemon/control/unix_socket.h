// The control socket: a Unix-domain stream socket over which clients
// authenticate with the shared secret, read states and data records, fire
// triggers, start flows, reload the configuration, replace the privileged
// run-as list and follow pushed messages (state changes, flow log lines).
//
// Threads: one event-loop thread accepts connections and serves every
// connection that has not authenticated yet (epoll; a client that has not
// authenticated within kAuthTimeout is closed, at most kMaxUnauthenticated
// such clients are served at once while later ones wait in the socket's
// backlog, and each may send at most kMaxUnauthenticatedRequest bytes per
// value). A connection that
// authenticates moves to a thread of its own (created with a modest stack),
// which handles its requests one after another; at most kMaxAuthenticated
// such connections are served at once. One broadcaster thread, and
// one thread that dispatches "trigger" and "execute_flow" requests after
// their answer went out. Every line written to a connection is one whole
// write under that connection's write lock, so responses and pushed messages
// never interleave.
//
// A wrong secret is answered only after a delay that grows with the caller's
// (user id's) recent failures, so secrets cannot be guessed quickly; the loop
// keeps serving other connections meanwhile.
//
// The socket and the loop live as long as the server object; in the daemon
// that is the whole process. Destroying the server stops accepting, ends
// every connection and waits for their threads (tests rely on this).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "control/json_stream.h"
#include "control/protocol.h"
#include "core/error.h"
#include "core/sys.h"
#include "engine/engine.h"

namespace tq {

// One client connection. Owns its descriptor; closing happens when the last
// reference goes, so no thread ever uses a descriptor number that was reused.
class SocketConnection {
 public:
  explicit SocketConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  int fd() const { return fd_.get(); }

  // Writes the whole line, however long the peer takes. False when the peer
  // is gone.
  bool writeLine(std::string_view line);
  // Writes the whole line within `limit`, waiting for the write lock
  // included. False when it failed or did not finish in time (part of the
  // line may have gone out; the caller then ends the connection).
  bool writeLineWithin(std::string_view line, std::chrono::milliseconds limit);
  // Ends the connection for both sides: its reader sees the end of the
  // stream and writes fail. Safe from any thread.
  void shutdown();

 private:
  // The write lock: held across a whole line. A flag under a mutex rather
  // than a timed mutex, so the broadcaster's wait for it can have a deadline
  // that every tool understands.
  bool lockWrites(std::optional<std::chrono::steady_clock::time_point> deadline);
  void unlockWrites();

  const UniqueFd fd_;
  std::mutex writeMu_;
  std::condition_variable writeCv_;
  bool writing_ = false;  // guarded by writeMu_
};

// Hands the dispatch of "trigger" and "execute_flow" requests to one
// long-lived task, so a connection answers at once without the cost of a new
// thread per request (the flow runs themselves still get threads of their
// own). Requests are dispatched in the order they were handed over. When
// kMaxPending are waiting, handing over waits for room, which slows down only
// a client that floods the daemon.
class RequestDispatcher {
 public:
  static constexpr size_t kMaxPending = 1000;

  // When the task cannot be started, post() runs the work itself.

  RequestDispatcher();
  // Dispatches what is queued, then ends the task.
  ~RequestDispatcher();
  RequestDispatcher(const RequestDispatcher&) = delete;
  RequestDispatcher& operator=(const RequestDispatcher&) = delete;

  void post(std::function<void()> work);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  // guarded by mu_
  std::deque<std::function<void()>> pending_;
  bool stopping_ = false;

  std::thread thread_;  // started last, joined first
};

class UnixSocketServer final : public ControlSurface {
 public:
  static constexpr auto kAuthTimeout = std::chrono::seconds(10);
  static constexpr size_t kMaxUnauthenticated = 64;
  static constexpr size_t kMaxUnauthenticatedRequest = size_t{64} << 10;
  // Authenticated connections each have a thread; beyond this many a client
  // that gives the right secret is answered "too many connections".
  static constexpr size_t kMaxAuthenticated = 512;
  // The wait before a wrong secret is answered: the first for a user id, then
  // doubling per further failure up to the maximum; a success resets it.
  static constexpr auto kSecretDelayMin = std::chrono::milliseconds(50);
  static constexpr auto kSecretDelayMax = std::chrono::milliseconds(2000);

  // Asks whether process `pid` of user `uid` may perform an action.
  using Authorizer = std::function<Result<bool>(const std::string& actionId, pid_t, uid_t)>;

  // `authorize` defaults to polkit on the default system bus (polkitChecker);
  // `maxAuthenticated`
  // caps the authenticated connections (tests use a small cap).
  explicit UnixSocketServer(Authorizer authorize = {}, size_t maxAuthenticated = kMaxAuthenticated);
  ~UnixSocketServer() override;
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  // Creates the socket at the engine's socket path (owner the daemon, group
  // 100, mode 0660; a stale file there is replaced) and starts the accept
  // thread. The socket's folder is created with its missing parents when
  // needed; the default folder and one made now get the daemon as owner and
  // group 100. Ends the process with status 1 when the folder cannot be made.
  Status StartUnixSocket(Engine& engine) override;
  // Starts the thread that pushes the engine's broadcast messages to every
  // listening connection; it ends when the engine closes the queue.
  void StartBroadcaster(Engine& engine) override;

  void addListener(const std::shared_ptr<SocketConnection>& conn);
  void removeListener(const std::shared_ptr<SocketConnection>& conn);

  // Serves one authenticated connection until it ends, then removes it from
  // the listeners and shuts it down. `reader` holds what the client sent
  // after its secret.
  void handleUnixConn(const std::shared_ptr<SocketConnection>& conn, JsonStreamReader& reader);

 private:
  // A connection served by the loop until it authenticates.
  struct Pending {
    UniqueFd fd;
    JsonFramer framer;
    bool sawValue = false;
    std::chrono::steady_clock::time_point closeAt;  // authentication deadline
    // Set after a wrong secret: when "unauthorized" is written and the
    // connection closed. The connection is not read meanwhile.
    std::optional<std::chrono::steady_clock::time_point> refuseAt;
  };
  // Failed secrets of one user id.
  struct Guesses {
    std::chrono::milliseconds delay{0};
    size_t unreported = 0;
    std::optional<std::chrono::steady_clock::time_point> lastReport;
  };

  void eventLoop();
  void acceptReady();
  // Watches the listening socket or stops watching it (then new clients wait
  // in its backlog).
  void watchListening(bool on);
  // Reads what `p` sent and acts on each complete value. False when the
  // connection is to be closed (or was handed to a thread).
  bool readPending(Pending& p);
  void closePending(int fd);
  void handOver(int fd);
  // True when one more authenticated connection would pass the cap; logs
  // that at most once a minute.
  bool atConnectionCap();
  void runBroadcaster(Engine& engine, std::stop_token st);
  bool authenticate(const std::string& given);
  // Records a wrong secret from the peer of `fd` and gives the wait before
  // the answer.
  std::chrono::milliseconds secretFailed(int fd);
  void secretSucceeded(int fd);
  // Waits `delay` or until the server stops.
  void pause(std::chrono::milliseconds delay);
  // Runs one decoded, permitted request. The response goes out before the
  // function returns; false when it could not be written.
  bool processSocketCommand(const std::shared_ptr<SocketConnection>& conn,
                            const SocketRequest& request);
  // "follow_flow": starts a flow like "execute_flow" and writes its runs'
  // log lines and ends to the connection until every run has ended
  // (follow_flow.cpp). False when the connection is to be closed.
  bool followFlow(const std::shared_ptr<SocketConnection>& conn, const SocketRequest& request);
  SocketResponse updatePrivilegedConfig(const std::shared_ptr<SocketConnection>& conn,
                                        const SocketRequest& request);
  bool startConnection(UniqueFd fd, JsonFramer framer);

  // Constant after construction.
  const Authorizer authorize_;
  const size_t maxAuthenticated_;

  // Set by StartUnixSocket before any connection thread uses them.
  Engine* engine_ = nullptr;
  UniqueFd listenFd_;
  UniqueFd epollFd_;
  UniqueFd stopFd_;  // eventfd; readable once the server stops
  std::thread loopThread_;
  // The loop's connections, by descriptor; used by the loop thread only.
  std::map<int, Pending> pending_;
  bool acceptShortage_ = false;  // loop thread only
  bool listening_ = true;        // the listening socket is watched; loop thread only

  std::mutex guessMu_;
  std::map<uid_t, Guesses> guesses_;  // guarded by guessMu_
  std::jthread broadcaster_;
  RequestDispatcher dispatcher_;
  std::atomic<bool> stopping_{false};

  // The subscribed connections. The broadcaster holds listenerMu_ for the
  // whole fan-out of one message, so a subscriber is never removed while it
  // is being written to.
  mutable std::mutex listenerMu_;
  std::set<std::shared_ptr<SocketConnection>> listeners_;  // guarded by listenerMu_

  // Every live connection, so the destructor can end them and wait.
  std::mutex connMu_;
  std::condition_variable connCv_;
  std::set<std::shared_ptr<SocketConnection>> connections_;           // guarded by connMu_
  std::optional<std::chrono::steady_clock::time_point> capReported_;  // guarded by connMu_
};

}  // namespace tq
