/*
 * Opens D-Bus connections through sd-bus, drives them, and converts values to and from messages.
 * An address is parsed, its socket connected (as the session user where one is known), and a relay
 * put in front of sd-bus's input so that oversized messages are dropped on the strength of their
 * header. From then on waiting goes through drive, which moves relay bytes, lets sd-bus run
 * callbacks and sleeps until the caller's condition holds; calls, flushing and signal reading
 * differ mainly in that condition. Outgoing arguments are written by kind of value, incoming ones
 * read by wire type against an optional memory budget.
 */
#include "connectors/dbus/dbus_common.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/sys.h"
#include "core/text.h"
#include "engine/engine.h"
#include "shaping/payload_cost.h"

namespace tq {

Deadline deadlineAfter(std::chrono::nanoseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

namespace {

// D-Bus message types, as the second byte of a message gives them.
constexpr uint8_t kMethodReturn = 2;
constexpr uint8_t kErrorReply = 3;
constexpr uint8_t kSignal = 4;

uint32_t read32(const uint8_t* p, bool little) {
  // The bytes are promoted to int before the shift, so only the one moved by 24 needs the cast:
  // from 0x80 up it would not fit a signed int. Little-endian bytes 78 56 34 12 give 0x12345678.
  if (little) return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The same clock and unit as the absolute time sd_bus_get_timeout reports, so drive can subtract
// one from the other.
uint64_t monotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// Carries what the bus sends to sd-bus through a socket pair (sd-bus reads
// the other end), one message at a time: the authentication lines as they
// come, then each message's fixed header, from which its whole size is
// known before any more of it is read. A message within the budget is
// passed on; one over it is read past and reported, never held. At most one
// read (64 KiB) waits to be passed on, so the relay holds little whatever
// the bus sends. sd-bus writes to the bus directly.
class BusRelay {
 public:
  BusRelay(UniqueFd bus, UniqueFd feed) : bus_(std::move(bus)), feed_(std::move(feed)) {}

  int busFd() const { return bus_.get(); }
  int feedFd() const { return feed_.get(); }
  // Whether the relay reads from the bus now (nothing waits to be passed on).
  bool wantsInput() const { return !ended_ && pending_.empty(); }
  bool hasPending() const { return !pending_.empty(); }
  // True once the bus's OK line has gone by, which is before Hello is answered. openBusAddress
  // uses the difference to say which of the two steps timed out.
  bool authenticated() const { return state_ != State::Auth; }

  // Moves what has arrived, until the bus has nothing more or sd-bus must
  // read first. Once the bus has closed its end (or sent what is no D-Bus
  // message), sd-bus gets the end of its input after the rest.
  void pump(const BusLimits& limits) {
    // Each round sends everything in pending_ before it reads again, so a full socket pair also
    // stops the reading from the bus. Neither call blocks; drive does the waiting for whichever
    // side is stuck.
    for (;;) {
      while (!pending_.empty()) {
        // Without MSG_NOSIGNAL, a send after sd-bus has closed its end would raise SIGPIPE, which
        // by default ends the process.
        const ssize_t k =
            ::send(feed_.get(), pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
          pending_.erase(0, static_cast<size_t>(k));
        } else if (k < 0 && errno == EINTR) {
          continue;
        } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          return;
        } else {
          // sd-bus closed its end: nobody reads any more.
          pending_.clear();
          ended_ = true;
        }
      }
      if (ended_) {
        // Reached only with pending_ empty, so sd-bus reads the last bytes before the end of
        // input. shut_ keeps later pumps from repeating the shutdown.
        if (!shut_) ::shutdown(feed_.get(), SHUT_WR);
        shut_ = true;
        return;
      }
      char buf[65536];
      const ssize_t n = ::recv(bus_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        // This may set ended_ on a bad header. The next round still sends what was accepted before
        // it.
        feed(buf, static_cast<size_t>(n), limits);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        // Zero is the bus's orderly close; any other receive error is handled the same way.
        ended_ = true;
      }
    }
  }

  // Hands out the size once and clears it, so one refusal is not counted against two calls. A
  // second refusal before the first is taken overwrites it.
  std::optional<uint64_t> takeRefusedReply() { return std::exchange(refusedReply_, std::nullopt); }

 private:
  // Auth is left once and never entered again. After that each message starts in Header and
  // continues in Forward or Skip, depending on its size, until left_ reaches 0.
  enum class State { Auth, Header, Forward, Skip };

  // Reads and messages need not line up: one read can hold several messages or end in the middle
  // of a line, a header or a body. Whatever must survive until the next read is therefore kept in
  // members, and the loop goes on until all n bytes are used up or the stream has ended.
  void feed(const char* p, size_t n, const BusLimits& limits) {
    while (n > 0 && !ended_) {
      switch (state_) {
        case State::Auth: {
          // Lines up to and including the bus's "OK <guid>"; BEGIN follows
          // from sd-bus, and the bus's messages right after.
          size_t i = 0;
          bool ok = false;
          for (; i < n && !ok; ++i) {
            // Three bytes are enough to recognise "OK ", so a long line takes no extra memory. For
            // "OK 1234" followed by CR LF, line_ stays "OK " and the loop stops just past the LF;
            // the bytes after that already belong to the first message. cr_ is a member because CR
            // and LF can arrive in different reads.
            if (line_.size() < 3) line_.push_back(p[i]);
            if (cr_ && p[i] == '\n') {
              ok = line_ == "OK ";
              line_.clear();
            }
            cr_ = p[i] == '\r';
          }
          pending_.append(p, i);
          p += i;
          n -= i;
          if (ok) state_ = State::Header;
          break;
        }
        case State::Header: {
          // Collects the 16 fixed bytes across reads: if 10 came last time, at most 6 are taken
          // now. Nothing goes to pending_ until the size is known, as a message that was partly
          // forwarded could no longer be dropped.
          const size_t k = std::min(n, sizeof header_ - headerLength_);
          std::memcpy(header_ + headerLength_, p, k);
          headerLength_ += k;
          p += k;
          n -= k;
          if (headerLength_ < sizeof header_) break;
          headerLength_ = 0;
          // The first byte of a message gives its byte order, 'l' for little and 'B' for big
          // endian. The lengths below cannot be read without it.
          if (header_[0] != 'l' && header_[0] != 'B') {
            // Not a D-Bus message: the stream cannot be followed further.
            ended_ = true;
            break;
          }
          const bool little = header_[0] == 'l';
          const uint64_t fields = read32(header_ + 12, little);
          // The header fields are padded to a multiple of 8 before the body starts, but their
          // length is given without the padding. With 109 bytes of fields and a body of 20 the
          // size is 16 + 112 + 20 = 148, leaving 132 after the fixed header. The sum is done in 64
          // bits, so two 32-bit lengths cannot make it wrap to a small size.
          const uint64_t size =
              sizeof header_ + ((fields + 7) & ~uint64_t{7}) + read32(header_ + 4, little);
          left_ = size - sizeof header_;
          if (size > limits.maxMessage) {
            const uint8_t type = header_[1];
            const bool reply = type == kMethodReturn || type == kErrorReply;
            // sd-bus never sees the refused reply and would keep waiting for it. callMethod picks
            // this size up to end its wait.
            if (reply) refusedReply_ = size;
            if (limits.onRefused) {
              limits.onRefused(type == kSignal ? "signal"
                               : reply         ? "reply"
                                               : "message",
                               size, limits.maxMessage);
            }
            state_ = State::Skip;
          } else {
            pending_.append(reinterpret_cast<const char*>(header_), sizeof header_);
            state_ = State::Forward;
          }
          if (left_ == 0) state_ = State::Header;
          break;
        }
        case State::Forward:
        case State::Skip: {
          // Never goes past the end of the current message: with 500 bytes at hand and 132 left,
          // 132 are taken and the other 368 are parsed as the next header.
          const size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
          if (state_ == State::Forward) pending_.append(p, k);
          p += k;
          n -= k;
          left_ -= k;
          if (left_ == 0) state_ = State::Header;
          break;
        }
      }
    }
  }

  UniqueFd bus_;   // the bus socket (a second descriptor of it: sd-bus owns the first)
  UniqueFd feed_;  // our end of the pair sd-bus reads
  State state_ = State::Auth;
  std::string line_;  // the first bytes of the current authentication line
  bool cr_ = false;
  uint8_t header_[16] = {};
  size_t headerLength_ = 0;
  uint64_t left_ = 0;    // bytes of the current message still to pass on or skip
  std::string pending_;  // read from the bus, not yet taken by sd-bus
  bool ended_ = false;   // the bus's end (or sd-bus's) closed
  bool shut_ = false;
  std::optional<uint64_t> refusedReply_;
};

BusConnection::BusConnection() = default;

BusConnection::BusConnection(sd_bus* bus) : bus_(bus) {}

BusConnection::BusConnection(sd_bus* bus, std::unique_ptr<BusRelay> relay, BusLimits limits)
    : bus_(bus), relay_(std::move(relay)), limits_(std::move(limits)) {}

BusConnection::~BusConnection() {
  // Closed without flushing: sd-bus would wait for the bus on its own.
  if (bus_) sd_bus_close_unref(bus_);
}

// Leaving a null bus_ behind keeps the destructor of the moved-from object from closing the
// connection a second time.
BusConnection::BusConnection(BusConnection&& o) noexcept
    : bus_(std::exchange(o.bus_, nullptr)),
      relay_(std::move(o.relay_)),
      limits_(std::move(o.limits_)),
      closedBy_(o.closedBy_) {}

BusConnection& BusConnection::operator=(BusConnection&& o) noexcept {
  // The connection held so far is closed before the new one is taken over, so assigning an object
  // to itself has to be left out.
  if (this != &o) {
    if (bus_) sd_bus_close_unref(bus_);
    bus_ = std::exchange(o.bus_, nullptr);
    relay_ = std::move(o.relay_);
    limits_ = std::move(o.limits_);
    closedBy_ = o.closedBy_;
  }
  return *this;
}

// Applies from the next header the relay completes, because drive passes limits_ to each pump; a
// message already being forwarded or skipped is not judged again. On a connection without a relay
// nothing enforces maxMessage.
void BusConnection::setLimits(BusLimits limits) { limits_ = std::move(limits); }

bool BusConnection::authenticated() const {
  // The two answers differ in time: with a relay this turns true at the bus's OK, without one only
  // when sd-bus is ready, which includes Hello.
  return relay_ ? relay_->authenticated() : sd_bus_is_ready(bus_) > 0;
}

std::optional<uint64_t> BusConnection::takeRefusedReply() {
  return relay_ ? relay_->takeRefusedReply() : std::nullopt;
}

std::string BusConnection::closedError() const {
  // Empty unless sd_bus_process failed. A connection found closed by sd_bus_is_open has no error
  // recorded, so callers supply a text of their own.
  return closedBy_ < 0 ? errnoText(-closedBy_) : std::string();
}

// Runs the connection until done() holds. Each round moves relay bytes, dispatches what sd-bus
// has, and only then looks at closing, stop and deadline, so input already at hand is handled even
// when the deadline has passed; poll() relies on this. done is called several times in a round,
// before each dispatch, and so must stand being repeated.
BusConnection::Wait BusConnection::drive(const std::function<bool()>& done, Deadline deadline,
                                         std::stop_token st) {
  std::optional<StopWaker> waker;
  // The waker's descriptor joins the poll set below, so that a stop request ends the sleep. Tokens
  // that can never be stopped need none.
  if (st.stop_possible()) waker.emplace(st);
  for (;;) {
    if (relay_) relay_->pump(limits_);
    for (;;) {
      if (done()) return Wait::Done;
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        closedBy_ = r;
        // done is asked once more because the failing step may already have run the callback it
        // waits for.
        return done() ? Wait::Done : Wait::Closed;
      }
      // Zero means sd-bus has nothing more to do now; after a positive result it must be called
      // again, since input it has already buffered would not wake poll.
      if (r == 0) break;
      // sd-bus may have read room free for what waits.
      if (relay_ && relay_->hasPending()) relay_->pump(limits_);
    }
    if (done()) return Wait::Done;
    if (sd_bus_is_open(bus_) <= 0) return Wait::Closed;
    if (st.stop_requested()) return Wait::Stopped;
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Wait::TimedOut;
      // Rounded up, as 0.4 ms left would otherwise become 0 and spin until the deadline. The cap
      // keeps the number within an int; a longer wait is simply split, because each round works
      // out the rest anew.
      timeoutMs = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60000));
    }
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
      const uint64_t now = monotonicUsec();
      // Rounded up for the same reason: 1500 microseconds give (1500 + 999) / 1000 = 2 ms. A time
      // already past gives 0, so poll returns at once and sd-bus can handle it.
      const int busMs =
          until <= now ? 0
                       : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60000));
      // The earlier of the two limits wins. A timeoutMs of -1 means no limit and must not be
      // compared as if it were the smaller number.
      if (timeoutMs < 0 || busMs < timeoutMs) timeoutMs = busMs;
    }
    const int events = sd_bus_get_events(bus_);
    pollfd fds[3] = {};
    nfds_t n = 0;
    // POLLIN is asked for only while the relay can read: with bytes pending, unread bus input
    // would end each sleep at once. In that case the feed's POLLOUT is waited for instead, which
    // comes when sd-bus has made room.
    if (relay_) {
      // sd-bus writes to the bus socket itself; what it reads comes from here.
      fds[n++] = {relay_->busFd(),
                  static_cast<short>((relay_->wantsInput() ? POLLIN : 0) |
                                     (events > 0 ? (events & POLLOUT) : 0)),
                  0};
      if (relay_->hasPending()) fds[n++] = {relay_->feedFd(), POLLOUT, 0};
    } else {
      fds[n++] = {sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? POLLIN : events), 0};
    }
    if (waker && waker->fd() >= 0) fds[n++] = {waker->fd(), POLLIN, 0};
    // The returned events are not looked at. Any wake-up starts another round, and the calls there
    // find out what is ready; after EINTR the next round also checks the deadline again.
    if (::poll(fds, n, timeoutMs) < 0 && errno != EINTR) return Wait::Closed;
  }
}

