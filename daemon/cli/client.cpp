/*
 * Carries a verb's requests to the daemon over a Unix stream socket, as JSON values in both
 * directions. open() connects and, if asked to, sends the secret as the first message, handing out
 * a client only once the daemon has answered ok. After that ask() pairs one request with one
 * answer, using send() and next() beneath it.
 */
#include "cli/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/verb.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sys.h"
#include "engine/engine.h"

namespace tq::cli {

namespace {

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

}  // namespace

// Reads the secret through an Engine, with the same options the command line gave. Failure is not
// reported by the return type: the secret may be empty, and `problem` then holds the reason.
ClientSecret loadClientSecret(const CommandLine& options) {
  EngineOptions eo;
  eo.configPathStatic = options.configDir;
  eo.socketPath = options.socketPath;
  Engine engine(eo);
  // The loader logs its failures for the daemon; here they become the
  // reason given when the daemon refuses.
  std::string logged;
  setLogSink([&logged](std::string_view line) {
    if (logged.empty()) logged = std::string(line);
  });
  Status found =
      options.configDir.empty() ? engine.DiscoverUser() : engine.SetUser(options.configDir);
  Status loaded = found ? engine.LoadSecret() : found;
  // The sink refers to the local `logged`, so it must be gone before this function returns.
  setLogSink({});
  ClientSecret out{engine.SharedSecret(), {}};
  // The folder is tested first because `loaded` is a copy of `found` when discovery failed; the
  // other order would blame secret.json.
  if (!found) {
    out.problem = "no configuration folder found (give one with -c)";
  } else if (!loaded) {
    out.problem = fmt::format("no secret read from {}/secret.json: {}", engine.session().ConfigPath,
                              loaded.error().message);
  } else if (out.secret.empty()) {
    out.problem = fmt::format("{}/secret.json holds no shared_secret", engine.session().ConfigPath);
  }
  return out;
}

std::expected<std::unique_ptr<ControlClient>, int> ControlClient::open(const CommandLine& options,
                                                                       bool authenticate) {
  const std::string& path = options.socketPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, as the copy below takes size() + 1 bytes. With the 108
  // bytes Linux gives sun_path, a path of 107 passes and one of 108 is turned away.
  if (path.size() >= sizeof addr.sun_path) {
    say(fmt::format("trellquind not running: connect {}: {}", path, errnoText(ENAMETOOLONG)));
    return std::unexpected(kExitNotRunning);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    say(fmt::format("trellquind: socket: {}", errnoText(errno)));
    return std::unexpected(kExitFailed);
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved at once, since later calls may change errno.
    int err = errno;
    if (err == EACCES || err == EPERM) {
      say(fmt::format("trellquind: no access to {}: {}", path, errnoText(err)));
      return std::unexpected(kExitAuthFailed);
    }
    say(fmt::format("trellquind not running: connect {}: {}", path, errnoText(err)));
    return std::unexpected(kExitNotRunning);
  }
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ControlClient> client(new ControlClient(std::move(fd)));
  if (!authenticate) return client;

  ClientSecret secret = loadClientSecret(options);
  // The secret is written as a JSON string, so quotes or backslashes in it cannot break the
  // message. An empty one is sent as well, leaving the decision to the daemon.
  std::string hello = "{\"secret\":";
  appendJsonString(hello, secret.secret);
  hello += "}\n";
  auto answer = client->send(hello) ? client->next() : std::nullopt;
  std::optional<SocketResponse> response;
  if (answer) {
    if (auto r = decodeSocketResponse(*answer)) response = std::move(*r);
  }
  if (!response || !response->ok) {
    // A local reason for a missing secret comes before the daemon's refusal, which would only be
    // its consequence.
    std::string why = !secret.problem.empty() ? secret.problem
                                              : (response ? "the daemon refused the secret"
                                                          : "the daemon closed the connection");
    say(fmt::format("authentication failed: {}", why));
    return std::unexpected(kExitAuthFailed);
  }
  return client;
}

// The kernel may take only part of the text: if 60 of 100 bytes go out, the next round sends the
// other 40. MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the
// process.
bool ControlClient::send(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<Value> ControlClient::next() {
  auto value = reader_.next();
  if (!value) {
    // A value with a bad number is skipped and the next one read; any other end of the reader
    // gives nullopt.
    if (value.error() == JsonStreamReader::End::BadNumber) return next();
    return std::nullopt;
  }
  return std::move(*value);
}

std::expected<VarMap, int> ControlClient::ask(const SocketRequest& request, std::string_view what) {
  if (what.empty()) what = request.cmd;
  if (send(encodeSocketRequest(request))) {
    while (auto value = next()) {
      if (!value->isMap()) continue;
      const VarMap& object = value->asMap();
      // The key "ok" is what marks an answer, so the first object holding it settles the request,
      // even if it cannot be decoded.
      if (!object.contains("ok")) continue;  // a pushed message
      auto response = decodeSocketResponse(*value);
      if (response && response->ok) return object;
      say(fmt::format("trellquind: {} refused: {}", what,
                      response ? response->error : "unreadable answer"));
      return std::unexpected(kExitFailed);
    }
  }
  // Reached when the send failed as well as when the connection ended before an answer.
  say(fmt::format("trellquind: {} failed: the daemon closed the connection", what));
  return std::unexpected(kExitFailed);
}

SocketRequest request(std::string cmd, std::string trigger, std::string flow, VarMap vars) {
  SocketRequest r;
  r.cmd = std::move(cmd);
  r.trigger = std::move(trigger);
  r.flow = std::move(flow);
  r.vars = std::move(vars);
  return r;
}

void printLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fputs(out.c_str(), stdout);
  // Output to a pipe is buffered in blocks, so without the flush a reader would see lines late.
  std::fflush(stdout);
}

// Text that does not parse is reported with the decoder's message; valid JSON of another kind,
// such as [1], is reported as "got [1]". The status from usageError is dropped, so the caller must
// choose its exit status on nullopt.
std::optional<VarMap> parseVars(std::string_view text, std::string_view verb) {
  auto vars = decodeJson(text);
  if (vars && vars->isMap()) return vars->asMap();
  usageError(fmt::format("-p needs a JSON object: {}",
                         vars ? "got " + std::string(text) : vars.error().message),
             verb);
  return std::nullopt;
}

}  // namespace tq::cli
