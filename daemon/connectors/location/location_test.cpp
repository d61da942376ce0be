#include "connectors/location/location.h"

#include <gtest/gtest.h>

#include <thread>

#include "connectors/dbus/dbus_test_peers.h"
#include "core/log.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::emitSignal;
using testing::TempDir;
using testing::TestBus;

constexpr const char* kProviderPath = "/org/freedesktop/Geoclue/Providers/Hybris";

// A stand-in for the position service: the master with its clients and the
// provider, answering exactly the calls of the subscription. Every call is
// recorded as "path member"; the provider's SetOptions records the update
// interval. With `answer` set, starting a client's position makes the
// provider report that position. With `silentCreate`, Create is never
// answered.
class PositionService {
 public:
  struct Position {
    int32_t timestamp;
    double latitude, longitude, altitude, accuracy, verticalAccuracy;
  };

  // Any step that fails returns early and leaves ready_ false with no thread running, so a test
  // has to assert ready() before it relies on the service.
  explicit PositionService(const std::string& address, std::optional<Position> answer,
                           bool silentCreate = false)
      : answer_(answer), silentCreate_(silentCreate) {
    auto bus = testing::openPeerBus(address);
    if (!bus) return;
    bus_ = std::move(*bus);
    // Both names are taken on one connection, so calls to the master and to the provider arrive in
    // a single queue and are recorded in the order they came.
    if (sd_bus_request_name(bus_.get(), "org.freedesktop.Geoclue.Master", 0) < 0) return;
    if (sd_bus_request_name(bus_.get(), "org.freedesktop.Geoclue.Providers.Hybris", 0) < 0) return;
    // A fallback handler serves the whole subtree below the prefix, so the master, client1 and the
    // provider need no object registered for each.
    if (sd_bus_add_fallback(bus_.get(), nullptr, "/org/freedesktop/Geoclue", &onCall, this) < 0) {
      return;
    }
    // Set before the thread starts and read only by the test's thread, so it needs no lock.
    ready_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  // The thread uses bus_ and the other members, so it is joined before they are destroyed. The
  // loop waits at most 50 ms at a time, which bounds the delay; after a failed constructor there
  // is nothing to join.
  ~PositionService() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return ready_; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls once there are at least `n` (or after 5 s): a subscription's
  // closing calls are sent without waiting for their replies.
  std::vector<std::string> calls(size_t n) const {
    // 500 rounds of 10 ms make the 5 s. If the calls never come, the shorter list is returned and
    // the caller's comparison fails instead of hanging.
    for (int i = 0; i < 500 && calls().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return calls();
  }
  std::vector<int32_t> intervals() const {
    std::lock_guard lock(mu_);
    return intervals_;
  }

 private:
  // Runs on the loop thread, inside sd_bus_process. It records the call first and replies
  // afterwards, so a caller that has its reply can count on the call being in the list.
  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<PositionService*>(userdata);
    const std::string path = sd_bus_message_get_path(m);
    const std::string member = sd_bus_message_get_member(m);
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(path + " " + member);
      // The options are a single dictionary whose values are variants, hence the two steps down to
      // the integer.
      if (member == "SetOptions") {
        auto body = readBody(m);
        if (body && body->size() == 1) {
          if (const Value* v = body->front().asDict().find("UpdateInterval")) {
            self->intervals_.push_back(static_cast<int32_t>(*v->asVariant().signedInteger()));
          }
        }
      }
    }
    if (member == "Create") {
      // A positive result marks the message as handled. With 0, sd-bus would look further and
      // answer with an error itself, and the caller would not be left waiting.
      if (self->silentCreate_) return 1;
      return sd_bus_reply_method_return(m, "o", "/org/freedesktop/Geoclue/Master/client1");
    }
    // Only noted here: the loop sends the signal after this handler has returned, so the reply to
    // PositionStart goes out ahead of the position.
    if (member == "PositionStart" && self->answer_) self->emitPending_ = true;
    return sd_bus_reply_method_return(m, "");
  }