// One round without sleeping: done never holds and the deadline is already reached, so drive
// handles what has arrived and returns. Callbacks and filters can run during it.
void BusConnection::poll() {
  drive([] { return false; }, std::chrono::steady_clock::now());
}

// Waits until sd-bus has written out its queue. If the queue length cannot be read, that counts as
// done, since waiting would not help. Incoming messages are dispatched meanwhile, and the caller
// is not told whether the queue was emptied or the time ran out.
void BusConnection::flush(Deadline deadline) {
  drive(
      [this] {
        uint64_t queued = 0;
        return sd_bus_get_n_queued_write(bus_, &queued) < 0 || queued == 0;
      },
      deadline);
}

std::string busErrorText(const sd_bus_error* e) {
  if (!e) return "unknown error";
  // An empty message is passed over in favour of the error's name, so the text says at least which
  // error it was.
  if (e->message && *e->message) return e->message;
  if (e->name) return e->name;
  return "unknown error";
}

// Prefers the error the bus sent over the return code. The code may have either sign, as sd-bus
// returns negative errno values.
std::string busErrorText(int r, const sd_bus_error* e) {
  if (e && sd_bus_error_is_set(e)) return busErrorText(e);
  return errnoText(r < 0 ? -r : r);
}

namespace {

// %XX escapes of a D-Bus address value.
std::optional<std::string> unescapeAddressValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must be there: "%2F" gives 2 * 16 + 15 = 47, the character "/", while "%2" at
    // the end of the value refuses the whole address.
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hex(v[i + 1]);
    const int lo = hex(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// len is kept beside the address because connect needs the exact number of bytes in use, which is
// counted differently for the two kinds of name.
struct UnixAddress {
  sockaddr_un sa{};
  socklen_t len = 0;
  std::string display;  // the path, or @name for an abstract socket
};

// A single "unix:path=..." or "unix:abstract=..." address (other keys such
// as guid= are ignored).
Result<UnixAddress> parseUnixAddress(const std::string& address) {
  auto refuse = [&] {
    return fail(
        fmt::format("unsupported bus address {} (only unix:path= and unix:abstract= are allowed)",
                    quote(address)));
  };
  constexpr std::string_view kPrefix = "unix:";
  // A semicolon separates alternative addresses in D-Bus notation. Only a single address is
  // accepted, so a list is refused as a whole.
  if (address.compare(0, kPrefix.size(), kPrefix) != 0 || address.find(';') != std::string::npos) {
    return refuse();
  }
  std::optional<std::string> path;
  std::optional<std::string> abstract;
  std::string_view rest = std::string_view(address).substr(kPrefix.size());
  // Takes one key=value item per turn, splitting at commas before the escapes are decoded, so an
  // escaped comma stays part of its value. A key given twice keeps its last value. An item without
  // "=" or with an unknown key refuses the address.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return refuse();
    auto value = unescapeAddressValue(pair.substr(eq + 1));
    if (!value) return refuse();
    const std::string_view key = pair.substr(0, eq);
    if (key == "path") {
      path = std::move(*value);
    } else if (key == "abstract") {
      abstract = std::move(*value);
    } else if (key != "guid") {
      return refuse();
    }
  }
  // Equal means that both were given or neither was; exactly one has to name the socket.
  if (path.has_value() == abstract.has_value()) return refuse();
  UnixAddress ua;
  ua.sa.sun_family = AF_UNIX;
  const std::string& name = path ? *path : *abstract;
  // One byte of sun_path is set aside in both cases: for the terminating zero of a path, or for
  // the zero in front of an abstract name.
  const size_t room = sizeof(ua.sa.sun_path) - 1;
  ua.display = path ? *path : "@" + *abstract;
  if (name.empty() || name.size() > room) return refuse();
  if (path) {
    std::memcpy(ua.sa.sun_path, name.data(), name.size());
    // sa starts zeroed, so the byte after the name is already the terminator, and it is counted.
    // "/run/bus" takes 8 + 1 bytes after the start of sun_path.
    ua.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  } else {
    ua.sa.sun_path[0] = '\0';
    std::memcpy(ua.sa.sun_path + 1, name.data(), name.size());
    // The leading zero marks the name as abstract. The length must end exactly at the name,
    // because in an abstract address further zero bytes would be part of the name and lead to a
    // different socket.
    ua.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  return ua;
}

// Switches the calling thread's (not the process's) effective ids and
// supplementary groups to `as` for its lifetime; the raw system calls act on
// one thread only, unlike the libc wrappers.
class ThreadIdentity {
 public:
  // Notes the current ids first, then switches groups, group id and user id, setting a flag after
  // each step. If a step fails, t is destroyed on return and its destructor undoes just the steps
  // already flagged.
  static Result<std::unique_ptr<ThreadIdentity>> become(const BusIdentity& as) {
    auto t = std::unique_ptr<ThreadIdentity>(new ThreadIdentity());
    t->uid_ = geteuid();
    t->gid_ = getegid();
    const int n = ::getgroups(0, nullptr);
    if (n < 0) return fail("getgroups: " + errnoText(errno));
    t->groups_.resize(static_cast<size_t>(n));
    if (n > 0 && ::getgroups(n, t->groups_.data()) < 0) {
      return fail("getgroups: " + errnoText(errno));
    }
    const gid_t only = as.gid;
    // The supplementary groups are replaced by the one group of the target, so none of the
    // daemon's own groups count while the thread acts as that user.
    if (::syscall(SYS_setgroups, 1, &only) != 0) {
      return fail(fmt::format("cannot act as user {}: {}", as.uid, errnoText(errno)));
    }
    t->groupsChanged_ = true;
    if (::syscall(SYS_setresgid, -1, as.gid, -1) != 0) {
      return fail(fmt::format("cannot act as user {}: {}", as.uid, errnoText(errno)));
    }
    t->gidChanged_ = true;
    // The user id goes last: once root's effective id is gone, the thread may no longer change its
    // groups. Passing -1 leaves the real and saved ids alone, and the saved id is what allows the
    // way back.
    if (::syscall(SYS_setresuid, -1, as.uid, -1) != 0) {
      return fail(fmt::format("cannot act as user {}: {}", as.uid, errnoText(errno)));
    }
    t->uidChanged_ = true;
    return t;
  }

  ~ThreadIdentity() {
    // Going back can only fail if the process lost its saved ids, which it
    // never gives up; a failure here would leave the thread as the user.
    if (uidChanged_ && ::syscall(SYS_setresuid, -1, uid_, -1) != 0) std::abort();
    if (gidChanged_ && ::syscall(SYS_setresgid, -1, gid_, -1) != 0) std::abort();
    if (groupsChanged_ && ::syscall(SYS_setgroups, groups_.size(), groups_.data()) != 0) {
      std::abort();
    }
  }

 private:
  ThreadIdentity() = default;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
  bool groupsChanged_ = false;
  bool gidChanged_ = false;
  bool uidChanged_ = false;
};

// Connects a socket to `ua` as `as`, before `deadline`. A bus whose queue
// of connections waiting to be accepted is full is tried again until then.
Result<UniqueFd> connectSocket(const UnixAddress& ua, const std::optional<BusIdentity>& as,
                               Deadline deadline, const std::stop_token& st) {
  // Holds the switched identity until the function returns, on every path. The connection must be
  // made inside that span, since the kernel records the effective ids at connect time and the bus
  // reads them from there. No switch is made when the thread already has both ids.
  std::unique_ptr<ThreadIdentity> identity;
  if (as && (as->uid != geteuid() || as->gid != getegid())) {
    auto became = ThreadIdentity::become(*as);
    if (!became) return std::unexpected(became.error());
    identity = std::move(*became);
  }
  // Non-blocking, so a full connection queue shows as EAGAIN instead of holding the thread beyond
  // its deadline.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("socket: " + errnoText(errno));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ua.sa), ua.len) == 0) return fd;
    if (errno == EINTR) continue;
    // EAGAIN is the one lasting failure worth another try. Others, such as a missing socket or a
    // refused permission, are reported at once.
    if (errno != EAGAIN) return fail(fmt::format("dial unix {}: {}", ua.display, errnoText(errno)));
    if (st.stop_requested()) return fail("cancelled");
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return fail(fmt::format("dial unix {}: {}", ua.display, errnoText(ETIMEDOUT)));
    }
    sleepFor(st, std::chrono::milliseconds(20));
  }
}

}  // namespace

