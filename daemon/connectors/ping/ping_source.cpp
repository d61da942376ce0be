/*
 * Sends ICMP echo requests and turns the replies into a variable map, once per fetch or repeatedly
 * as a trigger. fetchPing resolves the address, opens a socket, draws a probe and then handles one
 * sequence number at a time. echoRequest and isEchoReply are the two ends of one packet layout and
 * have to change together. startPingTriggerLoop calls fetchPing on its own task, reduces each
 * result to "up" or "down" and routes an event only when that word changes. PingConnector
 * registers both uses, each with its own copy of the options.
 */
#include "connectors/ping/ping_source.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "core/duration.h"
#include "core/log.h"
#include "core/sys.h"
#include "engine/dispatch.h"
#include "shaping/template.h"

namespace tq {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr Duration kDefaultReplyTimeout = 2s;
constexpr Duration kDefaultInterval = 30s;
// Far above the longest reply that can count: a 60-byte IPv4 header and 33 bytes of ICMP. A longer
// datagram is cut to this size by recvfrom and then fails isEchoReply's length test.
constexpr size_t kReadBuffer = 1500;

// The Internet checksum: the ones' complement of the ones' complement sum of big-endian 16-bit
// words. Carries are folded back into the low half, so 0xffff + 0x0002 = 0x10001 becomes 0x0002
// and the result is 0xfffd.
uint16_t checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero. Echo requests take this
  // path, being 33 bytes long.
  if (len % 2) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::array<uint8_t, 8 + kEchoPayloadSize> echoRequest(const EchoProbe& probe, uint16_t seq) {
  std::array<uint8_t, 8 + kEchoPayloadSize> pkt{};
  pkt[0] = 8;  // echo request, code 0
  pkt[4] = static_cast<uint8_t>(probe.id >> 8);
  pkt[5] = static_cast<uint8_t>(probe.id);
  pkt[6] = static_cast<uint8_t>(seq >> 8);
  pkt[7] = static_cast<uint8_t>(seq);
  std::memcpy(pkt.data() + 8, probe.payload.data(), probe.payload.size());
  // Computed last, over the finished packet and while bytes 2 and 3 are still zero, as the
  // checksum's definition requires.
  const uint16_t sum = checksum(pkt.data(), pkt.size());
  pkt[2] = static_cast<uint8_t>(sum >> 8);
  pkt[3] = static_cast<uint8_t>(sum);
  return pkt;
}

// Fills `out` from the kernel's random source.
bool randomBytes(uint8_t* out, size_t len) {
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from where it stopped.
  while (len > 0) {
    const ssize_t n = ::getrandom(out, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Resolves `host` to one IPv4 address.
std::optional<in_addr> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type keeps getaddrinfo from listing each address once per type. The lookup blocks
  // and is not covered by the source's `timeout`.
  hints.ai_socktype = SOCK_RAW;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  // Frees the list on both returns below; the address is copied out before that happens.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(res, ::freeaddrinfo);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      return reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    }
  }
  return std::nullopt;
}

// `raw` also decides how replies are read: a raw socket hands over the IPv4 header in front of the
// ICMP message, the datagram socket does not.
struct Socket {
  UniqueFd fd;
  bool raw = true;  // false: the unprivileged datagram socket
};

Result<Socket> openSocket() {
  UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (raw) return Socket{std::move(raw), true};
  // Saved because the second socket() call may overwrite errno. The error names the raw socket's
  // reason even when the datagram socket was tried too.
  const int rawErr = errno;
  // Only a refusal for lack of privilege leads to the datagram socket; another failure, such as
  // running out of descriptors, is reported at once.
  if (rawErr == EPERM || rawErr == EACCES) {
    UniqueFd dgram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (dgram) return Socket{std::move(dgram), false};
  }
  return fail(fmt::format("ping: failed to open raw socket (requires CAP_NET_RAW): socket: {}",
                          errnoText(rawErr)));
}

// The datagram socket's identifier is its local port, which the kernel
// writes into every request: bound to the random one when it is free, else
// to one the kernel picks (the payload still has to come back).
uint16_t bindIdentifier(int fd, uint16_t wanted) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(wanted);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Port 0 leaves the choice to the kernel; getsockname below reads back which port it took.
    local.sin_port = 0;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return wanted;
  return ntohs(local.sin_port);
}

// With sent 4 and counted 3, packet_loss is 0.25; the cast to double comes before the division,
// which would give 0 in integers. The tests on `counted` and `sent` avoid dividing by zero, and
// the figures stay floating point even when nothing was counted.
VarMap pingResult(int sent, int counted, double sumMs, double minMs, double maxMs) {
  VarMap out;
  out.emplace("reachable", Value(counted > 0));
  out.emplace("rtt_ms", Value(counted > 0 ? sumMs / counted : 0.0));
  out.emplace("rtt_min_ms", Value(counted > 0 ? minMs : 0.0));
  out.emplace("rtt_max_ms", Value(counted > 0 ? maxMs : 0.0));
  out.emplace("packet_loss", Value(sent > 0 ? static_cast<double>(sent - counted) / sent : 1.0));
  return out;
}

}  // namespace

