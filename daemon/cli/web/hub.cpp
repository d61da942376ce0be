/*
 * Keeps one daemon connection on a thread of its own and turns what arrives there into event texts
 * queued for every feed. The thread's loop connects, sends the questions that are due, then waits
 * for a value, a wake-up or the next due time; handle tells answers from pushed messages, and
 * publish puts the result into the feeds' queues. Feeds, the latest views and the states are
 * shared under mu_, while the link and the schedule belong to the thread alone. Other threads
 * reach it through atomic flags and the eventfd.
 */
#include "cli/web/hub.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cli/client.h"
#include "cli/verb.h"
#include "core/json.h"

namespace tq::web {

namespace {

// Returns a reference, so a missing key needs an object that outlives the call: the static null.
const Value& at(const VarMap& m, std::string_view key) {
  static const Value kNull;
  auto it = m.find(key);
  return it == m.end() ? kNull : it->second;
}

// Counters may arrive as any numeric kind; negative values and non-numbers become 0, and a float
// loses its fraction, so 3.7 gives 3.
uint64_t number(const Value& v) {
  if (auto u = v.unsignedInteger()) return *u;
  if (auto i = v.signedInteger()) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  if (v.kind() == Kind::Float64 && v.asFloat64() > 0) return static_cast<uint64_t>(v.asFloat64());
  return 0;
}

// Whether anything listens on the socket, without talking to it: while the
// daemon is away, retries stay quiet instead of each printing why.
bool listening(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating zero, hence a length equal to the array's size is
  // already too long.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The counters whose change means runs, data or trigger health may have
// changed.
constexpr std::string_view kWatchedCounters[] = {"runs_started",   "runs_finished",
                                                 "trigger_events", "steps_executed",
                                                 "reloads",        "actions_failed"};

}  // namespace

Hub::Hub(CommandLine options, Timing timing)
    : options_(std::move(options)),
      timing_(timing),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started in the body, when all other members are constructed, because run uses them at once.
  thread_ = std::thread([this] { run(); });
}

Hub::~Hub() { stop(); }

void Hub::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a feed between checking its condition and going to sleep cannot miss
    // the notification.
    stopped_ = true;
  }
  cv_.notify_all();
  // The flag has to be set before the wake-up, or the thread could wake, find nothing changed and
  // sleep again. The joinable check lets the destructor call stop a second time.
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
}

void Hub::wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// The eventfd adds up its writes, so one read clears any number of wake-ups. It is non-blocking,
// so reading with nothing pending returns at once.
void Hub::drainWake() {
  uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof count);
}

// --- Feeds --------------------------------------------------------------

std::unique_ptr<Hub::Feed> Hub::follow() {
  std::unique_ptr<Feed> feed(new Feed(*this));
  {
    std::lock_guard lock(mu_);
    feeds_.push_back(feed.get());
    // Filling the queue under the same lock that registers the feed leaves no gap in which an
    // event could be missed or come before the starting views.
    enqueueLatestLocked(*feed);
  }
  wake();
  return feed;
}

Hub::Feed::~Feed() {
  {
    std::lock_guard lock(hub_.mu_);
    // The hub holds bare pointers, so the feed must leave the list before its memory goes. The
    // feed also uses the hub here, so the hub must outlive it. The wake-up after this lets the
    // thread notice that the last page has gone.
    std::erase(hub_.feeds_, this);
  }
  hub_.wake();
}

std::optional<std::string> Hub::Feed::next(std::chrono::milliseconds idle) {
  std::unique_lock lock(hub_.mu_);
  hub_.cv_.wait_for(lock, idle, [this] { return hub_.stopped_ || !queue_.empty(); });
  // A stop wins over events still queued; those are not delivered.
  if (hub_.stopped_) return std::nullopt;
  if (queue_.empty()) return std::string();
  std::shared_ptr<const std::string> text = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= text->size();
  return *text;
}

