/*
 * Doubles a delay kept per user id on each wrong secret and returns it to the caller, which does
 * the waiting.
 */
#include "control/secret_backoff.h"

#include <algorithm>
#include <cstdint>

#include "core/log.h"

namespace tq {

std::chrono::milliseconds SecretBackoff::failed(uid_t uid) {
  const auto now = std::chrono::steady_clock::now();
  Guesses& g = guesses_[uid];
  // Successive failures give 50, 100, 200, 400, 800, 1600 and then 2000, as 3200 is capped.
  g.delay = g.delay == g.delay.zero()
                ? std::chrono::milliseconds(kSecretDelayMin)
                : std::min(g.delay * 2, std::chrono::milliseconds(kSecretDelayMax));
  ++g.unreported;
  if (!g.lastReport || now - *g.lastReport >= std::chrono::minutes(1)) {
    logf(
        "handleUnixConn - {} wrong secret(s) from uid {} since the last report, answers now "
        "delayed by {} ms",
        g.unreported, uid == static_cast<uid_t>(-1) ? int64_t{-1} : int64_t{uid}, g.delay.count());
    g.unreported = 0;
    g.lastReport = now;
  }
  return g.delay;
}

void SecretBackoff::succeeded(uid_t uid) {
  // Count and report time stay, so a right secret does not bring the next log line forward.
  if (auto it = guesses_.find(uid); it != guesses_.end()) it->second.delay = {};
}

}  // namespace tq
