/*
 * Exercises the channel, the cancellable sleeps, the worker pool, the task set and the descriptor
 * wait through their public calls, with real threads and a real pipe. Latches hold jobs in place
 * so that counts can be checked while nothing moves. Short sleeps give another thread time to
 * reach its wait, and states that another thread brings about are polled for with a limit.
 */
#include "core/task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <vector>

#include "testing/process_figures.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ReportsFullAndClosed) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.trySend(1), Offer::Sent);
  EXPECT_EQ(ch.trySend(2), Offer::Sent);
  EXPECT_EQ(ch.trySend(3), Offer::Full);
  ch.close();
  // The channel is still full here, but trySend looks at the closed flag first, so the answer is
  // Closed and not Full.
  EXPECT_EQ(ch.trySend(4), Offer::Closed);
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Channel, ReadyHookFiresWhenTheEmptyChannelGetsAnItemAndAtClose) {
  Channel<int> ch(4);
  int calls = 0;
  ch.setReadyHook([&] { ++calls; });
  ch.trySend(1);
  ch.trySend(2);
  // Only the first item takes the queue from empty to one; the second makes its size 2 and fires
  // nothing.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ch.tryReceive(), 1);
  EXPECT_EQ(ch.tryReceive(), 2);
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
  ch.trySend(3);
  EXPECT_EQ(calls, 2);
  ch.close();
  EXPECT_EQ(calls, 3);
  ch.setReadyHook({});
  EXPECT_EQ(ch.tryReceive(), 3);
}

TEST(Channel, ReceiveWakesOnStop) {
  Channel<int> ch(1);
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_EQ(ch.receive(stop.get_token()), std::nullopt);
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  // Nothing was sent and the channel is open, so the receiver cannot have returned, whether or not
  // it has reached its wait yet.
  EXPECT_FALSE(done);
  stop.request_stop();
  t.join();
  EXPECT_TRUE(done);
}

TEST(Channel, ConcurrentProducersNeverLoseOrOverfillAndStopAtClose) {
  constexpr int kProducers = 4, kPerProducer = 20000;
  Channel<int> ch(100);
  std::atomic<int> sent{0}, full{0}, closed{0};
  // The consumer counts too, so all five threads start together.
  std::latch start(kProducers + 1);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) {
        switch (ch.trySend(i)) {
          case Offer::Sent:
            ++sent;
            break;
          case Offer::Full:
            ++full;
            break;
          case Offer::Closed:
            ++closed;
            break;
        }
      }
    });
  }
  int received = 0;
  std::thread consumer([&] {
    start.arrive_and_wait();
    while (ch.receive()) {
      ++received;
      EXPECT_LE(ch.size(), 100u);
      // At most 100 items are queued when this closes the channel and they are still delivered, so
      // received ends at no more than 5100.
      if (received == 5000) ch.close();
    }
  });
  for (auto& t : producers) t.join();
  // Needed when the consumer took fewer than 5000 items: it has not closed the channel then and
  // would wait in receive for good.
  ch.close();
  consumer.join();
  EXPECT_EQ(sent + full + closed, kProducers * kPerProducer);
  EXPECT_EQ(received, sent.load());
  // Of 80000 offers at most 5100 can be sent, so the others must have been refused.
  EXPECT_GT(full + closed, 0);
}

TEST(Tasks, StopWakesASleepingTask) {
  std::atomic<bool> woke{false};
  std::jthread task([&woke](std::stop_token st) { woke = !sleepFor(st, 1h); });
  // The stop may come before the task reaches sleepFor; the check at its start then returns false
  // as well, so the result does not depend on timing.
  task.request_stop();
  task.join();
  EXPECT_TRUE(woke);
}

