#include "core/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/text.h"

namespace tq {

namespace {
std::mutex gMu;
LogSink gSink;                                                    // guarded by gMu
std::vector<const std::function<void(std::string_view)>*> gTaps;  // guarded by gMu

// The buffered log (startBufferedLog). Writes are taken in turn under
// gWriteMu, and the lines under gMu in the same turn, so they keep their
// order; gWriteMu is always taken before gMu.
constexpr size_t kBatch = 16 * 1024;        // the writer does not wait for more
constexpr size_t kMaxPending = 256 * 1024;  // the logging thread writes itself
std::mutex gWriteMu;
std::condition_variable gPendingCv;  // with gMu
bool gBuffered = false;              // guarded by gMu
bool gWriterStop = false;            // guarded by gMu
std::string gPending;                // guarded by gMu
// The writer task; started and joined under gWriterMu, which is taken before
// gWriteMu and gMu.
std::mutex gWriterMu;
std::thread gWriter;  // guarded by gWriterMu

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

namespace {

// Appends the prefix for `t`. It changes once a second: each thread keeps the
// last one.
void appendPrefix(std::string& out, std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  thread_local time_t cachedSecs = -1;
  thread_local char cached[32];
  thread_local size_t cachedLen = 0;
  if (secs != cachedSecs) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    int n =
        std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedLen = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof cached - 1);
    cachedSecs = secs;
  }
  out.append(cached, cachedLen);
}

}  // namespace

std::string logPrefix(std::chrono::system_clock::time_point t) {
  std::string out;
  appendPrefix(out, t);
  return out;
}

namespace {

bool isControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Appends `text` with its control characters written out, so that no value
// in a line can end it or start a forged one.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    // Plain text goes in whole runs.
    auto plain = std::find_if(text.begin(), text.end(), isControl);
    out.append(text.begin(), plain);
    if (plain == text.end()) return;
    const char c = *plain;
    text.remove_prefix(static_cast<size_t>(plain - text.begin()) + 1);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        auto u = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0xf];
      }
    }
  }
}

}  // namespace

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

void logLine(std::string_view text) {
  std::string cut;
  if (text.size() > kMaxLogLine) {
    cut = cutText(text, kMaxLogLine);
    text = cut;
  }
  std::unique_lock lock(gMu);
  if (gSink || !gTaps.empty()) {
    std::string escaped;
    if (std::any_of(text.begin(), text.end(), isControl)) {
      escaped = escapeLogText(text);
      text = escaped;
    }
    for (const auto* tap : gTaps) (*tap)(text);
    if (gSink) {
      gSink(text);
      return;
    }
  }
  if (gBuffered) {
    const size_t before = gPending.size();
    appendPrefix(gPending, std::chrono::system_clock::now());
    appendEscaped(gPending, text);
    gPending.push_back('\n');
    const size_t after = gPending.size();
    lock.unlock();
    if (after >= kMaxPending) {
      flushLog();
    } else if (before == 0 || (before < kBatch && after >= kBatch)) {
      gPendingCv.notify_one();
    }
    return;
  }
  std::string line = logPrefix(std::chrono::system_clock::now());
  appendEscaped(line, text);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line.data(), line.size());
}

void flushLog() {
  std::lock_guard write(gWriteMu);
  // The buffers take turns, so neither is grown again for every batch.
  static std::string spare;  // guarded by gWriteMu
  std::string batch = std::move(spare);
  batch.clear();
  {
    std::lock_guard lock(gMu);
    batch.swap(gPending);
  }
  if (!batch.empty()) writeAll(STDERR_FILENO, batch.data(), batch.size());
  // Kept even when a burst grew it: growing a buffer again after every
  // burst would spread its copies over the arenas of the threads that log.
  spare = std::move(batch);
}

void startBufferedLog() {
  std::lock_guard owner(gWriterMu);
  if (gWriter.joinable()) return;
  {
    std::lock_guard lock(gMu);
    gWriterStop = false;
  }
  try {
    gWriter = std::thread([] {
      std::unique_lock lock(gMu);
      for (;;) {
        gPendingCv.wait(lock, [] { return !gPending.empty() || gWriterStop; });
        if (gWriterStop) return;
        gPendingCv.wait_for(lock, kLogDelay,
                            [] { return gPending.size() >= kBatch || gWriterStop; });
        lock.unlock();
        flushLog();
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    return;  // out of threads: every line is written at once, as before
  }
  std::lock_guard lock(gMu);
  gBuffered = true;
}

void stopBufferedLog() {
  std::lock_guard owner(gWriterMu);
  if (!gWriter.joinable()) return;
  {
    std::lock_guard lock(gMu);
    gWriterStop = true;
  }
  gPendingCv.notify_all();
  gWriter.join();
  // What waits goes out before any line written directly: those are written
  // under gMu, held here until the switch is done.
  std::lock_guard write(gWriteMu);
  std::lock_guard lock(gMu);
  gBuffered = false;
  writeAll(STDERR_FILENO, gPending.data(), gPending.size());
  gPending.clear();
}

LogTap::LogTap(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {
  std::lock_guard lock(gMu);
  gTaps.push_back(&fn_);
}

LogTap::~LogTap() {
  std::lock_guard lock(gMu);
  std::erase(gTaps, &fn_);
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(gMu);
  gSink = std::move(sink);
}

LogCapture::LogCapture() {
  setLogSink([state = state_.get()](std::string_view l) {
    {
      std::lock_guard lock(state->mu);
      state->lines.emplace_back(l);
    }
    state->cv.notify_all();
  });
}

LogCapture::~LogCapture() { setLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool LogCapture::contains(std::string_view part) const { return count(part) > 0; }

size_t LogCapture::count(std::string_view part) const {
  std::lock_guard lock(state_->mu);
  return static_cast<size_t>(
      std::count_if(state_->lines.begin(), state_->lines.end(),
                    [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

bool LogCapture::waitFor(std::string_view part, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  });
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace tq