  // Sends from the connection that owns the provider's name, so the signal carries the sender and
  // path of the real provider. Called on the loop thread only, and only when answer_ is set.
  void emitPosition() {
    const Position& p = *answer_;
    sd_bus_message* s = nullptr;
    if (sd_bus_message_new_signal(bus_.get(), &s, kProviderPath, "org.freedesktop.Geoclue.Position",
                                  "PositionChanged") < 0) {
      return;
    }
    // The arguments are variadic and are not converted, so each must have exactly the type its
    // letter names: int32_t for i, double for d. The sixth value is a variant around the accuracy
    // structure, whose second and third members are the two accuracies.
    sd_bus_message_append(s, "iidddv", 15, p.timestamp, p.latitude, p.longitude, p.altitude,
                          "(idd)", 3, p.accuracy, p.verticalAccuracy);
    sd_bus_send(bus_.get(), s, nullptr);
    sd_bus_message_unref(s);
  }

  // A positive result from sd_bus_process means there may be more to do, so the loop waits only
  // after a 0. An error, such as the bus going away, ends the thread.
  void loop() {
    while (!done_) {
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return;
      if (emitPending_) {
        emitPending_ = false;
        emitPosition();
      }
      if (r == 0) sd_bus_wait(bus_.get(), 50000);
    }
  }

  std::optional<Position> answer_;
  bool silentCreate_ = false;
  // Used by the loop thread alone once it runs, since an sd-bus connection must not be shared
  // between threads without a lock.
  BusConnection bus_;
  bool ready_ = false;
  bool emitPending_ = false;  // loop thread only
  // Atomic because the destructor sets it while the loop thread reads it.
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  std::vector<int32_t> intervals_;  // guarded by mu_
  std::thread thread_;
};

// Sends a PositionChanged from `path` with `accuracy` as the sixth value.
bool emitPosition(const std::string& address, const std::string& path, int32_t timestamp,
                  double latitude, double longitude,
                  const std::function<int(sd_bus_message*)>& accuracy) {
  return emitSignal(
      address, path, "org.freedesktop.Geoclue.Position", "PositionChanged", [&](sd_bus_message* m) {
        // The caller's callback adds the sixth value, so a test chooses its form. A failed append
        // is passed on and the callback is skipped.
        int r = sd_bus_message_append(m, "iiddd", 15, timestamp, latitude, longitude, 12.0);
        return r < 0 ? r : accuracy(m);
      });
}

TEST(Location, ProviderNamesAndAccuracyReadTheSameWayEverywhere) {
  EXPECT_EQ(providerFromPath("/org/freedesktop/Geoclue/Providers/Hybris"), "gps");
  EXPECT_EQ(providerFromPath("/org/freedesktop/Geoclue/Providers/Mlsdb"), "network");
  EXPECT_EQ(providerFromPath(""), "unknown");
  EXPECT_EQ(providerFromPath("/x"), "unknown");

  auto fix = [](List body) {
    return positionFromSignal({.path = kProviderPath, .name = "", .body = std::move(body)});
  };
  // The first five values of a signal: index 1 is the timestamp, 2 the latitude, 3 the longitude
  // and 4 the altitude. The accuracy follows as the sixth.
  const List head = {Value::int32(15), Value::int32(100), Value(48.5), Value(9.25), Value(300.0)};
  auto with = [&](Value sixth) {
    List b = head;
    b.push_back(std::move(sixth));
    return fix(b);
  };
  const Value plain = Value(List{Value::int32(1), Value(12.5), Value(30.0)});
  // The accuracy structure is read the same whether it comes bare or wrapped in a variant.
  for (const Value& sixth : {plain, Value::variant(plain)}) {
    auto f = with(sixth);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->accuracy, 12.5);
    EXPECT_EQ(f->verticalAccuracy, 30.0);
    EXPECT_EQ(f->timestamp, 100);
    EXPECT_EQ(f->altitude, 300.0);
    EXPECT_EQ(f->provider, "gps");
  }
  // The 12.5 alone would be readable, but a structure without its third member gives -1 for both
  // accuracies. The position itself is still accepted.
  auto two = with(Value(List{Value::int32(1), Value(12.5)}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->accuracy, -1.0);
  EXPECT_EQ(two->verticalAccuracy, -1.0);

  // A malformed sixth value costs only the accuracies, while a body without one is refused as a
  // whole.
  EXPECT_FALSE(fix(head));  // five values
  List nan = head;
  // NaN has the type of a number, so a check of the type alone would let it through. The accuracy
  // is added next so that the latitude is the only reason for the refusal.
  nan[2] = Value(std::nan(""));
  nan.push_back(plain);
  EXPECT_FALSE(fix(nan));
  List text = head;
  // Text that looks like a number is not converted.
  text[3] = Value("9.25");
  text.push_back(plain);
  EXPECT_FALSE(fix(text));
}

