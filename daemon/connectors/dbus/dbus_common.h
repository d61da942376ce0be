// D-Bus connections and values, shared by the signal triggers, the method
// calls and the position service.
//
// Every connection is private to the one operation that uses it (a listener
// task, one fetch, one action call): sd-bus connections are not thread-safe,
// so none is used by two tasks at once. Method-call actions take their
// connection from a BusPool and give it back afterwards, so a busy flow does
// not connect to the bus for every call.
//
// Bus names (a data source's or action's `address`):
//   "system"            the system bus (DBusOptions::systemBusAddress), with
//                       the daemon's own identity;
//   "session" or empty  the session user's bus (DBusOptions::sessionBusPattern
//                       filled with the user id), reached with the user's own
//                       credentials; without a session user, the library's
//                       default session bus;
//   anything else       that text as a bus address, also reached with the
//                       session user's credentials.
// Only "unix:path=" and "unix:abstract=" addresses are accepted; any other
// transport is refused before a connection is tried.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "core/value.h"

namespace tq {

class Engine;

struct DBusOptions {
  // The session user's bus; %s is the user's numeric id.
  std::string sessionBusPattern = "unix:path=/run/user/%s/dbus/user_bus_socket";
  // The system bus.
  std::string systemBusAddress = "unix:path=/run/dbus/system_bus_socket";
  // How long a listener (signal triggers, the position listener) may take
  // to connect, and to have each rule registered, before it gives up and
  // tries again later. A local bus answers in microseconds.
  std::chrono::milliseconds listenerCallLimit{10000};
};

// The largest message a connection takes from its bus unless its owner says
// otherwise (`max_size`): 4 MiB. Signals on a phone's buses are a few hundred
// bytes; the largest answers its services give (a modem's or a network
// manager's whole object tree) are hundreds of KiB. With the values made
// from it (at most kDecodedBudgetFactor times the budget), one message costs
// at most about 16 MiB.
inline constexpr size_t kDefaultDBusMessageBudget = 4u << 20;
// How long connecting (socket, authentication, Hello) may take when the
// caller sets no limit of its own; sd-bus's own default for a call.
inline constexpr std::chrono::seconds kDefaultBusCallLimit{25};

// When a wait ends: nullopt for none.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
Deadline deadlineAfter(std::chrono::nanoseconds limit);

// What a connection accepts from its bus.
struct BusLimits {
  // Messages larger than this are read past without being held.
  size_t maxMessage = kDefaultDBusMessageBudget;
  // Told of every message refused so: "signal", "reply" or "message", its
  // size and the limit. Runs on the thread that drives the connection.
  std::function<void(std::string_view what, uint64_t size, uint64_t limit)> onRefused;
};

// The account a connection's socket is opened as.
struct BusIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
};

class BusRelay;

// An open sd-bus connection, closed when destroyed. Used by one thread at a
// time.
//
// The connections the daemon opens itself (openBusAddress) read their bus
// through a relay: everything the bus sends passes through the daemon's own
// small buffer before sd-bus sees it, one message at a time, so that a
// message over BusLimits::maxMessage is read past, never held (sd-bus would
// otherwise take it whole, up to 128 MiB). sd-bus never waits by itself on
// such a connection: every wait goes through drive(), which moves what
// arrives and ends on a deadline or a stop.
class BusConnection {
 public:
  BusConnection();
  // A connection sd-bus drives by itself.
  explicit BusConnection(sd_bus* bus);
  // A connection whose input comes through `relay`.
  BusConnection(sd_bus* bus, std::unique_ptr<BusRelay> relay, BusLimits limits);
  ~BusConnection();
  BusConnection(BusConnection&& o) noexcept;
  BusConnection& operator=(BusConnection&& o) noexcept;
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  sd_bus* get() const { return bus_; }
  explicit operator bool() const { return bus_ != nullptr; }

  // Replaces what the connection accepts (a pooled connection serves
  // callers with different budgets).
  void setLimits(BusLimits limits);
  const BusLimits& limits() const { return limits_; }

  enum class Wait { Done, TimedOut, Stopped, Closed };
  // Moves messages and lets sd-bus work until `done()` holds, `deadline`
  // passes, `st` is stopped or the connection ends (Closed: closedError()
  // says why when sd-bus said).
  Wait drive(const std::function<bool()>& done, Deadline deadline, std::stop_token st = {});
  // What has arrived so far, without waiting.
  void poll();
  // Writes what is queued, waiting until `deadline` at most.
  void flush(Deadline deadline);
  // The error sd-bus ended the connection with, or empty.
  std::string closedError() const;
  // Whether the bus answered the authentication (always, without a relay,
  // once the connection runs).
  bool authenticated() const;
  // The size of a reply refused since the last call, taken once.
  std::optional<uint64_t> takeRefusedReply();

 private:
  sd_bus* bus_ = nullptr;
  std::unique_ptr<BusRelay> relay_;
  BusLimits limits_;
  int closedBy_ = 0;  // the negative errno sd-bus failed with
};

