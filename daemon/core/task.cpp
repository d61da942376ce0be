#include "core/task.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace tq {
namespace {

// Threads that finished a job and wait for another. Each waits on its own
// condition variable, so a hand-over wakes exactly the thread that gets the
// job. The most recently idle thread is taken first; the ones left at the
// bottom of the stack time out and exit once a burst is over.
//
// A hand-over notifies after the pool's lock is released, so the woken
// thread does not wake only to wait for that lock. That is safe because a
// worker's record outlives its thread: records are kept and given to new
// threads, and a late notification reaching a record's next thread is only
// a spurious wake-up.
class DetachedPool {
 public:
  void start(std::function<void()> fn) {
    Worker* w = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
        w->job = std::move(fn);
      }
    }
    if (w != nullptr) {
      w->cv.notify_one();
      return;
    }
    {
      std::lock_guard lock(mu_);
      w = recordLocked();
    }
    try {
      std::thread([this, w, fn = std::move(fn)]() mutable { loop(*w, std::move(fn)); }).detach();
    } catch (...) {
      std::lock_guard lock(mu_);
      spare_.push_back(w);
      throw;
    }
  }

  size_t idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  std::atomic<std::chrono::milliseconds> timeout{std::chrono::seconds(5)};

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> job;  // guarded by mu_
  };

  // A record for a new thread: a spare one, or a new one kept for good.
  Worker* recordLocked() {
    if (!spare_.empty()) {
      Worker* w = spare_.back();
      spare_.pop_back();
      return w;
    }
    return records_.emplace_back(std::make_unique<Worker>()).get();
  }

  void loop(Worker& w, std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;  // the job's captures die before the thread is idle
      std::unique_lock lock(mu_);
      idle_.push_back(&w);
      if (!w.cv.wait_for(lock, timeout.load(), [&] { return w.job != nullptr; })) {
        std::erase(idle_, &w);
        spare_.push_back(&w);
        const bool lastIdle = idle_.empty();
        lock.unlock();
        // A burst of runs is over: what its threads allocated and freed stays
        // in the allocator's per-thread arenas until it is handed back here.
        if (lastIdle) malloc_trim(0);
        return;
      }
      job = std::move(w.job);
      w.job = nullptr;
    }
  }

  mutable std::mutex mu_;
  std::vector<Worker*> idle_;                     // guarded by mu_
  std::vector<Worker*> spare_;                    // guarded by mu_: records without a thread
  std::vector<std::unique_ptr<Worker>> records_;  // guarded by mu_; never shrinks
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

TaskSet::~TaskSet() { joinAll(); }

Status TaskSet::start(std::string key, std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  for (Task& t : tasks_) {
    if (!t.retired && t.key == key) {
      t.thread.request_stop();
      t.retired = true;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread th([fn = std::move(fn), done](std::stop_token st) {
      fn(st);
      done->store(true, std::memory_order_release);
    });
    tasks_.push_back(Task{std::move(key), std::move(th), std::move(done)});
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

void TaskSet::stopAll() {
  std::lock_guard lock(mu_);
  for (Task& t : tasks_) {
    t.thread.request_stop();
    t.retired = true;
  }
  reapLocked();
}

bool TaskSet::stop(std::string_view key) {
  std::lock_guard lock(mu_);
  bool found = false;
  for (Task& t : tasks_) {
    if (!t.retired && t.key == key) {
      t.thread.request_stop();
      t.retired = true;
      found = true;
    }
  }
  reapLocked();
  return found;
}

bool TaskSet::contains(std::string_view key) const {
  std::lock_guard lock(mu_);
  for (const Task& t : tasks_) {
    if (!t.retired && t.key == key && !t.done->load(std::memory_order_acquire)) return true;
  }
  return false;
}

std::vector<std::string> TaskSet::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Task& t : tasks_) {
    if (!t.retired) out.push_back(t.key);
  }
  return out;
}

size_t TaskSet::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Task& t : tasks_) {
    if (!t.retired && !t.done->load(std::memory_order_acquire)) ++n;
  }
  return n;
}

void TaskSet::joinAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (Task& t : all) t.thread.request_stop();
  for (Task& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Joins the threads that have ended (the join is immediate for them) and
// forgets those that were stopped.
void TaskSet::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      if (it->retired) {
        it = tasks_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void StopWaker::Signal::operator()() const noexcept {
  if (fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

StopWaker::StopWaker(std::stop_token st)
    : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), callback_(std::move(st), Signal{fd_.get()}) {}

WaitResult waitFd(int fd, short events, const StopWaker& waker, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const bool limited = timeout.count() >= 0;
  const auto deadline = Clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
  for (;;) {
    int ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    struct pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(fds, waker.fd() >= 0 ? 2 : 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Error;
    }
    if (fds[1].revents & POLLIN) return WaitResult::Stopped;
    if (n == 0) return WaitResult::TimedOut;
    if (fds[0].revents) return WaitResult::Ready;
  }
}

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
