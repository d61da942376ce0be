// An epoll loop driven by one thread, and the way other threads hand it work.
//
// Descriptors are registered with a key of the owner's choosing, which epoll
// hands back with their events (so a descriptor number reused after a close
// never reaches the wrong record). Work from other threads is posted to the
// loop's mailbox and run on the loop's thread; the mailbox is shared with
// whoever posts, so work posted after the loop has gone is dropped instead of
// reaching it.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/sys.h"

namespace tq {

class EventLoop {
 public:
  class Mailbox {
   public:
    // Hands `work` to the loop's thread. False when the loop has closed its
    // mailbox (the work is dropped).
    bool post(std::function<void()> work);

   private:
    friend class EventLoop;
    explicit Mailbox(UniqueFd wakeFd) : wakeFd_(std::move(wakeFd)) {}
    const UniqueFd wakeFd_;  // eventfd, readable while work waits
    std::mutex mu_;
    std::vector<std::function<void()>> work_;  // guarded by mu_
    bool closed_ = false;                      // guarded by mu_
  };

  // The key under which wait() reports the mailbox's descriptor.
  static constexpr uint64_t kMailboxKey = ~uint64_t{0};

  EventLoop();
  ~EventLoop();  // closes the mailbox
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the epoll or event descriptor could not be made (errno says
  // why).
  bool ok() const { return epollFd_.valid() && mailbox_; }

  bool add(int fd, uint64_t key, uint32_t events);
  bool modify(int fd, uint64_t key, uint32_t events);
  void remove(int fd);

  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

  // Waits until a descriptor is ready or `timeout` passes (negative: no
  // limit); the ready ones are in the first N entries of `events`. A ready
  // mailbox shows up as kMailboxKey: then takePosted() gives the work.
  // Interrupted waits count as nothing ready; -1 on failure (errno).
  int wait(std::span<epoll_event> events, std::chrono::milliseconds timeout);
  std::vector<std::function<void()>> takePosted();

  // Drops what waits and refuses later posts.
  void closeMailbox();

 private:
  UniqueFd epollFd_;
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace tq
