#include "shaping/payload_cost.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "shaping/payload.h"

// Counts what operator new hands out, so a test can see the most memory a
// call holds at once.
namespace {
std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t live = gLive.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLive.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace tq {
namespace {

std::string repeat(std::string_view head, std::string_view unit, std::string_view tail,
                   size_t size) {
  std::string s(head);
  while (s.size() < size) s += unit;
  return s.append(tail);
}

// The estimate is never below what extraction really holds at its peak, for
// the shapes that decode into the most memory per byte, including a list one
// element past a power of two (its storage is being doubled).
TEST(PayloadCost, NeverBelowThePeakOfExtraction) {
  constexpr size_t kSize = 128 << 10;
  struct Case {
    const char* name;
    std::string format, payload, delimiter;
  };
  std::string numbers = "{\"a\":[";
  for (int i = 0; i < (1 << 16); ++i) numbers += "0,";
  numbers += "0]}";
  std::string keys = "{";
  for (int i = 0; keys.size() < kSize; ++i) keys += "\"k" + std::to_string(i) + "\":1,";
  keys += "\"z\":1}";
  const Case cases[] = {
      {"zeros", "json", repeat("{\"a\":[", "0,", "0]}", kSize), ""},
      {"power of two plus one", "", numbers, ""},
      {"top-level keys", "json", keys, ""},
      {"records", "json",
       repeat("{\"r\":[", R"({"temperature":21.5,"name":"kitchen sensor no. 1"},)", "{}]}", kSize),
       ""},
      {"empty texts", "json", repeat("{\"a\":[", "\"\",", "\"\"]}", kSize), ""},
      {"long texts", "json", repeat("{\"a\":[", "\"0123456789abcdefgh\",", "\"\"]}", kSize), ""},
      {"empty objects", "json", repeat("{\"a\":[", "{},", "{}]}", kSize), ""},
      {"empty lists", "json", repeat("{\"a\":[", "[],", "[]]}", kSize), ""},
      {"split", "split", std::string(kSize, ','), ","},
      {"conf", "conf", repeat("", "k=v\n", "", kSize), ""},
      {"conf sections", "conf", repeat("", "[s]\nk=v\n", "", kSize), ""},
      {"raw", "raw", std::string(kSize, 'x'), ""},
  };
  for (const Case& c : cases) {
    const size_t before = gLive.load();
    gPeak = before;
    auto parsed = parsePayload(c.format, c.payload, "", c.delimiter);
    const size_t peak = gPeak.load() - before;
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    EXPECT_GE(payloadCost(c.format, c.payload, c.delimiter), peak) << c.name;
  }
}

}  // namespace
}  // namespace tq
