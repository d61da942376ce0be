/*
 * Looks up a key by reading the settings file afresh on each call; a file that can't be opened
 * yields nullopt.
 */
#include "testing/services.h"

#include <cstdlib>
#include <fstream>

namespace tq::testing {

std::optional<std::string> serviceSetting(const std::string& key) {
  const char* file = std::getenv("TQ_SERVICES_ENV");
  if (!file) return std::nullopt;
  std::ifstream in(file);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    // Only the first '=' splits, so "A=b=c" gives "b=c" for A.
    auto eq = line.find('=');
    if (eq != std::string::npos && line.compare(0, eq, key) == 0 && eq == key.size()) {
      found = line.substr(eq + 1);  // the last one wins
    }
  }
  return found;
}

}  // namespace tq::testing
