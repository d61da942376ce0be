// "follow_flow": a flow run whose log lines and outcome go back to the client
// that asked for it.
//
//   -> {"cmd":"follow_flow","flow":"ID","vars":{...}}
//   <- {"ok":false,"error":"missing flow"}  or  {"ok":false,"error":"unknown flow"}
//   <- {"ok":true,"data":{"run":{"run_id":"7","runs":1}}}
//   <- {"line":"[7] Execute - Flow ID started","run_id":"7","type":"run_log"}   (each log line)
//   <- {"errors":0,"flow_id":"ID","outcome":"finished","run_id":"7","type":"run_end",
//       "unrecovered":0}                                                        (each run)
//
// "runs" counts the runs started (flows that share the id each run); one
// "run_end" follows per run, its "outcome" being "finished", "ended" (an
// "end" target), "aborted" (the loop guard) or "dropped" (too many runs
// waiting). After the last one the connection takes requests again. A
// client that goes away stops the following, never the runs.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "control/unix_socket.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sys.h"

namespace tq {

namespace {

// Lines held for a client that reads slower than the run logs; past this
// they are counted and dropped.
constexpr size_t kMaxPendingLines = 1000;

struct Followed {
  explicit Followed(UniqueFd fd) : eventFd(std::move(fd)) {}

  void push(Value message) {
    {
      std::lock_guard lock(mu);
      messages.push_back(std::move(message));
    }
    wake();
  }
  void wake() const {
    uint64_t one = 1;
    (void)!::write(eventFd.get(), &one, sizeof one);
  }

  const UniqueFd eventFd;
  std::mutex mu;
  std::deque<Value> messages;  // guarded by mu
  size_t lines = 0;            // guarded by mu: run_log messages in `messages`
  size_t droppedLines = 0;     // guarded by mu
};

Value runEnd(const std::string& runId, const std::string& flowId,
             const std::optional<RunOutcome>& outcome, size_t droppedLines) {
  VarMap m{{"type", Value("run_end")},
           {"run_id", Value(runId)},
           {"flow_id", Value(flowId)},
           {"outcome", Value(outcome ? endName(outcome->end) : std::string_view("dropped"))},
           {"errors", Value(static_cast<double>(outcome ? outcome->errors : 0))},
           {"unrecovered", Value(static_cast<double>(outcome ? outcome->unrecovered : 0))}};
  if (droppedLines > 0) m.emplace("dropped_lines", Value(static_cast<double>(droppedLines)));
  return Value(std::move(m));
}

}  // namespace

bool UnixSocketServer::followFlow(const std::shared_ptr<SocketConnection>& conn,
                                  const SocketRequest& request) {
  SocketResponse response;
  if (request.flow.empty()) {
    response.error = "missing flow";
    return conn->writeLine(encodeSocketResponse(response));
  }
  UniqueFd efd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!efd) {
    response.error = "cannot follow a run: " + errnoText(errno);
    return conn->writeLine(encodeSocketResponse(response));
  }
  const int wakeFd = efd.get();
  auto followed = std::make_shared<Followed>(std::move(efd));
  const std::string runId = Engine::NewRunID();
  const std::string prefix = "[" + runId + "] ";
  size_t ended = 0;
  size_t runs = 0;
  {
    // The tap is in place before the runs start and gone before this
    // returns; the run-end callback may come later and only touches
    // `followed`.
    LogTap tap([followed, &prefix, &runId](std::string_view line) {
      if (!line.starts_with(prefix)) return;
      {
        std::lock_guard lock(followed->mu);
        if (followed->lines >= kMaxPendingLines) {
          ++followed->droppedLines;
          return;
        }
        ++followed->lines;
        followed->messages.push_back(Value(
            VarMap{{"type", Value("run_log")}, {"run_id", Value(runId)}, {"line", Value(line)}}));
      }
      followed->wake();
    });
    logf("handleUnixConn - following flow {}", request.flow);
    runs = engine_->ExecuteFlowFollowed(
        runId, request.flow, request.vars,
        [followed, runId](const std::string& flowId, std::optional<RunOutcome> outcome) {
          size_t dropped = 0;
          {
            std::lock_guard lock(followed->mu);
            dropped = std::exchange(followed->droppedLines, 0);
          }
          followed->push(runEnd(runId, flowId, outcome, dropped));
        });
    if (runs == 0) {
      response.error = "unknown flow";
      return conn->writeLine(encodeSocketResponse(response));
    }
    response.ok = true;
    response.data["run"] =
        VarMap{{"run_id", Value(runId)}, {"runs", Value(static_cast<double>(runs))}};
    if (!conn->writeLine(encodeSocketResponse(response))) return false;

    while (ended < runs) {
      pollfd fds[] = {{wakeFd, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}, {conn->fd(), POLLRDHUP, 0}};
      int r = ::poll(fds, 3, -1);
      if (r < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;                               // daemon stops
      if (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;  // client gone
      if (!(fds[0].revents & POLLIN)) continue;
      uint64_t count = 0;
      (void)!::read(wakeFd, &count, sizeof count);
      std::deque<Value> batch;
      {
        std::lock_guard lock(followed->mu);
        batch.swap(followed->messages);
        followed->lines = 0;
      }
      for (const Value& m : batch) {
        if (!conn->writeLine(encodeJson(m) + "\n")) return false;
        const VarMap& fields = m.asMap();
        if (auto t = fields.find("type"); t != fields.end() && t->second.asString() == "run_end") {
          ++ended;
        }
      }
    }
  }
  return true;
}

}  // namespace tq