// Returns a connection only when it is ready for calls, or an error. A limit is always in force:
// without a deadline from the caller, kDefaultBusCallLimit covers connecting, authentication and
// Hello together.
Result<BusConnection> openBusAddress(const std::string& address,
                                     const std::optional<BusIdentity>& as, BusLimits limits,
                                     Deadline deadline, std::stop_token st) {
  if (!deadline) deadline = deadlineAfter(kDefaultBusCallLimit);
  auto ua = parseUnixAddress(address);
  if (!ua) return std::unexpected(ua.error());
  auto fd = connectSocket(*ua, as, deadline, st);
  if (!fd) return std::unexpected(fd.error());
  // sd-bus reads from one end of a pair that the relay fills from the bus
  // socket, and writes to the bus socket itself.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    return fail("socketpair: " + errnoText(errno));
  }
  // Both ends are owned here until they are handed over, so the early returns below close them.
  UniqueFd libraryEnd(pair[0]);
  UniqueFd feed(pair[1]);
  // The relay reads through its own descriptor of the bus socket, because sd-bus owns and closes
  // the one it writes to.
  UniqueFd busCopy(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!busCopy) return fail("dup: " + errnoText(errno));
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return fail(errnoText(-r));
  // From here bus owns raw, so each later return also releases the sd-bus object.
  BusConnection bus(raw, std::make_unique<BusRelay>(std::move(busCopy), std::move(feed)),
                    std::move(limits));
  const int in = libraryEnd.get();
  const int out = fd->get();
  r = sd_bus_set_fd(raw, in, out);
  if (r < 0) return fail(errnoText(-r));
  // Only after sd_bus_set_fd has succeeded: released earlier, the descriptors would leak on
  // failure, and kept longer, they would be closed twice.
  libraryEnd.release();  // sd-bus owns both now
  fd->release();
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  // Descriptor passing is turned off because the relay copies plain bytes with recv and send,
  // which carry no descriptors. It has to be settled before sd_bus_start, which begins the
  // authentication.
  if (r >= 0) r = sd_bus_negotiate_fds(raw, 0);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) return fail(errnoText(-r));
  // Authentication and Hello: the connection is ready once the bus has
  // given it its name, so a refusal shows here and not in the first call.
  switch (bus.drive([raw] { return sd_bus_is_ready(raw) > 0; }, deadline, st)) {
    case BusConnection::Wait::Done:
      return bus;
    case BusConnection::Wait::TimedOut:
      return fail(bus.authenticated() ? "bus Hello timed out" : "bus authentication timed out");
    case BusConnection::Wait::Stopped:
      return fail("cancelled");
    case BusConnection::Wait::Closed:
      break;
  }
  // Copied to a local first, as bus is destroyed when the function returns.
  const std::string why = bus.closedError();
  return fail(why.empty() ? "the bus closed the connection" : why);
}

