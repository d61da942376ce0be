// Construction, configuration tables, family and control-surface slots.
// Lifecycle operations live in lifecycle.cpp, the stores in store.cpp.
#include "engine/engine.h"

#include "engine/actions.h"

namespace tq {

// Each table pointer starts at an empty table, never null, so readers can use a snapshot before
// any configuration is loaded. The pool limits are read from the member options_, because the
// parameter has already been moved from; this relies on options_ being declared before runs_.
Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      dataSources_(std::make_shared<const DataSourceTable>()),
      actions_(std::make_shared<const ActionTable>()),
      flows_(std::make_shared<const FlowList>()),
      valueMaps_(std::make_shared<const ValueMaps>()),
      clock_([] { return std::chrono::system_clock::now(); }),
      runs_({.maxThreads = options_.maxRuns, .queueSize = options_.runQueueSize}) {
  registerCoreActions(registry_);
}

Engine::~Engine() {
  // The control surface first (its clients start runs and reloads), then the
  // families (their tasks may still hand events on), then the runs they
  // started, whose threads the pool joins; the connectors that all of them
  // use go last, with the members.
  control_.reset();
  registry_.clearFamilies();
  waitForRuns();
}

// The connector installs its parts before ownership moves into the list. The move changes only the
// pointer, not the object's address, so what it registered can keep referring to it.
void Engine::addConnector(std::unique_ptr<Connector> connector) {
  connector->install(registry_);
  connectors_.push_back(std::move(connector));
}

// The lock covers only the copy of the pointer. The caller's copy keeps that table alive after a
// replacement, so hold one snapshot for a whole operation: a second call may return a newer table.
std::shared_ptr<const DataSourceTable> Engine::dataSources() const {
  std::lock_guard lock(configMu_);
  return dataSources_;
}

std::shared_ptr<const ActionTable> Engine::actions() const {
  std::lock_guard lock(configMu_);
  return actions_;
}

std::shared_ptr<const FlowList> Engine::flows() const {
  std::lock_guard lock(configMu_);
  return flows_;
}

std::shared_ptr<const ValueMaps> Engine::valueMaps() const {
  std::lock_guard lock(configMu_);
  return valueMaps_;
}

// Returns a copy, since the text is replaced in place, unlike the tables, and a reference would be
// read outside the lock.
std::string Engine::SharedSecret() const {
  std::lock_guard lock(configMu_);
  return sharedSecret_;
}

void Engine::setSharedSecret(std::string secret) {
  std::lock_guard lock(configMu_);
  sharedSecret_ = std::move(secret);
}

Session Engine::session() const {
  std::lock_guard lock(configMu_);
  return session_;
}

void Engine::setTables(DataSourceTable sources, ActionTable actions, FlowList flows,
                       ValueMaps maps) {
  // The new tables are built before the lock is taken, so readers wait only for four pointer
  // moves. All four change under one lock, but a reader that fetches two tables in separate calls
  // can still get one from before the change and one from after.
  auto s = std::make_shared<const DataSourceTable>(std::move(sources));
  auto a = std::make_shared<const ActionTable>(std::move(actions));
  auto f = std::make_shared<const FlowList>(std::move(flows));
  auto m = std::make_shared<const ValueMaps>(std::move(maps));
  std::lock_guard lock(configMu_);
  dataSources_ = std::move(s);
  actions_ = std::move(a);
  flows_ = std::move(f);
  valueMaps_ = std::move(m);
}

void Engine::setFamily(FamilyId id, std::unique_ptr<TriggerFamily> family) {
  registry_.setFamily(id, std::move(family));
}

void Engine::setControlSurface(std::unique_ptr<ControlSurface> control) {
  // The new surface is in place before the old one is destroyed along with the parameter, so
  // controlSurface() does not return the old one while it shuts down. Passing null just removes
  // it.
  std::swap(control_, control);
}  // the one replaced ends here

void Engine::StopConnectors(std::chrono::milliseconds grace) {
  // Connectors stop one after another and each is given the full `grace`, so the waits can add up.
  for (auto& c : connectors_) c->stop(grace);
}

void Engine::startFamily(FamilyId id) {
  // An empty slot is skipped, so an engine without this family starts normally.
  if (auto* f = family(id)) f->start(*this);
}

void Engine::stopFamily(FamilyId id) {
  if (auto* f = family(id)) f->stop(*this);
  // The observer is told after the family's stop has returned, and also when the slot is empty.
  observer_.familyStopped(id);
}

void Engine::StartLocationTriggers() { startFamily(FamilyId::Location); }
void Engine::StopLocationTriggers() { stopFamily(FamilyId::Location); }
void Engine::StartTimerTriggers() { startFamily(FamilyId::Timer); }
void Engine::StopTimerTriggers() { stopFamily(FamilyId::Timer); }
void Engine::StartDBusTriggers() { startFamily(FamilyId::DBus); }
void Engine::StopDBusTriggers() { stopFamily(FamilyId::DBus); }
void Engine::StartMQTTTriggers() { startFamily(FamilyId::MQTT); }
void Engine::StopMQTTTriggers() { stopFamily(FamilyId::MQTT); }
void Engine::StartStateTriggers() { startFamily(FamilyId::State); }
void Engine::StopStateTriggers() { stopFamily(FamilyId::State); }
void Engine::StartFileTriggers() { startFamily(FamilyId::File); }
void Engine::StopFileTriggers() { stopFamily(FamilyId::File); }
void Engine::StartHTTPTriggers() { startFamily(FamilyId::HTTP); }
void Engine::StopHTTPTriggers() { stopFamily(FamilyId::HTTP); }
void Engine::StartPingTriggers() { startFamily(FamilyId::Ping); }
void Engine::StopPingTriggers() { stopFamily(FamilyId::Ping); }
void Engine::StartInputTriggers() { startFamily(FamilyId::Input); }
void Engine::StopInputTriggers() { stopFamily(FamilyId::Input); }

}  // namespace tq
