/*
 * Buffers output for one socket and sends it in pieces without blocking. Each pushed line leaves a
 * record of where it ends, which flush() drops once that many bytes are written. Those positions
 * count from the connection's start, so trimming the buffer leaves them valid.
 */
#include "control/connection.h"

#include <sys/socket.h>

#include <cerrno>

#include "control/following.h"

namespace tq {

Connection::Connection(uint64_t id, UniqueFd fd, uid_t uid, pid_t pid, std::string peerError,
                       TimePoint now)
    : lastHeard(now),
      authDeadline(now),
      id_(id),
      fd_(std::move(fd)),
      uid_(uid),
      pid_(pid),
      peerError_(std::move(peerError)) {}

// Defined here because deleting a Following through unique_ptr needs its complete type, which the
// header only forward-declares.
Connection::~Connection() = default;

void Connection::queue(std::string_view line) {
  out_.append(line);
  queued_ += line.size();
}

void Connection::queuePush(std::string_view line, TimePoint deadline) {
  queue(line);
  // With 100 bytes queued earlier, a 20-byte line ends at 120 and stays recorded until written_
  // reaches 120.
  pushes_.emplace_back(queued_, deadline);
}

Connection::Flush Connection::flush() {
  while (outStart_ < out_.size()) {
    ssize_t n = ::send(fd_.get(), out_.data() + outStart_, out_.size() - outStart_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      outStart_ += static_cast<size_t>(n);
      written_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Flush::Failed;
  }
  while (!pushes_.empty() && pushes_.front().first <= written_) pushes_.pop_front();
  if (outStart_ == out_.size()) {
    out_.clear();
    outStart_ = 0;
    return Flush::Done;
  }
  // What is written is dropped once it is most of the buffer.
  if (outStart_ > out_.size() / 2) {
    // With 6 of 10 bytes written, only the remaining 4 are moved.
    out_.erase(0, outStart_);
    outStart_ = 0;
  }
  return Flush::Pending;
}

std::optional<Connection::TimePoint> Connection::pushDeadline() const {
  if (pushes_.empty()) return std::nullopt;
  return pushes_.front().second;
}

void Connection::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace tq