Result<EchoProbe> newEchoProbe() {
  EchoProbe probe;
  uint8_t id[2];
  std::memcpy(probe.payload.data(), kEchoMark.data(), kEchoMark.size());
  if (!randomBytes(id, sizeof id) || !randomBytes(probe.payload.data() + kEchoMark.size(),
                                                  probe.payload.size() - kEchoMark.size())) {
    return fail("ping: no random bytes: " + errnoText(errno));
  }
  probe.id = static_cast<uint16_t>(id[0] << 8 | id[1]);
  return probe;
}

bool isEchoReply(std::span<const uint8_t> datagram, bool withIpHeader, const EchoProbe& probe,
                 uint16_t seq) {
  const uint8_t* data = datagram.data();
  size_t len = datagram.size();
  if (withIpHeader) {
    if (len < 20 || (data[0] >> 4) != 4) return false;
    // The header length is given in 32-bit words: 5 means 20 bytes, 6 means 24 with options. It
    // must be checked against `len` before `data` moves past it.
    const size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
    if (ihl < 20 || len < ihl) return false;
    data += ihl;
    len -= ihl;
  }
  // The exact length is tested first, which keeps the reads of the eight header bytes and the
  // memcmp in bounds. The type test also drops our own request, type 8, which a raw socket sees on
  // loopback.
  if (len != 8 + probe.payload.size() || data[0] != 0 || data[1] != 0) return false;
  const auto id = static_cast<uint16_t>(data[4] << 8 | data[5]);
  const auto got = static_cast<uint16_t>(data[6] << 8 | data[7]);
  return id == probe.id && got == seq &&
         std::memcmp(data + 8, probe.payload.data(), probe.payload.size()) == 0;
}

