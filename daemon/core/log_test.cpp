#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "testing/process_figures.h"

namespace tq {
namespace {

TEST(Log, PrefixIsLocalDateAndTime) {
  std::string p = logPrefix(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << p;
}

TEST(Log, CaptureSeesEveryLineFromManyThreads) {
  LogCapture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 500; ++i) logf("[{}] worker - line {}", t, i);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(cap.lines().size(), 2000u);
  EXPECT_EQ(cap.count("[3] worker - line "), 500u);
  EXPECT_TRUE(cap.waitFor("line 499", std::chrono::milliseconds(10)));
}

// Values are cut where they are logged; a line that brings a long one all
// the same is cut as a whole, the same way.
TEST(Log, CutsALineLongerThanTheLimit) {
  LogCapture cap;
  const std::string value(3 * kMaxLogLine, 'v');
  logf("sensor - payload: {}", value);
  logf("sensor - payload: {}", value.substr(0, 100));
  ASSERT_EQ(cap.lines().size(), 2u);
  EXPECT_EQ(cap.lines()[0], cutText("sensor - payload: " + value, kMaxLogLine));
  EXPECT_EQ(cap.lines()[1], "sensor - payload: " + value.substr(0, 100));
}

// A Value is logged as its summary; its whole text is never made.
TEST(Log, PrintsValuesCut) {
  LogCapture cap;
  const Value big(List(1 << 20, Value(0.0)));
  logf("[{}] vars: {} and {:>4}", 7, big, Value(1.5));
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"[7] vars: " + cutValueText(big) + " and  1.5"});
}

TEST(Log, WritesWholeLinesToStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 50; ++i) logLine(std::string(200, 'x'));
    });
  }
  for (auto& t : ts) t.join();
  dup2(saved, STDERR_FILENO);
  close(fds[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d x{200})");
  size_t count = 0, pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(pos, nl - pos), line));
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, 200u);  // 44 KB: fits the pipe without a reader
}

TEST(Log, ControlCharactersCannotBreakOrForgeALine) {
  const std::string text =
      "[1] x - value: a\nYYYY/MM/DD [2] forged\r\tb\x01\x1b[2J\x7f\\n Stra\xc3\x9f"
      "e";
  const std::string want =
      "[1] x - value: a\\nYYYY/MM/DD [2] forged\\r\\tb\\x01\\x1b[2J\\x7f\\n Stra\xc3\x9f"
      "e";
  {
    LogCapture cap;
    logLine(text);
    logLine(std::string("nul\0byte", 8));
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{want, "nul\\x00byte"}));
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  logLine(text);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_TRUE(all.ends_with(want + "\n")) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
}

// Exit statuses of the buffered log's child process (below).
enum BufferedLogResult {
  kLinesOk = 0,
  kLinesMissing = 10,
  kLinesOutOfOrder,
  kFlushMissed,
  kWriterLeft
};

using testing::processThreads;

// Runs in a child process of its own.
int checkBufferedLog(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  // A thread sanitizer starts a thread of its own with the first thread
  // made: counted here, before the writer.
  std::thread([] {}).join();
  const size_t threadsBefore = processThreads();
  startBufferedLog();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 500; ++i) logf("[{}] worker - line {}", t, i);
    });
  }
  for (auto& t : ts) t.join();
  auto read = [&] {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Written by the log's own task, without a flush.
  std::this_thread::sleep_for(kLogDelay * 40);
  std::istringstream lines(read());
  std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(\d)\] worker - line (\d+))");
  int next[4] = {0, 0, 0, 0};
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch m;
    if (!std::regex_match(line, m, shape)) return kLinesMissing;
    int t = std::stoi(m[1]);
    if (std::stoi(m[2]) != next[t]++) return kLinesOutOfOrder;
  }
  if (count != 2000) return kLinesMissing;
  logLine("last words");
  flushLog();
  if (!read().ends_with(" last words\n")) return kFlushMissed;
  // Stopping writes what waits and joins the writer: the process is back to
  // the threads it had, and lines are written at once, in order.
  logLine("waiting");
  stopBufferedLog();
  logLine("direct");
  const std::string all = read();
  const size_t lastLine = all.size() < 2 ? std::string::npos : all.rfind('\n', all.size() - 2);
  if (!all.ends_with(" direct\n") || lastLine == std::string::npos ||
      !std::string_view(all).substr(0, lastLine).ends_with(" waiting")) {
    return kFlushMissed;
  }
  return processThreads() == threadsBefore ? kLinesOk : kWriterLeft;
}

// A death test forks the test program without running it again (an emulated
// armhf program cannot be started again); death tests run before all others,
// so no thread of another test is forked with it.
TEST(LogDeathTest, BufferedLinesAreWrittenWholeInOrderAndOnFlush) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string file = ::testing::TempDir() + "buffered-log.txt";
  EXPECT_EXIT(std::_Exit(checkBufferedLog(file)), ::testing::ExitedWithCode(kLinesOk), "");
  std::remove(file.c_str());
}

}  // namespace
}  // namespace tq
