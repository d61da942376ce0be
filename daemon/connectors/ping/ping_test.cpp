/*
 * Tests fetches against loopback, the reply check on hand-built datagrams, and the trigger through
 * a real Engine. Fetch and trigger tests send real ICMP and are skipped without root; the
 * EchoReply test builds its own bytes and runs for any user. Lost replies are produced with
 * PingOptions::dropReply. The trigger tests move the host up and down by writing the state its
 * address template reads, then wait for log lines, so the wording logged by ping_source.cpp is
 * part of what they check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "connectors/ping/ping_source.h"
#include "core/log.h"
#include "flows/test_config.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using namespace std::chrono_literals;

// The ID "p" appears in the error text expected below. An empty timeout leaves fetchPing at its
// default.
DataSource pingSource(std::string address, int count = 1, std::string timeout = "") {
  return {.ID = "p",
          .Type = "ping",
          .Address = std::move(address),
          .Timeout = std::move(timeout),
          .Count = count};
}

// Checks the kind as well as the value, so a 0 stored as an integer fails. The -1 returned then
// lies outside every valid range and fails the caller's comparison too.
double num(const VarMap& m, const char* key) {
  const Value& v = m.at(key);
  EXPECT_EQ(v.kind(), Kind::Float64) << key;
  return v.kind() == Kind::Float64 ? v.asFloat64() : -1;
}

// Raw ICMP needs CAP_NET_RAW; the tests run as root.
bool canPing() { return ::geteuid() == 0; }

TEST(FetchPing, LoopbackAnswersEveryRequest) {
  if (!canPing()) GTEST_SKIP() << "needs root";
  auto r = fetchPing("1", pingSource("127.0.0.1", 3), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->at("reachable"), Value(true));
  // Exact comparison is sound here: (3 - 3) / 3 is exactly 0.
  EXPECT_EQ(num(*r, "packet_loss"), 0.0);
  const double mean = num(*r, "rtt_ms"), lo = num(*r, "rtt_min_ms"), hi = num(*r, "rtt_max_ms");
  EXPECT_GT(lo, 0.0);
  EXPECT_LE(lo, mean);
  EXPECT_LE(mean, hi);
  EXPECT_LT(hi, 1000.0);
  // The five variables of pingResult and nothing else; the trigger's state variables must not
  // appear in a fetch.
  EXPECT_EQ(r->size(), 5u);

  // The address is a template; a count below 1 sends one request.
  auto one = fetchPing("1", pingSource("{{host}}", -3), {{"host", Value("localhost")}});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->at("reachable"), Value(true));
}

// Drops chosen sequence numbers and expects the exact share: dropping request 2 of 4 gives (4 - 3)
// / 4 = 0.25. The fractions used are exact in binary, so EXPECT_EQ needs no tolerance.
TEST(FetchPing, LostRepliesCountExactly) {
  if (!canPing()) GTEST_SKIP() << "needs root";
  struct Case {
    std::set<uint16_t> drop;
    int count;
    double wantLoss;
  } cases[] = {
      {{2}, 4, 0.25},
      {{1, 3}, 4, 0.5},
      {{1, 2, 3}, 3, 1.0},
      {{}, 2, 0.0},
  };
  for (const auto& c : cases) {
    std::set<uint16_t> seen;
    PingOptions options{.dropReply = [&](uint16_t seq) {
      seen.insert(seq);
      return c.drop.count(seq) > 0;
    }};
    // The short timeout matters because each dropped reply is waited out in full: the case that
    // drops all three takes about 450 ms.
    auto r = fetchPing("1", pingSource("127.0.0.1", c.count, "150ms"), {}, options);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(num(*r, "packet_loss"), c.wantLoss) << c.count;
    EXPECT_EQ(r->at("reachable"), Value(c.wantLoss < 1.0));
    // Every request got a matching reply, so the loss measured comes from the hook alone.
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.count));
    // With nothing counted the times must read 0, not the result of a division by zero.
    if (c.wantLoss == 1.0) {
      EXPECT_EQ(num(*r, "rtt_ms"), 0.0);
      EXPECT_EQ(num(*r, "rtt_min_ms"), 0.0);
      EXPECT_EQ(num(*r, "rtt_max_ms"), 0.0);
    }
  }
}

TEST(FetchPing, UnreachableAndUnresolvable) {
  if (!canPing()) GTEST_SKIP() << "needs root";
  // Compared as a whole map, so a missing or an additional variable fails as well.
  const VarMap lost = {{"reachable", Value(false)},
                       {"rtt_ms", Value(0.0)},
                       {"rtt_min_ms", Value(0.0)},
                       {"rtt_max_ms", Value(0.0)},
                       {"packet_loss", Value(1.0)}};
  // The .invalid domain is reserved and never resolves. This must be a result, not an error.
  auto unresolved = fetchPing("1", pingSource("no-such-host.invalid"), {});
  ASSERT_TRUE(unresolved) << unresolved.error().message;
  EXPECT_EQ(Value(*unresolved), Value(lost));

  // A documentation address: no route, or no answer within the limit.
  const auto start = std::chrono::steady_clock::now();
  auto silent = fetchPing("1", pingSource("198.51.100.1", 2, "200ms"), {});
  ASSERT_TRUE(silent) << silent.error().message;
  EXPECT_EQ(Value(*silent), Value(lost));
  // Two waits of 200 ms take about 0.4 s. Had the timeout been ignored for the 2 s default, two
  // silent requests would take 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The address is not empty until its template is expanded, so this shows that the check comes
  // after the expansion.
  auto empty = fetchPing("1", pingSource("{{none}}"), {{"none", Value("")}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "ping source 'p' requires an address");
}

// A fetch whose own reply is thrown away must not take another fetch's reply
// with the same sequence number in its place.
TEST(FetchPing, SimultaneousFetchesKeepTheirRepliesApart) {
  if (!canPing()) GTEST_SKIP() << "needs root";
  std::atomic<bool> done = false;
  // Keeps pinging the same host with sequence number 1, the number the fetch under test waits for,
  // so only identifier and payload tell the replies apart.
  std::thread other([&] {
    while (!done) {
      auto r = fetchPing("2", pingSource("127.0.0.1", 1, "200ms"), {});
      EXPECT_TRUE(r && r->at("reachable") == Value(true));
    }
  });
  std::atomic<int> offered = 0;
  // Throws away only the first reply offered. A reply of the other thread that passed isEchoReply
  // would be offered second, be counted and spoil both expectations below.
  PingOptions dropFirst{.dropReply = [&](uint16_t) { return offered++ == 0; }};
  auto r = fetchPing("1", pingSource("127.0.0.1", 1, "500ms"), {}, dropFirst);
  // The thread is stopped and joined before any ASSERT can return: destroying a std::thread that
  // is still joinable ends the program.
  done = true;
  other.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(offered.load(), 1);
  EXPECT_EQ(r->at("packet_loss"), Value(1.0));
}

// An echo datagram as a socket hands it over: an ICMP message, after an
// IPv4 header of `ihl` words for a raw socket (0: none).
std::vector<uint8_t> datagram(uint8_t type, uint8_t code, uint16_t id, uint16_t seq,
                              std::span<const uint8_t> payload, int ihl = 5) {
  std::vector<uint8_t> out;
  if (ihl > 0) {
    out.assign(static_cast<size_t>(ihl) * 4, 0);
    // Only the version and length byte is filled in, the one part of the header that isEchoReply
    // reads: 0x45 for ihl 5, 0x46 for ihl 6.
    out[0] = static_cast<uint8_t>(0x40 | ihl);
  }
  const uint8_t icmp[8] = {type,
                           code,
                           0,
                           0,
                           static_cast<uint8_t>(id >> 8),
                           static_cast<uint8_t>(id),
                           static_cast<uint8_t>(seq >> 8),
                           static_cast<uint8_t>(seq)};
  out.insert(out.end(), icmp, icmp + 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Starts from a good reply to request 3 and spoils one thing at a time, so a failing case names
// the check that is missing.
TEST(EchoReply, CountsOnlyWithTheFetchsIdentifierSequenceAndPayload) {
  auto probe = newEchoProbe();
  ASSERT_TRUE(probe) << probe.error().message;
  const auto& p = probe->payload;
  std::vector<uint8_t> otherPayload(p.begin(), p.end());
  // Flips a single bit in the very last byte, which shows that the comparison reaches the
  // payload's end.
  otherPayload.back() ^= 1;
  // The payload of every request of another daemon version, or a forger's.
  const std::string_view plain = kEchoMark;
  const std::span<const uint8_t> markOnly(reinterpret_cast<const uint8_t*>(plain.data()),
                                          plain.size());
  std::vector<uint8_t> longer(p.begin(), p.end());
  longer.push_back(0);
  // The cast wraps 65535 to 0, so `other` differs from `id` for every value drawn.
  const uint16_t id = probe->id, other = static_cast<uint16_t>(id + 1);
  std::vector<uint8_t> truncated = datagram(0, 0, id, 3, p);
  // From 53 bytes to 30: the IPv4 and ICMP headers stay whole and only 2 of the 25 payload bytes
  // are left.
  truncated.resize(30);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool raw;
    bool want;
  } cases[] = {
      {"raw socket, the reply", datagram(0, 0, id, 3, p), true, true},
      {"datagram socket, the reply", datagram(0, 0, id, 3, p, 0), false, true},
      {"IPv4 header with options", datagram(0, 0, id, 3, p, 6), true, true},
      {"another identifier", datagram(0, 0, other, 3, p), true, false},
      {"another sequence number", datagram(0, 0, id, 4, p), true, false},
      {"one payload bit changed", datagram(0, 0, id, 3, otherPayload), true, false},
      {"the mark without the random bytes", datagram(0, 0, id, 3, markOnly), true, false},
      {"a longer payload", datagram(0, 0, id, 3, longer), true, false},
      {"our own request looped back", datagram(8, 0, id, 3, p), true, false},
      {"code not 0", datagram(0, 1, id, 3, p), true, false},
      {"raw socket data read as a datagram's", datagram(0, 0, id, 3, p), false, false},
      {"truncated", truncated, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isEchoReply(c.data, c.raw, *probe, 3), c.want) << c.name;

  // Each fetch draws anew: no two probes share a payload, and the
  // identifiers are not one value.
  std::set<std::vector<uint8_t>> payloads;
  // Sixteen draws of a 16-bit number may repeat by chance, so only more than one distinct
  // identifier is required. Sixteen random bytes make a repeated payload practically impossible.
  std::set<uint16_t> ids;
  for (int i = 0; i < 16; ++i) {
    auto q = newEchoProbe();
    ASSERT_TRUE(q);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), q->payload.begin()));
    payloads.emplace(q->payload.begin(), q->payload.end());
    ids.insert(q->id);
  }
  EXPECT_EQ(payloads.size(), 16u);
  EXPECT_GT(ids.size(), 1u);
}

// --- Trigger ------------------------------------------------------------------

class PingTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test uses `engine` while it is
    // null.
    if (!canPing()) GTEST_SKIP() << "needs root";
    engine = std::make_unique<Engine>();
    engine->addConnector(std::make_unique<PingConnector>());
  }

  // The one flow listens to "host" only and stores text such as "unknown->up 0" in the state
  // `seen`, which the tests read back.
  void configure(const std::string& sources) {
    // Every flow records its run id and the states it was given.
    engine->setTables(testconfig::sources(sources), {}, testconfig::flows(R"([
      {"id": "f", "enabled": true, "triggers": ["host"], "steps": [
        {"type": "action", "function": "set_state",
         "params": {"name": "seen", "template": "{{previous_state}}->{{current_state}} {{packet_loss}}"}}]}])"),
                      {});
  }

  // Declared before the engine and so destroyed after it: whatever the engine logs while it is
  // torn down still finds the capture in place.
  LogCapture log;
  std::unique_ptr<Engine> engine;
};

TEST_F(PingTriggerTest, FiresAtTheFirstPollAndOnEveryChange) {
  // Written before the trigger starts, since the first poll already expands {{target}}.
  engine->WriteState("target", Value("127.0.0.1"));
  // The filter asks for a current_state that never occurs; events arrive all the same because the
  // loop clears the filters.
  configure(R"([{"id": "host", "type": "ping", "enabled": true, "trigger": true,
                 "address": "{{target}}", "timeout": "200ms", "interval": "50ms",
                 "filters": {"current_state": "never"}}])");
  engine->StartPingTriggers();
  EXPECT_TRUE(log.contains("StartPingTriggers - launching loop for: host"));
  ASSERT_TRUE(log.waitFor("] startPingTriggerLoop - 'host' state change: unknown -> up", 5s));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: host", 5s));
  // Staying up fires nothing more.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(log.count("state change:"), 1u);
  // The flow's run must be over before its state is read.
  engine->waitForRuns();
  EXPECT_EQ(engine->GetState("seen").first, Value("unknown->up 0"));

  engine->WriteState("target", Value("no-such-host.invalid"));
  ASSERT_TRUE(log.waitFor("'host' state change: up -> down", 5s));
  // Several polls find the host still down; an event for any of them would push the counts below
  // past three.
  std::this_thread::sleep_for(300ms);
  engine->WriteState("target", Value("127.0.0.1"));
  ASSERT_TRUE(log.waitFor("'host' state change: down -> up", 5s));
  // The change is logged before its event is handed on: a stop in between
  // would drop the event.
  for (int i = 0; i < 500 && log.count("HandleTriggerEvent - started for trigger: host") < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  engine->StopPingTriggers();
  EXPECT_TRUE(log.contains("StopPingTriggers - stopping 'host'"));
  // Three changes in all: unknown to up, up to down, down to up.
  EXPECT_EQ(log.count("state change:"), 3u);
  engine->waitForRuns();
  EXPECT_EQ(log.count("HandleTriggerEvent - started for trigger: host"), 3u);
}

TEST_F(PingTriggerTest, FetchErrorsCountAsDownAndTransformationsShapeTheEvent) {
  engine->WriteState("blank", Value(""));
  // "host" fails every fetch, as its address expands to nothing. "shaped" reaches loopback, but
  // its required copy reads a variable that does not exist; with an interval of 1 h it polls just
  // once in this test.
  configure(R"([{"id": "host", "type": "ping", "enabled": true, "trigger": true,
                 "address": "{{blank}}", "interval": "50ms"},
               {"id": "shaped", "type": "ping", "enabled": true, "trigger": true,
                 "address": "127.0.0.1", "interval": "1h",
                 "transformations": [{"type": "copy", "in": "nothing", "out": "x",
                                      "required": true}]}])");
  engine->StartPingTriggers();
  ASSERT_TRUE(log.waitFor(
      "] startPingTriggerLoop - 'host' error: ping source 'host' requires an address", 5s));
  ASSERT_TRUE(log.waitFor("'host' state change: unknown -> down", 5s));
  ASSERT_TRUE(
      log.waitFor("] startPingTriggerLoop - 'shaped' transformations failed, skipping", 5s));
  // Time for "host" to fail several more polls, which gives the single state change counted below
  // its meaning.
  std::this_thread::sleep_for(200ms);
  // Both tasks run; the fetch error is the failing one's last error.
  const auto host = engine->observer().trigger("host");
  const auto shaped = engine->observer().trigger("shaped");
  ASSERT_TRUE(host && shaped);
  EXPECT_EQ(host->family, FamilyId::Ping);
  // Failed fetches do not end the task: it keeps running and keeps its last error.
  EXPECT_EQ(host->running, true);
  EXPECT_EQ(host->lastError, "ping source 'host' requires an address");
  EXPECT_TRUE(host->lastErrorAt);
  EXPECT_EQ(shaped->running, true);
  // A failed transformation is logged but is not recorded as the trigger's error.
  EXPECT_EQ(shaped->lastError, "");
  engine->StopPingTriggers();
  // Checked right after the stop, without waiting; a late report from a stopped task must not set
  // the entry back to running.
  for (const char* id : {"host", "shaped"}) {
    EXPECT_EQ(engine->observer().trigger(id)->running, false) << id;
  }
  engine->waitForRuns();
  EXPECT_EQ(log.count("state change: unknown -> down"), 1u);
  // The failed fetch left packet_loss out of the event, and the template writes a missing variable
  // as null.
  EXPECT_EQ(engine->GetState("seen").first, Value("unknown->down null"));
  // The event of "shaped" was dropped before it reached the flows.
  EXPECT_FALSE(log.contains("started for trigger: shaped"));
}

}  // namespace
}  // namespace tq
