#include "shaping/regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>
#include <vector>

#include "shaping/payload.h"
#include "shaping/string_transform.h"

namespace tq {
namespace {

TEST(RegexCache, CompilesOncePerRecordAndOnlyForTheTextItWasFilledWith) {
  RegexSlot slot;
  std::vector<std::shared_ptr<const re2::RE2>> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&] { s = cachedRegex(&slot, "(a+)b"); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen.front().get());
  EXPECT_TRUE(RE2::FullMatch("aab", *seen.front()));

  // Another text (a pattern with placeholders expanded differently, or a
  // record changed after its first use) is compiled on its own.
  auto other = cachedRegex(&slot, "c+");
  EXPECT_NE(other.get(), seen.front().get());
  EXPECT_TRUE(RE2::FullMatch("cc", *other));
  EXPECT_EQ(cachedRegex(&slot, "(a+)b").get(), seen.front().get());
  EXPECT_NE(cachedRegex(nullptr, "(a+)b").get(), seen.front().get());
}

TEST(RegexCache, APatternThatDoesNotCompileGivesItsErrorOnEveryUse) {
  DataSource source;
  source.Pattern = "(unclosed";
  for (int i = 0; i < 2; ++i) {
    auto r = parsePayload("regex", "x", source.Pattern, "", source.PatternRegex.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "missing ): (unclosed");
  }
  // A copy shares the slot; changed after the first use, it is not misled.
  DataSource copy = source;
  copy.Pattern = "(?P<n>\\d+)";
  auto r = parsePayload("regex", "v 42", copy.Pattern, "", copy.PatternRegex.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("n"), Value("42"));
}

}  // namespace
}  // namespace tq
