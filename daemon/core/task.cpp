#include "core/task.h"

#include <atomic>
#include <memory>
#include <vector>

namespace tq {
namespace {

// Threads that finished a job and wait for another. Each waits on its own
// condition variable, so a hand-over wakes exactly the thread that gets the
// job. The most recently idle thread is taken first; the ones left at the
// bottom of the stack time out and exit once a burst is over.
class DetachedPool {
 public:
  void start(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(fn);
        // Notified under the lock: the worker may time out and go away the
        // moment the lock is released without a job in hand.
        w->cv.notify_one();
        return;
      }
    }
    auto w = std::make_unique<Worker>();
    w->job = std::move(fn);
    std::thread([this, w = std::move(w)]() mutable { loop(*w); }).detach();
  }

  size_t idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  std::atomic<std::chrono::milliseconds> timeout{std::chrono::seconds(5)};

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> job;  // guarded by mu_ while the worker is idle
  };

  void loop(Worker& w) {
    for (;;) {
      std::function<void()> job = std::move(w.job);
      w.job = nullptr;
      job();
      job = nullptr;  // the job's captures die before the thread is idle
      std::unique_lock lock(mu_);
      idle_.push_back(&w);
      if (!w.cv.wait_for(lock, timeout.load(), [&] { return w.job != nullptr; })) {
        std::erase(idle_, &w);
        return;
      }
    }
  }

  mutable std::mutex mu_;
  std::vector<Worker*> idle_;  // guarded by mu_
};

// Never destroyed: idle threads may still wait on it while the process exits.
DetachedPool& detachedPool() {
  static auto* pool = new DetachedPool;
  return *pool;
}

}  // namespace

CancelFunc startTask(std::function<void(std::stop_token)> fn) {
  std::stop_source src;
  std::thread([fn = std::move(fn), tok = src.get_token()] { fn(tok); }).detach();
  return [src]() mutable { src.request_stop(); };
}

void startDetached(std::function<void()> fn) { detachedPool().start(std::move(fn)); }

size_t idleDetachedThreads() { return detachedPool().idle(); }

void setDetachedIdleTimeout(std::chrono::milliseconds d) { detachedPool().timeout.store(d); }

bool sleepFor(std::stop_token st, std::chrono::nanoseconds d) {
  if (st.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

bool sleepUntil(std::stop_token st, std::chrono::system_clock::time_point t) {
  if (st.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, st, t, [] { return false; });
  return !st.stop_requested();
}

}  // namespace tq
