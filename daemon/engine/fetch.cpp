// Engine::FetchData: a "get" step's read of a data source, and the fetcher
// table it chooses from.
//
// Each connector adds its fetchers to the engine's registry, saying whether
// a fetcher takes the "get" step's expanded parameters; the others are
// handed an empty map. A type that has no fetcher is unsupported.
#include "core/log.h"
#include "engine/engine.h"
#include "shaping/transform.h"

namespace tq {

FetchResult Engine::FetchData(const std::string& runId, const std::string& sourceId,
                              const VarMap& params) {
  auto sources = dataSources();
  auto it = sources->find(sourceId);
  if (it == sources->end())
    return {std::nullopt, Error(fmt::format("source {} not found", sourceId))};
  const DataSource& source = it->second;

  const FetcherEntry* fetch = registry_.fetcher(source.Type);
  if (!fetch) return {std::nullopt, Error(fmt::format("unsupported fetch type: {}", source.Type))};

  // The record belongs to the table snapshot held here, which stays
  // unchanged and alive until the fetcher returns, whatever a reload does.
  static const std::string kNone;
  const CallContext call{*this, runId, kNone, kNone, nullptr};
  auto raw = fetch->params == FetchParams::Expanded ? fetch->fn(call, source, params)
                                                    : fetch->fn(call, source, VarMap());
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
