// Libraries loaded on first use.
//
// The heavy libraries of some connectors (libcurl for HTTP, GnuTLS for the
// mail connections, libetpan for IMAP) are not linked into the daemon: a
// configuration that never makes an HTTP request or talks to a mail server
// never maps them, nor what they pull in. Each connector keeps a table of the
// library's functions (typed from the library's own headers), filled by
// dlopen/dlsym the first time it is needed; the library's process-wide
// set-up runs then, once. A library is never unloaded, and a failure to load
// it is kept: every later use gets the same error, which names the library
// and the package that holds it.
//
// Thread-safety: LazyLibrary::get() may be called from any thread; the first
// call loads, concurrent ones wait for it.
#pragma once

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tq {

// Fills function pointers from an opened library; remembers the first name
// it did not find.
class SymbolBinder {
 public:
  explicit SymbolBinder(void* handle) : handle_(handle) {}

  template <typename Fn>
  void operator()(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(handle_, name));
    if (!fn && missing_.empty()) missing_ = name;
  }
  const std::string& missing() const { return missing_; }

 private:
  void* handle_;
  std::string missing_;
};

// "cannot load NAME (PACKAGE): WHY", the text of every load failure.
inline std::string libraryLoadError(std::string_view name, std::string_view package,
                                    std::string_view why) {
  return fmt::format("cannot load {} ({}): {}", name, package, why);
}

// Opens `soname` for the life of the process and binds a table with
// `bindAll(SymbolBinder&, Table&)`. Errors "cannot load WHAT: WHY", WHY the
// loader's own text or "SONAME has no SYMBOL".
template <typename Table, typename BindAll>
Result<Table> openLibrary(const char* soname, std::string_view what, BindAll bindAll) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(fmt::format("cannot load {}: {}", what, dlerror()));
  Table table{};
  SymbolBinder bind(handle);
  bindAll(bind, table);
  if (!bind.missing().empty()) {
    dlclose(handle);
    return fail(fmt::format("cannot load {}: {} has no {}", what, soname, bind.missing()));
  }
  return table;
}

// The same, WHAT being "NAME (PACKAGE)" as libraryLoadError writes it.
template <typename Table, typename BindAll>
Result<Table> openLibrary(const char* soname, std::string_view name, std::string_view package,
                          BindAll bindAll) {
  return openLibrary<Table>(soname, fmt::format("{} ({})", name, package), std::move(bindAll));
}

// A table loaded by `load(soname)` on the first get(), kept with its error
// for every later one.
template <typename Table>
class LazyLibrary {
 public:
  using Loader = Result<Table> (*)(const char* soname);

  LazyLibrary(const char* soname, Loader load) : soname_(soname), load_(load) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  Result<const Table*> get() {
    std::call_once(once_, [this] { loaded_.emplace(load_(soname_)); });
    if (!*loaded_) return std::unexpected(loaded_->error());
    return &**loaded_;
  }

 private:
  const char* soname_;
  Loader load_;
  std::once_flag once_;
  std::optional<Result<Table>> loaded_;
};

}  // namespace tq