// Members are destroyed in reverse order, so the engine goes before the bus its connections use.
class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.running());
    ASSERT_TRUE(engine_.SetUser(config_.str()));
    auto connector = std::make_unique<LocationConnector>(
        DBusOptions{.sessionBusPattern = bus_.address(),
                    .systemBusAddress = "",
                    .listenerCallLimit = std::chrono::milliseconds(500)});
    // Taken before the connector is moved into the engine. The state lives on the heap and the
    // connector shares ownership of it, so the pointer stays good after the move.
    location_ = &connector->lastLocation();
    engine_.addConnector(std::move(connector));
  }
  // Runs even when an assertion has left the test early. Some tests have stopped the listener
  // already or never started one, so a stop without a running listener has to be harmless.
  void TearDown() override { engine_.StopLocationTriggers(); }

  // Goes through the registry, as a fetch by the engine does. Empty strings select the defaults of
  // 60 s for the cache and 30 s for the timeout.
  Result<VarMap> fetch(std::string cacheTtl, std::string timeout = "") {
    DataSource s{.ID = "pos",
                 .Type = "location",
                 .Timeout = std::move(timeout),
                 .CacheTTL = std::move(cacheTtl)};
    return engine_.registry().fetcher("location")->fn(callFor(engine_, "1"), s, {});
  }
  // Cut to whole seconds like the provider's timestamps, and taken from the engine's own clock.
  int32_t secondsAgo(int s) {
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(engine_.now().time_since_epoch()).count() -
        s);
  }

  TestBus bus_;
  TempDir config_;
  Engine engine_;
  LocationState* location_ = nullptr;
};

TEST_F(LocationTest, SourceAnswersFromAFreshPositionAndAsksTheServiceOtherwise) {
  LogCapture log;
  // The coordinates differ from the stored ones, so a result shows where it came from.
  PositionService service(bus_.address(),
                          PositionService::Position{0, 52.5, 13.4, 34.0, 8.0, 16.0});
  ASSERT_TRUE(service.ready());
  const int32_t stored = secondsAgo(20);
  location_->set({.latitude = 48.5, .longitude = 9.25, .timestamp = stored, .provider = "gps"});

  // 20 s old: fresh under the default 60 s, not under 10 s.
  auto cached = fetch("");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(cached->at("latitude"), Value(48.5));
  EXPECT_TRUE(log.contains(fmt::format(
      "fetchLocation - source 'pos' using cached values - timestamp: {}, latitude: 48.500000, "
      "longitude: 9.250000 ",
      stored)));
  // An answer from the cache opens no subscription at all, not even a Create.
  EXPECT_TRUE(service.calls().empty());

  auto fresh = fetch("10s", "abc");  // an unreadable timeout waits 30 s
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(
      log.contains("fetchLocation - source 'pos' acquiring position - timeout: 30.000000 s"));
  const VarMap want = {{"latitude", Value(52.5)},          {"longitude", Value(13.4)},
                       {"altitude", Value(34.0)},          {"accuracy", Value(8.0)},
                       {"vertical_accuracy", Value(16.0)}, {"timestamp", Value::int32(0)},
                       {"provider", Value("gps")}};
  EXPECT_EQ(Value(*fresh), Value(want));
  // The fetched position also replaces the stored one.
  EXPECT_EQ(Value(location_->getLocationMap()), Value(want));

  const std::string client = "/org/freedesktop/Geoclue/Master/client1 ";
  const std::string provider = std::string(kProviderPath) + " ";
  EXPECT_EQ(service.calls(9),
            (std::vector<std::string>{"/org/freedesktop/Geoclue/Master Create",
                                      client + "AddReference", client + "SetRequirements",
                                      client + "PositionStart", provider + "AddReference",
                                      provider + "SetOptions", provider + "RemoveReference",
                                      client + "PositionStop", client + "RemoveReference"}));
  // The source asks for interval 0, and the single entry shows that the cached fetch asked for
  // nothing.
  EXPECT_EQ(service.intervals(), (std::vector<int32_t>{0}));

  // A stored latitude of exactly 0 is never used.
  location_->set({.latitude = 0, .longitude = 9.25, .timestamp = secondsAgo(0)});
  // At an age of 0 s and a limit of one hour only the zero latitude can rule the stored position
  // out. The log is not cleared here, so the count goes from 1 to 2.
  ASSERT_TRUE(fetch("1h"));
  EXPECT_EQ(log.count("acquiring position"), 2u);
  // 1500ms counts as 1 s.
  location_->set({.latitude = 1, .longitude = 1, .timestamp = secondsAgo(1)});
  // The position is at least 1 s old: under 1.5 s it would still be fresh, but against the 1 s
  // limit it is not, so an age equal to the limit is already too old.
  ASSERT_TRUE(fetch("1500ms"));
  EXPECT_EQ(log.count("acquiring position"), 3u);
}

