// Reading the daemon's answers in tests: a key of a map, a value as text or
// as a count, and a broker address taken apart.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/text.h"
#include "core/value.h"

namespace tq::testing {

// The value under `key` of a map, or null (also when `v` is no map).
inline const Value& at(const Value& v, const std::string& key) {
  static const Value kNull;
  if (!v.isMap()) return kNull;
  auto it = v.asMap().find(key);
  return it == v.asMap().end() ? kNull : it->second;
}

inline std::string text(const Value& v) { return v.isString() ? v.asString() : defaultText(v); }

// A whole number of either sign as a count; 0 for anything else.
inline uint64_t num(const Value& v) {
  if (auto u = v.unsignedInteger()) return *u;
  if (auto i = v.signedInteger()) return static_cast<uint64_t>(*i);
  return 0;
}

// "tcp://host:port", "ssl://host:port" or "host:port" as {host, port}.
inline std::pair<std::string, std::string> hostPort(std::string address) {
  if (auto p = address.find("://"); p != std::string::npos) address = address.substr(p + 3);
  const auto colon = address.rfind(':');
  return {address.substr(0, colon), address.substr(colon + 1)};
}

}  // namespace tq::testing
