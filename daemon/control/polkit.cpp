/*
 * Finds out from the kernel who is at the other end of a Unix socket and asks polkit whether that
 * process may perform an action. checkPolkitAuthorization reads the process's start time, then
 * check() sends it with the pid and uid in an asynchronous call and waits. The reply arrives in
 * onCheckReply, which fills the PendingCheck on the asking thread's stack, though another waiting
 * thread may be the one that runs it. Checks share one connection and use it only under mu_, which
 * they release while they sleep in poll.
 */
#include "control/polkit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/sys.h"
#include "core/text.h"

namespace tq {

namespace {

// In microseconds, as sd_bus_call_async takes it. When it runs out, sd-bus hands the callback an
// error reply, so a timeout ends the wait like any other answer.
constexpr uint64_t kCheckTimeoutUsec = 120ull * 1000 * 1000;
// Longest a waiter sleeps before looking whether another waiter has already
// processed its reply.
constexpr int kPollSliceMs = 20;

// Written by onCheckReply and read by check(), both under mu_. It lives on check()'s stack, so the
// call's slot has to be released before check() returns.
struct PendingCheck {
  bool done = false;
  bool authorized = false;
  std::optional<Error> error;
};

std::string busErrorText(const sd_bus_error* e) {
  if (!e) return "unknown error";
  if (e->message && *e->message) return e->message;
  if (e->name) return e->name;
  return "unknown error";
}

int onCheckReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingCheck*>(userdata);
  // Set before anything can fail, so that an error or a malformed reply ends the wait too.
  // Failures go into the record and not the return value, because the thread running this may be
  // waiting for a different check.
  pending->done = true;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    pending->error = Error(busErrorText(sd_bus_message_get_error(m)));
    return 0;
  }
  // sd-bus stores a "b" as an int, so these must not be bool.
  int authorized = 0;
  int challenge = 0;
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "bba{ss}");
  if (r > 0) r = sd_bus_message_read(m, "bb", &authorized, &challenge);
  if (r <= 0) {
    const char* sig = sd_bus_message_get_signature(m, true);
    pending->error = Error(fmt::format("unexpected reply signature {}", quote(sig ? sig : "")));
    return 0;
  }
  // Only the first boolean decides: a reply that carries a challenge without authorization counts
  // as a no.
  pending->authorized = authorized != 0;
  return 0;
}

// sd_bus_get_timeout gives a point in time on CLOCK_MONOTONIC in microseconds; check() needs the
// same clock and unit to work out what is left.
uint64_t monotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

Result<PeerCredentials> getPeerCredentials(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.ss_family != AF_UNIX) {
    return fail("connection is not a unix socket");
  }
  ucred cred{};
  socklen_t credLen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0) {
    return fail("getsockopt SO_PEERCRED: " + errnoText(errno));
  }
  return PeerCredentials{cred.pid, cred.uid};
}

Result<uint64_t> parseProcessStartTime(pid_t pid, std::string_view stat) {
  // The command name stands in parentheses and may itself contain spaces and ")", as in "7 (a) b)
  // S 1", so only the last ")" marks its end. The fields after it start two characters further on.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) {
    return fail(fmt::format("unexpected /proc/{}/stat format", pid));
  }
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 2);
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < rest.size()) {
    while (i < rest.size() && space(rest[i])) ++i;
    size_t b = i;
    while (i < rest.size() && !space(rest[i])) ++i;
    if (i > b) fields.push_back(rest.substr(b, i - b));
  }
  if (fields.size() < 20) return fail(fmt::format("unexpected /proc/{}/stat field count", pid));
  // The first field after the name is field 3 of the record, so field 22 has index 22 - 3 = 19,
  // and at least 20 fields are needed.
  std::string_view f = fields[19];
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return fail(fmt::format("parsing {}: value out of range", quote(f)));
  }
  // The number has to fill the whole field: "12x" stops at the x and is refused.
  if (ec != std::errc() || p != f.data() + f.size()) {
    return fail(fmt::format("parsing {}: invalid syntax", quote(f)));
  }
  return v;
}

Result<uint64_t> getProcessStartTime(pid_t pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  auto read = readAll(fd.get());
  fd.reset();
  if (!read) return fail(fmt::format("read {}: {}", path, read.error().message));
  return parseProcessStartTime(pid, *read);
}

PolkitAuthority::PolkitAuthority(std::string systemBusAddress)
    : address_(std::move(systemBusAddress)) {}

PolkitAuthority::~PolkitAuthority() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

