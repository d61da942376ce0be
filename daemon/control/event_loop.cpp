/*
 * Wraps epoll and an eventfd-backed queue, so that other threads can hand closures to the loop's
 * thread. A post signals the eventfd, wait() reports it under kMailboxKey, and takePosted() clears
 * the signal and takes the whole queue. Queue, closed flag and signal change together under the
 * mailbox's mutex.
 */
#include "control/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace tq {

bool EventLoop::Mailbox::post(std::function<void()> work) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // Only a post that finds the queue empty signals: three posts before a take cost one write.
    first = work_.empty();
    work_.push_back(std::move(work));
    // Written under the lock, so the loop never misses the wake-up of work
    // it has not taken yet; once waiting work is there, a wake-up is too.
    if (first) {
      const uint64_t one = 1;
      (void)!::write(wakeFd_.get(), &one, sizeof one);
    }
  }
  return true;
}

EventLoop::EventLoop() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epollFd_ || !wake) return;
  const int fd = wake.get();
  mailbox_ = std::shared_ptr<Mailbox>(new Mailbox(std::move(wake)));
  // Without a mailbox ok() is false, so a failed registration shows up like a failed descriptor.
  if (!add(fd, kMailboxKey, EPOLLIN)) mailbox_.reset();
}

EventLoop::~EventLoop() { closeMailbox(); }

bool EventLoop::add(int fd, uint64_t key, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::modify(int fd, uint64_t key, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) { ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

int EventLoop::wait(std::span<epoll_event> events, std::chrono::milliseconds timeout) {
  // A 90,000 ms timeout is cut to 60,000, so a result of 0 may come before the caller's own
  // deadline.
  const int ms =
      timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), 60'000));
  int n = ::epoll_wait(epollFd_.get(), events.data(), static_cast<int>(events.size()), ms);
  if (n < 0 && errno == EINTR) return 0;
  return n;
}

std::vector<std::function<void()>> EventLoop::takePosted() {
  std::vector<std::function<void()>> work;
  if (!mailbox_) return work;
  std::lock_guard lock(mailbox_->mu_);
  // The eventfd is non-blocking, so a take with nothing posted returns at once instead of stalling
  // with the lock held.
  uint64_t count = 0;
  (void)!::read(mailbox_->wakeFd_.get(), &count, sizeof count);
  work.swap(mailbox_->work_);
  return work;
}

void EventLoop::closeMailbox() {
  if (!mailbox_) return;
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mailbox_->mu_);
    mailbox_->closed_ = true;
    dropped.swap(mailbox_->work_);
  }
}  // what was dropped is destroyed here, without the lock

}  // namespace tq