TEST_F(LocationTest, SourceTimesOutAndReportsAMissingService) {
  LogCapture log;
  // With no owner of the service's name, Create itself fails, so the error is that call's and not
  // the timeout's.
  auto none = fetch("", "300ms");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("geoclue master create error: "))
      << none.error().message;

  // Answers every call but never reports a position, so the time is spent in the wait for the
  // signal.
  PositionService silent(bus_.address(), std::nullopt);
  ASSERT_TRUE(silent.ready());
  const auto before = std::chrono::steady_clock::now();
  auto late = fetch("", "300ms");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "location fetch timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  // A fetch that times out still closes its subscription; the client's RemoveReference is the
  // ninth and last call.
  EXPECT_EQ(silent.calls(9).back(), "/org/freedesktop/Geoclue/Master/client1 RemoveReference");
}

// An empty interval sets no limit, so such a trigger fires on each update its filters let through.
DataSource locationTrigger(std::string id, std::string interval,
                           std::vector<Transformation> transformations = {}, VarMap filters = {}) {
  return {.ID = std::move(id),
          .Type = "location",
          .Enabled = true,
          .Trigger = true,
          .Filters = std::move(filters),
          .Transformations = std::move(transformations),
          .Interval = std::move(interval)};
}

TEST_F(LocationTest, TriggersShareOneListenerAndKeepTheirOwnPace) {
  // The last-fired table lives as long as the process: a repeated run of
  // this test would find its triggers' entries.
  static bool ran = false;
  if (ran) GTEST_SKIP() << "runs once per process";
  ran = true;
  LogCapture log;
  PositionService service(bus_.address(), std::nullopt);
  ASSERT_TRUE(service.ready());
  DataSourceTable table;
  // "far" is held back by its filter, as these updates come from "gps". "broken" copies from a
  // variable that does not exist, so it fires and then fails in its transformations.
  for (auto s : {locationTrigger("slow", "90s"), locationTrigger("minute", "1m"),
                 locationTrigger("every", ""), locationTrigger("quick", "500ms"),
                 locationTrigger("far", "", {}, {{"provider", Value("network")}}),
                 locationTrigger("broken", "", {{.Type = "copy", .In = "nope", .Out = "x"}}),
                 // Triggers are visited in id order: this one comes last.
                 locationTrigger("zlast", "")}) {
    table.emplace(s.ID, s);
  }
  engine_.setTables(std::move(table), {}, {}, {});
  engine_.StartLocationTriggers();
  // The line shows that the subscription is open; a signal sent earlier could be lost. The
  // listener asks for 60 s although "quick" has 500ms and "slow" 90s.
  ASSERT_TRUE(log.waitFor("runLocationListener - listening for location updates every 60 s", 5s));
  EXPECT_EQ(service.intervals(), (std::vector<int32_t>{60}));

  auto structure = [](sd_bus_message* m) {
    return sd_bus_message_append(m, "v", "(idd)", 3, 12.5, 30.0);
  };
  // Sends one update and returns which triggers fired, in the order of the list below and not of
  // firing. Clearing the log first keeps an older "zlast" line from ending the wait too soon; once
  // the new one is there, the triggers before it have had their turn.
  auto update = [&](double latitude, const std::string& path = kProviderPath) {
    log.clear();
    EXPECT_TRUE(emitPosition(bus_.address(), path, 100, latitude, 9.0, structure));
    EXPECT_TRUE(log.waitFor("handleLocationSignal - trigger 'zlast' event", 5s));
    std::vector<std::string> ids;
    for (const char* id : {"slow", "minute", "every", "quick", "far", "broken"}) {
      if (log.contains(std::string("trigger '") + id + "' event")) ids.push_back(id);
    }
    return ids;
  };
  // No trigger has an entry in the last-fired table yet, so those with an interval fire at once.
  EXPECT_EQ(update(1.5), (std::vector<std::string>{"slow", "minute", "every", "quick", "broken"}));
  EXPECT_TRUE(log.contains("handleLocationSignal - trigger 'broken' transformations failed"));
  EXPECT_TRUE(log.contains(
      "handleLocationSignal - trigger 'every' event (latitude: 1.500000, longitude: 9.000000)"));
  EXPECT_EQ(location_->get().accuracy, 12.5);
  EXPECT_EQ(location_->get().verticalAccuracy, 30.0);
  EXPECT_EQ(update(2.5), (std::vector<std::string>{"every", "broken"}));
  // Longer than the 500 ms of "quick" and far below the minute of the next one, so only "quick"
  // comes due again.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(update(3.5), (std::vector<std::string>{"every", "quick", "broken"}));
  EXPECT_EQ(location_->get().provider, "gps");

  // Only the provider's path is in the rule, so an update from elsewhere
  // does not arrive; the name comes from the path of the signal that did.
  log.clear();
  ASSERT_TRUE(emitPosition(bus_.address(), "/org/freedesktop/Geoclue/Providers/Mlsdb", 100, 4.5,
                           9.0, structure));
  // Absence can only be checked by giving the signal time to arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(log.contains("handleLocationSignal"));

  // The last-fired table outlives a reload.
  log.clear();
  engine_.StopLocationTriggers();
  EXPECT_TRUE(log.contains("Signaling location listener to shut down..."));
  engine_.StartLocationTriggers();
  ASSERT_TRUE(log.waitFor("runLocationListener - listening for location updates every 60 s", 5s));
  // "quick" is due again after this, while "slow" and "minute" are still held back by their first
  // firing under the previous listener. With a cleared table both would fire.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(update(5.5), (std::vector<std::string>{"every", "quick", "broken"}));

  // The bus going away ends the listener with a line, nothing more.
  bus_.stop();
  ASSERT_TRUE(log.waitFor("runLocationListener - connection to the session bus closed", 5s));
  // The records are read as soon as the line appears, so the listener has to write them before it
  // logs.
  for (const char* id : {"every", "zlast"}) {
    const auto h = engine_.observer().trigger(id);
    ASSERT_TRUE(h) << id;
    EXPECT_EQ(h->running, false) << id;
    EXPECT_EQ(h->connection, "closed") << id;
    EXPECT_EQ(h->lastError, "connection to the session bus closed") << id;
  }
}

