// One client of the control socket, as the server's event loop sees it: its
// descriptor and peer, what it sent and has not been handled yet, and what is
// to be written to it.
//
// Output is buffered: a line is queued whole and written as the client takes
// it, never with a blocking write, so a slow reader holds up nobody. A pushed
// line (a broadcast message) must be written out within its deadline, or the
// client is dropped as too slow. Not thread-safe: the loop's thread alone uses
// it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "control/json_stream.h"
#include "core/sys.h"

namespace tq {

struct Following;

class Connection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `uid` and `pid` come from the kernel; when it could not say, `uid` is
  // -1 and `peerError` says why.
  Connection(uint64_t id, UniqueFd fd, uid_t uid, pid_t pid, std::string peerError, TimePoint now);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint64_t id() const { return id_; }
  int fd() const { return fd_.get(); }
  uid_t uid() const { return uid_; }
  pid_t pid() const { return pid_; }
  const std::string& peerError() const { return peerError_; }

  // Queues a whole line (with its line feed).
  void queue(std::string_view line);
  // Queues a pushed line that must be written out by `deadline`.
  void queuePush(std::string_view line, TimePoint deadline);

  enum class Flush { Done, Pending, Failed };
  // Writes what the socket takes now, without waiting.
  Flush flush();
  // Bytes queued and not written yet.
  size_t pending() const { return out_.size() - outStart_; }
  // The deadline of the oldest pushed line not written out yet.
  std::optional<TimePoint> pushDeadline() const;

  // Ends the connection for both sides (the descriptor stays open until the
  // connection is destroyed).
  void shutdown();

  // --- Kept by the server --------------------------------------------------
  JsonFramer framer;
  bool sawValue = false;
  bool authenticated = false;
  bool listening = false;
  bool readEnded = false;   // the client will send nothing more
  bool closed = false;      // ended; destroyed at the end of the loop's round
  bool jobRunning = false;  // a long request runs on the server's pool
  TimePoint lastHeard;      // when it connected or last sent something
  TimePoint authDeadline;   // closed when not authenticated by then
  // A wrong secret: "unauthorized" is answered then, and the connection
  // closed; nothing is read meanwhile.
  std::optional<TimePoint> refuseAt;
  // Closing: nothing more is read; closed once the output is written, or at
  // this time.
  std::optional<TimePoint> closeAt;
  std::unique_ptr<Following> following;  // a "follow_flow" under way
  uint32_t watched = 0;                  // the epoll events asked for
  std::optional<TimePoint> timerAt;      // when the server's timers look at it

 private:
  const uint64_t id_;
  const UniqueFd fd_;
  const uid_t uid_;
  const pid_t pid_;
  const std::string peerError_;
  std::string out_;
  size_t outStart_ = 0;   // out_[outStart_..] is not written yet
  uint64_t written_ = 0;  // bytes written since the start
  uint64_t queued_ = 0;   // bytes queued since the start
  // The end (in queued_ terms) and deadline of each pushed line not written
  // out yet, oldest first.
  std::deque<std::pair<uint64_t, TimePoint>> pushes_;
};

}  // namespace tq
