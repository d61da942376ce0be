/*
 * Carries requests to the daemon over its socket and cuts the returning bytes into JSON values.
 * DaemonLink::open gets an authenticated descriptor from the verbs' client; send writes to it,
 * next reads from it through the framer, and ask combines the two to find the answer among pushed
 * messages. Bytes left over from one read stay in the framer for the following call.
 */
#include "cli/web/daemon_link.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cli/verb.h"
#include "core/json.h"

namespace tq::web {

namespace {

// The longest value read from the daemon: a trace ring of many thousand runs
// fits; a peer that sends without end does not take all memory.
constexpr size_t kMaxValueBytes = 64 * 1024 * 1024;

const Value* field(const VarMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// The web verb compares against the text for a refused secret, so no other status may produce the
// same text.
std::string linkError(int status, const std::string& socketPath) {
  switch (status) {
    case cli::kExitNotRunning:
      return fmt::format("trellquind is not running (no daemon on {})", socketPath);
    case cli::kExitAuthFailed:
      return "the daemon refused the secret of the configuration folder";
    default:
      return fmt::format("cannot reach the daemon on {}", socketPath);
  }
}

std::mutex& clientSetupMutex() {
  static std::mutex mu;
  return mu;
}

std::expected<std::unique_ptr<DaemonLink>, std::string> DaemonLink::open(
    const CommandLine& options) {
  std::unique_lock lock(clientSetupMutex());
  auto client = cli::ControlClient::open(options);
  // The lock covers only the client's setup; the link made from it is used without the lock.
  lock.unlock();
  if (!client) return std::unexpected(linkError(client.error(), options.socketPath));
  return std::unique_ptr<DaemonLink>(new DaemonLink(std::move(*client)));
}

// fd_ is read from client_, which works because client_ is declared first in the class and so is
// initialised first.
DaemonLink::DaemonLink(std::unique_ptr<cli::ControlClient> client)
    : client_(std::move(client)), fd_(client_->fd()) {
  framer_.setLimit(kMaxValueBytes);
}

DaemonLink::DaemonLink(UniqueFd fd) : own_(std::move(fd)), fd_(own_.get()) {
  framer_.setLimit(kMaxValueBytes);
}

bool DaemonLink::send(const SocketRequest& request) {
  std::string text = encodeSocketRequest(request);
  std::string_view rest = text;
  // A stream socket may take only part of the text, so the loop drops what was written and sends
  // the rest; a signal that interrupts the call just repeats it.
  while (!rest.empty()) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

DaemonLink::Read DaemonLink::next(Value& out, int wakeFd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The framer is asked before the socket: when one read brought two values, the second is
    // returned by the next call without a poll that might wait for nothing.
    switch (framer_.next(text_)) {
      case JsonFramer::Next::Value: {
        auto v = decodeJson(text_, {.keepIntegers = true});
        if (v) {
          out = std::move(*v);
          return Read::Value;
        }
        // A number out of range spoils one value, not the stream.
        if (JsonStreamReader::decodeFailure(v.error()) == JsonStreamReader::End::BadNumber) {
          continue;
        }
        return Read::Closed;
      }
      case JsonFramer::Next::Malformed:
      case JsonFramer::Next::TooLarge:
        return Read::Closed;
      case JsonFramer::Next::NeedMore:
        break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fds[] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A deadline already past gives a negative remainder, which poll would take as no limit at
    // all; clamped to 0 it only checks what is ready.
    int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, std::max<int64_t>(0, left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Read::Closed;
    }
    // Waking wins over data that is ready at the same time; that data stays in the socket for a
    // later call. The caller has to drain wakeFd, or the next poll returns at once.
    if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return Read::Woken;
    if (r == 0) return Read::TimedOut;
    char chunk[16384];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Read::Closed;
    framer_.append(std::string_view(chunk, static_cast<size_t>(got)));
  }
}

std::expected<VarMap, std::string> DaemonLink::ask(const SocketRequest& request, int wakeFd,
                                                   std::chrono::milliseconds timeout) {
  if (!send(request)) return std::unexpected("the daemon closed the connection");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each round gets only what remains of the whole timeout: with 1000 ms allowed and a pushed
    // message after 300 ms, the next wait is about 700 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Value v;
    switch (next(v, wakeFd, left)) {
      case Read::Value:
        break;
      case Read::Closed:
        return std::unexpected("the daemon closed the connection");
      case Read::Woken:
        return std::unexpected("stopped");
      case Read::TimedOut:
        return std::unexpected("the daemon did not answer in time");
    }
    if (!v.isMap() || !field(v.asMap(), "ok")) continue;  // a pushed message
    const VarMap& answer = v.asMap();
    const Value* ok = field(answer, "ok");
    if (ok->kind() == Kind::Bool && ok->asBool()) return answer;
    const Value* error = field(answer, "error");
    return std::unexpected(error && error->isString() ? error->asString() : std::string("refused"));
  }
}

}  // namespace tq::web
