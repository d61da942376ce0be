// The daemon's one logger. Every line goes to standard error in a single
// write, prefixed with the local date and time "YYYY/MM/DD HH:MM:SS " and ended
// with a line feed. Safe from any number of threads: lines never interleave.
// One logged text is always one line: control characters in it (which names,
// paths, values and command output may bring) are written out as "\n", "\r",
// "\t" and "\xHH" (other bytes below 0x20, and 0x7f), for standard error and
// for a sink alike.
// There are no levels; log texts are part of the interface and are written by
// callers exactly as specified. Outside values in a line are cut
// (core/text.h): logf prints a Value as its summary, callers cut texts with
// cutText; a line longer than kMaxLogLine all the same is cut as a whole in
// the same way, so that no value, however it got into a line, makes the log
// hold or write more.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/text.h"

namespace tq {

inline constexpr size_t kMaxLogLine = 64 * 1024;

void logLine(std::string_view text);

// From now on lines for standard error are gathered and written by a task of
// their own, in one write per few milliseconds instead of one per line: a
// flow run logs several lines, and a write each was most of what a busy
// daemon spent. A line waits at most kLogDelay; when a lot is waiting, the
// logging thread writes it itself (the writer cannot keep up, so the callers
// wait, as they did without the task). Lines keep their order. Called by the
// daemon with its signals blocked. The logger owns the task: stopBufferedLog
// writes what waits, ends the task and joins it; from then on lines are
// written at once again.
inline constexpr std::chrono::milliseconds kLogDelay{5};
void startBufferedLog();
void stopBufferedLog();
// Writes every line logged so far. Safe from any thread, any number of times.
void flushLog();

// `text` with its control characters written out as described above.
std::string escapeLogText(std::string_view text);

namespace detail {
// A Value goes into a line as its summary (cutValueText): values in log
// lines are mostly outside input, and the whole text of a large one is
// never made.
template <typename T>
decltype(auto) logArgument(T&& a) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Value>) {
    return cutValueText(a);
  } else {
    return std::forward<T>(a);
  }
}
}  // namespace detail

template <typename... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::vformat(fmt::string_view(f), fmt::make_format_args(detail::logArgument(args)...)));
}

// The prefix for a given moment, e.g. "2026/12/15 11:35:14 ".
std::string logPrefix(std::chrono::system_clock::time_point t);

// Receives each line's text (without prefix and line feed) instead of
// standard error. Passing an empty function restores standard error.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

// Sees every logged line's text (control characters written out, without
// prefix and line feed) while it lives, besides standard error or the sink.
// The function runs under the logger's lock: it must be quick and must not
// log. Used to follow the lines of one flow run.
class LogTap {
 public:
  explicit LogTap(std::function<void(std::string_view)> fn);
  ~LogTap();
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

 private:
  std::function<void(std::string_view)> fn_;
};

// Test helper: captures every line logged while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains `part`.
  bool contains(std::string_view part) const;
  size_t count(std::string_view part) const;
  // Waits until some line contains `part`; false after `timeout`.
  bool waitFor(std::string_view part, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  // On the heap: a capture on the stack would leave its mutex's address to
  // whatever the next test puts there, and ThreadSanitizer (which sees no
  // end of a stack mutex) would join the two in its lock-order graph.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;  // guarded by mu
  };
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

}  // namespace tq
