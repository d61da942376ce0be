#include "engine/throttle_table.h"

#include <gtest/gtest.h>

#include <limits>

namespace tq {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using TimePoint = ThrottleTable::TimePoint;

// A pass's expiry is its moment plus the period; sums beyond what a time
// point holds must stay at the end they point to, not wrap around (which
// would drop the entry at once and let the next run through).
TEST(ThrottleTable, PeriodsReachingTheEndOfTimeStillBlock) {
  constexpr auto kMax = nanoseconds::max();
  const TimePoint now{std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}};
  const TimePoint late = TimePoint::max() - 1h;
  struct Case {
    const char* name;
    TimePoint first, second;
    nanoseconds period;
    bool secondPasses;
  } cases[] = {
      {"longest period", now, now + 1000h, kMax, false},
      {"near the end of time", late, late + 30min, 2h, false},
      {"near the end of time, period over", late, late + 59min, 30min, true},
  };
  for (const auto& c : cases) {
    ThrottleTable table;
    ASSERT_TRUE(table.pass("k", c.first, c.period)) << c.name;
    EXPECT_TRUE(table.contains("k")) << c.name;
    EXPECT_EQ(table.pass("k", c.second, c.period), c.secondPasses) << c.name;
  }
}

}  // namespace
}  // namespace tq