Result<BusConnection> connectToDBus(Engine& engine, const DBusOptions& options,
                                    const std::string& busName, BusLimits limits, Deadline deadline,
                                    std::stop_token st) {
  // The system bus is used under the daemon's own identity; the other addresses are connected to
  // as the session's user, if there is one.
  if (busName == "system") {
    return openBusAddress(options.systemBusAddress, std::nullopt, std::move(limits), deadline, st);
  }
  const Session session = engine.session();
  std::optional<BusIdentity> owner;
  if (session.SessionUser) {
    owner = BusIdentity{session.SessionUser->uid, session.SessionUser->gid};
  }
  // A name that is neither "system", "session" nor empty is taken to be an address itself and
  // parsed as such.
  std::string address = busName;
  if (busName == "session" || busName.empty()) {
    if (session.UID.empty()) {
      // No session user: the library's own session bus, which it reads
      // whole (no relay).
      sd_bus* raw = nullptr;
      // This call starts the connection by itself, so only the wait for readiness is left to do.
      // With no relay in front, the limits set below do not stop large messages.
      const int r = sd_bus_open_user(&raw);
      if (r < 0) return fail(errnoText(-r));
      BusConnection bus(raw);
      bus.setLimits(std::move(limits));
      if (!deadline) deadline = deadlineAfter(kDefaultBusCallLimit);
      switch (bus.drive([raw] { return sd_bus_is_ready(raw) > 0; }, deadline, st)) {
        case BusConnection::Wait::Done:
          return bus;
        case BusConnection::Wait::TimedOut:
          return fail("bus Hello timed out");
        case BusConnection::Wait::Stopped:
          return fail("cancelled");
        case BusConnection::Wait::Closed:
          return fail(bus.closedError().empty() ? "the bus closed the connection"
                                                : bus.closedError());
      }
    }
    address = options.sessionBusPattern;
    // Only the first "%s" is replaced: the pattern "unix:path=/run/user/%s/bus" with UID 1000
    // becomes "unix:path=/run/user/1000/bus". A pattern without it is used as it stands.
    if (auto at = address.find("%s"); at != std::string::npos) {
      address.replace(at, 2, session.UID);
    }
  }
  return openBusAddress(address, owner, std::move(limits), deadline, st);
}

