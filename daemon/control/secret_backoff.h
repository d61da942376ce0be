// The wait before a wrong secret is answered, per user id: the first wrong
// secret waits kSecretDelayMin, each further one twice as long up to
// kSecretDelayMax; a right one starts over. Secrets cannot be guessed quickly,
// and one user's guesses slow down no one else. Failures are logged at most
// once a minute per user id, with their count.
//
// Not thread-safe: the control socket's event loop is its only user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>

namespace tq {

class SecretBackoff {
 public:
  static constexpr auto kSecretDelayMin = std::chrono::milliseconds(50);
  static constexpr auto kSecretDelayMax = std::chrono::milliseconds(2000);

  // Records a wrong secret from `uid` and gives the wait before its answer.
  std::chrono::milliseconds failed(uid_t uid);
  void succeeded(uid_t uid);

 private:
  struct Guesses {
    std::chrono::milliseconds delay{0};
    size_t unreported = 0;
    std::optional<std::chrono::steady_clock::time_point> lastReport;
  };
  std::map<uid_t, Guesses> guesses_;
};

}  // namespace tq
