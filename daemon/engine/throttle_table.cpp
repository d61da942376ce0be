#include "engine/throttle_table.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace tq {

namespace {

// `now` + `period`, held within what a time point can hold.
ThrottleTable::TimePoint expiry(ThrottleTable::TimePoint now, std::chrono::nanoseconds period) {
  using D = ThrottleTable::TimePoint::duration;
  // No 128-bit integers on 32-bit targets: an overflowing sum goes to the
  // end the period points to.
  D::rep sum = 0;
  const D::rep step = std::chrono::duration_cast<D>(period).count();
  if (__builtin_add_overflow(now.time_since_epoch().count(), step, &sum)) {
    sum = step < 0 ? std::numeric_limits<D::rep>::min() : std::numeric_limits<D::rep>::max();
  }
  return ThrottleTable::TimePoint(D(sum));
}

}  // namespace

std::string ThrottleTable::storedKey(std::string_view key) {
  if (key.size() <= kMaxKeyBytes) return "k" + std::string(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    // Without a digest the key is kept whole: still correct, only larger.
    return "k" + std::string(key);
  }
  return "h" + std::string(reinterpret_cast<const char*>(digest), size);
}

void ThrottleTable::erase(Entries::iterator it) {
  byAge_.erase(it->second.byAge);
  byExpiry_.erase(it->second.byExpiry);
  entries_.erase(it);
}

void ThrottleTable::dropExpired(TimePoint now) {
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) erase(byExpiry_.begin()->second);
}

bool ThrottleTable::pass(std::string_view key, TimePoint now, std::chrono::nanoseconds period) {
  dropExpired(now);
  std::string stored = storedKey(key);
  auto it = entries_.find(stored);
  if (it != entries_.end()) {
    if (now - it->second.last < period) return false;
    erase(it);
  } else if (entries_.size() >= kMaxEntries) {
    erase(byAge_.front());
  }
  it = entries_.emplace(std::move(stored), Entry{now, {}, {}}).first;
  it->second.byAge = byAge_.insert(byAge_.end(), it);
  it->second.byExpiry = byExpiry_.emplace(expiry(now, period), it);
  return true;
}

bool ThrottleTable::contains(std::string_view key) const {
  return entries_.contains(storedKey(key));
}

}  // namespace tq