Result<BusConnection> BusPool::take(Engine& engine, const DBusOptions& options,
                                    const std::string& busName, std::string& key, BusLimits limits,
                                    Deadline deadline) {
  // The key includes the session's UID for everything but the system bus, so a connection made for
  // one user is not handed out after the session has changed. The caller keeps the key and passes
  // it to give.
  key = busName == "system" ? busName : busName + "\n" + engine.session().UID;
  for (;;) {
    BusConnection bus;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) break;
      bus = std::move(it->second.back());
      it->second.pop_back();
    }
    // Whatever arrived meanwhile (the bus's greeting, its end) is read now:
    // a connection the bus has closed shows as closed and is dropped.
    bus.setLimits(limits);
    bus.poll();
    (void)bus.takeRefusedReply();
    // A closed connection is destroyed at the end of this round and the next idle one is tried. A
    // new one is opened when none is left, which is why limits is copied above and moved only at
    // the end.
    if (sd_bus_is_open(bus.get()) > 0) return bus;
  }
  return connectToDBus(engine, options, busName, std::move(limits), deadline);
}

// Expects the key that take filled in. Closed connections, and those beyond kMaxIdle, are not
// stored and close as the parameter is destroyed.
void BusPool::give(const std::string& key, BusConnection bus) {
  if (!bus || sd_bus_is_open(bus.get()) <= 0) return;
  // Clears the borrower's limits together with its onRefused callback, which could otherwise be
  // called after the borrower is gone. take sets new limits before it reads anything.
  bus.setLimits({});
  std::lock_guard lock(mu_);
  auto& idle = idle_[key];
  if (idle.size() < kMaxIdle) idle.push_back(std::move(bus));
}

// --- Values ----------------------------------------------------------------

std::optional<std::string> dbusSignature(const Value& v) {
  // The signature decides what appendVariant announces before it writes the contents, so each kind
  // here must match the type that appendAs writes for it. No value means that v cannot be sent.
  switch (v.kind()) {
    case Kind::Null:
      return std::nullopt;
    case Kind::Bool:
      return "b";
    case Kind::Float64:
    case Kind::Float32:
      return "d";
    case Kind::Int8:
    case Kind::Int16:
      // D-Bus has no signed 8-bit type ('y' is unsigned), so Int8 is widened to the 16-bit 'n'.
      return "n";
    case Kind::Int32:
      return "i";
    case Kind::Int64:
    case Kind::Int:
      return "x";
    case Kind::Uint8:
      return "y";
    case Kind::Uint16:
      return "q";
    case Kind::Uint32:
      return "u";
    case Kind::Uint64:
      return "t";
    case Kind::String:
      return "s";
    case Kind::ObjectPath:
      return "o";
    case Kind::Signature:
      return "g";
    case Kind::Variant:
      return "v";
    case Kind::List:
      // The elements are checked although the answer is "av" in any case: a null deep inside is
      // then found before anything is written. An empty list is still "av".
      for (const Value& e : v.asList()) {
        if (!dbusSignature(e)) return std::nullopt;
      }
      return "av";
    case Kind::Map:
      for (const auto& [k, e] : v.asMap()) {
        if (!dbusSignature(e)) return std::nullopt;
      }
      return "a{sv}";
    case Kind::StringMap:
      return "a{ss}";
    case Kind::Array:
      // The signature is the one stored with the array and not derived from its items, so an empty
      // array keeps its element type.
      return "a" + v.asArray().elementSignature;
    case Kind::Dict: {
      const DBusDict& d = v.asDict();
      return "a{" + d.keySignature + d.valueSignature + "}";
    }
  }
  return std::nullopt;
}

namespace {

Status appendErr(int r) {
  if (r < 0) return fail(errnoText(-r));
  return {};
}

// Appends `v` as the D-Bus type `sig` (a single complete type).
Status appendAs(sd_bus_message* m, const Value& v, std::string_view sig);

// Writes a value inside a variant, whose signature must be known when the container is opened. On
// failure the container stays open, so the message cannot be used further and has to be dropped;
// newCall does that.
Status appendVariant(sd_bus_message* m, const Value& held) {
  auto sig = dbusSignature(held);
  if (!sig) return fail(fmt::format("value {} has no D-Bus type", defaultText(held)));
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, sig->c_str());
  if (r < 0) return appendErr(r);
  if (auto st = appendAs(m, held, *sig); !st) return st;
  return appendErr(sd_bus_message_close_container(m));
}

