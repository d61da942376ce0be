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

// A thread of the pool and its hand-over slot. Records are kept for the life
// of the pool and given to new threads, so a hand-over that notifies after
// the pool's lock was released never reaches a record that is gone: at worst
// it wakes the record's next thread for nothing.
struct WorkerPool::Worker {
  std::condition_variable cv;
  std::function<void()> job;  // guarded by mu_
  std::thread thread;
};

WorkerPool::WorkerPool(Limits limits)
    : maxThreads_(limits.maxThreads == 0 ? 1 : limits.maxThreads),
      queueSize_(limits.queueSize),
      idleTimeout_(limits.idleTimeout) {}

WorkerPool::~WorkerPool() {
  wait();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
  }
  for (auto& w : records_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

WorkerPool::Outcome WorkerPool::submit(std::function<void()> job) {
  for (int attempt = 0;; ++attempt) {
    Worker* w = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ++dropped_;
        return Outcome::Dropped;
      }
      if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        ++running_;
        highWater_ = std::max(highWater_, running_ + queue_.size());
      } else if (running_ >= maxThreads_) {
        if (queue_.size() >= queueSize_) {
          ++dropped_;
          return Outcome::Dropped;
        }
        queue_.push_back(std::move(job));
        highWater_ = std::max(highWater_, running_ + queue_.size());
        return Outcome::Queued;
      } else {
        w = recordLocked();
        w->job = std::move(job);
        ++running_;
        highWater_ = std::max(highWater_, running_ + queue_.size());
        try {
          w->thread = std::thread([this, w] { loop(*w); });
          return Outcome::Started;
        } catch (const std::system_error&) {
          job = std::move(w->job);
          w->job = nullptr;
          spare_.push_back(w);
          --running_;
          // A job that ends takes a queued one; with none under way, try
          // again for a while before giving up.
          if (running_ > 0 && queue_.size() < queueSize_) {
            queue_.push_back(std::move(job));
            return Outcome::Queued;
          }
          if (attempt >= 10) {
            ++dropped_;
            if (running_ == 0 && queue_.empty()) idleCv_.notify_all();
            return Outcome::NoThread;
          }
          w = nullptr;
        }
      }
    }
    if (w != nullptr) {
      // Notified after the lock is released, so the woken thread does not
      // wake only to wait for it.
      w->cv.notify_one();
      return Outcome::Started;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt, 6)));
  }
}

WorkerPool::Worker* WorkerPool::recordLocked() {
  // A thread that ended is joined before its record is used again; it holds
  // no lock any more, so the join is immediate.
  if (!ended_.empty()) {
    for (Worker* w : ended_) {
      if (w->thread.joinable()) w->thread.join();
      spare_.push_back(w);
    }
    ended_.clear();
  }
  if (!spare_.empty()) {
    Worker* w = spare_.back();
    spare_.pop_back();
    return w;
  }
  return records_.emplace_back(std::make_unique<Worker>()).get();
}

void WorkerPool::loop(Worker& w) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> job = std::move(w.job);
    w.job = nullptr;
    lock.unlock();
    job();
    job = nullptr;  // the job's captures die before the thread is idle
    lock.lock();
    if (!queue_.empty()) {
      w.job = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    if (--running_ == 0) idleCv_.notify_all();
    idle_.push_back(&w);
    w.cv.wait_for(lock, idleTimeout_.load(), [&] { return w.job != nullptr || stopping_; });
    if (w.job != nullptr) continue;  // the hand-over took it off the idle list
    std::erase(idle_, &w);
    ended_.push_back(&w);
    const bool lastIdle = idle_.empty() && !stopping_;
    lock.unlock();
    // A burst is over: what its threads allocated and freed stays in the
    // allocator's per-thread arenas until it is handed back here.
    if (lastIdle) malloc_trim(0);
    return;
  }
}

void WorkerPool::wait() {
  std::unique_lock lock(mu_);
  idleCv_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

bool WorkerPool::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idleCv_.wait_for(lock, timeout, [&] { return running_ == 0 && queue_.empty(); });
}

size_t WorkerPool::inProgress() const {
  std::lock_guard lock(mu_);
  return running_ + queue_.size();
}

uint64_t WorkerPool::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t WorkerPool::highWater() const {
  std::lock_guard lock(mu_);
  return highWater_;
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return records_.size() - spare_.size() - ended_.size();
}

size_t WorkerPool::idleThreads() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void WorkerPool::setIdleTimeout(std::chrono::milliseconds d) { idleTimeout_.store(d); }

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