void Hub::enqueueLocked(Feed& feed, std::shared_ptr<const std::string> text) {
  // With 3 MiB queued, an event of 2 MiB would pass the 4 MiB limit, so the queue is emptied and
  // refilled from the latest views. The event itself is not added: callers store a new view or
  // state before they enqueue its event, so the refill already includes it, while a log message is
  // lost to this feed.
  if (feed.bytes_ + text->size() > kMaxQueuedBytes) {
    // Too far behind: what it missed is replaced by the latest views.
    feed.queue_.clear();
    feed.bytes_ = 0;
    enqueueLatestLocked(feed);
    return;
  }
  feed.bytes_ += text->size();
  feed.queue_.push_back(std::move(text));
}

namespace {

std::shared_ptr<const std::string> eventText(std::string_view kind, const Value& payload) {
  std::string text = fmt::format("event: {}\ndata: ", kind);
  appendJson(text, payload);
  // The empty line ends the event in the Server-Sent Events format.
  text += "\n\n";
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

void Hub::enqueueLatestLocked(Feed& feed) {
  auto put = [&feed](const std::shared_ptr<const std::string>& text) {
    feed.bytes_ += text->size();
    feed.queue_.push_back(text);
  };
  if (auto it = latest_.find("daemon"); it != latest_.end()) put(it->second);
  // The states are written out from states_ at this moment rather than taken from latest_, since
  // single state updates change the map without a new "states" event.
  if (statesKnown_) put(eventText("states", Value(states_)));
  for (std::string_view kind : {"data", "triggers", "runs"}) {
    if (auto it = latest_.find(kind); it != latest_.end()) put(it->second);
  }
}

void Hub::publish(std::string_view kind, const Value& payload, bool latest) {
  auto text = eventText(kind, payload);
  {
    std::lock_guard lock(mu_);
    if (latest) {
      auto it = latest_.find(kind);
      // An answer equal to the last one is not sent again, so regular polling costs the pages
      // nothing while nothing changes.
      if (it != latest_.end() && *it->second == *text) return;  // nothing new
      latest_.insert_or_assign(std::string(kind), text);
    }
    for (Feed* feed : feeds_) enqueueLocked(*feed, text);
  }
  cv_.notify_all();
}

void Hub::refreshSoon() {
  // May be called from any thread, so it only sets a flag; runDue on the hub's thread turns it
  // into a scheduled refresh.
  refreshWanted_ = true;
  wake();
}

// --- The daemon's side ----------------------------------------------------

void Hub::ask(std::string cmd) {
  // A question still waiting for its answer is not sent twice, so a slow daemon does not collect a
  // growing line of equal requests.
  if (!link_ || std::find(pending_.begin(), pending_.end(), cmd) != pending_.end()) return;
  if (!link_->send(cli::request(cmd))) return;  // the read that follows sees the end
  pending_.push_back(std::move(cmd));
}

bool Hub::connect() {
  if (!listening(options_.socketPath)) {
    disconnect(linkError(cli::kExitNotRunning, options_.socketPath));
    return false;
  }
  auto link = DaemonLink::open(options_);
  if (!link) {
    disconnect(link.error());
    return false;
  }
  link_ = std::move(*link);
  // Answers are matched to questions by order alone, so a new connection must start with nothing
  // pending.
  pending_.clear();
  // Without old counters, the first metrics answer becomes the baseline for comparison.
  counters_.clear();
  // "listen" goes before "get_states" so that a change made just after the states were read is
  // still pushed; the other way round it could fall between the two.
  for (const char* cmd : {"listen", "get_states", "get_data", "triggers", "runs", "metrics"}) {
    ask(cmd);
  }
  const auto now = Clock::now();
  nextMetrics_ = now + timing_.metricsEvery;
  nextTriggers_ = now + timing_.triggersEvery;
  lastRuns_ = now;
  runsWanted_ = false;
  refreshAt_.reset();
  return true;
}

void Hub::disconnect(const std::string& error) {
  link_.reset();
  pending_.clear();
  anyRunning_ = false;
  // Repeated failures with the same text are reported once; a new text, or the loss of a working
  // connection, is published.
  if (!connected_ && error == lastError_) return;
  connected_ = false;
  lastError_ = error;
  publish("daemon", Value(VarMap{{"connected", Value(false)}, {"error", Value(error)}}), true);
}

void Hub::scheduleRefresh() {
  // A refresh already scheduled is not moved: twenty messages within the 100 ms delay lead to one
  // refresh, and a steady stream of them cannot put it off forever.
  if (!refreshAt_) refreshAt_ = Clock::now() + timing_.refreshDelay;
}

void Hub::handle(const Value& v) {
  if (!v.isMap()) return;
  const VarMap& m = v.asMap();
  // Only answers carry "ok". Each belongs to the oldest pending question, which is removed even
  // when the answer is a refusal.
  if (m.contains("ok")) {
    if (pending_.empty()) return;
    std::string cmd = std::move(pending_.front());
    pending_.pop_front();
    answer(cmd, m);
    return;
  }
  const Value& type = at(m, "type");
  if (!type.isString()) return;
  if (type.asString() == "state_update" && at(m, "key").isString()) {
    const std::string& key = at(m, "key").asString();
    const Value& value = at(m, "value");
    {
      std::lock_guard lock(mu_);
      // Stored before publishing, so a feed that is refilled during the publish gets this value
      // too.
      states_.insert_or_assign(key, value);
    }
    publish("state", Value(VarMap{{"key", Value(key)}, {"value", value}}), false);
    scheduleRefresh();
  } else if (type.asString() == "log") {
    publish("log", v, false);
    scheduleRefresh();
  }
}

void Hub::answer(const std::string& cmd, const VarMap& m) {
  const Value& ok = at(m, "ok");
  if (ok.kind() != Kind::Bool || !ok.asBool()) {
    // Without "listen" the connection is of no use and is given up; a refusal of another question
    // just leaves its last view in place.
    if (cmd == "listen") {
      const Value& error = at(m, "error");
      disconnect(error.isString() ? error.asString() : "the daemon refused to push changes");
    }
    return;
  }
  if (cmd == "listen") {
    connected_ = true;
    lastError_.clear();
    publish("daemon", Value(VarMap{{"connected", Value(true)}}), true);
  } else if (cmd == "get_states") {
    const Value& states = at(m, "states");
    {
      std::lock_guard lock(mu_);
      states_ = states.isMap() ? states.asMap() : VarMap{};
      statesKnown_ = true;
    }
    publish("states", states.isMap() ? states : Value(VarMap{}), false);
  } else if (cmd == "get_data") {
    const Value& data = at(m, "data");
    publish("data", data.isMap() ? data : Value(VarMap{}), true);
  } else if (cmd == "triggers") {
    const Value& triggers = at(m, "triggers");
    publish("triggers", triggers.isMap() ? triggers : Value(VarMap{}), true);
  } else if (cmd == "runs") {
    const Value& runs = at(m, "runs");
    // Recomputed from the full list, before it is cut to kRunsShown, so an older run still under
    // way keeps the frequent polling on.
    anyRunning_ = false;
    if (runs.isList()) {
      for (const Value& run : runs.asList()) {
        const Value& outcome = run.isMap() ? at(run.asMap(), "outcome") : Value();
        if (outcome.isString() && outcome.asString() == "running") anyRunning_ = true;
      }
    }
    if (anyRunning_) nextRuns_ = Clock::now() + timing_.runningEvery;
    if (!runs.isList()) {
      publish("runs", Value(List{}), true);
    } else if (runs.asList().size() > kRunsShown) {
      publish("runs", Value(List(runs.asList().begin(), runs.asList().begin() + kRunsShown)), true);
    } else {
      publish("runs", runs, true);
    }
  } else if (cmd == "metrics") {
    const Value& metrics = at(m, "metrics");
    if (!metrics.isMap()) return;
    std::map<std::string, uint64_t> seen;
    for (std::string_view key : kWatchedCounters) {
      seen.emplace(key, number(at(metrics.asMap(), key)));
    }
    const bool first = counters_.empty();
    // The first answer has nothing to compare with. Later, runs_started going from 4 to 5
    // schedules a refresh.
    if (!first && seen != counters_) {
      // The refresh covers data, triggers and runs but not the states, so a reload asks for those
      // separately.
      if (seen["reloads"] != counters_["reloads"]) ask("get_states");
      scheduleRefresh();
    }
    counters_ = std::move(seen);
  }
}

Hub::Clock::time_point Hub::nextDue() const {
  Clock::time_point due = std::min(nextMetrics_, nextTriggers_);
  if (refreshAt_) due = std::min(due, *refreshAt_);
  // nextRuns_ keeps an old time when no run is under way, so it counts only while anyRunning_ is
  // set.
  if (anyRunning_) due = std::min(due, nextRuns_);
  // With runs last asked at 0 ms and wanted again at 100 ms, the default limit makes them due at
  // 500 ms.
  if (runsWanted_) due = std::min(due, lastRuns_ + timing_.runsAtMost);
  return due;
}

// Order matters here: a page's request becomes a scheduled refresh first, and a refresh or a
// running run sets runsWanted_ before the check that sends the question. Each due time is moved on
// before asking, so a question that is not sent cannot make the loop spin.
void Hub::runDue() {
  const auto now = Clock::now();
  if (refreshWanted_.exchange(false)) scheduleRefresh();
  if (refreshAt_ && *refreshAt_ <= now) {
    refreshAt_.reset();
    ask("get_data");
    ask("triggers");
    nextTriggers_ = now + timing_.triggersEvery;
    runsWanted_ = true;
  }
  if (anyRunning_ && nextRuns_ <= now) {
    nextRuns_ = now + timing_.runningEvery;
    runsWanted_ = true;
  }
  if (runsWanted_ && lastRuns_ + timing_.runsAtMost <= now) {
    runsWanted_ = false;
    lastRuns_ = now;
    ask("runs");
  }
  if (nextMetrics_ <= now) {
    nextMetrics_ = now + timing_.metricsEvery;
    ask("metrics");
  }
  if (nextTriggers_ <= now) {
    nextTriggers_ = now + timing_.triggersEvery;
    ask("triggers");
  }
}

void Hub::run() {
  std::chrono::milliseconds backoff{0};
  Clock::time_point retryAt{};
  while (!stopping_) {
    bool wanted = false;
    {
      std::lock_guard lock(mu_);
      // The lock is released before any waiting or socket work, so pages can come and go
      // meanwhile.
      wanted = !feeds_.empty();
    }
    if (!wanted) {
      if (link_) {
        // Nobody watches: the daemon is left alone.
        link_.reset();
        pending_.clear();
        anyRunning_ = false;
      }
      pollfd fd{wake_.get(), POLLIN, 0};
      (void)::poll(&fd, 1, -1);
      drainWake();
      continue;
    }
    if (!link_) {
      const auto now = Clock::now();
      if (now < retryAt) {
        pollfd fd{wake_.get(), POLLIN, 0};
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(retryAt - now);
        // The conversion to milliseconds cuts off fractions; the added 1 keeps a remainder of 0.4
        // ms from becoming a poll of 0 that repeats until the time is reached.
        if (::poll(&fd, 1, static_cast<int>(wait.count()) + 1) > 0) drainWake();
        continue;
      }
      if (connect()) {
        backoff = std::chrono::milliseconds(0);
      } else {
        // With the default limit the waits after repeated failures are 250, 500, 1000, 2000, 4000
        // and then 5000 ms; a success starts over from 0.
        backoff = std::min(timing_.retryMax, std::max(std::chrono::milliseconds(250), backoff * 2));
        retryAt = Clock::now() + backoff;
      }
      continue;
    }
    runDue();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextDue() - Clock::now());
    Value v;
    // At most one value is handled per round, so due questions are still sent while many values
    // are buffered.
    switch (link_->next(v, wake_.get(), std::max(std::chrono::milliseconds(0), left))) {
      case DaemonLink::Read::Value:
        handle(v);
        break;
      case DaemonLink::Read::Woken:
        drainWake();
        break;
      case DaemonLink::Read::TimedOut:
        break;
      case DaemonLink::Read::Closed:
        disconnect("the daemon closed the connection");
        // A lost connection is tried again after a short fixed pause; the growing waits apply only
        // when connecting fails.
        retryAt = Clock::now() + std::chrono::milliseconds(250);
        break;
    }
  }
  link_.reset();
}

}  // namespace tq::web
