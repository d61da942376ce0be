#pragma once

#include <sys/types.h>

#include <filesystem>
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

// The threads of this process (/proc/self/task). Under an emulator the
// count holds threads of the emulator's own that come and go, so tests that
// compare counts do not run there.
#ifdef TQ_TESTS_EMULATED
inline constexpr bool kThreadFigures = false;
#else
inline constexpr bool kThreadFigures = true;
#endif
inline size_t processThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace tq::testing