// The type written follows from the kind of v alone. Inside a container sd-bus compares it with
// the signature the container was opened with, so an item of the wrong kind in a typed array comes
// back as an error.
Status appendAs(sd_bus_message* m, const Value& v, std::string_view /*sig*/) {
  switch (v.kind()) {
    case Kind::Null:
      return fail("value <nil> has no D-Bus type");
    case Kind::Bool: {
      // sd-bus reads a 'b' through a pointer to int, so the address of a bool would not do.
      int b = v.asBool() ? 1 : 0;
      return appendErr(sd_bus_message_append_basic(m, 'b', &b));
    }
    case Kind::Float64: {
      double d = v.asFloat64();
      return appendErr(sd_bus_message_append_basic(m, 'd', &d));
    }
    case Kind::Float32: {
      double d = v.asFloat32();
      return appendErr(sd_bus_message_append_basic(m, 'd', &d));
    }
    case Kind::Int8:
    case Kind::Int16: {
      // The kind guarantees that the optional holds a value, here and in the other integer cases.
      int16_t i = static_cast<int16_t>(*v.signedInteger());
      return appendErr(sd_bus_message_append_basic(m, 'n', &i));
    }
    case Kind::Int32: {
      int32_t i = static_cast<int32_t>(*v.signedInteger());
      return appendErr(sd_bus_message_append_basic(m, 'i', &i));
    }
    case Kind::Int64:
    case Kind::Int: {
      int64_t i = *v.signedInteger();
      return appendErr(sd_bus_message_append_basic(m, 'x', &i));
    }
    case Kind::Uint8: {
      uint8_t i = static_cast<uint8_t>(*v.unsignedInteger());
      return appendErr(sd_bus_message_append_basic(m, 'y', &i));
    }
    case Kind::Uint16: {
      uint16_t i = static_cast<uint16_t>(*v.unsignedInteger());
      return appendErr(sd_bus_message_append_basic(m, 'q', &i));
    }
    case Kind::Uint32: {
      uint32_t i = static_cast<uint32_t>(*v.unsignedInteger());
      return appendErr(sd_bus_message_append_basic(m, 'u', &i));
    }
    case Kind::Uint64: {
      uint64_t i = *v.unsignedInteger();
      return appendErr(sd_bus_message_append_basic(m, 't', &i));
    }
    case Kind::String:
      return appendErr(sd_bus_message_append_basic(m, 's', v.asString().c_str()));
    case Kind::ObjectPath:
      return appendErr(sd_bus_message_append_basic(m, 'o', v.asString().c_str()));
    case Kind::Signature:
      return appendErr(sd_bus_message_append_basic(m, 'g', v.asString().c_str()));
    case Kind::Variant:
      return appendVariant(m, v.asVariant());
    case Kind::List: {
      // Every element travels in a variant of its own, which lets one list mix types.
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "v");
      if (r < 0) return appendErr(r);
      for (const Value& e : v.asList()) {
        if (auto st = appendVariant(m, e); !st) return st;
      }
      return appendErr(sd_bus_message_close_container(m));
    }
    case Kind::Map: {
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
      if (r < 0) return appendErr(r);
      for (const auto& [k, e] : v.asMap()) {
        // Each key and value pair needs its own dictionary entry, opened and closed within the
        // array; a pair cannot be written to the array directly.
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', k.c_str());
        if (r < 0) return appendErr(r);
        if (auto st = appendVariant(m, e); !st) return st;
        if (r = sd_bus_message_close_container(m); r < 0) return appendErr(r);
      }
      return appendErr(sd_bus_message_close_container(m));
    }
    case Kind::StringMap: {
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{ss}");
      // After the first failure r stays negative, so the remaining entries and the closing are
      // skipped and that error is the one returned.
      for (const auto& [k, e] : v.asStringMap()) {
        if (r >= 0) r = sd_bus_message_append(m, "{ss}", k.c_str(), e.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return appendErr(r);
    }
    case Kind::Array: {
      const DBusArray& a = v.asArray();
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, a.elementSignature.c_str());
      if (r < 0) return appendErr(r);
      for (const Value& e : a.items) {
        if (auto st = appendAs(m, e, a.elementSignature); !st) return st;
      }
      return appendErr(sd_bus_message_close_container(m));
    }
    case Kind::Dict: {
      const DBusDict& d = v.asDict();
      // The entry signature joins key and value: "s" and "v" give "sv" for each entry and "{sv}"
      // for the array's element type.
      const std::string entry = d.keySignature + d.valueSignature;
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, ("{" + entry + "}").c_str());
      if (r < 0) return appendErr(r);
      for (const auto& [k, e] : d.entries) {
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, entry.c_str());
        if (r < 0) return appendErr(r);
        if (auto st = appendAs(m, k, d.keySignature); !st) return st;
        if (auto st = appendAs(m, e, d.valueSignature); !st) return st;
        if (r = sd_bus_message_close_container(m); r < 0) return appendErr(r);
      }
      return appendErr(sd_bus_message_close_container(m));
    }
  }
  return fail("unsupported value");
}

}  // namespace

// Asks for the signature first, so a null at the top or inside lists and maps is refused before m
// is touched. Items of typed arrays are not covered by that check and can still fail halfway.
Status appendValue(sd_bus_message* m, const Value& v) {
  auto sig = dbusSignature(v);
  if (!sig) return fail(fmt::format("value {} has no D-Bus type", defaultText(v)));
  return appendAs(m, v, *sig);
}

namespace {

// Counts `cost` against the budget; the error once it is exceeded.
Status charge(DecodeBudget* budget, uint64_t cost) {
  // A null budget means unlimited reading. Otherwise used keeps the amount that went over, so the
  // budget still shows afterwards that it was the cause of the failure.
  if (!budget) return {};
  budget->used += cost;
  if (!budget->exceeded()) return {};
  return fail(fmt::format("values over the limit of {} bytes", budget->limit));
}

// Arrays of fixed-size numbers, read in one piece.
template <typename T, typename Make>
Result<Value> readFixedArray(sd_bus_message* m, char type, DecodeBudget* budget, Make make) {
  const void* data = nullptr;
  size_t size = 0;
  // The data pointer leads into the message itself, so nothing is allocated until the charge below
  // has been accepted.
  const int r = sd_bus_message_read_array(m, type, &data, &size);
  if (r < 0) return fail(errnoText(-r));
  // size is in bytes: 12 bytes of 'i' are 3 elements. Each is charged at the size of a Value,
  // which is what it takes up in the list, and not at its size in the message.
  const size_t count = size / sizeof(T);
  // Exactly as many values as there are elements, no spare room.
  if (auto st = charge(budget, kContainerCost + uint64_t{count} * sizeof(Value)); !st) {
    return std::unexpected(st.error());
  }
  List items;
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    T x;
    // Copied with memcpy because the bytes may not be viewed as a T directly; this way neither
    // alignment nor aliasing matters.
    std::memcpy(&x, static_cast<const char*>(data) + i * sizeof(T), sizeof(T));
    items.push_back(make(x));
  }
  return Value::array(std::string(1, type), std::move(items));
}

}  // namespace

