// Sets the process's local time zone for one test and restores the previous
// one afterwards. Tests only: the daemon itself reads no environment variable.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace tq::testing {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    set(tz);
  }
  ~ScopedTZ() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

  // Switches to another zone; the destructor still restores the original.
  static void set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace tq::testing
