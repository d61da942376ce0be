// The live side of the page: one connection to the daemon that listens for
// what it pushes (state changes, the messages of log actions) and keeps the
// page's views current, fanned out to every open page as Server-Sent Events.
//
// The connection is open while at least one page follows the events, and
// it is the only one the open pages cost the daemon: the questions below go
// over it too. Pushed messages go out at once. What the daemon does not push
// (runs, data records, trigger health) is asked for again shortly after a
// pushed message or a request of the page, and when the daemon's counters
// have moved; the counters and the trigger health are asked for now and
// then, and the runs often while one is under way (see Timing). A daemon
// that goes away is tried again, at most every Timing::retryMax.
//
// Events, each "event: NAME" and one "data:" line of JSON:
//   daemon    {"connected":true} or {"connected":false,"error":TEXT}
//   states    every state, name to value (on connecting and after a reload)
//   state     {"key":NAME,"value":VALUE}, one state written
//   log       the pushed log message {"flow_id","message","run_id","step_id","type"}
//   data      every data record
//   triggers  the health of every trigger (the "triggers" answer)
//   runs      the newest kRunsShown traced runs, newest first (the "runs" answer)
// A page that connects gets the latest of each (but "state" and "log")
// first; one that falls far behind gets them again instead of what it
// missed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/web/daemon_link.h"
#include "core/sys.h"
#include "core/value.h"
#include "engine/cli.h"

namespace tq::web {

// How often the daemon is asked what it does not push. The counters are
// small and cheap to answer; a run that neither logs nor writes a state
// shows up within metricsEvery.
struct HubTiming {
  std::chrono::milliseconds metricsEvery{5000};
  std::chrono::milliseconds triggersEvery{30000};
  std::chrono::milliseconds runningEvery{1000};
  std::chrono::milliseconds refreshDelay{100};
  // The runs are asked for at most this often: a daemon that keeps many
  // traces answers with a long list.
  std::chrono::milliseconds runsAtMost{500};
  std::chrono::milliseconds retryMax{5000};
};

class Hub {
 public:
  using Timing = HubTiming;

  // The newest runs the pages are sent.
  static constexpr size_t kRunsShown = 200;
  // A page further behind than this is sent the latest views afresh.
  static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

  explicit Hub(CommandLine options, Timing timing = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // One page following the events; it stops following when destroyed.
  class Feed {
   public:
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // The next event's text. An empty text when `idle` passed without one
    // (the caller keeps the stream alive); nullopt once the hub stops.
    std::optional<std::string> next(std::chrono::milliseconds idle);

   private:
    friend class Hub;
    explicit Feed(Hub& hub) : hub_(hub) {}
    Hub& hub_;
    std::deque<std::shared_ptr<const std::string>> queue_;  // guarded by hub_.mu_
    size_t bytes_ = 0;                                      // guarded by hub_.mu_
  };

  std::unique_ptr<Feed> follow();

  // Asks the daemon for runs, data and trigger health again soon (a page
  // started something).
  void refreshSoon();

  // Ends every feed and the connection; also done by the destructor.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  void wake();
  void drainWake();
  bool connect();
  void disconnect(const std::string& error);
  void ask(std::string cmd);
  void handle(const Value& v);
  void answer(const std::string& cmd, const VarMap& m);
  void runDue();
  Clock::time_point nextDue() const;
  void scheduleRefresh();

  // Publishing; the "latest" kinds replace what a new page is sent.
  void publish(std::string_view kind, const Value& payload, bool latest);
  void enqueueLocked(Feed& feed, std::shared_ptr<const std::string> text);
  void enqueueLatestLocked(Feed& feed);

  const CommandLine options_;
  const Timing timing_;
  const UniqueFd wake_;  // eventfd: a page came or went, a refresh, the stop
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refreshWanted_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Feed*> feeds_;                                                       // guarded by mu_
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> latest_;  // guarded by mu_
  VarMap states_;                                                                  // guarded by mu_
  bool statesKnown_ = false;                                                       // guarded by mu_
  bool stopped_ = false;                                                           // guarded by mu_

  // The hub's own thread only.
  std::unique_ptr<DaemonLink> link_;
  std::deque<std::string> pending_;  // commands asked, in order, awaiting answers
  std::map<std::string, uint64_t> counters_;
  bool anyRunning_ = false;
  bool connected_ = false;
  std::string lastError_;
  Clock::time_point nextMetrics_{}, nextTriggers_{}, nextRuns_{}, lastRuns_{};
  std::optional<Clock::time_point> refreshAt_;
  bool runsWanted_ = false;

  std::thread thread_;
};

}  // namespace tq::web