Result<bool> PolkitAuthority::checkPolkitAuthorization(const std::string& actionId, pid_t pid,
                                                       uid_t uid) {
  // A pid can be given to a new process once the old one has ended; together with the start time
  // it names one process.
  auto startTime = getProcessStartTime(pid);
  if (!startTime)
    return fail("could not determine process start time: " + startTime.error().message);
  return check(actionId, pid, uid, *startTime);
}

namespace {

// A client connection to the bus at `address`.
Result<sd_bus*> openBus(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return fail(errnoText(-r));
  r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    // Released here because the caller gets no pointer on failure; on success the reference passes
    // to the caller.
    sd_bus_flush_close_unref(bus);
    return fail(errnoText(-r));
  }
  return bus;
}

}  // namespace

// A check sends its call asynchronously and then takes turns with other
// waiters at processing the connection (sd-bus objects are not thread-safe:
// every use holds mu_), so a check waiting for the user to answer polkit's
// prompt holds nobody else up.
Result<bool> PolkitAuthority::check(const std::string& actionId, pid_t pid, uid_t uid,
                                    uint64_t startTime) {
  PendingCheck pending;
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  {
    std::lock_guard lock(mu_);
    // A connection that is no longer open is replaced. Checks still waiting on the old one hold
    // references of their own, so it does not vanish under them.
    if (bus_ && sd_bus_is_open(bus_) <= 0) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
    if (!bus_) {
      auto opened = openBus(address_);
      if (!opened) return fail("could not connect to system bus: " + opened.error().message);
      bus_ = *opened;
    }
    // This reference keeps the connection valid for this check even if another one replaces bus_
    // meanwhile.
    bus = sd_bus_ref(bus_);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(
        bus, &m, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0) {
      // The arguments are variadic, so each must have exactly the type its signature letter names,
      // hence the casts. The 3 counts the subject's entries, the 0 those of the empty details, and
      // 1u lets polkit ask the user.
      r = sd_bus_message_append(m, "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u",
                                static_cast<uint32_t>(pid), "start-time", "t", startTime, "uid",
                                "i", static_cast<int32_t>(uid), actionId.c_str(), 0, 1u, "");
    }
    if (r >= 0) r = sd_bus_call_async(bus, &slot, m, onCheckReply, &pending, kCheckTimeoutUsec);
    sd_bus_message_unref(m);
    if (r < 0) {
      sd_bus_unref(bus);
      return fail("CheckAuthorization failed: " + errnoText(-r));
    }
  }

  std::optional<Error> lost;
  for (;;) {
    std::unique_lock lock(mu_);
    // Each call handles at most one step, so it is repeated until this check is done or nothing is
    // left to do. It may deliver the replies of other checks on the way.
    while (!pending.done) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        lost = Error("connection to the system bus lost: " + errnoText(-r));
        break;
      }
      if (r == 0) break;
    }
    if (pending.done || lost) {
      sd_bus_slot_unref(slot);  // no callback may run after we leave
      sd_bus_unref(bus);
      break;
    }
    pollfd pfd{};
    // Descriptor, events and timeout are read while the lock is held; poll then runs without it,
    // so other checks can use the connection.
    pfd.fd = sd_bus_get_fd(bus);
    int events = sd_bus_get_events(bus);
    pfd.events = static_cast<short>(events > 0 ? events : POLLIN);
    uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(bus, &until);
    lock.unlock();
    int waitMs = kPollSliceMs;
    if (until != UINT64_MAX) {
      uint64_t now = monotonicUsec();
      // Rounded up to whole milliseconds: 1500 µs left gives 2 ms. Rounding down would turn the
      // last fraction into a wait of 0 and a busy loop.
      uint64_t left = until > now ? (until - now + 999) / 1000 : 0;
      if (left < static_cast<uint64_t>(waitMs)) waitMs = static_cast<int>(left);
    }
    ::poll(&pfd, 1, waitMs);
  }
  // An answer that already arrived counts, even if the connection failed right after it.
  if (lost && !pending.done) return fail("CheckAuthorization failed: " + lost->message);
  if (pending.error) return fail("CheckAuthorization failed: " + pending.error->message);
  return pending.authorized;
}

std::function<Result<bool>(const std::string&, pid_t, uid_t)> polkitChecker(
    std::string systemBusAddress) {
  // Shared because std::function must be copyable and PolkitAuthority is not; copies of the
  // checker use the same authority and keep it alive.
  auto authority = std::make_shared<PolkitAuthority>(std::move(systemBusAddress));
  return [authority](const std::string& actionId, pid_t pid, uid_t uid) {
    return authority->checkPolkitAuthorization(actionId, pid, uid);
  };
}

}  // namespace tq
