// Engine::FetchData: a "get" step's read of a data source, and the fetcher
// table it chooses from.
//
// The table maps a data source type to its fetcher; each connector adds its
// own at start (Engine::RegisterFetcher, from wireConnectors). A type that has
// no fetcher is unsupported. Of the readable types, "i2c", "http", "ping" and
// "shell" take the "get" step's expanded parameters; every other type is
// handed an empty map.
#include <array>
#include <string_view>

#include "core/log.h"
#include "engine/engine.h"
#include "engine/function_table.h"
#include "shaping/transform.h"

namespace tq {

namespace {

FunctionTable<FetchFunc>& fetchers() {
  static auto* f = new FunctionTable<FetchFunc>;  // never destroyed: runs may outlive main
  return *f;
}

bool takesParams(std::string_view type) {
  static constexpr std::array<std::string_view, 4> kTypes = {"i2c", "http", "ping", "shell"};
  for (auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

void Engine::RegisterFetcher(const std::string& type, FetchFunc fn) {
  fetchers().set(type, std::move(fn));
}

FetchResult Engine::FetchData(const std::string& runId, const std::string& sourceId,
                              const VarMap& params) {
  auto sources = dataSources();
  auto it = sources->find(sourceId);
  if (it == sources->end())
    return {std::nullopt, Error(fmt::format("source {} not found", sourceId))};
  const DataSource& source = it->second;

  FetchFunc fetch = fetchers().find(source.Type);
  if (!fetch) return {std::nullopt, Error(fmt::format("unsupported fetch type: {}", source.Type))};

  // The record belongs to the table snapshot held here, which stays
  // unchanged and alive until the fetcher returns, whatever a reload does.
  auto raw = takesParams(source.Type) ? fetch(*this, runId, source, params)
                                      : fetch(*this, runId, source, VarMap());
  if (!raw) return {std::nullopt, std::move(raw.error())};

  // Only what the transformations write reaches the result.
  VarMap result;
  auto maps = valueMaps();
  if (!applyTransformations(source.Transformations, *maps, *raw, result)) {
    return {std::move(result),
            Error(fmt::format("mandatory transformation failed for source {}", source.ID))};
  }
  return {std::move(result), std::nullopt};
}

}  // namespace tq
