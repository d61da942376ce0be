// Long-running tasks, cancellable waits and bounded channels.
//
// A task runs on a thread of its own with a stop token. A TaskSet owns the
// threads of one family's tasks: stopping requests every task to end and
// returns at once (nobody waits for the task to end), and destroying the set
// joins them. Every wait a task makes takes the token, so a stop wakes it;
// waits on descriptors poll a StopWaker's descriptor beside their own. Flow
// runs are plain jobs that are never cancelled, run by a WorkerPool. Every
// thread has one owner that joins it: nothing here detaches a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/sys.h"

namespace tq {

// The long-running tasks of one owner (a trigger family, a connection). Each
// task has a key (a data source id, a broker address) and a thread of its own.
//
// stopAll() requests every task to stop and forgets the keys without waiting:
// a family's stop during a reload must not wait for a task that is blocked in
// a library call. The threads are joined when the set is destroyed (or reaped
// earlier once they have ended), so an owner that goes away never leaves a
// thread behind. Safe to call from any thread; a task must not destroy its
// own set.
class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `fn` under `key`. A key already running is stopped first (it keeps
  // running until it notices). Fails, with the system's reason, when no
  // thread can be made.
  Status start(std::string key, std::function<void(std::stop_token)> fn);
  // Requests every running task to stop; the keys are forgotten at once.
  void stopAll();
  // Requests the task under `key` to stop and forgets it; false when absent.
  bool stop(std::string_view key);
  // Whether a task started under `key` (and not stopped) is still running.
  bool contains(std::string_view key) const;
  // Keys of the tasks started and not stopped since, ended or not, in the
  // order they were started.
  std::vector<std::string> keys() const;
  // How many of those are still running.
  size_t running() const;
  // Requests every task to stop and waits until all have ended.
  void joinAll();

 private:
  struct Task {
    std::string key;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    bool retired = false;  // stopped and forgotten, waiting to be joined
  };
  void reapLocked();

  mutable std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

// An eventfd that becomes readable when `st` is stopped, for poll() beside
// the descriptor a task waits on. Closing a descriptor does not wake a thread
// blocked reading it; this does.
class StopWaker {
 public:
  explicit StopWaker(std::stop_token st);
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;
  // -1 when no eventfd could be made (the error is in errno).
  int fd() const { return fd_.get(); }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept;
  };
  UniqueFd fd_;
  std::stop_callback<Signal> callback_;
};

enum class WaitResult { Ready, Stopped, TimedOut, Error };

// Waits until `fd` has one of `events` (POLLIN, POLLOUT), the stop is
// requested or `timeout` passes (negative: no limit). Interrupted waits are
// resumed. On Error, errno says why.
WaitResult waitFd(int fd, short events, const StopWaker& waker,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

// A pool of threads for jobs that nothing cancels (flow runs, a server's
// long requests). At most `maxThreads` jobs run at once, each on a thread of
// the pool; more wait in a queue of `queueSize` and start in order as jobs
// end; past the queue a job is refused. Threads are reused: one that finished
// its job takes the next waiting job, or waits up to `idleTimeout` for a new
// one before it ends. A job keeps its thread for its whole life, so a job
// that blocks never holds up another.
//
// The pool owns its threads: destroying it waits for every job, queued ones
// included, and joins every thread. Jobs must not destroy their own pool.
// Safe to call from any thread.
class WorkerPool {
 public:
  // Dropped: the queue is full; NoThread: no thread could be made for a
  // while and none runs to take the job later.
  enum class Outcome { Started, Queued, Dropped, NoThread };
  struct Limits {
    size_t maxThreads = 1;
    size_t queueSize = 0;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(5);
  };

  explicit WorkerPool(Limits limits);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `job` on an idle or a new thread, or queues it; refused (Dropped
  // or NoThread) otherwise.
  Outcome submit(std::function<void()> job);
  // Waits until no job runs or waits.
  void wait();
  // The same with a limit; false when jobs still run after `timeout`.
  bool waitFor(std::chrono::milliseconds timeout);

  // Jobs running or waiting.
  size_t inProgress() const;
  // Jobs refused since construction.
  uint64_t dropped() const;
  // The most jobs running or waiting at once, since construction.
  size_t highWater() const;
  // Threads of the pool, and how many of them wait for a job.
  size_t threads() const;
  size_t idleThreads() const;
  // How long an idle thread waits for a job before it ends; applies to waits
  // that begin after the call.
  void setIdleTimeout(std::chrono::milliseconds d);

 private:
  struct Worker;
  void loop(Worker& w);
  // A record for a new thread: a spare one, or a new one kept for good.
  Worker* recordLocked();

  const size_t maxThreads_;
  const size_t queueSize_;
  std::atomic<std::chrono::milliseconds> idleTimeout_;

  mutable std::mutex mu_;
  std::condition_variable idleCv_;  // with mu_: nothing runs or waits any more
  // guarded by mu_
  size_t running_ = 0;  // jobs under way, each on a thread of its own
  std::deque<std::function<void()>> queue_;
  std::vector<Worker*> idle_;                     // threads waiting for a job, the most recent last
  std::vector<Worker*> ended_;                    // threads that ended and are not joined yet
  std::vector<Worker*> spare_;                    // records without a thread
  std::vector<std::unique_ptr<Worker>> records_;  // never shrinks
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  size_t highWater_ = 0;
};

// Sleeps for `d` or until a stop is requested; false when stopped.
bool sleepFor(std::stop_token st, std::chrono::nanoseconds d);
// Sleeps until `t` (system clock) or until a stop is requested.
bool sleepUntil(std::stop_token st, std::chrono::system_clock::time_point t);

enum class Offer { Sent, Full, Closed };

// A bounded queue. trySend never blocks; receive waits; close and trySend
// exclude each other, so nothing is ever offered to a closed channel. After
// close, receive still returns what was queued, then nothing.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Offer trySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Offer::Closed;
      if (queue_.size() >= capacity_) return Offer::Full;
      queue_.push_back(std::move(v));
      if (queue_.size() > highWater_) highWater_ = queue_.size();
      if (queue_.size() == 1 && ready_) ready_();
    }
    cv_.notify_one();
    return Offer::Sent;
  }

  // The next item if one is queued, without waiting.
  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  // Calls `fn` whenever an item arrives in the empty channel and when the
  // channel is closed, for a reader that waits on something else (an event
  // loop) and takes items with tryReceive. `fn` runs under the channel's
  // lock: it must be quick and must not use the channel. Once this returns,
  // the function it replaced is not called any more.
  void setReadyHook(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    ready_ = std::move(fn);
  }

  // The next item; nullopt once the channel is closed and drained, or when a
  // stop is requested.
  std::optional<T> receive(std::stop_token st) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, st, [&] { return !queue_.empty() || closed_; })) return std::nullopt;
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  // Like receive without a stop token.
  std::optional<T> receive() {
    std::stop_source never;
    return receive(never.get_token());
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (ready_) ready_();
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // The most items the channel has held at once.
  size_t highWater() const {
    std::lock_guard lock(mu_);
    return highWater_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // guarded by mu_
  std::deque<T> queue_;
  bool closed_ = false;
  size_t highWater_ = 0;
  std::function<void()> ready_;
};

}  // namespace tq
