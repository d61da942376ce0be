#include "core/task.h"

namespace tq {

CancelFunc startTask(std::function<void(std::stop_token)> fn) {
  std::stop_source src;
  std::thread([fn = std::move(fn), tok = src.get_token()] { fn(tok); }).detach();
  return [src]() mutable { src.request_stop(); };
}

void startDetached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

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
