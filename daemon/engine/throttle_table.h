// When each throttle key of the flows last passed.
//
// Keys are built from outside input (the values of a throttle step's "scope"
// variables), so the table is kept bounded:
//  - an entry remembers until when it can block (its last pass plus the
//    throttle period it passed with); entries past that moment can never
//    block again and are dropped as the table is used;
//  - at most kMaxEntries keys are held: a new key pushes out the one whose
//    last pass is the oldest;
//  - keys longer than kMaxKeyBytes are held as their SHA-256 digest (a short
//    key and a digest can never be taken for each other).
// Not synchronised: Engine guards it with throttleMu.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <string>
#include <string_view>

namespace tq {

class ThrottleTable {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr size_t kMaxEntries = 10000;
  static constexpr size_t kMaxKeyBytes = 256;

  // Whether a run with `key` passes at `now`: it does unless the key passed
  // less than `period` before `now` (a moment after `now` counts as less). A
  // pass records `now` and `period` for the key.
  bool pass(std::string_view key, TimePoint now, std::chrono::nanoseconds period);

  bool contains(std::string_view key) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry;
  using Entries = std::map<std::string, Entry, std::less<>>;
  struct Entry {
    TimePoint last;
    std::list<Entries::iterator>::iterator byAge;
    std::multimap<TimePoint, Entries::iterator>::iterator byExpiry;
  };

  static std::string storedKey(std::string_view key);
  void dropExpired(TimePoint now);
  void erase(Entries::iterator it);

  Entries entries_;
  std::list<Entries::iterator> byAge_;  // oldest pass first
  std::multimap<TimePoint, Entries::iterator> byExpiry_;
};

}  // namespace tq
