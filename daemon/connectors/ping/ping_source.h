// ICMP echo as a data source ("ping" sources, fetchPing) and as a
// reachability trigger (one task per enabled "ping" source with `trigger`
// set).
//
// A fetch resolves `address` (expanded as a template against the request
// variables) to one IPv4 address and sends `count` echo requests (at least
// one) one after another, each waiting up to `timeout` (2 s by default and
// when it does not parse) for its reply. The result:
//   reachable (bool): at least one reply counted;
//   rtt_ms, rtt_min_ms, rtt_max_ms (float64, milliseconds): mean, smallest
//     and largest round-trip time of the counted replies, 0 without any;
//   packet_loss (float64): (sent - counted) / sent, from 0 to 1.
// A host name that does not resolve is not an error: it gives an unreachable
// result with packet_loss 1. A request that cannot be written (no route) is
// sent and lost.
//
// Each fetch has its own socket, a random echo identifier and a random
// payload ("trellquin" and 16 random bytes, the same for all its requests);
// a reply counts only when it comes from the pinged address with this
// fetch's identifier, the awaited sequence number and the payload unchanged.
// Fetches running at the same time never count each other's replies, and a
// host that never saw the requests cannot forge one. The raw ICMP socket
// needs CAP_NET_RAW; where it is refused, the unprivileged ICMP datagram
// socket is used instead (its identifier is its local port: bound to the
// random one when free, else one the kernel picks; the payload decides
// either way). When neither opens, the error is "ping: failed to open raw
// socket (requires CAP_NET_RAW): %v".
//
// The trigger pings every `interval` (30 s by default and when it does not
// parse) and fires the flows at its first poll and then whenever the host
// goes from up to down or back (a failed fetch counts as down). The flows
// get current_state, previous_state ("up", "down", "unknown" before the
// first poll) and the fetch result, through the source's transformations
// when it has any; `filters` are not consulted. A poll under way is finished
// before a stop is noticed. The task reports to the engine's trigger records:
// running while it polls, and every failed fetch (not a host that does not
// answer, which is the "down" state) as the trigger's last error.
//
// Thread-safety: start() and stop() are called by the engine from one reload
// at a time; each task works on its own copy of its data source. fetchPing
// may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/records.h"
#include "core/error.h"
#include "core/task.h"
#include "core/value.h"
#include "engine/engine.h"

namespace tq {

struct PingOptions {
  // Called with the sequence number of each reply that matched, before it
  // counts; true throws the reply away (the request is then lost unless
  // another reply comes in time). Empty: every reply counts. For tests.
  std::function<bool(uint16_t sequence)> dropReply;
};

// The start of every request's payload.
inline constexpr std::string_view kEchoMark = "trellquin";
inline constexpr size_t kEchoPayloadSize = kEchoMark.size() + 16;

// What the requests of one fetch carry, and their replies must carry back.
struct EchoProbe {
  uint16_t id = 0;
  std::array<uint8_t, kEchoPayloadSize> payload{};
};

// A random identifier and kEchoMark followed by random bytes. Error: "ping:
// no random bytes: %s".
Result<EchoProbe> newEchoProbe();

// Whether `datagram`, as a socket handed it over (after an IPv4 header for
// raw sockets: `withIpHeader`), is the echo reply to request `seq` of
// `probe`: type 0, code 0, the probe's identifier, that sequence number and
// the probe's payload, exactly.
bool isEchoReply(std::span<const uint8_t> datagram, bool withIpHeader, const EchoProbe& probe,
                 uint16_t seq);

// Errors: "ping source '%s' requires an address", the socket error above and
// the random source's.
Result<VarMap> fetchPing(const std::string& runId, const DataSource& source, const VarMap& vars,
                         const PingOptions& options = {});

class PingTriggers final : public TriggerFamily {
 public:
  explicit PingTriggers(PingOptions options = {}) : options_(std::move(options)) {}
  // StartPingTriggers: one task per enabled "ping" trigger.
  void start(Engine& engine) override;
  // StopPingTriggers: requests every task to stop, without waiting.
  void stop(Engine& engine) override;

  // The body of one trigger task.
  static void startPingTriggerLoop(Engine& engine, std::stop_token st, const DataSource& source,
                                   const PingOptions& options);

 private:
  const PingOptions options_;
  TaskSet ping_trigger_tasks;  // by data source id
};

// The ping connector: the "ping" trigger family and fetcher (with the get
// step's parameters).
class PingConnector final : public Connector {
 public:
  explicit PingConnector(PingOptions options = {}) : options_(std::move(options)) {}
  void install(Registry& registry) override;

 private:
  const PingOptions options_;
};

}  // namespace tq
