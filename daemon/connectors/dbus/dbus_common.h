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
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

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
};

// The account a connection's socket is opened as.
struct BusIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
};

// An open sd-bus connection, closed (after flushing) when destroyed. Used by
// one thread at a time.
class BusConnection {
 public:
  BusConnection() = default;
  explicit BusConnection(sd_bus* bus) : bus_(bus) {}
  ~BusConnection();
  BusConnection(BusConnection&& o) noexcept : bus_(o.bus_) { o.bus_ = nullptr; }
  BusConnection& operator=(BusConnection&& o) noexcept;
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  sd_bus* get() const { return bus_; }
  explicit operator bool() const { return bus_ != nullptr; }

 private:
  sd_bus* bus_ = nullptr;
};

// Opens a connection to a unix-socket bus address, creating the socket as
// `as` when given (only the calling thread switches identity, and only for
// the socket and connect calls), then authenticates and registers with the
// bus. Errors: `unsupported bus address "X" (only unix:path= and
// unix:abstract= are allowed)`, the system's connect error, the bus's
// refusal.
Result<BusConnection> openBusAddress(const std::string& address,
                                     const std::optional<BusIdentity>& as);

// connectToDBus: the connection for a bus name (see the top of this file).
Result<BusConnection> connectToDBus(Engine& engine, const DBusOptions& options,
                                    const std::string& busName);

// Idle connections kept for later calls, per bus name and session user. A
// connection is handed out to one caller at a time (take) and comes back
// only when it is still open (give); at most kMaxIdle wait per bus, more are
// closed. Safe from any thread.
class BusPool {
 public:
  static constexpr size_t kMaxIdle = 8;

  // A waiting connection to `busName` (see connectToDBus) that is still
  // open, or a new one. `key` receives what give() needs.
  Result<BusConnection> take(Engine& engine, const DBusOptions& options, const std::string& busName,
                             std::string& key);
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

// Reads the next complete value of a message: integers keep their D-Bus
// width and signedness, structures become lists, arrays D-Bus arrays,
// dictionaries D-Bus dictionaries, variants variants.
Result<Value> readValue(sd_bus_message* m);
// Reads every remaining value of a message, in order.
Result<List> readBody(sd_bus_message* m);

// Calls a method and waits for its reply. `timeoutUsec`: 0 expires at once,
// UINT64_MAX has no limit. Returns the reply message (unref it) or the error.
Result<sd_bus_message*> callMethod(sd_bus* bus, const std::string& destination,
                                   const std::string& path, const std::string& fullMethod,
                                   const List& args, uint64_t timeoutUsec);
inline constexpr uint64_t kNoTimeLimit = UINT64_MAX;

// One signal as received.
struct ReceivedSignal {
  std::string sender;
  std::string path;
  std::string name;  // interface.member
  List body;
};

// The signals a connection receives, in order, for the one thread that uses
// the connection. Signals the library makes up itself (its Disconnected
// notice) are not included.
class SignalQueue {
 public:
  SignalQueue() = default;
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Starts collecting on `bus`. Messages the connection has already read
  // (the bus's greeting among them) are dropped first.
  Status attach(sd_bus* bus);

  enum class Next { Signal, Stopped, TimedOut, Closed };
  // Waits for the next signal, the stop of `st`, `deadline` (none: no
  // limit) or the end of the connection.
  Next next(ReceivedSignal& out, std::stop_token st,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*);

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::deque<ReceivedSignal> received_;
};

}  // namespace tq
