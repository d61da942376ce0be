// Test helper: configuration records written as the JSON of the
// configuration files, read by the real decoders.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include "config/loader.h"
#include "core/json.h"
#include "core/text.h"

namespace tq {

// Lets failing expectations show a Value as its kind and default text.
[[maybe_unused]] static void PrintTo(const Value& v, std::ostream* os) {
  *os << kindName(v.kind()) << "(" << defaultText(v) << ")";
}

}  // namespace tq

namespace tq::testconfig {

// A JSON text as the daemon decodes payloads and parameters (numbers are
// floats).
inline Value json(std::string_view text) {
  auto v = decodeJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// A configuration file's "data" as the loader reads it.
inline Value configJson(std::string_view text) {
  auto v = decodeJson(text, {.keepIntegers = true});
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// The "data" of "flows.json".
inline FlowList flows(std::string_view text) {
  auto f = decodeFlows(configJson(text));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  return f.value_or(FlowList{});
}

// One flow given as a JSON object.
inline Flow flow(std::string_view text) {
  FlowList list = flows("[" + std::string(text) + "]");
  return list.empty() ? Flow{} : list.front();
}

// One step given as a JSON object.
inline Step step(std::string_view text) {
  Flow f = flow(R"({"id": "f", "steps": [)" + std::string(text) + "]}");
  return f.Steps.empty() ? Step{} : f.Steps.front();
}

inline DataSourceTable sources(std::string_view text) {
  auto list = decodeDataSources(configJson(text));
  EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().message);
  DataSourceTable t;
  for (auto& s : list.value_or(std::vector<DataSource>{})) t.insert_or_assign(s.ID, s);
  return t;
}

inline ActionTable actions(std::string_view text) {
  auto list = decodeActions(configJson(text));
  EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().message);
  ActionTable t;
  for (auto& a : list.value_or(std::vector<Action>{})) t.insert_or_assign(a.ID, a);
  return t;
}

}  // namespace tq::testconfig

#include "engine/engine.h"

namespace tq::testconfig {

// Registers a fetcher for the types "shell" (which takes the step's
// parameters) and "file" (which does not). Its raw result is the JSON object
// in the source's "payload" plus "params": the parameters it was handed. A
// source whose "command" is "fail" fails with "fetch failed".
inline void registerEchoFetcher(Engine& engine) {
  auto echo = [](const CallContext&, const DataSource& source,
                 const VarMap& params) -> Result<VarMap> {
    if (source.Command == "fail") return fail("fetch failed");
    VarMap raw;
    if (!source.Payload.empty()) raw = json(source.Payload).asMap();
    raw.insert_or_assign("params", Value(params));
    return raw;
  };
  engine.registry().addFetcher("shell", echo, FetchParams::Expanded);
  engine.registry().addFetcher("file", echo);
}

}  // namespace tq::testconfig
