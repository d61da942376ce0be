#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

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

}  // namespace
}  // namespace tq
