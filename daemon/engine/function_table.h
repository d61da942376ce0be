// A name -> function table filled at start and read by every run: the
// action registry and the fetcher table. Lookups share a reader lock; a
// lookup of a name nobody added gives an empty function.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tq {

template <typename Func>
class FunctionTable {
 public:
  // Adds `fn` under `name`, replacing what was there.
  void set(const std::string& name, Func fn) {
    std::unique_lock lock(mu_);
    functions_.insert_or_assign(name, std::move(fn));
  }

  Func find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = functions_.find(name);
    return it == functions_.end() ? Func() : it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Func, std::less<>> functions_;  // guarded by mu_
};

}  // namespace tq
