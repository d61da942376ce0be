// The verbs' side of the control socket: connecting, authenticating with the
// secret of the configuration folder (found the way -e finds it), asking and
// reading answers and pushed messages. Failures print one line to standard
// error and carry the exit status the verb ends with.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "control/json_stream.h"
#include "control/protocol.h"
#include "core/sys.h"
#include "engine/cli.h"

namespace tq::cli {

// The shared secret of the configuration folder named by -c, or of the
// discovered user's folder. `problem` says why it is empty, if it is.
struct ClientSecret {
  std::string secret;
  std::string problem;
};
ClientSecret loadClientSecret(const CommandLine& options);

class ControlClient {
 public:
  // Connects to the socket of `options`, and authenticates when
  // `authenticate` is set. On failure a line went to standard error:
  //   "trellquind not running: connect PATH: ERROR"     kExitNotRunning
  //   "trellquind: no access to PATH: ERROR"            kExitAuthFailed
  //   "authentication failed: ..."                      kExitAuthFailed
  static std::expected<std::unique_ptr<ControlClient>, int> open(const CommandLine& options,
                                                                 bool authenticate = true);
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Sends `request` and reads its answer (skipping pushed messages). An
  // answer with "ok" false prints "trellquind: WHAT refused: ERROR" and gives
  // kExitFailed; so does a connection that ends without an answer. WHAT is
  // `what`, or the command.
  std::expected<VarMap, int> ask(const SocketRequest& request, std::string_view what = {});

  // The next JSON value from the daemon; nullopt when the connection ended.
  std::optional<Value> next();

  int fd() const { return fd_.get(); }

 private:
  explicit ControlClient(UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}
  bool send(std::string_view text);

  UniqueFd fd_;
  JsonStreamReader reader_;
};

}  // namespace tq::cli

namespace tq::cli {

// A request for `cmd` with the given fields.
SocketRequest request(std::string cmd, std::string trigger = {}, std::string flow = {},
                      VarMap vars = {});

// Writes `line` and a line feed to standard output and flushes it.
void printLine(std::string_view line);

// Decodes the text of -p: a JSON object. Anything else is a usage error of
// `verb` (printed; nullopt returned).
std::optional<VarMap> parseVars(std::string_view text, std::string_view verb);

}  // namespace tq::cli
