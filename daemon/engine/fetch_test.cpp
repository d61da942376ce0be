/*
 * Checks FetchData against a table of sources served by test fetchers that echo the payload, so a
 * source's own settings decide each result. The constructor registers the fetchers and installs
 * the sources and value maps; the tests then only fetch, and need no waiting because FetchData
 * returns its result directly. They separate failures before the transformations, which leave no
 * result, from a failed transformation, which leaves a partial one.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "engine/engine.h"
#include "flows/test_config.h"

namespace tq {
namespace {

class FetchTest : public ::testing::Test {
 protected:
  FetchTest() {
    testconfig::registerEchoFetcher(engine);
    ValueMaps maps;
    // The map is keyed by the text "1" while the payload of "sh" holds the number 1; the lookup
    // still has to find "low".
    maps["levels"] = {{"1", Value("low")}};
    engine.setTables(testconfig::sources(R"([
        {"id": "bare", "type": "shell", "payload": "{\"x\": 1}"},
        {"id": "sh", "type": "shell", "enabled": false, "trigger": true,
         "payload": "{\"level\": 1}",
         "transformations": [{"type": "copy", "in": "params", "out": "params"},
                             {"type": "value_map", "in": "level", "out": "level", "map": "levels"}]},
        {"id": "file", "type": "file",
         "transformations": [{"type": "copy", "in": "params", "out": "params"}]},
        {"id": "partial", "type": "shell", "payload": "{\"a\": 1}",
         "transformations": [{"type": "copy", "in": "a", "out": "a"},
                             {"type": "copy", "in": "b", "out": "b"},
                             {"type": "copy", "in": "a", "out": "c"}]},
        {"id": "broken", "type": "shell", "command": "fail",
         "transformations": [{"type": "copy", "in": "a", "out": "a"}]},
        {"id": "clock", "type": "timer"},
        {"id": "shout", "type": "SHELL"}])"),
                     {}, {}, std::move(maps));
  }

  // Gives an empty text when there is no error, so comparing with "" checks for success and prints
  // the message otherwise.
  std::string error(const FetchResult& r) { return r.error ? r.error->message : ""; }

  const VarMap params{{"cmd", Value("ls")}};
  Engine engine;
  LogCapture log;
};

TEST_F(FetchTest, ResultIsWhatTheTransformationsWrite) {
  FetchResult r = engine.FetchData("r", "bare", params);
  EXPECT_EQ(error(r), "");
  // The payload's "x" is dropped because "bare" has no transformations. The result is an empty
  // map, not an absent one.
  EXPECT_EQ(r.result, VarMap{});

  // Disabled and trigger-only sources read alike; "shell" gets the
  // parameters, "file" does not; the engine's value maps are used.
  r = engine.FetchData("r", "sh", params);
  EXPECT_EQ(error(r), "");
  EXPECT_EQ(r.result, (VarMap{{"params", Value(params)}, {"level", Value("low")}}));
  r = engine.FetchData("r", "file", params);
  // "params" is still present but empty, because a fetcher that does not take the parameters is
  // handed an empty map.
  EXPECT_EQ(r.result, (VarMap{{"params", Value(VarMap{})}}));
}

TEST_F(FetchTest, Failures) {
  struct {
    const char* source;
    // "shout" shows that type names respect case, and "broken" that a failed fetch ends before its
    // transformation could write anything.
    const char* error;
  } cases[] = {
      {"nope", "source nope not found"},
      {"clock", "unsupported fetch type: timer"},
      {"shout", "unsupported fetch type: SHELL"},
      {"broken", "fetch failed"},
  };
  for (const auto& c : cases) {
    FetchResult r = engine.FetchData("r", c.source, params);
    EXPECT_EQ(error(r), c.error);
    EXPECT_FALSE(r.result.has_value()) << c.source;
  }
  // A failed transformation keeps the outputs before it.
  FetchResult r = engine.FetchData("r", "partial", params);
  EXPECT_EQ(error(r), "mandatory transformation failed for source partial");
  // "a" is written, "b" is missing from the payload and fails, and "c" is never reached although
  // its input "a" exists.
  EXPECT_EQ(r.result, (VarMap{{"a", Value(1.0)}}));
}

}  // namespace
}  // namespace tq