// Blocks the caller for the name lookup and then up to about count times the timeout, since
// requests go one by one: three unanswered ones at the default take 6 s.
Result<VarMap> fetchPing(const std::string& /*runId*/, const DataSource& source, const VarMap& vars,
                         const PingOptions& options) {
  const std::string host = expandByTemplate(source.Address, vars);
  if (host.empty()) return fail(fmt::format("ping source '{}' requires an address", source.ID));

  Duration timeout = kDefaultReplyTimeout;
  if (auto parsed = parseDuration(source.Timeout)) timeout = *parsed;
  const int count = std::max(source.Count, 1);

  const auto addr = resolve(host);
  // One request sent and none counted gives reachable false and packet_loss 1. No socket has been
  // opened yet, so this result needs no privilege.
  if (!addr) return pingResult(1, 0, 0, 0, 0);

  auto sock = openSocket();
  if (!sock) return std::unexpected(sock.error());
  const int fd = sock->fd.get();
  // A fresh identifier and payload for each fetch: a reply counts only when
  // it carries both back, which a host that never saw the requests cannot
  // guess.
  auto probe = newEchoProbe();
  if (!probe) return std::unexpected(probe.error());
  // Must come before the first request: the kernel puts the bound port into each one, and
  // isEchoReply would reject every reply if probe->id held another value.
  if (!sock->raw) probe->id = bindIdentifier(fd, probe->id);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = *addr;

  int sent = 0;
  int counted = 0;
  double sumMs = 0, minMs = 0, maxMs = 0;
  std::array<uint8_t, kReadBuffer> buf;
  for (int n = 1; n <= count; ++n) {
    const auto seq = static_cast<uint16_t>(n);
    const auto pkt = echoRequest(*probe, seq);
    const auto start = SteadyClock::now();
    // Counted before sending, so a request that sendto refuses adds to the loss; the loop then
    // goes on to the next without waiting.
    ++sent;
    if (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0) {
      continue;
    }
    // Fixed once per request, so datagrams that are skipped below do not lengthen the wait.
    const auto deadline = start + timeout;
    while (true) {
      // Rounded up: with 0.4 ms left poll still waits 1 ms, where rounding down would give up
      // early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // The cap of 1 << 30 ms, about 12 days, keeps the cast within int's range.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      // MSG_DONTWAIT because a datagram that poll announced may be gone by now. EAGAIN then
      // returns to poll and the deadline instead of blocking here.
      const ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      // A raw socket gets copies of ICMP traffic meant for other sockets of the machine, so
      // foreign datagrams are normal and are skipped.
      if (from.sin_addr.s_addr != addr->s_addr) continue;
      if (!isEchoReply(std::span(buf.data(), static_cast<size_t>(got)), sock->raw, *probe, seq)) {
        continue;
      }
      // A reply thrown away keeps the loop waiting, so its request costs the whole timeout.
      if (options.dropReply && options.dropReply(seq)) continue;
      const double ms =
          std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      sumMs += ms;
      // The first counted reply sets both bounds; compared with the initial 0, the minimum would
      // stay 0.
      minMs = counted == 0 ? ms : std::min(minMs, ms);
      maxMs = counted == 0 ? ms : std::max(maxMs, ms);
      ++counted;
      break;
    }
  }
  return pingResult(sent, counted, sumMs, minMs, maxMs);
}

void PingTriggers::start(Engine& engine) {
  for (const auto& [id, source] : *engine.dataSources()) {
    if (!source.Enabled || !source.Trigger || source.Type != "ping") continue;
    logf("StartPingTriggers - launching loop for: {}", id);
    auto started = ping_trigger_tasks.start(
        id, [&engine, copy = source, options = options_](std::stop_token st) {
          startPingTriggerLoop(engine, st, copy, options);
        });
    // A trigger that cannot start is recorded as not running with its error, and the loop goes on
    // to the others.
    if (!started) {
      logf("StartPingTriggers - cannot start '{}': {}", id, started.error().message);
      engine.observer().setRunning(FamilyId::Ping, id, false);
      engine.observer().reportError(id, "cannot start: " + started.error().message);
    }
  }
}

void PingTriggers::stop(Engine&) {
  for (const std::string& id : ping_trigger_tasks.keys()) {
    logf("StopPingTriggers - stopping '{}'", id);
  }
  ping_trigger_tasks.stopAll();
}

