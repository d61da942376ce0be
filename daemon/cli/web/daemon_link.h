// One connection of the page's server to the daemon's control socket.
//
// The verbs' client connects and authenticates; from then on this reads the
// stream itself, so that every wait also ends when `wakeFd` (an eventfd of
// the caller: a stop, new work) becomes readable, and values that arrive
// together in one read are each delivered.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "cli/client.h"
#include "control/json_stream.h"
#include "control/protocol.h"
#include "core/value.h"
#include "engine/cli.h"

namespace tq::web {

class DaemonLink {
 public:
  // Connects and authenticates with the secret of the options' folder. The
  // verbs' client prints why it failed to standard error; the error here is
  // the short form the page shows.
  static std::expected<std::unique_ptr<DaemonLink>, std::string> open(const CommandLine& options);

  // Over a connected and authenticated descriptor (for tests).
  explicit DaemonLink(UniqueFd fd);

  enum class Read { Value, Closed, Woken, TimedOut };

  // The next value from the daemon. Values already buffered come first,
  // without waiting. Closed: the daemon ended the connection or sent
  // something that is not JSON.
  Read next(Value& out, int wakeFd, std::chrono::milliseconds timeout);

  bool send(const SocketRequest& request);

  // Sends `request` and waits for its answer, skipping pushed messages.
  // The error is the daemon's own text for a refusal ("unknown run"), or
  // what went wrong on the way.
  std::expected<VarMap, std::string> ask(const SocketRequest& request, int wakeFd,
                                         std::chrono::milliseconds timeout);

  int fd() const { return fd_; }

 private:
  explicit DaemonLink(std::unique_ptr<cli::ControlClient> client);

  std::unique_ptr<cli::ControlClient> client_;  // owns the descriptor when opened
  UniqueFd own_;                                // owns it otherwise
  int fd_ = -1;
  JsonFramer framer_;
  std::string text_;
};

// The verbs' client was made for one thread: reading the secret swaps the
// process's log sink for a while. The page's server opens connections from
// several threads, one at a time under this lock (so does anything else of
// it that swaps the sink).
std::mutex& clientSetupMutex();

// The text the page shows when the daemon cannot be reached, for the exit
// status the verbs' client gave.
std::string linkError(int status, const std::string& socketPath);

}  // namespace tq::web
