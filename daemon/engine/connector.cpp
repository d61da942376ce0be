/*
 * Holds what connectors install, in maps keyed by type name plus an array of families indexed by
 * FamilyId. The add, set and describe calls fill it first; the engine's lookups then read it
 * without a lock, so no write may overlap them. Lookups return pointers and views into these
 * containers, not copies, and they stay usable only while the registry and the entry exist.
 */
#include "engine/connector.h"

namespace tq {

void Registry::addAction(const std::string& type, ActionFunc fn,
                         std::vector<std::string> rawParams) {
  // A second registration under the same type replaces the first, function and raw parameter list
  // together.
  actions_.insert_or_assign(type, ActionEntry{std::move(fn), std::move(rawParams)});
}

void Registry::addFetcher(const std::string& type, FetchFunc fn, FetchParams params) {
  fetchers_.insert_or_assign(type, FetcherEntry{std::move(fn), params});
}

void Registry::setFamily(FamilyId id, std::unique_ptr<TriggerFamily> family) {
  // Replacing a family destroys the one in the slot, which joins its tasks.
  families_[static_cast<size_t>(id)] = std::move(family);
}

const ActionEntry* Registry::action(std::string_view type) const {
  auto it = actions_.find(type);
  return it == actions_.end() ? nullptr : &it->second;
}

const FetcherEntry* Registry::fetcher(std::string_view type) const {
  auto it = fetchers_.find(type);
  return it == fetchers_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> Registry::actionTypes() const {
  std::vector<std::string_view> out;
  // The map iterates in key order, which is what sorts the names.
  for (const auto& [name, entry] : actions_) out.push_back(name);
  return out;
}

std::vector<std::string_view> Registry::fetcherTypes() const {
  std::vector<std::string_view> out;
  for (const auto& [name, entry] : fetchers_) out.push_back(name);
  return out;
}

void Registry::describe(const TypeInfo& info) {
  auto& types = info.kind == TypeKind::Action ? actionTypes_ : sourceTypes_;
  // Only the key is copied into an owned string; the stored TypeInfo still views the caller's
  // texts and tables, which must outlive the registry.
  types.insert_or_assign(std::string(info.name), info);
}

const TypeInfo* Registry::described(TypeKind kind, std::string_view type) const {
  const auto& types = kind == TypeKind::Action ? actionTypes_ : sourceTypes_;
  auto it = types.find(type);
  return it == types.end() ? nullptr : &it->second;
}

std::vector<const TypeInfo*> Registry::described(TypeKind kind) const {
  const auto& types = kind == TypeKind::Action ? actionTypes_ : sourceTypes_;
  std::vector<const TypeInfo*> out;
  for (const auto& [name, info] : types) out.push_back(&info);
  return out;
}

void Registry::addStateListener(StateListener listener) {
  stateListeners_.push_back(std::move(listener));
}

void Registry::clearFamilies() {
  // The slots stay but become null, so family() returns null from here on.
  for (auto& f : families_) f.reset();
}

}  // namespace tq
