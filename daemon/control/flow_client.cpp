#include "control/flow_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/json_stream.h"
#include "control/protocol.h"
#include "core/json.h"
#include "core/sys.h"

namespace tq {

namespace {

// Connects to the control socket; the descriptor, or none with errno set.
UniqueFd connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    fd.reset();
    errno = err;
    return {};
  }
  return fd;
}

// Sends the whole text; a failure shows up as a missing answer.
void sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The next answer, or nothing when none could be read or decoded.
std::optional<SocketResponse> readResponse(JsonStreamReader& reader) {
  auto value = reader.next();
  if (!value) return std::nullopt;
  auto response = decodeSocketResponse(*value);
  if (!response) return std::nullopt;
  return std::move(*response);
}

}  // namespace

bool startedNoRun(const SocketResponse& answer) {
  auto run = answer.data.find("run");
  if (run == answer.data.end()) return false;  // a daemon that does not say
  auto runs = run->second.find("runs");
  return runs != run->second.end() && runs->second.kind() == Kind::Float64 &&
         runs->second.asFloat64() == 0;
}

int execFlow(const std::string& socketPath, const std::string& secret, const std::string& flowId,
             const VarMap& vars) {
  UniqueFd conn = connectUnix(socketPath);
  const int fd = conn.get();
  if (!conn) {
    std::fprintf(stderr, "trellquind not running: connect %s: %s\n", socketPath.c_str(),
                 errnoText(errno).c_str());
    return 1;
  }
  JsonStreamReader reader(fd);

  std::string hello = "{\"secret\":";
  appendJsonString(hello, secret);
  hello += "}\n";
  sendAll(fd, hello);
  auto auth = readResponse(reader);
  if (!auth || !auth->ok) {
    std::fputs("authentication failed\n", stderr);
    return 1;
  }

  SocketRequest request;
  request.cmd = "execute_flow";
  request.flow = flowId;
  request.vars = vars;
  sendAll(fd, encodeSocketRequest(request));
  auto answer = readResponse(reader);
  if (!answer || !answer->ok) {
    std::fprintf(stderr, "execute_flow failed: %s\n", answer ? answer->error.c_str() : "");
    return 1;
  }
  // The daemon says how many runs it started; none: no flow has the id.
  if (startedNoRun(*answer)) {
    std::fputs("execute_flow failed: unknown flow\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace tq