// Opens a connection to a unix-socket bus address, creating the socket as
// `as` when given (only the calling thread switches identity, and only for
// the socket and connect calls), then authenticates and registers with the
// bus, all before `deadline` (none: kDefaultBusCallLimit) and ending early on
// a stop. Errors: `unsupported bus address "X" (only unix:path= and
// unix:abstract= are allowed)`, "dial unix PATH: ..." (the system's connect
// error), the bus's refusal, "bus authentication timed out", "bus Hello
// timed out", "cancelled".
Result<BusConnection> openBusAddress(const std::string& address,
                                     const std::optional<BusIdentity>& as, BusLimits limits = {},
                                     Deadline deadline = std::nullopt, std::stop_token st = {});

// connectToDBus: the connection for a bus name (see the top of this file),
// as openBusAddress makes it.
Result<BusConnection> connectToDBus(Engine& engine, const DBusOptions& options,
                                    const std::string& busName, BusLimits limits = {},
                                    Deadline deadline = std::nullopt, std::stop_token st = {});

// Idle connections kept for later calls, per bus name and session user. A
// connection is handed out to one caller at a time (take) and comes back
// only when it is still open (give); at most kMaxIdle wait per bus, more are
// closed. Safe from any thread.
class BusPool {
 public:
  static constexpr size_t kMaxIdle = 8;

  // A waiting connection to `busName` (see connectToDBus) that is still
  // open, or a new one, with `limits`. `key` receives what give() needs.
  Result<BusConnection> take(Engine& engine, const DBusOptions& options, const std::string& busName,
                             std::string& key, BusLimits limits = {},
                             Deadline deadline = std::nullopt);
  void give(const std::string& key, BusConnection bus);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<BusConnection>> idle_;  // guarded by mu_
};

// The text of a library error: its message, else its name.
std::string busErrorText(const sd_bus_error* e);
// The text of a negative sd-bus return code with its error (if set).
std::string busErrorText(int r, const sd_bus_error* e);

// The D-Bus signature of a value: JSON numbers are d, lists av, maps a{sv},
// text maps a{ss}; nullopt for values that have none (null, or containers
// holding null).
std::optional<std::string> dbusSignature(const Value& v);

// Appends `v` to a message being built. Fails for values without a
// signature.
Status appendValue(sd_bus_message* m, const Value& v);

// How much memory the values read from one message may take (estimated as
// shaping/payload_cost.h does); reading stops once they would take more.
struct DecodeBudget {
  uint64_t limit = UINT64_MAX;
  uint64_t used = 0;
  bool exceeded() const { return used > limit; }
};

// Reads the next complete value of a message: integers keep their D-Bus
// width and signedness, structures become lists, arrays D-Bus arrays,
// dictionaries D-Bus dictionaries, variants variants. Errors: the library's
// (a malformed message), or "values over the limit of N bytes" once
// `budget` is exceeded.
Result<Value> readValue(sd_bus_message* m, DecodeBudget* budget = nullptr);
// Reads every remaining value of a message, in order.
Result<List> readBody(sd_bus_message* m, DecodeBudget* budget = nullptr);

// Calls a method and waits for its reply until `deadline` (none: no limit;
// one already passed fails at once) or a stop. Returns the reply message
// (unref it) or the error: the reply's error, "Connection timed out",
// "cancelled", "reply of N bytes is over the limit of L bytes", the end of
// the connection.
Result<sd_bus_message*> callMethod(BusConnection& bus, const std::string& destination,
                                   const std::string& path, const std::string& fullMethod,
                                   const List& args, Deadline deadline, std::stop_token st = {});

// Sends a method call without waiting for (or wanting) its reply.
Status sendMethod(BusConnection& bus, const std::string& destination, const std::string& path,
                  const std::string& fullMethod, const List& args);

// One signal as received.
struct ReceivedSignal {
  std::string sender;
  std::string path;
  std::string name;  // interface.member
  List body;
};

// What a SignalQueue does with the signals it cannot queue.
struct SignalHooks {
  // The most memory one signal's values may take.
  size_t decodeLimit = SIZE_MAX;
  // A signal whose values would take more: its name, what they took when
  // reading stopped, the limit.
  std::function<void(const std::string& name, uint64_t size, uint64_t limit)> onTooLarge;
  // A signal whose body does not read: its name and the library's error.
  std::function<void(const std::string& name, const std::string& error)> onUnreadable;
};

// The signals a connection receives, in order, for the one thread that uses
// the connection. Signals the library makes up itself (its Disconnected
// notice) are not included, nor signals whose body cannot be read: those go
// to the hooks instead.
class SignalQueue {
 public:
  SignalQueue() = default;
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Starts collecting on `bus`. Messages the connection has already read
  // (the bus's greeting among them) are dropped first.
  Status attach(BusConnection& bus, SignalHooks hooks = {});

  enum class Next { Signal, Stopped, TimedOut, Closed };
  // Waits for the next signal, the stop of `st`, `deadline` (none: no
  // limit) or the end of the connection.
  Next next(ReceivedSignal& out, std::stop_token st, Deadline deadline = std::nullopt);

 private:
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*);

  BusConnection* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  SignalHooks hooks_;
  std::deque<ReceivedSignal> received_;
};

}  // namespace tq