// Reads one complete value, calling itself for whatever containers hold, and moves the message
// past it. A failure leaves the message inside the container it had entered, so the caller must
// give up on that message. The budget is shared by the whole recursion.
Result<Value> readValue(sd_bus_message* m, DecodeBudget* budget) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return fail(errnoText(-r));
  // The end of the current container or body is an error here. Loops over several values peek
  // first and stop on 0 themselves.
  if (r == 0) return fail("no more values in message");
  auto basic = [&](auto& out) -> Status {
    int rr = sd_bus_message_read_basic(m, type, &out);
    if (rr < 0) return fail(errnoText(-rr));
    return {};
  };
  switch (type) {
    case 'y': {
      uint8_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::uint8(x);
    }
    case 'b': {
      // sd-bus stores a boolean as an int, which needs a full int here and not a bool.
      int x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value(x != 0);
    }
    case 'n': {
      int16_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::int16(x);
    }
    case 'q': {
      uint16_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::uint16(x);
    }
    case 'i':
    // sd-bus hands out an 'h' as an int, so it can share the path of 'i'. The result no longer
    // shows which of the two it was.
    case 'h': {
      int32_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::int32(x);
    }
    case 'u': {
      uint32_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::uint32(x);
    }
    case 'x': {
      int64_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::int64(x);
    }
    case 't': {
      uint64_t x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value::uint64(x);
    }
    case 'd': {
      double x = 0;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      return Value(x);
    }
    case 's':
    case 'o':
    case 'g': {
      const char* x = nullptr;
      if (auto st = basic(x); !st) return std::unexpected(st.error());
      // Copied at once, as the pointer belongs to the message and ends with it.
      std::string text = x ? x : "";
      if (auto st = charge(budget, textCost(text.size())); !st) return std::unexpected(st.error());
      if (type == 'o') return Value::objectPath(std::move(text));
      if (type == 'g') return Value::signature(std::move(text));
      return Value(std::move(text));
    }
    case 'v': {
      if (auto st = charge(budget, kContainerCost); !st) return std::unexpected(st.error());
      r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
      if (r < 0) return fail(errnoText(-r));
      auto held = readValue(m, budget);
      if (!held) return held;
      r = sd_bus_message_exit_container(m);
      if (r < 0) return fail(errnoText(-r));
      return Value::variant(std::move(*held));
    }
    case 'r': {
      if (auto st = charge(budget, kContainerCost); !st) return std::unexpected(st.error());
      r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, contents);
      if (r < 0) return fail(errnoText(-r));
      // A struct becomes a plain list and loses its own type: sent again, it would go out as "av".
      List members;
      for (;;) {
        r = sd_bus_message_peek_type(m, nullptr, nullptr);
        if (r < 0) return fail(errnoText(-r));
        // Zero marks the end of the struct, whose members must all have been read before it can be
        // left.
        if (r == 0) break;
        if (auto st = charge(budget, kListElementCost); !st) return std::unexpected(st.error());
        auto e = readValue(m, budget);
        if (!e) return e;
        members.push_back(std::move(*e));
      }
      r = sd_bus_message_exit_container(m);
      if (r < 0) return fail(errnoText(-r));
      return Value(std::move(members));
    }
    case 'a': {
      const std::string elem = contents ? contents : "";
      // Only one-character element types can take the fast path; longer ones map to 0 and fall to
      // the default. Booleans also go the slow way, because sd_bus_message_read_array does not
      // accept them.
      switch (elem.size() == 1 ? elem[0] : 0) {
        case 'y':
          return readFixedArray<uint8_t>(m, 'y', budget, Value::uint8);
        case 'n':
          return readFixedArray<int16_t>(m, 'n', budget, Value::int16);
        case 'q':
          return readFixedArray<uint16_t>(m, 'q', budget, Value::uint16);
        case 'i':
          return readFixedArray<int32_t>(m, 'i', budget, Value::int32);
        case 'u':
          return readFixedArray<uint32_t>(m, 'u', budget, Value::uint32);
        case 'x':
          return readFixedArray<int64_t>(m, 'x', budget, Value::int64);
        case 't':
          return readFixedArray<uint64_t>(m, 't', budget, Value::uint64);
        case 'd':
          return readFixedArray<double>(m, 'd', budget, [](double d) { return Value(d); });
        default:
          break;
      }
      if (auto st = charge(budget, kContainerCost); !st) return std::unexpected(st.error());
      r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, contents);
      if (r < 0) return fail(errnoText(-r));
      const bool isDict = !elem.empty() && elem.front() == '{';
      List items;
      std::vector<std::pair<Value, Value>> entries;
      for (;;) {
        r = sd_bus_message_peek_type(m, nullptr, nullptr);
        if (r < 0) return fail(errnoText(-r));
        if (r == 0) break;
        if (isDict) {
          // Strips the braces: "{sv}" becomes "sv", the form sd-bus expects when a single entry is
          // entered.
          const std::string inner = elem.substr(1, elem.size() - 2);
          r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, inner.c_str());
          if (r < 0) return fail(errnoText(-r));
          // Charged for each entry before it is read, so a huge dictionary stops at the limit
          // instead of being built first.
          if (auto st = charge(budget, kMapEntryCost); !st) return std::unexpected(st.error());
          auto k = readValue(m, budget);
          if (!k) return k;
          auto e = readValue(m, budget);
          if (!e) return e;
          r = sd_bus_message_exit_container(m);
          if (r < 0) return fail(errnoText(-r));
          entries.emplace_back(std::move(*k), std::move(*e));
        } else {
          if (auto st = charge(budget, kListElementCost); !st) return std::unexpected(st.error());
          auto e = readValue(m, budget);
          if (!e) return e;
          items.push_back(std::move(*e));
        }
      }
      r = sd_bus_message_exit_container(m);
      if (r < 0) return fail(errnoText(-r));
      if (isDict) {
        // {KV}: the key is one basic type character.
        const std::string inner = elem.substr(1, elem.size() - 2);
        // For "a{sas}", inner is "sas", which splits into the key "s" and the value "as". Both are
        // kept even when there are no entries.
        return Value::dict(inner.substr(0, 1), inner.substr(1), std::move(entries));
      }
      return Value::array(elem, std::move(items));
    }
    default:
      return fail(fmt::format("unsupported D-Bus type {}", quote(std::string(1, type))));
  }
}

// Reads all top-level arguments in order; an empty body gives an empty list. On failure the
// arguments read so far are dropped, so a caller gets all of them or an error.
Result<List> readBody(sd_bus_message* m, DecodeBudget* budget) {
  List out;
  for (;;) {
    int r = sd_bus_message_peek_type(m, nullptr, nullptr);
    if (r < 0) return fail(errnoText(-r));
    if (r == 0) return out;
    if (auto st = charge(budget, kListElementCost); !st) return std::unexpected(st.error());
    auto v = readValue(m, budget);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

namespace {

// A method call message with its arguments.
Result<sd_bus_message*> newCall(sd_bus* bus, const std::string& destination,
                                const std::string& path, const std::string& fullMethod,
                                const List& args) {
  // Splits at the last dot: "org.freedesktop.DBus.ListNames" has the interface
  // "org.freedesktop.DBus" and the member "ListNames". Without a dot the message names no
  // interface. On success the caller owns the message and must unref it.
  const size_t dot = fullMethod.rfind('.');
  const std::string iface = dot == std::string::npos ? std::string() : fullMethod.substr(0, dot);
  const std::string member = dot == std::string::npos ? fullMethod : fullMethod.substr(dot + 1);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, destination.c_str(), path.c_str(),
                                         iface.empty() ? nullptr : iface.c_str(), member.c_str());
  if (r < 0) return fail(errnoText(-r));
  for (const Value& a : args) {
    if (auto st = appendValue(m, a); !st) {
      sd_bus_message_unref(m);
      return std::unexpected(st.error());
    }
  }
  return m;
}

// The outcome of one asynchronous call.
struct PendingCall {
  bool done = false;
  sd_bus_message* reply = nullptr;  // a reference of our own
  std::string error;

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<PendingCall*>(userdata);
    self->done = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      self->error = busErrorText(e);
    } else {
      // sd-bus keeps m only for the duration of the callback, so a reference is taken. It passes
      // to the caller of callMethod.
      self->reply = sd_bus_message_ref(m);
    }
    return 1;
  }
};

}  // namespace

