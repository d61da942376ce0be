// Named states and data records, and the announcements of state writes.
#include "core/log.h"
#include "engine/engine.h"

namespace tq {

void Engine::WriteState(const std::string& name, Value value) {
  {
    std::unique_lock lock(statesMu);
    States.insert_or_assign(name, value);
  }
  // Announcements never wait: a full queue drops the message with a log
  // line; a closed queue (after Stop) drops it silently.
  VarMap msg;
  msg.emplace("type", Value("state_update"));
  msg.emplace("key", Value(name));
  msg.emplace("value", value);
  if (broadcastChan_.trySend(Value(std::move(msg))) == Offer::Full) {
    logf("WriteState - Broadcast buffer full, dropping update for {}", name);
    observer_.counters().broadcastDropped.fetch_add(1, std::memory_order_relaxed);
  }
  for (const StateListener& listener : registry_.stateListeners()) listener(name, value);
}

std::pair<Value, bool> Engine::GetState(const std::string& name) const {
  std::shared_lock lock(statesMu);
  auto it = States.find(name);
  if (it == States.end()) return {Value(), false};
  return {it->second, true};
}

VarMap Engine::GetStates() const {
  std::shared_lock lock(statesMu);
  return States;
}

void Engine::WriteData(const std::string& record, const VarMap& fields) {
  std::unique_lock lock(dataMu);
  VarMap& r = Data[record];
  for (const auto& [k, v] : fields) {
    if (k == "_data_record_name") continue;
    r.insert_or_assign(k, v);
  }
}

std::map<std::string, VarMap, std::less<>> Engine::GetData() const {
  std::shared_lock lock(dataMu);
  return Data;
}

}  // namespace tq