TEST_F(LocationTest, ListenerReportsEveryTriggersHealth) {
  LogCapture log;
  DataSourceTable table;
  for (auto s : {locationTrigger("near", "1h"), locationTrigger("away", "1h")}) {
    table.emplace(s.ID, s);
  }
  DataSource off = locationTrigger("off", "");
  off.Enabled = false;
  table.emplace(off.ID, off);
  engine_.setTables(std::move(table), {}, {}, {});
  auto health = [&](const std::string& id) {
    auto h = engine_.observer().trigger(id);
    EXPECT_TRUE(h) << id;
    // A fatal assertion cannot be used in a lambda that returns a value, so a missing record is
    // reported and replaced by an empty one.
    return h.value_or(TriggerHealth{});
  };

  // No position service on the bus: the listener ends at once.
  engine_.StartLocationTriggers();
  ASSERT_TRUE(log.waitFor("runLocationListener - master create error: ", 5s));
  for (const char* id : {"near", "away"}) {
    const TriggerHealth h = health(id);
    EXPECT_EQ(h.family, FamilyId::Location) << id;
    EXPECT_EQ(h.running, false) << id;
    EXPECT_EQ(h.connection, "failed") << id;
    EXPECT_TRUE(h.lastError.starts_with("master create error: ")) << h.lastError;
    EXPECT_TRUE(log.contains("runLocationListener - " + h.lastError)) << h.lastError;
  }
  // A disabled trigger is not among the listener's ids and gets no record.
  EXPECT_FALSE(engine_.observer().trigger("off"));
  engine_.StopLocationTriggers();

  PositionService service(bus_.address(), std::nullopt);
  ASSERT_TRUE(service.ready());
  engine_.StartLocationTriggers();
  ASSERT_TRUE(log.waitFor("runLocationListener - listening for location updates", 5s));
  for (const char* id : {"near", "away"}) {
    EXPECT_EQ(health(id).running, true) << id;
    EXPECT_EQ(health(id).connection, "connected") << id;
  }
  engine_.StopLocationTriggers();
  // Read without a wait, so the stop must have let the listener finish its report. A requested
  // stop leaves the connection empty; "closed" is for a connection the bus ended.
  for (const char* id : {"near", "away"}) {
    EXPECT_EQ(health(id).running, false) << id;
    EXPECT_EQ(health(id).connection, "") << id;
  }
}

