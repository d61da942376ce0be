// A wall clock that tests can step: preloaded into the daemon
// (LD_PRELOAD), it adds an offset to every reading of the real-time clock
// and makes waits for a real-time deadline follow the offset, as waits
// follow a clock that an administrator sets. The offset, in nanoseconds, is
// the first eight bytes of the file named by TQ_WALL_CLOCK_FILE (shared
// memory: a change is seen at once); without the variable it is zero.
//
// Only the real-time clock moves; the monotonic clocks stay as they are, as
// they do when the system clock is set.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);
using CondClockwait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);

ClockGettime realClockGettime() {
  static ClockGettime fn = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return fn;
}

CondClockwait realCondClockwait() {
  static CondClockwait fn =
      reinterpret_cast<CondClockwait>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
  return fn;
}

const std::atomic<int64_t>* offsetCell() {
  static const std::atomic<int64_t>* cell = []() -> const std::atomic<int64_t>* {
    const char* path = std::getenv("TQ_WALL_CLOCK_FILE");
    if (!path) return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const std::atomic<int64_t>*>(p);
  }();
  return cell;
}

int64_t offset() {
  const std::atomic<int64_t>* cell = offsetCell();
  return cell ? cell->load(std::memory_order_relaxed) : 0;
}

constexpr int64_t kSecond = 1000000000;

int64_t toNs(const struct timespec& ts) { return int64_t{ts.tv_sec} * kSecond + ts.tv_nsec; }
struct timespec fromNs(int64_t ns) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / kSecond);
  ts.tv_nsec = static_cast<long>(ns % kSecond);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += kSecond;
    --ts.tv_sec;
  }
  return ts;
}

bool isRealTime(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

int64_t wallNow() {
  struct timespec ts {};
  realClockGettime()(CLOCK_REALTIME, &ts);
  return toNs(ts) + offset();
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
  int r = realClockGettime()(clock, ts);
  if (r == 0 && isRealTime(clock)) *ts = fromNs(toNs(*ts) + offset());
  return r;
}

int gettimeofday(struct timeval* tv, void*) noexcept {
  const int64_t ns = wallNow();
  tv->tv_sec = static_cast<time_t>(ns / kSecond);
  tv->tv_usec = static_cast<suseconds_t>((ns % kSecond) / 1000);
  return 0;
}

time_t time(time_t* out) noexcept {
  const time_t now = static_cast<time_t>(wallNow() / kSecond);
  if (out) *out = now;
  return now;
}

}  // extern "C"

namespace {

// A wait for a real-time deadline waits on the monotonic clock in slices of
// at most 10 ms, looking at the shifted clock between them, so a step of the
// offset is noticed as a step of the system clock would be.
int waitForWallTime(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  const int64_t until = toNs(*deadline);
  for (;;) {
    const int64_t left = until - wallNow();
    if (left <= 0) return ETIMEDOUT;
    struct timespec mono {};
    realClockGettime()(CLOCK_MONOTONIC, &mono);
    const struct timespec slice = fromNs(toNs(mono) + (left < 10000000 ? left : 10000000));
    int r = realCondClockwait()(cond, mutex, CLOCK_MONOTONIC, &slice);
    if (r != ETIMEDOUT) return r;
  }
}

}  // namespace

extern "C" {

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* deadline) {
  if (!isRealTime(clock)) return realCondClockwait()(cond, mutex, clock, deadline);
  return waitForWallTime(cond, mutex, deadline);
}

// The C++ library waits for a system_clock deadline here. A wait without a
// clock is on the condition variable's own clock, taken to be the real-time
// clock (the default, which every condition variable of the daemon keeps).
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
  return waitForWallTime(cond, mutex, deadline);
}

}  // extern "C"