TEST(Tasks, SleepEndsAfterItsDuration) {
  std::stop_source s;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepFor(s.get_token(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_TRUE(sleepUntil(s.get_token(), std::chrono::system_clock::now() + 10ms));
  s.request_stop();
  EXPECT_FALSE(sleepFor(s.get_token(), 1h));
}

// Waits up to two seconds for `pred`.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check, so that a change during the final sleep still counts.
  return pred();
}

using testing::processThreads;

TEST(WorkerPool, ReusesAFinishedThreadAndNeverMakesAJobWaitForAnother) {
  std::thread::id first, second;
  constexpr int kJobs = 16;
  std::latch ran(1), hold(1), ranAgain(1), allStarted(kJobs);
  // The latches are declared before the pool so that they outlive it, as its destructor waits for
  // jobs that use them. With a queue of 0 a job gets a thread or is refused; it can never be
  // queued.
  WorkerPool pool({.maxThreads = 64, .queueSize = 0});
  pool.submit([&] {
    first = std::this_thread::get_id();
    ran.count_down();
    hold.wait();
  });
  ran.wait();
  EXPECT_EQ(pool.idleThreads(), 0u);
  hold.count_down();
  // The thread puts itself on the idle list only after its job has returned, so the test waits for
  // that before it submits again.
  ASSERT_TRUE(eventually([&] { return pool.idleThreads() == 1; }));
  EXPECT_EQ(pool.submit([&] {
    second = std::this_thread::get_id();
    ranAgain.count_down();
  }),
            WorkerPool::Outcome::Started);
  ranAgain.wait();
  EXPECT_EQ(first, second);

  // Jobs that only end once all of them have started: each needs its own
  // thread, idle ones or new.
  for (int i = 0; i < kJobs; ++i) pool.submit([&] { allStarted.arrive_and_wait(); });
  EXPECT_TRUE(pool.waitFor(2s));
  EXPECT_EQ(pool.threads(), static_cast<size_t>(kJobs));
}

TEST(WorkerPool, JobsPastTheThreadsWaitInOrderAndPastTheQueueAreDropped) {
  std::vector<int> order;
  std::mutex mu;
  std::latch hold(1);
  {
    WorkerPool pool({.maxThreads = 1, .queueSize = 2});
    EXPECT_EQ(pool.submit([&] { hold.wait(); }), WorkerPool::Outcome::Started);
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(pool.submit([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      }),
                WorkerPool::Outcome::Queued);
    }
    // One job runs and two fill the queue, so this fourth one is refused. It counts in dropped but
    // leaves the high water mark at 3.
    EXPECT_EQ(pool.submit([] {}), WorkerPool::Outcome::Dropped);
    EXPECT_EQ(pool.inProgress(), 3u);
    EXPECT_EQ(pool.dropped(), 1u);
    EXPECT_EQ(pool.highWater(), 3u);
    hold.count_down();
  }  // waits for the queued jobs
  // Read without the mutex: the pool's destructor has joined the thread that wrote it.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(WorkerPool, IdleThreadsEndAfterTheTimeoutAndDestructionJoinsTheRest) {
  if (!testing::kThreadFigures) GTEST_SKIP() << "the emulator runs threads of its own";
  const size_t before = processThreads();
  {
    WorkerPool pool({.maxThreads = 8, .queueSize = 0, .idleTimeout = 100ms});
    // Five arrivals for four jobs: the fifth is the test's own, so no job can end before the
    // threads are counted.
    std::latch ran(5);
    for (int i = 0; i < 4; ++i) pool.submit([&] { ran.arrive_and_wait(); });
    EXPECT_EQ(processThreads(), before + 4);  // all four are held by the latch
    ran.count_down();
    EXPECT_TRUE(eventually([&] { return processThreads() == before; }));
    // A thread enters itself in the ended list before it exits, so 4 records less 4 ended leaves
    // 0.
    EXPECT_EQ(pool.threads(), 0u);

    // Threads made again reuse the records; a long timeout keeps them until
    // the pool goes.
    pool.setIdleTimeout(1h);
    std::latch again(3);
    for (int i = 0; i < 2; ++i) pool.submit([&] { again.arrive_and_wait(); });
    again.arrive_and_wait();
    pool.wait();
    // The first of the two submits joined the four ended threads and made their records spare. Two
    // were taken again, so 4 records less 2 spare leaves 2.
    EXPECT_EQ(pool.threads(), 2u);
  }
  // The destructor wakes the idle threads, so their timeout of an hour is not waited out.
  EXPECT_EQ(processThreads(), before);
}

