// Settings of the test peers started by scripts/services (buses, brokers,
// database servers): KEY=VALUE lines of the file named by TQ_SERVICES_ENV.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tq::testing {

// The value of a service setting, or nullopt when the services are not
// running or the key is absent. Tests that need a peer skip without it when
// run by hand, and fail in CI (where TQ_SERVICES_ENV is always set).
std::optional<std::string> serviceSetting(const std::string& key);

}  // namespace tq::testing

// Skips the test when the setting is missing outside CI; fails inside CI.
#define TQ_REQUIRE_SERVICE(var, key)                                          \
  auto var##_opt = ::tq::testing::serviceSetting(key);                        \
  if (!var##_opt) {                                                           \
    if (std::getenv("CI")) FAIL() << "test service setting missing: " << key; \
    GTEST_SKIP() << "test service not running: " << key;                      \
  }                                                                           \
  const std::string var = *var##_opt
