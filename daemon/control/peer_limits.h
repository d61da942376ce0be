// What one user may hold on the control socket, and what each holds now.
//
// Limits apply per user id (from the kernel, SO_PEERCRED), so one user's
// connections never take another user's places:
//   unauthenticated  connections that have not authenticated yet; a user who
//                    holds this many and connects again loses the one that
//                    has been silent longest
//   authenticated    past it, a right secret is answered "too many
//                    connections"
//   subscriptions    "listen" and "follow_flow" under way; past it the
//                    request is answered "too many subscriptions"
//
// Not thread-safe: the control socket's event loop is its only user.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tq {

class PeerLimits {
 public:
  struct Limits {
    size_t unauthenticated = 64;
    size_t authenticated = 128;
    size_t subscriptions = 64;
  };
  enum class Kind { Unauthenticated, Authenticated, Subscription };

  explicit PeerLimits(Limits limits) : limits_(limits) {}

  bool full(uid_t uid, Kind kind) const;
  size_t count(uid_t uid, Kind kind) const;
  void add(uid_t uid, Kind kind);
  void remove(uid_t uid, Kind kind);

  // Logs that `uid` is at its limit of `kind`, at most once a minute per
  // user and kind.
  void reportFull(uid_t uid, Kind kind);

 private:
  struct Held {
    std::array<size_t, 3> count{};
    std::array<std::optional<std::chrono::steady_clock::time_point>, 3> reported;
  };
  size_t limit(Kind kind) const;

  const Limits limits_;
  std::map<uid_t, Held> held_;
};

// A user id as the log shows it: -1 when it is not known.
int64_t uidNumber(uid_t uid);

}  // namespace tq
