// Long-running tasks, cancellable waits and bounded channels.
//
// A task runs on a thread of its own with a stop token; its cancel function
// requests the stop and returns at once (nobody waits for the task to end).
// Every wait a task makes takes the token, so cancelling wakes it. Flow runs
// are plain detached jobs that are never cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tq {

using CancelFunc = std::function<void()>;

// Starts `fn` on a detached thread; the returned function cancels it.
CancelFunc startTask(std::function<void(std::stop_token)> fn);

// Runs `fn` on a thread of its own that nothing cancels. The thread is
// reused: when a job ends, its thread waits a while for the next one instead
// of exiting, and a new thread is made only when no finished one is waiting.
// A job keeps its thread for its whole life, so a job that blocks never holds
// up another. Throws std::system_error when no thread can be made.
void startDetached(std::function<void()> fn);

// How many finished threads are waiting for a job (for tests and tools).
size_t idleDetachedThreads();

// How long a finished thread waits for another job before it exits (default
// 5 s). Applies to waits that begin after the call.
void setDetachedIdleTimeout(std::chrono::milliseconds d);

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
    }
    cv_.notify_one();
    return Offer::Sent;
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

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // guarded by mu_
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace tq