// Sends a call and drives the connection until its reply, an error, a refusal by the relay, the
// deadline or a stop. On success the caller receives the reply with a reference it must release.
// Signals that arrive in the meantime are dispatched too and reach an attached SignalQueue.
Result<sd_bus_message*> callMethod(BusConnection& conn, const std::string& destination,
                                   const std::string& path, const std::string& fullMethod,
                                   const List& args, Deadline deadline, std::stop_token st) {
  auto m = newCall(conn.get(), destination, path, fullMethod, args);
  if (!m) return std::unexpected(m.error());
  struct Unref {
    sd_bus_message* m;
    ~Unref() { sd_bus_message_unref(m); }
  } unref{*m};
  // The deadline is ours: sd-bus gets no limit of its own for the call.
  if (deadline && *deadline <= std::chrono::steady_clock::now()) return fail(errnoText(ETIMEDOUT));
  (void)conn.takeRefusedReply();
  PendingCall call;
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_async(conn.get(), &slot, *m, &PendingCall::onReply, &call, UINT64_MAX);
  if (r < 0) return fail(errnoText(-r));
  std::optional<uint64_t> refused;
  const auto wait = conn.drive(
      [&] {
        // The relay reports just a size and not which call was answered, so a reply refused during
        // this wait counts as the answer to this call. It is kept in refused because taking it
        // clears it in the relay.
        if (!refused) refused = conn.takeRefusedReply();
        return call.done || refused.has_value();
      },
      deadline, st);
  // Whatever happened, the reply is no longer awaited.
  sd_bus_slot_unref(slot);
  // The results are looked at before the reason the wait ended, so an answer that did arrive is
  // never reported as a timeout.
  if (call.reply) return call.reply;
  if (!call.error.empty()) return fail(std::move(call.error));
  if (refused) {
    return fail(fmt::format("reply of {} bytes is over the limit of {} bytes", *refused,
                            conn.limits().maxMessage));
  }
  switch (wait) {
    case BusConnection::Wait::TimedOut:
      return fail(errnoText(ETIMEDOUT));
    case BusConnection::Wait::Stopped:
      return fail("cancelled");
    default:
      break;
  }
  const std::string why = conn.closedError();
  return fail(why.empty() ? "the bus closed the connection" : why);
}

// Success means that sd-bus accepted the message, not that the bus has received it. What could not
// be written at once stays queued and is lost if the connection is destroyed first, so the caller
// may need flush.
Status sendMethod(BusConnection& conn, const std::string& destination, const std::string& path,
                  const std::string& fullMethod, const List& args) {
  auto m = newCall(conn.get(), destination, path, fullMethod, args);
  if (!m) return std::unexpected(m.error());
  int r = sd_bus_message_set_expect_reply(*m, 0);
  if (r >= 0) r = sd_bus_send(conn.get(), *m, nullptr);
  sd_bus_message_unref(*m);
  if (r < 0) return fail(errnoText(-r));
  return {};
}

// --- Signals ---------------------------------------------------------------

namespace {

// Messages the library makes up itself (the Disconnected notice) come from
// this path; they are not signals of the bus.
constexpr std::string_view kLocalPath = "/org/freedesktop/DBus/Local";

}  // namespace

// Removes the filter, which holds a pointer to this object. The unref accepts null, so a queue
// that was never attached is fine.
SignalQueue::~SignalQueue() { sd_bus_slot_unref(slot_); }

// Runs within drive for each incoming message and queues the signals among them, fully decoded, so
// nothing refers to the message afterwards. It returns 0 on every path, which lets sd-bus pass the
// message on to other handlers and reply callbacks.
int SignalQueue::onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<SignalQueue*>(userdata);
  if (!sd_bus_message_is_signal(m, nullptr, nullptr)) return 0;
  const char* path = sd_bus_message_get_path(m);
  if (path && std::string_view(path) == kLocalPath) return 0;
  ReceivedSignal s;
  const char* sender = sd_bus_message_get_sender(m);
  const char* iface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  s.sender = sender ? sender : "";
  s.path = path ? path : "";
  s.name = std::string(iface ? iface : "") + "." + (member ? member : "");
  DecodeBudget budget{.limit = self->hooks_.decodeLimit};
  auto body = readBody(m, &budget);
  if (!body) {
    // The budget tells the two failures apart. The amount reported is what had been counted when
    // reading stopped, not the full size of the signal. Either way the signal is dropped and the
    // connection stays in use.
    if (budget.exceeded()) {
      if (self->hooks_.onTooLarge) self->hooks_.onTooLarge(s.name, budget.used, budget.limit);
    } else if (self->hooks_.onUnreadable) {
      self->hooks_.onUnreadable(s.name, body.error().message);
    }
    return 0;
  }
  s.body = std::move(*body);
  self->received_.push_back(std::move(s));
  return 0;
}

// Keeps pointers in both directions: bus must stay in place while the queue is used, and the queue
// must not move once the filter has its address. It only installs the filter and does not ask the
// bus for any signals.
Status SignalQueue::attach(BusConnection& bus, SignalHooks hooks) {
  bus_ = &bus;
  hooks_ = std::move(hooks);
  // Dispatched with no filter in place, these go nowhere.
  bus.poll();
  if (int r = sd_bus_add_filter(bus.get(), &slot_, &SignalQueue::onMessage, this); r < 0) {
    return fail(errnoText(-r));
  }
  return {};
}

SignalQueue::Next SignalQueue::next(ReceivedSignal& out, std::stop_token st, Deadline deadline) {
  // Signals already queued end the drive before it sleeps. drive checks before each dispatch, so
  // while one waits here no further message is dispatched by this call.
  const auto wait = bus_->drive([this] { return !received_.empty(); }, deadline, st);
  // Looked at before the result of the wait, so signals received before the bus closed are all
  // handed out before Closed is returned.
  if (!received_.empty()) {
    out = std::move(received_.front());
    received_.pop_front();
    return Next::Signal;
  }
  switch (wait) {
    case BusConnection::Wait::TimedOut:
      return Next::TimedOut;
    case BusConnection::Wait::Stopped:
      return Next::Stopped;
    default:
      return Next::Closed;
  }
}

}  // namespace tq
