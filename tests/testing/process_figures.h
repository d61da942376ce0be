#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace tq::testing {

// Memory figures mean nothing under the sanitizers (shadow memory, freed
// blocks held back): there the bounds on time, log lines and counters are
// checked, the ceilings on memory are not.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFigures = false;
#else
inline constexpr bool kMemoryFigures = true;
#endif

// A field of /proc/PID/status in kB ("VmHWM": peak resident), or -1.
inline long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace tq::testing