// The source's `timeout` covers every call: a service that never answers
// Create holds the fetch no longer; the listener gives up after its limit.
TEST(LocationBounds, AServiceThatNeverAnswersCreateHoldsNobody) {
  LogCapture log;
  TestBus bus;
  ASSERT_TRUE(bus.running());
  PositionService silent(bus.address(), std::nullopt, /*silentCreate=*/true);
  ASSERT_TRUE(silent.ready());
  TempDir config;
  Engine engine;
  ASSERT_TRUE(engine.SetUser(config.str()));
  engine.addConnector(std::make_unique<LocationConnector>(
      DBusOptions{.sessionBusPattern = bus.address(),
                  .systemBusAddress = "",
                  .listenerCallLimit = std::chrono::milliseconds(500)}));
  const auto before = std::chrono::steady_clock::now();
  auto r = engine.registry()
               .fetcher("location")
               ->fn(callFor(engine, "1"),
                    DataSource{.ID = "pos", .Type = "location", .Timeout = "300ms"}, {});
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(r);
  // The limit struck inside a call, so the error names Create; "location fetch timed out" belongs
  // to the wait for a position.
  EXPECT_EQ(r.error().message, "geoclue master create error: Connection timed out");
  EXPECT_GE(took, 300ms);
  // The upper bound shows that the 300 ms reached the call itself and not just the later wait,
  // which would have let it run to the bus library's much longer default.
  EXPECT_LT(took, 1s);

  DataSourceTable table;
  table.emplace("near", locationTrigger("near", ""));
  engine.setTables(std::move(table), {}, {}, {});
  engine.StartLocationTriggers();
  // The listener has no source timeout; its limit is the 500 ms of listenerCallLimit, well within
  // the 3 s allowed here.
  ASSERT_TRUE(log.waitFor("runLocationListener - master create error: Connection timed out", 3s));
  EXPECT_EQ(engine.observer().trigger("near")->lastError,
            "master create error: Connection timed out");
  engine.StopLocationTriggers();
}

}  // namespace
}  // namespace tq
