// The control socket: a Unix-domain stream socket over which clients
// authenticate with the shared secret, read states and data records, fire
// triggers, start flows, reload the configuration, replace the privileged
// run-as list and follow pushed messages (state changes, flow log lines).
//
// Threads: one event loop serves every connection, authenticated or not, and
// pushes the engine's broadcast messages to the listening ones; requests that
// take long (a reload, an update of the run-as list with its polkit question)
// run on a small pool of the server's own, and the connection takes its next
// request once the answer is out. No client holds a thread, and none waits
// for another: output is buffered per connection (a slow reader holds up
// only itself; a listener that cannot take a pushed message within 50 ms is
// dropped), and what each user may hold is limited per user id (see
// PeerLimits), so one user's idle or unauthenticated connections never keep
// another user waiting. A client that has not authenticated within
// kAuthTimeout is closed; before authentication a value may hold at most
// kMaxUnauthenticatedRequest bytes.
//
// A wrong secret is answered only after a delay that grows with the caller's
// (user id's) recent failures, so secrets cannot be guessed quickly; the loop
// keeps serving other connections meanwhile.
//
// The server owns its threads: destroying it stops accepting, ends every
// connection, waits for the long requests under way and joins every thread,
// and removes the socket file.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/connection.h"
#include "control/event_loop.h"
#include "control/peer_limits.h"
#include "control/protocol.h"
#include "control/secret_backoff.h"
#include "control/socket_path.h"
#include "core/error.h"
#include "core/task.h"
#include "engine/engine.h"

namespace tq {

class UnixSocketServer final : public ControlSurface {
 public:
  static constexpr auto kAuthTimeout = std::chrono::seconds(10);
  static constexpr size_t kMaxUnauthenticatedRequest = size_t{64} << 10;
  // A pushed message that is not written out within this time ends its
  // listener.
  static constexpr auto kSubscriberWriteLimit = std::chrono::milliseconds(50);
  // While a connection has this much output waiting, its next request waits.
  static constexpr size_t kOutputRoom = size_t{1} << 20;

  // Asks whether process `pid` of user `uid` may perform an action.
  using Authorizer = std::function<Result<bool>(const std::string& actionId, pid_t, uid_t)>;
  using Limits = PeerLimits::Limits;

  // `authorize` defaults to polkit on the default system bus (polkitChecker).
  explicit UnixSocketServer(Authorizer authorize = {}, Limits limits = {});
  ~UnixSocketServer() override;
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  // Creates the socket at the engine's socket path (see ListeningSocket:
  // owner the daemon, group 100, mode 0660; a stale file there is replaced,
  // a daemon that answers there is left alone and the start refused) and
  // starts the event loop. Ends the process with status 1 when the socket's
  // folder cannot be made.
  Status StartUnixSocket(Engine& engine) override;
  // From now on the engine's broadcast messages go to every listening
  // connection; that ends when the engine closes the queue.
  void StartBroadcaster(Engine& engine) override;
  bool StopServing(std::chrono::milliseconds grace) override;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Keys of the loop's descriptors that are not connections.
  static constexpr uint64_t kListenKey = 0;

  // --- The loop (unix_socket.cpp) -------------------------------------------
  void eventLoop();
  void acceptReady();
  void admit(UniqueFd fd);
  void onEvents(Connection& c, uint32_t events);
  // Reads what arrived (one chunk: every connection gets its turn).
  void readFrom(Connection& c);
  // Handles the complete values the client sent, as long as nothing holds
  // the connection up; then asks for the events it needs.
  void serve(Connection& c);
  // What stops the connection from taking its next request.
  bool heldUp(const Connection& c) const;
  void handleValue(Connection& c, const std::string& text);
  void authenticate(Connection& c, const std::string& given);
  void watch(Connection& c);
  // Sets the connection's next deadline among the server's timers.
  void schedule(Connection& c);
  void onTimer(Connection& c, TimePoint now);
  // Queues a response and writes what the client takes now.
  void answer(Connection& c, std::string_view line);
  void answer(Connection& c, const SocketResponse& response);
  void flush(Connection& c);
  // Answers, then ends the connection once the answer is out (or after a
  // while).
  void answerAndClose(Connection& c, std::string_view line);
  void close(Connection& c);
  Connection* find(uint64_t id);
  // Closes the user's unauthenticated connection that has been silent
  // longest and is not waiting for its refusal; false when there is none.
  bool evictSilent(uid_t uid);

  // --- Requests (commands.cpp) ------------------------------------------------
  // Runs one decoded request of an authenticated connection.
  void processSocketCommand(Connection& c, const SocketRequest& request);
  // Runs `work` on the server's pool; its answer goes out when it is done,
  // and the connection takes no request meanwhile.
  void runLong(Connection& c, std::function<std::string()> work);
  void longDone(uint64_t id, const std::string& line);
  SocketResponse updatePrivilegedConfig(uid_t uid, pid_t pid, const SocketRequest& request);

  // --- "follow_flow" (follow_flow.cpp) -----------------------------------------
  void followFlow(Connection& c, const SocketRequest& request);
  // Writes what the followed runs said; ends the following after the last
  // run's end.
  void drainFollowing(Connection& c);
  void endFollowing(Connection& c);

  // --- Pushed messages (broadcast.cpp) ------------------------------------------
  void drainBroadcasts();
  void addListener(Connection& c);

  // Constant after construction.
  const Authorizer authorize_;

  // Set by StartUnixSocket, before the loop starts.
  Engine* engine_ = nullptr;
  EventLoop loop_;
  ListeningSocket listening_;

  // The loop's own; no other thread touches them.
  PeerLimits limits_;
  SecretBackoff backoff_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::set<uint64_t> listeners_;
  std::set<std::pair<TimePoint, uint64_t>> timers_;
  std::vector<uint64_t> closed_;  // destroyed at the end of the loop's round
  std::vector<char> readBuffer_;
  uint64_t nextId_ = 1;
  bool watchingListener_ = true;
  std::optional<TimePoint> acceptPausedUntil_;
  std::chrono::milliseconds acceptBackoff_{0};
  bool stopping_ = false;

  // Long requests; destroyed before what they use.
  std::unique_ptr<WorkerPool> pool_;
  std::thread loopThread_;
};

}  // namespace tq
