#include "core/json_locate.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(JsonLocate, FindsValuesKeysAndElementsByPath) {
  const std::string text =
      "{\"data\": [\n"
      "  {\"id\": \"a\", \"s\": \"x,]}\\\"\"},\n"
      "  {\"id\": \"b\",\n"
      "   \"steps\": [1, {\"k\\u00e9y\": [true], \"id\": 1, \"id\": 2}],\n"
      "   \"\u00e9\": 0, \"a b\": null}\n"
      "]}";
  struct Case {
    std::string where;
    bool atKey;
    size_t line, column;
  };
  const Case cases[] = {
      {"", false, 1, 1},
      {"data", false, 1, 10},
      {"data", true, 1, 2},
      {"data[0]", false, 2, 3},
      {"data[0].s", false, 2, 20},
      // Strings holding brackets and escaped quotes are skipped whole.
      {"data[1]", false, 3, 3},
      {"data[1].steps[1]", false, 4, 17},
      // Escapes in keys are decoded; a repeated key is found at its last place.
      {"data[1].steps[1][\"k\u00e9y\"]", true, 4, 18},
      {"data[1].steps[1].id", true, 4, 47},
      // Columns count characters, not bytes.
      {"data[1][\"a b\"]", true, 5, 12},
      // A path that goes on past what exists: the deepest part that does.
      {"data[1].steps[7]", false, 4, 13},
      {"data[1].nothing", false, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    JsonPos p = locateJson(text, parseJsonPath(c.where), c.atKey);
    EXPECT_EQ(p.line, c.line);
    EXPECT_EQ(p.column, c.column);
  }
}

TEST(JsonLocate, ParsesTheLoadersPathNotation) {
  JsonPath p = parseJsonPath(R"(data["a.b\"c"][12].steps)");
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].key, "data");
  EXPECT_TRUE(p[1].isKey);
  EXPECT_EQ(p[1].key, "a.b\"c");
  EXPECT_FALSE(p[2].isKey);
  EXPECT_EQ(p[2].index, 12u);
  EXPECT_EQ(p[3].key, "steps");
}

}  // namespace
}  // namespace tq
