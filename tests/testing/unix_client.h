// A blocking client of a Unix stream socket with a line buffer, as the
// control socket's tests and load tools talk to the daemon.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::testing {

using namespace std::chrono_literals;

// A connected socket (close-on-exec), or -1 when nobody listens at `path`.
int connectUnix(const std::string& path);

class UnixClient {
 public:
  explicit UnixClient(const std::string& path) : fd_(connectUnix(path)) {}
  ~UnixClient();
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes all of `text`; false when the connection broke.
  bool send(std::string_view text);

  // The next line without its line feed; nullopt on time-out or end.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s);

  // True when the peer ends the connection within `timeout` without sending
  // anything more.
  bool closedWithoutMore(std::chrono::milliseconds timeout = 5s);

  // True when nothing arrives for `quiet` and the connection stays open.
  bool silent(std::chrono::milliseconds quiet = 300ms);

  // Reads lines until the peer ends the connection; false on time-out.
  bool drainUntilClosed(std::vector<std::string>& lines, std::chrono::milliseconds timeout = 10s);

 private:
  // Reads what arrives before `deadline`; false on time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);
  // Takes the first complete line out of the buffer.
  std::optional<std::string> takeLine();

  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
};

// Runs one exchange with the daemon from a child process with other user
// and group ids (and the socket's group, 100), and returns what the daemon
// answered before `lines` line feeds or the end, followed by "<child failed:
// N>" when the child could not connect or send. The child makes system calls
// only: it may be forked from a program with threads. `childPid`, when given,
// receives the child's process id.
std::string exchangeAs(uid_t uid, gid_t gid, const std::string& socketPath, const std::string& text,
                       int lines, pid_t* childPid = nullptr);

}  // namespace tq::testing
