/*
 * Keeps count, per user id and kind, of what is held on the control socket. add() refuses nothing,
 * so the caller has to ask full() first and match each add() with a remove(). reportFull() keeps
 * its times in the same per-user record.
 */
#include "control/peer_limits.h"

#include "core/log.h"

namespace tq {

// Without the special case an unknown user would show as 4294967295.
int64_t uidNumber(uid_t uid) { return uid == static_cast<uid_t>(-1) ? -1 : int64_t{uid}; }

size_t PeerLimits::limit(Kind kind) const {
  switch (kind) {
    case Kind::Unauthenticated:
      return limits_.unauthenticated;
    case Kind::Authenticated:
      return limits_.authenticated;
    case Kind::Subscription:
      return limits_.subscriptions;
  }
  return 0;
}

size_t PeerLimits::count(uid_t uid, Kind kind) const {
  auto it = held_.find(uid);
  return it == held_.end() ? 0 : it->second.count[static_cast<size_t>(kind)];
}

bool PeerLimits::full(uid_t uid, Kind kind) const { return count(uid, kind) >= limit(kind); }

void PeerLimits::add(uid_t uid, Kind kind) { ++held_[uid].count[static_cast<size_t>(kind)]; }

void PeerLimits::remove(uid_t uid, Kind kind) {
  auto it = held_.find(uid);
  if (it == held_.end()) return;
  size_t& n = it->second.count[static_cast<size_t>(kind)];
  // Stays at zero: an unsigned count that wrapped round would make the user look full.
  if (n > 0) --n;
}

void PeerLimits::reportFull(uid_t uid, Kind kind) {
  Held& h = held_[uid];
  const size_t k = static_cast<size_t>(kind);
  const auto now = std::chrono::steady_clock::now();
  // A first report has no earlier time and is logged; the next comes 60 s later at the earliest.
  if (h.reported[k] && now - *h.reported[k] < std::chrono::minutes(1)) return;
  h.reported[k] = now;
  const int64_t who = uidNumber(uid);
  switch (kind) {
    case Kind::Unauthenticated:
      logf(
          "handleUnixConn - uid {} holds {} connections that have not authenticated, closing the "
          "one silent longest",
          who, h.count[k]);
      break;
    case Kind::Authenticated:
      logf("handleUnixConn - {} clients of uid {} connected, refusing more", h.count[k], who);
      break;
    case Kind::Subscription:
      logf("handleUnixConn - {} subscriptions of uid {}, refusing more", h.count[k], who);
      break;
  }
}

}  // namespace tq
