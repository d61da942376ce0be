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
// client that goes away stops the following, never the runs. A following
// counts among its user's subscriptions while it lasts.
//
// The log tap and the runs' ends fill a feed on the threads that log and end
// the runs; the event loop writes what the feed holds whenever the client has
// room for it.
#include "control/following.h"
#include "control/unix_socket.h"
#include "core/json.h"
#include "core/log.h"

namespace tq {

void FollowFeed::pushLocked(Value message) {
  messages_.push_back(std::move(message));
  if (!woken_) {
    woken_ = true;
    wake_();
  }
}

void FollowFeed::pushLine(const std::string& runId, std::string_view line) {
  std::lock_guard lock(mu_);
  if (lines_ >= kMaxPendingLines) {
    ++droppedLines_;
    return;
  }
  ++lines_;
  pushLocked(
      Value(VarMap{{"type", Value("run_log")}, {"run_id", Value(runId)}, {"line", Value(line)}}));
}

void FollowFeed::pushEnd(const std::string& runId, const std::string& flowId,
                         const std::optional<RunOutcome>& outcome) {
  std::lock_guard lock(mu_);
  VarMap m{{"type", Value("run_end")},
           {"run_id", Value(runId)},
           {"flow_id", Value(flowId)},
           {"outcome", Value(outcome ? endName(outcome->end) : std::string_view("dropped"))},
           {"errors", Value(static_cast<double>(outcome ? outcome->errors : 0))},
           {"unrecovered", Value(static_cast<double>(outcome ? outcome->unrecovered : 0))}};
  if (droppedLines_ > 0) {
    m.emplace("dropped_lines", Value(static_cast<double>(droppedLines_)));
    droppedLines_ = 0;
  }
  pushLocked(Value(std::move(m)));
}

std::deque<Value> FollowFeed::take() {
  std::lock_guard lock(mu_);
  std::deque<Value> out;
  out.swap(messages_);
  lines_ = 0;
  woken_ = false;
  return out;
}

void UnixSocketServer::followFlow(Connection& c, const SocketRequest& request) {
  SocketResponse response;
  if (request.flow.empty()) {
    response.error = "missing flow";
    return answer(c, response);
  }
  if (limits_.full(c.uid(), PeerLimits::Kind::Subscription)) {
    limits_.reportFull(c.uid(), PeerLimits::Kind::Subscription);
    response.error = "too many subscriptions";
    return answer(c, response);
  }
  auto following = std::make_unique<Following>();
  following->runId = Engine::NewRunID();
  const std::string& runId = following->runId;
  following->feed = std::make_shared<FollowFeed>(
      [this, mailbox = std::weak_ptr<EventLoop::Mailbox>(loop_.mailbox()), id = c.id()] {
        if (auto m = mailbox.lock()) {
          m->post([this, id] {
            if (Connection* conn = find(id)) drainFollowing(*conn);
          });
        }
      });
  // The tap is in place before the runs start and gone when the following
  // ends; the run-end callbacks may come later and only touch the feed.
  following->tap = std::make_unique<LogTap>(
      [feed = following->feed, prefix = "[" + runId + "] ", runId](std::string_view line) {
        if (line.starts_with(prefix)) feed->pushLine(runId, line);
      });
  logf("handleUnixConn - following flow {}", request.flow);
  following->runs =
      engine_
          ->ExecuteFlow(runId, request.flow, request.vars,
                        [feed = following->feed, runId](const std::string& flowId,
                                                        std::optional<RunOutcome> outcome) {
                          feed->pushEnd(runId, flowId, outcome);
                        })
          .value_or(0);
  if (following->runs == 0) {
    following.reset();
    response.error = "unknown flow";
    return answer(c, response);
  }
  response.ok = true;
  response.data["run"] =
      VarMap{{"run_id", Value(runId)}, {"runs", Value(static_cast<double>(following->runs))}};
  limits_.add(c.uid(), PeerLimits::Kind::Subscription);
  c.following = std::move(following);
  // The answer goes out before anything the feed holds: the loop takes the
  // feed only when its wake-up comes round.
  answer(c, response);
}

void UnixSocketServer::drainFollowing(Connection& c) {
  Following* f = c.following.get();
  if (f == nullptr) return;
  if (c.pending() >= kOutputRoom) {
    f->waitingForRoom = true;  // taken once the client has read some
    return;
  }
  f->waitingForRoom = false;
  for (const Value& m : f->feed->take()) {
    c.queue(encodeJson(m) + "\n");
    const VarMap& fields = m.asMap();
    if (auto t = fields.find("type"); t != fields.end() && t->second.asString() == "run_end") {
      ++f->ended;
    }
  }
  if (f->ended >= f->runs) endFollowing(c);
  flush(c);
  if (!c.closed && !c.following) serve(c);  // requests again
}

void UnixSocketServer::endFollowing(Connection& c) {
  if (!c.following) return;
  c.following.reset();
  limits_.remove(c.uid(), PeerLimits::Kind::Subscription);
}

}  // namespace tq
