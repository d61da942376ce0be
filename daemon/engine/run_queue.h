// The engine's flow runs: at most `maxRuns` under way at once, each on a
// thread of its own (threads are reused, see startDetached); more wait in a
// bounded queue and are started, in order, as runs end; past the queue a run
// is refused. A run is never cancelled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "engine/engine.h"

namespace tq {

class Engine::RunQueue {
 public:
  enum class Outcome { Started, Queued, Dropped };

  RunQueue(size_t maxRuns, size_t queueSize);

  // Starts `job` or queues it; Dropped when the queue is full or no thread
  // can be made for a while.
  Outcome submit(std::function<void()> job);
  // Waits until nothing is under way or queued.
  void wait();
  size_t inProgress() const;
  uint64_t dropped() const;
  size_t highWater() const;

 private:
  void work(std::function<void()> job);

  const size_t maxRuns_;
  const size_t queueSize_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  // guarded by mu_
  size_t active_ = 0;
  std::deque<std::function<void()>> queue_;
  uint64_t dropped_ = 0;
  size_t highWater_ = 0;  // the most under way plus waiting at once
};

}  // namespace tq