TEST(TaskSet, StopAllReturnsAtOnceAndDestructionJoins) {
  std::atomic<int> ended{0};
  std::latch release(1);
  {
    TaskSet tasks;
    ASSERT_TRUE(tasks.start("a", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
    // A task that ignores its stop until released: stopAll must not wait for it.
    ASSERT_TRUE(tasks.start("b", [&](std::stop_token) {
      release.wait();
      ++ended;
    }));
    EXPECT_EQ(tasks.keys(), (std::vector<std::string>{"a", "b"}));
    // Task b ends only after the release below, so a stopAll that waited for it would never
    // return.
    tasks.stopAll();
    EXPECT_TRUE(tasks.keys().empty());
    EXPECT_FALSE(tasks.contains("a"));
    release.count_down();
  }  // joins both
  EXPECT_EQ(ended, 2);
}

TEST(TaskSet, EndedTasksKeepTheirKeyUntilStoppedAndARestartReplacesAKey) {
  TaskSet tasks;
  ASSERT_TRUE(tasks.start("once", [](std::stop_token) {}));
  for (int i = 0; i < 200 && tasks.running() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tasks.running(), 0u);
  // The task ended by itself: contains asks whether it still runs, while keys lists it until it is
  // stopped or replaced.
  EXPECT_FALSE(tasks.contains("once"));
  EXPECT_EQ(tasks.keys(), std::vector<std::string>{"once"});

  std::atomic<int> stoppedFirst{0};
  ASSERT_TRUE(tasks.start("k", [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    ++stoppedFirst;
  }));
  ASSERT_TRUE(tasks.start("k", [](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
  }));
  for (int i = 0; i < 200 && stoppedFirst == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stoppedFirst, 1);  // the first "k" was asked to stop
  EXPECT_TRUE(tasks.contains("k"));
  EXPECT_TRUE(tasks.stop("k"));
  // The first call retired the entry, and retired entries no longer match.
  EXPECT_FALSE(tasks.stop("k"));
}

TEST(WaitFd, EndsOnDataOnStopAndOnTimeOut) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  std::stop_source src;
  StopWaker waker(src.get_token());
  ASSERT_GE(waker.fd(), 0);
  EXPECT_EQ(waitFd(r.get(), POLLIN, waker, 10ms), WaitResult::TimedOut);
  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  EXPECT_EQ(waitFd(r.get(), POLLIN, waker, 1000ms), WaitResult::Ready);
  char c;
  // Takes the byte out again; otherwise the next wait would be Ready at once.
  ASSERT_EQ(::read(r.get(), &c, 1), 1);

  // A thread blocked in the wait is woken by the stop request.
  std::atomic<WaitResult> got{WaitResult::Error};
  // Without a timeout only the stop can end this wait, as the pipe is empty and its write end
  // stays open.
  std::thread t([&] { got = waitFd(r.get(), POLLIN, waker); });
  std::this_thread::sleep_for(20ms);
  src.request_stop();
  t.join();
  EXPECT_EQ(got, WaitResult::Stopped);

  // A waker made for a token that is already stopped is ready at once.
  StopWaker late(src.get_token());
  // When the stop came earlier, the stop callback runs while the waker is constructed, so its
  // eventfd is already readable.
  EXPECT_EQ(waitFd(r.get(), POLLIN, late), WaitResult::Stopped);
}

}  // namespace
}  // namespace tq
