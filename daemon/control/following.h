// "follow_flow" on a connection: the runs' log lines and ends, gathered on
// the threads that log and end the runs, and written out by the event loop.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/value.h"
#include "flows/executor.h"

namespace tq {

// What the runs of one request said and have not been written yet. Filled
// from any thread; `wake` is called (under the feed's lock: it must only hand
// work to the loop) when something arrives while nothing waited.
class FollowFeed {
 public:
  // Lines held for a client that reads slower than the runs log; past this
  // they are counted and dropped (the run's end says how many).
  static constexpr size_t kMaxPendingLines = 1000;

  explicit FollowFeed(std::function<void()> wake) : wake_(std::move(wake)) {}

  void pushLine(const std::string& runId, std::string_view line);
  void pushEnd(const std::string& runId, const std::string& flowId,
               const std::optional<RunOutcome>& outcome);
  // What waits; the next arrival calls `wake` again.
  std::deque<Value> take();

 private:
  void pushLocked(Value message);

  const std::function<void()> wake_;
  std::mutex mu_;
  // guarded by mu_
  std::deque<Value> messages_;
  size_t lines_ = 0;  // run_log messages in messages_
  size_t droppedLines_ = 0;
  bool woken_ = false;  // a wake is under way: the loop has not taken yet
};

struct Following {
  ~Following() { tap.reset(); }  // no line reaches the feed after this

  std::string runId;
  size_t runs = 0;
  size_t ended = 0;
  std::shared_ptr<FollowFeed> feed;
  std::unique_ptr<LogTap> tap;
  // The connection's output was full when the feed had messages: they are
  // taken once it has room.
  bool waitingForRoom = false;
};

}  // namespace tq