void PingTriggers::startPingTriggerLoop(Engine& engine, std::stop_token st,
                                        const DataSource& source, const PingOptions& options) {
  Duration interval = kDefaultInterval;
  if (!source.Interval.empty()) {
    if (auto parsed = parseDuration(source.Interval)) interval = *parsed;
  }
  // The reachability trigger fires on every change, whatever its filters.
  DataSource trigger = source;
  trigger.Filters.clear();
  static const TriggerRoute route{
      TriggerRoute::Untransformed::Event, nullptr,
      [](const std::string& runId, const DataSource& t) {
        logf("[{}] startPingTriggerLoop - '{}' transformations failed, skipping", runId, t.ID);
      },
      nullptr};
  // The trigger's entry in the engine's records. A task asked to stop
  // reports nothing: its successor may already run under the same id.
  auto report = [&](bool running, const std::string& error) {
    if (st.stop_requested()) return;
    Observer& o = engine.observer();
    o.setRunning(FamilyId::Ping, source.ID, running);
    if (!error.empty()) o.reportError(source.ID, error);
  };
  report(true, {});

  // Matches neither "up" nor "down", so the first poll is always a change.
  std::string previous = "unknown";
  while (true) {
    if (st.stop_requested()) {
      logf("startPingTriggerLoop - shutting down: {}", source.ID);
      return;
    }
    const std::string runId = Engine::NewRunID();
    // Read anew for each poll, so an address template follows a changed state without a reload.
    const VarMap states = engine.GetStates();
    auto result = fetchPing(runId, source, states, options);
    // Stays "down" for a failed fetch as well as for a host that did not answer.
    std::string current = "down";
    if (!result) {
      logf("[{}] startPingTriggerLoop - '{}' error: {}", runId, source.ID, result.error().message);
      report(true, result.error().message);
    } else if (auto it = result->find("reachable");
               it != result->end() && it->second == Value(true)) {
      current = "up";
    }
    if (current != previous) {
      VarMap vars;
      vars.insert_or_assign("current_state", Value(current));
      vars.insert_or_assign("previous_state", Value(previous));
      // After a failed fetch the event carries the two state variables alone, without packet_loss
      // or round-trip times.
      if (result) {
        for (auto& [k, v] : *result) vars.insert_or_assign(k, v);
      }
      logf("[{}] startPingTriggerLoop - '{}' state change: {} -> {}", runId, source.ID, previous,
           current);
      routeTriggerEvent(engine, runId, trigger, std::move(vars), route);
      // Updated whatever became of the event: when its transformations fail, the change is not
      // offered again.
      previous = current;
    }
    // The pause starts after the poll, so an unanswered 2 s wait with a 30 s interval gives a poll
    // about every 32 s. A stop ends the pause early.
    if (!sleepFor(st, interval)) return;
  }
}

namespace {

// The defaults quoted here repeat kDefaultReplyTimeout and kDefaultInterval and must be changed
// with them.
constexpr FieldInfo kPingFields[] = {
    {"address", "the host name or IPv4 address", true, true},
    {"count", "echo requests per check; 0 or less: 1"},
    {"timeout", "how long to wait for each reply; default 2s"},
    {"interval", "trigger: the pause between checks; default 30s"},
};
// The names must match what pingResult and startPingTriggerLoop write. current_state and
// previous_state exist only in trigger events, not in a plain fetch.
constexpr VariableInfo kPingVariables[] = {
    {"current_state", "\"up\" or \"down\""},
    {"previous_state", "\"up\", \"down\" or, at the first check, \"unknown\""},
    {"reachable", "at least one reply came"},
    {"rtt_ms", "the mean round-trip time in milliseconds"},
    {"rtt_min_ms", "the shortest round-trip time"},
    {"rtt_max_ms", "the longest round-trip time"},
    {"packet_loss", "the share of requests lost, 0 to 1"},
};

}  // namespace

void PingConnector::install(Registry& registry) {
  registry.describe({.name = "ping",
                     .kind = TypeKind::DataSource,
                     .readable = true,
                     .trigger = true,
                     .description = "sends ICMP echo requests; as a trigger, fires when the host "
                                    "goes up or down",
                     .fields = kPingFields,
                     .variables = kPingVariables});
  registry.setFamily(FamilyId::Ping, std::make_unique<PingTriggers>(options_));
  registry.addFetcher(
      "ping",
      [options = options_](const CallContext& call, const DataSource& source,
                           const VarMap& params) {
        return fetchPing(call.runId, source, params, options);
      },
      FetchParams::Expanded);
}

}  // namespace tq
