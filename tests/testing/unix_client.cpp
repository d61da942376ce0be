/*
 * Talks to Unix stream sockets, either through a buffering client or in one exchange made by a
 * forked child under another user and group. The client's reads all go through fill, which waits
 * for one chunk until a deadline and appends it to buf_, while takeLine cuts finished lines from
 * the front. eof_ marks a closed or failed connection; lines already buffered can still be taken
 * after it.
 */
#include "testing/unix_client.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace tq::testing {

int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

UnixClient::~UnixClient() {
  if (fd_ >= 0) close(fd_);
}

bool UnixClient::send(std::string_view text) {
  while (!text.empty()) {
    // One call may accept only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> UnixClient::takeLine() {
  // Bytes before scanned_ are known to hold no line feed: after "ab" the search resumes at 2 when
  // "c\n" arrives. Taking a line resets it, as the rest is unsearched.
  auto nl = buf_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buf_.size();
    return std::nullopt;
  }
  std::string l = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  scanned_ = 0;
  return l;
}

std::optional<std::string> UnixClient::line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto l = takeLine()) return l;
    if (eof_ || !fill(deadline)) return std::nullopt;
  }
}

bool UnixClient::closedWithoutMore(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && buf_.empty() && fill(deadline)) {
  }
  return eof_ && buf_.empty();
}

bool UnixClient::silent(std::chrono::milliseconds quiet) {
  // A single fill is enough, because either data or a close ends the silence.
  fill(std::chrono::steady_clock::now() + quiet);
  return !eof_ && buf_.empty();
}

bool UnixClient::drainUntilClosed(std::vector<std::string>& lines,
                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto l = takeLine()) {
      lines.push_back(std::move(*l));
      continue;
    }
    // An unfinished last line stays in buf_ and is not added to `lines`.
    if (eof_) return true;
    if (!fill(deadline)) return false;
  }
}

bool UnixClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) {
    eof_ = true;
    return true;
  }
  // Rounding up makes a remaining 0.3 ms wait 1 ms; rounding down would give 0 and report a
  // timeout early.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
  } else {
    buf_.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

std::string exchangeAs(uid_t uid, gid_t gid, const std::string& socketPath, const std::string& text,
                       int lines, pid_t* childPid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "<pipe failed>";
  pid_t pid = fork();
  if (pid == 0) {
    gid_t groups[] = {100};
    // Groups and group id change first, since giving up the root user id also gives up the right
    // to change them.
    if (setgroups(1, groups) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      // _exit skips the exit handlers and stdio buffers copied from the test process. Codes 10, 11
      // and 12 tell identity, connection and send failures apart.
      _exit(10);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      _exit(12);
    }
    char buf[4096];
    size_t len = 0;
    int seen = 0;
    while (seen < lines && len < sizeof buf) {
      ssize_t n = read(fd, buf + len, sizeof buf - len);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) seen += buf[len + i] == '\n';
      len += static_cast<size_t>(n);
    }
    (void)!write(out[1], buf, len);
    _exit(0);
  }
  // Without this the parent's own write end would keep the read loop from seeing the child's end
  // of file.
  close(out[1]);
  if (childPid) *childPid = pid;
  std::string got;
  char chunk[4096];
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 30000) > 0) {
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    got += "<child failed: " + std::to_string(WEXITSTATUS(status)) + ">";
  }
  return got;
}

}  // namespace tq::testing
