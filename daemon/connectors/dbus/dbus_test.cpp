/*
 * Runs D-Bus argument conversion, address checks, method calls, the connection pool and the signal
 * listeners against private buses, so nothing here depends on the machine's own session or system
 * bus. Call tests start a bus, then a service on it, and compare both the result and what the
 * service received. Trigger tests install tables, start the listeners, wait for the "listening"
 * log line, emit a signal, and read back the variables a recording action saw. Log lines double as
 * synchronisation points, so changing a log text can break a test that waits for it. HostileBus
 * stands in where a bus has to stay silent or send bytes that do not read.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "connectors/dbus/dbus_args.h"
#include "connectors/dbus/dbus_common.h"
#include "connectors/dbus/dbus_source.h"
#include "connectors/dbus/dbus_test_peers.h"
#include "connectors/dbus/dbus_trigger.h"
#include "core/log.h"
#include "core/text.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::emitSignal;
using testing::HostileBus;
using testing::TempDir;
using testing::TestBus;
using testing::TestService;
using testing::WireMessage;

// --- Argument conversion -----------------------------------------------------

TEST(ResolveDBusArg, ConvertsByTypeName) {
  // A real list value, as opposed to JSON text. "as" reads its elements from JSON text, so this
  // list gives an empty array, while the empty type name passes it through unchanged.
  const Value listAB = Value(List{Value("a"), Value("b")});
  // Input that does not fit gives a clamped or zero value, not an error: "4294967296" becomes
  // 4294967295 and "-1" becomes 0 for "u". The whole text has to be a number, so "12abc" and " 42"
  // both give 0. Fractions are cut toward zero (3.9 to 3, -3.9 to -3). For "b" the number 1.0 is
  // false although the text "1" is true. The lowest int32 is written as -2147483647 - 1 because
  // 2147483648 does not fit an int.
  struct Case {
    const char* type;
    Value value;
    Value want;
  } cases[] = {
      {"u", Value(7.0), Value::uint32(7)},
      {"uint32", Value("-1"), Value::uint32(0)},
      {"u", Value("4294967296"), Value::uint32(4294967295u)},
      {"u", Value(-5.0), Value::uint32(0)},
      {"u", Value(1e12), Value::uint32(4294967295u)},
      {"u", Value("12abc"), Value::uint32(0)},
      {"i", Value(3.9), Value::int32(3)},
      {"int", Value(-3.9), Value::int32(-3)},
      {"int32", Value("-42"), Value::int32(-42)},
      {"i", Value("+42"), Value::int32(42)},
      {"i", Value(" 42"), Value::int32(0)},
      {"i", Value("0x10"), Value::int32(0)},
      {"i", Value("99999999999"), Value::int32(2147483647)},
      {"i", Value("-99999999999"), Value::int32(-2147483647 - 1)},
      {"i", Value(-1e12), Value::int32(-2147483647 - 1)},
      {"i", Value(true), Value::int32(0)},
      {"b", Value(1.0), Value(false)},
      {"bool", Value("1"), Value(true)},
      {"boolean", Value("true"), Value(true)},
      {"b", Value("True"), Value(false)},
      {"b", Value(true), Value(true)},
      {"s", Value(12.0), Value("12")},
      {"string", Value(2.5), Value("2.5")},
      {"s", Value(true), Value("true")},
      {"as", Value(R"(["a","b"])"), Value::array("s", {Value("a"), Value("b")})},
      {"as", Value(R"(["a",3,null])"), Value::array("s", {Value("a"), Value(""), Value("")})},
      {"as", listAB, Value::array("s", {})},
      {"as", Value("not json"), Value::array("s", {})},
      {"a{sv}", Value(R"({"n": 5, "on": true})"),
       Value::dict(
           "s", "v",
           {{Value("n"), Value::variant(Value(5.0))}, {Value("on"), Value::variant(Value(true))}})},
      {"a{sv}", Value("[1]"), Value::dict("s", "v", {})},
      {"a{sv}", Value(5.0), Value::dict("s", "v", {})},
      {"v:s", Value(12.0), Value::variant(Value("12"))},
      {"v:v:s", Value("x"), Value::variant(Value::variant(Value("x")))},
      {"v:u", Value("7"), Value::variant(Value::uint32(7))},
      {"x", Value(12.0), Value(12.0)},
      {"", listAB, listAB},
      {"S", Value("t"), Value("t")},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the message prints the type, the input and the value obtained to
    // identify the failing one.
    EXPECT_EQ(ResolveDBusArg(c.type, c.value), c.want)
        << c.type << " " << defaultText(c.value) << " gave "
        << defaultText(ResolveDBusArg(c.type, c.value));
  }
}

// --- Connections ---------------------------------------------------------------

TEST(OpenBusAddress, RefusesEveryTransportButUnixSockets) {
  // An address list is refused as a whole: "unix:path=/tmp/a;tcp:host=x" fails although its first
  // entry would be accepted alone. The empty address is refused as well, because its meaning as
  // the session bus is given one level up, in connectToDBus.
  for (const char* address :
       {"unixexec:path=/bin/sh,argv1=-c", "tcp:host=127.0.0.1,port=1", "launchd:env=X",
        "unix:path=/tmp/a;tcp:host=x", "unix:tmpdir=/tmp", "unix:", "nonce-tcp:", "System", ""}) {
    // Without a deadline openBusAddress applies its own default limit, which does not matter here
    // since the address is refused first.
    auto bus = openBusAddress(address, std::nullopt);
    ASSERT_FALSE(bus) << address;
    EXPECT_EQ(bus.error().message,
              fmt::format("unsupported bus address {} (only unix:path= and unix:abstract= are "
                          "allowed)",
                          quote(address)));
  }
  // An accepted address with no socket behind it gets past the transport check and fails at the
  // connect, so the message carries the system's error instead of the refusal.
  auto missing = openBusAddress("unix:path=/nonexistent/bus", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "dial unix /nonexistent/bus: No such file or directory");
}

// The uid the bus sees for a connection.
uint32_t busUidOf(BusConnection& bus) {
  // The name belongs to the bus object, so the pointer holds only as long as `bus` does.
  // UINT32_MAX marks failure in this function and matches neither uid the tests expect.
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus.get(), &unique) < 0) return UINT32_MAX;
  // The bus itself is asked, since it takes the uid from the socket's credentials. Checking
  // geteuid() here would show the thread's identity now, not the one it had while connecting.
  auto reply =
      callMethod(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.GetConnectionUnixUser", List{Value(unique)}, std::nullopt);
  if (!reply) return UINT32_MAX;
  auto body = readBody(*reply);
  // The caller owns the reply. It can be released before `body` is examined because the list holds
  // its own values.
  sd_bus_message_unref(*reply);
  if (!body || body->size() != 1 || body->front().kind() != Kind::Uint32) return UINT32_MAX;
  return static_cast<uint32_t>(*body->front().unsignedInteger());
}

TEST(ConnectToDBus, OwnersBusIsReachedAsTheOwnerAndTheSystemBusAsTheDaemon) {
  // The daemon has to be root to connect under another user's uid, so without root this test could
  // not show the switch.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TQ_REQUIRE_SERVICE(owner, "TQ_RUNAS_USER");
  const passwd* pw = getpwnam(owner.c_str());
  ASSERT_NE(pw, nullptr);
  // Copied out at once, because getpwnam returns static storage that a later lookup may overwrite.
  const uid_t ownerUid = pw->pw_uid;

  TestBus session;
  TestBus system;
  ASSERT_TRUE(session.running() && system.running());
  // The owner's home with a configuration folder makes them the session user.
  TempDir homes;
  const auto config = homes.path() / owner / ".config" / "vokmerel" / "trellquin";
  std::filesystem::create_directories(config);
  // The pattern is filled with the owner's id: a folder per uid.
  TempDir runDir;
  ::chmod(runDir.str().c_str(), 0755);
  // The run folder is opened to other users because the connect happens under the owner's uid and
  // has to pass through it. The folder named `closed` further down is set to 0700 for the opposite
  // case.
  const auto userDir = runDir.path() / std::to_string(ownerUid);
  std::filesystem::create_directories(userDir);
  // The link makes the running bus appear at the path the pattern produces, without having to
  // start it there.
  std::filesystem::create_symlink(session.socketPath(), userDir / "bus");

  Engine engine(EngineOptions{.homeRoot = homes.str()});
  // The user has to be discovered before connecting: the session's UID is what fills the pattern
  // and decides whose identity the connect takes.
  ASSERT_TRUE(engine.DiscoverUser());
  ASSERT_EQ(engine.session().UID, std::to_string(ownerUid));
  // With uid 1000 the pattern "unix:path=DIR/%s/bus" gives "unix:path=DIR/1000/bus", which is the
  // link made above.
  DBusOptions options{.sessionBusPattern = "unix:path=" + runDir.str() + "/%s/bus",
                      .systemBusAddress = system.address()};

  // The name "session" and the empty name both go through the pattern.
  for (const char* name : {"session", ""}) {
    auto bus = connectToDBus(engine, options, name);
    ASSERT_TRUE(bus) << bus.error().message;
    EXPECT_EQ(busUidOf(*bus), ownerUid) << name;
  }
  // Any other address is reached as the owner too.
  auto other = connectToDBus(engine, options, session.address());
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(busUidOf(*other), ownerUid);

  auto sys = connectToDBus(engine, options, "system");
  ASSERT_TRUE(sys) << sys.error().message;
  // 0 is the uid of this process, which stands in for the daemon: the system bus is reached
  // without a change of identity.
  EXPECT_EQ(busUidOf(*sys), 0u);
  // Only the connecting thread changed identity, and only for the connect.
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);

  // A socket the owner may not reach stays out of reach.
  TempDir closed;
  ::chmod(closed.str().c_str(), 0700);
  // The link leads to a bus that is running, so the 0700 folder is the one obstacle. Root would
  // get through it, which makes "Permission denied" proof that the connect was made as the owner.
  std::filesystem::create_symlink(system.socketPath(), closed.path() / "bus");
  auto denied = connectToDBus(engine, options, "unix:path=" + closed.str() + "/bus");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "dial unix " + closed.str() + "/bus: Permission denied");
}

// --- Method calls ----------------------------------------------------------------

class DBusCallTest : public ::testing::Test {
 protected:
  // The service connects to the bus's address, so the bus has to be up first. A failed ASSERT here
  // keeps the test body from running, which is why the bodies use service_ without checking it.
  void SetUp() override {
    ASSERT_TRUE(bus_.running());
    service_ = std::make_unique<TestService>(bus_.address());
    ASSERT_TRUE(service_->ready());
  }

  // The source names the test bus by its full address, and leaves MaxSize unset so that the
  // default budget applies unless a test changes it.
  DataSource source(std::string method, std::vector<TypedArg> args = {}) {
    return {.ID = "src",
            .Type = "dbus",
            .Address = bus_.address(),
            .Interface = "org.example.Test",
            .Path = "/test",
            .Destination = "org.example.Test",
            .Method = std::move(method),
            .Args = std::move(args)};
  }
  // Arguments are plain values here, unlike the TypedArg of a source, so a test can pass entries
  // that are not {type, value} objects. An empty timeout selects the 2 s default.
  Action action(std::string method, List args = {}, std::string timeout = "") {
    return {.ID = "act",
            .Type = "dbus_method",
            .Address = bus_.address(),
            .Destination = "org.example.Test",
            .Path = "/test",
            .Interface = "org.example.Test",
            .Method = std::move(method),
            .Args = std::move(args),
            .Timeout = std::move(timeout)};
  }
  Status runAction(const Action& a, const VarMap& params = {}) {
    // The id "7" is what shows up as "[7]" in the expected log lines. No pool is passed, so each
    // call made this way opens its own connection.
    return Action_dbus_method(callFor(engine_, "7"), options_, a, params);
  }

  // Declared before service_ so that it is destroyed after it: the service leaves while its bus
  // still runs.
  TestBus bus_;
  std::unique_ptr<TestService> service_;
  Engine engine_;
  DBusOptions options_;
};

TEST_F(DBusCallTest, SourceReturnsTheOneReplyValue) {
  auto one = fetchDBus(engine_, options_, source("One"));
  ASSERT_TRUE(one) << one.error().message;
  // Comparing the whole map also shows that no key besides arg0 is returned.
  EXPECT_EQ(Value(*one), mapValue({{"arg0", Value("one")}}));

  // The service does answer Zero and Two; it is fetchDBus that turns their replies into errors,
  // because it needs exactly one value. Fail is an error sent by the service, and its text follows
  // the same prefix.
  struct Case {
    const char* method;
    const char* error;
  } failures[] = {
      {"Zero", "dbus call failed (org.example.Test.Zero): reply has 0 values, expected 1"},
      {"Two", "dbus call failed (org.example.Test.Two): reply has 2 values, expected 1"},
      {"Fail", "dbus call failed (org.example.Test.Fail): it failed"},
  };
  for (const auto& c : failures) {
    auto r = fetchDBus(engine_, options_, source(c.method));
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().message, c.error);
  }
  DataSource nobody = source("One");
  nobody.Destination = "org.example.Nobody";
  auto r = fetchDBus(engine_, options_, nobody);
  ASSERT_FALSE(r);
  // The rest of the text is worded by the bus, so just the prefix and the missing name are
  // checked.
  EXPECT_TRUE(r.error().message.starts_with("dbus call failed (org.example.Test.One): "))
      << r.error().message;
  EXPECT_TRUE(r.error().message.find("org.example.Nobody") != std::string::npos);

  DataSource refused = source("One");
  refused.Address = "tcp:host=localhost,port=5";
  r = fetchDBus(engine_, options_, refused);
  ASSERT_FALSE(r);
  // A failed connect gets a prefix of its own without interface and method, which keeps it apart
  // from a failed call.
  EXPECT_EQ(r.error().message,
            "dbus connect error: unsupported bus address \"tcp:host=localhost,port=5\" (only "
            "unix:path= and unix:abstract= are allowed)");
}

TEST_F(DBusCallTest, ArgumentsGoOutWithTheirResolvedTypes) {
  auto r = fetchDBus(engine_, options_,
                     source("One", {{"u", Value(7.0)},
                                    {"i", Value(-3.9)},
                                    {"b", Value("1")},
                                    {"as", Value(R"(["a","b"])")},
                                    {"a{sv}", Value(R"({"n": 5, "on": true, "l": [1, "x"]})")},
                                    {"v:s", Value(12.0)},
                                    {"x", Value(12.0)},
                                    {"", Value(List{Value("a"), Value(1.0)})},
                                    {"", mapValue({{"k", Value("v")}})}}));
  ASSERT_TRUE(r) << r.error().message;
  auto calls = service_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // Read in order: u, i, b, as, a{sv}, v, d, av, a{sv}. "x" is not among the converted type names,
  // so 12.0 stays a double and goes out as d, not as D-Bus's 64-bit x. With an empty type name the
  // value decides: a list becomes av and a map a{sv}.
  EXPECT_EQ(calls[0].signature, "uibasa{sv}vdava{sv}");
  const List& a = calls[0].args;
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], Value::uint32(7));
  EXPECT_EQ(a[1], Value::int32(-3));
  EXPECT_EQ(a[2], Value(true));
  EXPECT_EQ(a[3], Value::array("s", {Value("a"), Value("b")}));
  EXPECT_EQ(defaultText(a[4]), "map[l:[1 x] n:5 on:true]");
  // Entries come out in key order, l, n, on, although the JSON text has n first. That is why index
  // 0 below is the list.
  const DBusDict& d = a[4].asDict();
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0].second.asVariant().kind(), Kind::Array);  // the list went out as av
  EXPECT_EQ(d.entries[0].second.asVariant().asArray().elementSignature, "v");
  // The number became text before it was wrapped, so the service sees the string "12" inside the
  // variant.
  EXPECT_EQ(a[5], Value::variant(Value("12")));
  EXPECT_EQ(a[6], Value(12.0));
  EXPECT_EQ(a[7], Value::array("v", {Value::variant(Value("a")), Value::variant(Value(1.0))}));

  // A value without a D-Bus type fails that call only.
  auto null = fetchDBus(engine_, options_, source("One", {{"x", Value()}}));
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message,
            "dbus call failed (org.example.Test.One): value <nil> has no D-Bus type");
  // Still the one call from above: the message could not be built, so nothing was sent to the
  // service.
  EXPECT_EQ(service_->calls().size(), 1u);
}

TEST_F(DBusCallTest, ActionSucceedsWhateverTheReplyHolds) {
  LogCapture log;
  // Zero and Two make fetchDBus fail but succeed here, because the action does not look at what
  // the reply holds.
  for (const char* method : {"Zero", "One", "Two"}) {
    EXPECT_TRUE(runAction(action(method))) << method;
    EXPECT_TRUE(
        log.contains(std::string("[7] Action_dbus_method - success: org.example.Test.") + method));
  }
  auto failed = runAction(action("Fail"));
  ASSERT_FALSE(failed);
  // The action returns the peer's text bare, while fetchDBus puts "dbus call failed
  // (IFACE.METHOD)" in front of it.
  EXPECT_EQ(failed.error().message, "it failed");
  EXPECT_TRUE(log.contains("[7] Action_dbus_method - call error: it failed"));

  // Pointers to members let one loop blank each required field in turn while the other four stay
  // valid. A blank address counts as missing here, whereas a source would take it for the session
  // bus.
  for (auto blank : {&Action::Address, &Action::Destination, &Action::Path, &Action::Interface,
                     &Action::Method}) {
    Action a = action("Zero");
    a.*blank = "";
    auto r = runAction(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "missing required dbus params");
  }
  // One line for each of the five blanked fields, so a call that fails this check logs it once.
  EXPECT_EQ(log.count("[7] Action_dbus_method - missing required dbus params"), 5u);

  Action refused = action("Zero");
  refused.Address = "unixexec:path=/bin/true";
  ASSERT_FALSE(runAction(refused));
  EXPECT_TRUE(
      log.contains("[7] Action_dbus_method - connect error: unsupported bus address "
                   "\"unixexec:path=/bin/true\""));
}

// The action's pool hands a connection out again while it is open, and
// drops one whose bus has gone away.
TEST_F(DBusCallTest, PoolReusesOpenConnectionsAndDropsClosedOnes) {
  BusPool pool;
  std::string key;
  // take leaves in `key` what give needs to file the connection under, so the same variable has to
  // be passed to both.
  auto first = pool.take(engine_, options_, bus_.address(), key);
  ASSERT_TRUE(first) << first.error().message;
  // Kept for comparing identity later. The pool owns the connection again after give, so this
  // pointer must not be used to reach it.
  const sd_bus* raw = first->get();
  pool.give(key, std::move(*first));

  // The address is read at each call through action(). The restarted bus below uses the same
  // socket path, so the lambda keeps working after it.
  auto call = [&] {
    return Action_dbus_method(callFor(engine_, "7"), options_, action("One"), {}, &pool);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call());
  EXPECT_EQ(service_->calls().size(), 3u);
  auto again = pool.take(engine_, options_, bus_.address(), key);
  ASSERT_TRUE(again);
  // Getting the same object back after three calls shows that each call took it from the pool and
  // returned it.
  EXPECT_EQ(again->get(), raw);
  // It has to be back in the pool before the bus stops, or the pool would have no dead connection
  // to detect.
  pool.give(key, std::move(*again));

  // A new bus at the same place: the old connection is found closed and a
  // new one is made, so the call after the restart does not fail.
  const std::string path = bus_.socketPath();
  // The service goes first since it is connected to the bus that stops next. The socket path was
  // copied beforehand so the new bus can take its place.
  service_.reset();
  bus_.stop();
  TestBus restarted(path);
  ASSERT_TRUE(restarted.running());
  service_ = std::make_unique<TestService>(restarted.address());
  ASSERT_TRUE(service_->ready());
  EXPECT_TRUE(call());
  // The new service counts from zero, so this one call is the one made after the restart.
  EXPECT_EQ(service_->calls().size(), 1u);
}

TEST_F(DBusCallTest, ActionArgumentsAreExpandedAndNonObjectsSkipped) {
  LogCapture log;
  // The entries cover one case each: text to expand, a value that is not an object, a number
  // arriving as text ({{n}} expands to "9", then becomes uint32 9), a type that is not text (the
  // value goes out as it is, a double), and an object without a value (int32 0).
  List args = {mapValue({{"type", Value("s")}, {"value", Value("{{name}}")}}), Value("plain"),
               mapValue({{"type", Value("u")}, {"value", Value("{{n}}")}}),
               mapValue({{"type", Value(5.0)}, {"value", Value(2.0)}}),
               mapValue({{"type", Value("i")}})};
  // The skipped entry does not fail the call. It leaves no gap either: the service gets four
  // arguments, and those after "plain" move up one position.
  ASSERT_TRUE(runAction(action("Zero", args), {{"name", Value("kitchen")}, {"n", Value(9.0)}}));
  EXPECT_TRUE(log.contains("[7] Action_dbus_method - argument must be an object {type, value}"));
  auto calls = service_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].signature, "sudi");
  EXPECT_EQ(Value(calls[0].args),
            Value(List{Value("kitchen"), Value::uint32(9), Value(2.0), Value::int32(0)}));
}

TEST_F(DBusCallTest, ActionTimeLimits) {
  LogCapture log;
  // Slow answers after 1.5 s, so the 2 s default and "5s" succeed while 500 ms, zero and a
  // negative limit do not. Unreadable text falls back to the default instead of failing the
  // action.
  struct Case {
    const char* timeout;
    bool ok;
  } cases[] = {
      {"abc", true},                     // 2 s
      {"", true},                        // 2 s
      {"5s", true},   {"0", false},      // expires at once, not the library's default
      {"-1s", false}, {"500ms", false},  // the reply takes 1.5 s
  };
  for (const auto& c : cases) {
    const auto before = std::chrono::steady_clock::now();
    auto r = runAction(action("Slow", {}, c.timeout));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(r.has_value(), c.ok) << c.timeout;
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "Connection timed out") << c.timeout;
      // The bound lies below the 1.5 s of the reply, so passing it shows the call ended by its
      // limit and did not wait for the answer.
      EXPECT_LT(took, 1400ms) << c.timeout;  // before the reply would have come
    }
  }
  // Limits that have already expired end in the same message as one that runs out while waiting,
  // so "0", "-1s" and "500ms" give three equal lines.
  EXPECT_EQ(log.count("[7] Action_dbus_method - call error: Connection timed out"), 3u);
  EXPECT_TRUE(
      log.contains("[7] Action_dbus_method - invalid timeout 'abc', defaulting to 2s: invalid "
                   "duration \"abc\""));
}

TEST_F(DBusCallTest, SourceCallsHaveNoTimeLimit) {
  // Even on a connection whose default limit is shorter than the reply takes.
  auto bus = openBusAddress(bus_.address(), std::nullopt);
  ASSERT_TRUE(bus);
  // The unit is microseconds, so this is 300 ms against a reply that takes 1.5 s. Were a missing
  // deadline left to the connection's default, the next call would time out.
  ASSERT_GE(sd_bus_set_method_call_timeout(bus->get(), 300'000), 0);
  auto slow =
      callMethod(*bus, "org.example.Test", "/test", "org.example.Test.Slow", {}, std::nullopt);
  ASSERT_TRUE(slow) << slow.error().message;
  // callMethod hands the reply over to its caller, who has to release it even when its content is
  // not needed.
  sd_bus_message_unref(*slow);
  // The same call with a deadline of its own does end early, which shows that the success above
  // came from the missing deadline and not from a quick reply.
  auto limited = callMethod(*bus, "org.example.Test", "/test", "org.example.Test.Slow", {},
                            deadlineAfter(300ms));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "Connection timed out");
}

// A reply over the source's budget is read past and fails the fetch, as does
// one whose value would take more than three times the budget; both are
// logged and counted.
TEST_F(DBusCallTest, RepliesOverTheBudgetFailTheFetch) {
  LogCapture log;
  // Bytes takes the number of bytes to reply with. A maxSize of 0 leaves the source on the default
  // budget.
  auto bytes = [&](uint32_t n, int32_t maxSize) {
    DataSource s = source("Bytes", {{"u", Value(static_cast<double>(n))}});
    s.MaxSize = maxSize;
    return fetchDBus(engine_, options_, s);
  };
  auto small = bytes(200, 4096);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->at("arg0").asArray().items.size(), 200u);

  auto over = bytes(8000, 4096);
  ASSERT_FALSE(over);
  EXPECT_TRUE(
      over.error().message.starts_with("dbus call failed (org.example.Test.Bytes): reply of "))
      << over.error().message;
  // Here the size of the message itself is over the limit, so the text names the budget, 4096, and
  // not three times it.
  EXPECT_TRUE(over.error().message.ends_with(" bytes is over the limit of 4096 bytes"));
  EXPECT_TRUE(log.contains("refuseOverBudget - dbus 'src': reply of "));

  // 1.7 million bytes fit in 4 MiB, their values (8 bytes each) not in 12 MiB.
  auto dense = bytes(1'700'000, 0);
  ASSERT_FALSE(dense);
  // 1,700,000 is under the 4,194,304 of the message budget, but 1,700,000 x 8 = 13,600,000 is over
  // 3 x 4,194,304 = 12,582,912. The limit named is therefore the one for decoded values.
  EXPECT_TRUE(dense.error().message.ends_with(" bytes is over the limit of 12582912 bytes"))
      << dense.error().message;
  EXPECT_TRUE(log.contains("refuseOverBudget - dbus 'src': decoded reply of "));
  // One for the oversized message and one for the oversized value; the reply that fitted is not
  // counted.
  EXPECT_EQ(engine_.observer().counters().inputsOverBudget.load(), 2u);
  // The connection that refused a reply is not the next one's problem.
  EXPECT_TRUE(bytes(200, 4096));
}

// The action's time limit covers connecting: a bus that never answers the
// authentication, or Hello, or the call, holds it no longer than its limit.
TEST(DBusBounds, ActionTimeLimitCoversConnecting) {
  LogCapture log;
  Engine engine;
  // Each mode goes silent one stage later than the one before, and the log line tells which stage
  // was reached. Waiting for the call is reported as a call error, the two earlier stages as
  // connect errors.
  struct Case {
    HostileBus::Mode mode;
    const char* line;
  } cases[] = {
      {HostileBus::Mode::SilentAuthentication,
       "[7] Action_dbus_method - connect error: bus authentication timed out"},
      {HostileBus::Mode::SilentHello,
       "[7] Action_dbus_method - connect error: bus Hello timed out"},
      {HostileBus::Mode::SilentCalls, "[7] Action_dbus_method - call error: Connection timed out"},
  };
  for (const auto& c : cases) {
    // A new bus for each mode, which also keeps one case's connection away from the next.
    HostileBus bus(c.mode);
    const Action a{.ID = "act",
                   .Type = "dbus_method",
                   .Address = bus.address(),
                   .Destination = "org.example.Test",
                   .Path = "/test",
                   .Interface = "org.example.Test",
                   .Method = "One",
                   .Timeout = "500ms"};
    const auto before = std::chrono::steady_clock::now();
    // No pool is passed, so the connection is opened inside the time being measured.
    EXPECT_FALSE(Action_dbus_method(callFor(engine, "7"), {}, a, {})) << c.line;
    const auto took = std::chrono::steady_clock::now() - before;
    // The lower bound shows that the action really waited for its limit and did not fail early for
    // another reason. The upper one stays under the 2 s default, so that default cannot have been
    // what ended it.
    EXPECT_GE(took, 500ms) << c.line;
    EXPECT_LT(took, 1500ms) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

// --- Signal triggers ---------------------------------------------------------------

DataSource trigger(std::string id, std::string address, std::string iface, std::string path = "",
                   std::string signal = "", std::vector<Transformation> transformations = {}) {
  // An empty path or signal adds no condition to the match rule. The address may be a bus name,
  // blank for the session bus, or a full address.
  return {.ID = std::move(id),
          .Type = "dbus",
          .Enabled = true,
          .Address = std::move(address),
          .Interface = std::move(iface),
          .Path = std::move(path),
          .Signal = std::move(signal),
          .Trigger = true,
          .Transformations = std::move(transformations)};
}

// An engine whose flows record the variables they were started with, one
// flow per trigger, each named after its trigger.
class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.running() && system_->running());
    ASSERT_TRUE(engine_.SetUser(config_.str()));
    // This pattern has no %s, so it is the test bus's address as it stands. The short listener
    // limit keeps the test of an unanswered AddMatch well within its 5 s waits.
    options_ = {.sessionBusPattern = session_.address(),
                .systemBusAddress = system_->address(),
                .listenerCallLimit = 500ms};
    engine_.addConnector(std::make_unique<DBusConnector>(options_));
    engine_.registry().addAction(
        "record", [this](const CallContext& call, const Action&, const VarMap&) -> Status {
          // Runs happen on other threads than the test's, so fired_ is touched under the lock. A
          // call without run variables is recorded with an empty map.
          std::lock_guard lock(mu_);
          fired_.emplace_back(call.flowId, call.runVars ? *call.runVars : VarMap{});
          return {};
        });
  }
  // The order matters: stopping the listeners first means no new run can start while the rest are
  // waited for. The recording action uses mu_ and fired_, which are destroyed before engine_, so
  // no run may be left when the fixture goes.
  void TearDown() override {
    engine_.StopDBusTriggers();
    engine_.waitForRuns();
  }

  void install(std::vector<DataSource> sources) {
    DataSourceTable table;
    FlowList flows;
    for (auto& s : sources) {
      // The flow copies the id, so it has to be built before the source is moved into the table.
      // Flow and source share the id, which lets the tests read a flow's id as its trigger's.
      flows.push_back({.ID = s.ID,
                       .Enabled = true,
                       .Triggers = {s.ID},
                       .Steps = {{.ID = "rec", .Type = "action", .Action = "rec"}}});
      table.emplace(s.ID, std::move(s));
    }
    ActionTable actions;
    actions.emplace("rec", Action{.ID = "rec", .Type = "record"});
    engine_.setTables(std::move(table), std::move(actions), std::move(flows), {});
  }

  // The flows fired so far (flow id, trigger variables), once at least
  // `atLeast` have run (or after 5 s).
  std::vector<std::pair<std::string, VarMap>> fired(size_t atLeast = 0) {
    // 500 rounds of 10 ms make the 5 s. With `atLeast` 0 the first round already ends the loop.
    for (int i = 0; i < 500; ++i) {
      {
        // The inner scope gives up the lock before the sleep; otherwise the recording action would
        // be shut out for most of the wait.
        std::lock_guard lock(mu_);
        if (fired_.size() >= atLeast) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Waiting for runs still under way brings in firings beyond `atLeast`, so a test comparing the
    // full list also notices one too many. The lock must not be held here, since those runs need
    // it to finish.
    engine_.waitForRuns();
    std::lock_guard lock(mu_);
    return fired_;
  }
  std::vector<std::string> firedIds(size_t atLeast) {
    std::vector<std::string> ids;
    for (auto& [id, vars] : fired(atLeast)) ids.push_back(id);
    // Runs may finish in any order, so the ids are sorted to compare equal each time.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The trigger's connection state once it is `want` (or after 5 s).
  std::string connectionOf(const std::string& id, const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      auto health = engine_.observer().trigger(id);
      if (health && health->connection == want) break;
      std::this_thread::sleep_for(10ms);
    }
    // Read again after the loop, so a timeout returns the state actually found and the failed
    // comparison shows it. An unknown trigger gives an empty string.
    auto health = engine_.observer().trigger(id);
    return health ? health->connection : "";
  }
  void clearFired() {
    // Without this wait, a run still under way could add its entry after the clear and be taken
    // for a result of the next signal.
    engine_.waitForRuns();
    std::lock_guard lock(mu_);
    fired_.clear();
  }

  TestBus session_;
  std::unique_ptr<TestBus> system_ = std::make_unique<TestBus>();
  TempDir config_;
  DBusOptions options_;
  // Members declared below it are destroyed before it, which is the reason TearDown waits for the
  // runs.
  Engine engine_;
  std::mutex mu_;
  std::vector<std::pair<std::string, VarMap>> fired_;  // guarded by mu_
};

TEST_F(TriggerTest, GroupsByBusAndOffersEverySignalToEveryTriggerOfItsBus) {
  LogCapture log;
  install({
      trigger("a", "session", "org.example.A", "/a", "",
              {{.Type = "copy", .In = "arg1", .Out = "n"}}),
      trigger("b", "", "org.example.A", "", "",
              {{.Type = "copy", .In = "signal", .Out = "signal"},
               {.Type = "copy", .In = "_path", .Out = "path"},
               {.Type = "copy", .In = "arg0", .Out = "first"},
               {.Type = "copy", .In = "arg1", .Out = "n"},
               {.Type = "copy", .In = "arg2", .Out = "list"}}),
      trigger("dev", "session", "org.example.Dev", "", "Changed"),
      trigger("device", "session", "org.example.Device"),
      trigger("any", "session", ""),
      trigger("sys", "system", "org.example.A"),
      trigger("bad", "system", "bad..name"),
  });
  engine_.StartDBusTriggers();
  EXPECT_TRUE(log.contains("StartDBusTriggers - checking 7 data sources"));
  EXPECT_TRUE(log.contains("StartDBusTriggers - found enabled trigger: b (bus: )"));
  // "b" has a blank address and joins the "session" group, so seven triggers need just two
  // connections. The group is listed as "session", while the line for the trigger prints the blank
  // address as configured.
  EXPECT_TRUE(log.contains("StartDBusTriggers - grouped into 2 unique bus connections"));
  EXPECT_TRUE(log.contains("StartDBusTriggers - launching connection for: session"));
  EXPECT_TRUE(log.contains("StartDBusTriggers - launching connection for: system"));
  // Signals are emitted after this line has appeared, because the bus does not hold a signal back
  // for a listener whose match comes later.
  ASSERT_TRUE(log.waitFor("startDBusConnection - listening on bus: session", 5s));
  ASSERT_TRUE(log.waitFor("startDBusConnection - listening on bus: system", 5s));
  EXPECT_TRUE(log.contains(
      "[session] Registering match: type='signal',interface='org.example.A',path='/a'"));
  EXPECT_TRUE(log.contains(
      "[session] Registering match: type='signal',interface='org.example.Dev',member='Changed'"));
  // The invalid interface name costs that trigger its match but not the connection: the system bus
  // was still listened to, and "sys" fires further down.
  EXPECT_TRUE(log.contains("startDBusConnection - failed to add match for bad..name: "));
  // "bad" is included, as its line is written before the bus refuses the rule.
  EXPECT_EQ(log.count("Registering match"), 6u);  // none for "any"

  // From /b: B's rule lets it through, and A fires as well (its path is
  // only part of its rule); the triggers of the system bus hear nothing.
  ASSERT_TRUE(emitSignal(session_.address(), "/b", "org.example.A", "Ping", [](sd_bus_message* m) {
    // The arguments follow the signature: "hello" for s, the type "i" and 5 for v, then 1 as the
    // array's length, and "s", "x" for the variant inside its single structure.
    return sd_bus_message_append(m, "sva(v)", "hello", "i", 5, 1, "s", "x");
  }));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: b", 5s));
  EXPECT_TRUE(log.contains("handleDBusSignal - trigger 'any' event from org.example.A.Ping"));
  EXPECT_TRUE(log.contains("handleDBusSignal - trigger 'a' event from org.example.A.Ping"));
  // "any" has no rule of its own and hears this signal because another trigger's rule brought it
  // to the shared connection. "dev" and "device" stay out, as their interfaces do not begin the
  // name.
  EXPECT_EQ(firedIds(3), (std::vector<std::string>{"a", "any", "b"}));
  for (auto& [id, vars] : fired()) {
    if (id == "a") {
      EXPECT_EQ(vars.at("n"), Value::int32(5));  // the variant's value
    } else if (id == "b") {
      EXPECT_EQ(vars.at("signal"), Value("org.example.A.Ping"));
      EXPECT_EQ(vars.at("path"), Value("/b"));
      EXPECT_EQ(vars.at("first"), Value("hello"));
      // One level only: a variant inside the list's structure stays one.
      const Value& list = vars.at("list");
      ASSERT_EQ(list.kind(), Kind::Array);
      EXPECT_EQ(list.asArray().items.at(0), Value(List{Value::variant(Value("x"))}));
    } else {
      // Without transformations the flow gets no signal data.
      EXPECT_EQ(vars.count("signal"), 0u) << id;
      EXPECT_EQ(vars.count("arg0"), 0u) << id;
    }
  }

  // Prefix test: org.example.Device.Changed comes through the "device" rule
  // and fires "dev" too (its interface begins the name).
  clearFired();
  // Cleared so that the waits below cannot be met by lines from the first signal.
  log.clear();
  ASSERT_TRUE(emitSignal(session_.address(), "/d", "org.example.Device", "Changed"));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: device", 5s));
  EXPECT_EQ(firedIds(3), (std::vector<std::string>{"any", "dev", "device"}));

  // The system bus has its own listener.
  clearFired();
  ASSERT_TRUE(emitSignal(system_->address(), "/s", "org.example.A", "Ping"));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: sys", 5s));
  // "any" is missing because it belongs to the session bus, and a trigger is offered signals from
  // its own bus only.
  EXPECT_EQ(firedIds(1), (std::vector<std::string>{"sys"}));

  log.clear();
  engine_.StopDBusTriggers();
  EXPECT_TRUE(log.contains("Signaling D-Bus connection 'session' to shut down..."));
  EXPECT_TRUE(log.contains("Signaling D-Bus connection 'system' to shut down..."));
  // The listener writes this line when it notices the stop, possibly after StopDBusTriggers has
  // returned, so it is waited for instead of checked at once.
  ASSERT_TRUE(log.waitFor("startDBusConnection - shutting down connection to bus: session", 5s));
  ASSERT_TRUE(log.waitFor("startDBusConnection - shutting down connection to bus: system", 5s));
}

TEST(HandleDBusSignal, InterfaceBeginsAndMemberEndsTheName) {
  LogCapture log;
  Engine engine;
  std::vector<DataSource> triggers = {
      trigger("dev", "", "org.example.Dev", "", "Changed"),
      trigger("path", "", "org.example.Dev", "/only/here"),
      trigger("filtered", "", "", "", "", {}),
      trigger("broken", "", "org.example", "", "", {{.Type = "copy", .In = "missing", .Out = "x"}}),
  };
  // The filter's value is text while the signals below carry int32, so 5 has to match "5" across
  // types.
  triggers[2].Filters = {{"arg0", Value("5")}};
  // Calls the handler directly, without a bus or flows, and reads the matches from the log. The
  // "event" line is written before the transformations run, so "broken" is listed although its
  // copy fails.
  auto names = [&](const std::string& name, List body) {
    log.clear();
    handleDBusSignal(engine, {.sender = ":1.1", .path = "/p", .name = name, .body = body},
                     triggers);
    std::vector<std::string> ids;
    for (const auto& t : triggers) {
      if (log.contains("trigger '" + t.ID + "' event from " + name)) ids.push_back(t.ID);
    }
    return ids;
  };
  // "path" fires although the signal comes from /p: the path is part of the match rule on the bus
  // and is not tested again here. "filtered" stays out because there is no arg0 to compare.
  EXPECT_EQ(names("org.example.Device.Changed", {}),
            (std::vector<std::string>{"dev", "path", "broken"}));
  EXPECT_TRUE(log.contains("handleDBusSignal - trigger 'broken' transformations failed"));
  // The interface is compared as a plain prefix, but the member has to be the whole last part of
  // the name. "PropertiesChanged" ends in "Changed" and still does not fire "dev".
  EXPECT_EQ(names("org.example.Dev.PropertiesChanged", {}),
            (std::vector<std::string>{"path", "broken"}));
  // Filters see the unwrapped variant's value.
  EXPECT_EQ(names("x.Y", {Value::variant(Value::int32(5))}),
            (std::vector<std::string>{"filtered"}));
  EXPECT_EQ(names("x.Y", {Value::int32(6)}), (std::vector<std::string>{}));
}

TEST_F(TriggerTest, ListenerIgnoresTheBusGreetingAndComesBackWithTheBus) {
  LogCapture log;
  const std::string systemSocket = system_->socketPath();
  // "all" registers no match, so it depends on the rule of "x" to bring it signals. This makes it
  // the trigger that would show a stray message from the bus.
  install({trigger("all", "system", ""), trigger("x", "system", "org.example.X")});
  engine_.StartDBusTriggers();
  ASSERT_TRUE(log.waitFor("startDBusConnection - listening on bus: system", 5s));
  // The bus's NameAcquired, sent to the listener before it listened, fires
  // nothing even for a trigger that takes every signal that arrives.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(log.contains("handleDBusSignal"));
  EXPECT_TRUE(fired().empty());

  system_->stop();
  // Losing the bus is noticed as the end of the signals and must not be handed to the triggers as
  // if it were one.
  ASSERT_TRUE(log.waitFor("startDBusConnection - nil signal on bus: system", 5s));
  EXPECT_FALSE(log.contains("handleDBusSignal"));
  EXPECT_EQ(connectionOf("x", "reconnecting"), "reconnecting");
  EXPECT_EQ(engine_.observer().trigger("x")->lastError, "the bus closed the connection");

  // A bus at the same address again: the listener is back by itself.
  log.clear();
  // The same socket path gives the same address, so the listener can find the new bus without
  // being started again.
  TestBus again(systemSocket);
  ASSERT_TRUE(again.running());
  ASSERT_TRUE(log.waitFor("startDBusConnection - listening on bus: system", 5s));
  EXPECT_EQ(connectionOf("x", "connected"), "connected");
  ASSERT_TRUE(emitSignal(again.address(), "/x", "org.example.X", "Y"));
  ASSERT_TRUE(log.waitFor("handleDBusSignal - trigger 'all' event from org.example.X.Y", 5s));
  engine_.StopDBusTriggers();
  ASSERT_TRUE(log.waitFor("startDBusConnection - shutting down connection to bus: system", 5s));
}

// A bus that takes the connection and never answers AddMatch: the listener
// gives up after its limit, shows why, tries again, and a stop (every
// reload) ends it at once with its socket closed.
TEST_F(TriggerTest, ListenerRetriesABusThatDoesNotAnswerAndLeavesNothingBehind) {
  LogCapture log;
  // Authentication and Hello are answered in this mode, so the listener gets as far as AddMatch
  // and waits there for its 500 ms limit.
  HostileBus bus(HostileBus::Mode::SilentCalls);
  install({trigger("door", bus.address(), "org.example.Door")});
  engine_.StartDBusTriggers();
  ASSERT_TRUE(log.waitFor(
      "startDBusConnection - failed to add match for org.example.Door: Connection timed out", 5s));
  EXPECT_EQ(connectionOf("door", "reconnecting"), "reconnecting");
  const auto health = engine_.observer().trigger("door");
  EXPECT_EQ(health->lastError, "match not added: Connection timed out");
  // A trigger waiting to reconnect still counts as running; its trouble shows in the connection
  // state and the last error.
  EXPECT_EQ(health->running, true);
  // Polls for up to 3 s, since the next attempt may come after a pause.
  for (int i = 0; i < 300 && bus.accepted() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(bus.accepted(), 2);  // tried again

  // Reloads while AddMatch waits.
  for (int i = 0; i < 20; ++i) {
    engine_.StopDBusTriggers();
    engine_.StartDBusTriggers();
    std::this_thread::sleep_for(10ms);
  }
  engine_.StopDBusTriggers();
  // The bus may see the closed sockets a little after the stop, so the count gets up to 2 s to
  // reach zero. Any connection left over from the reloads would keep it above that.
  for (int i = 0; i < 200 && bus.open() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bus.open(), 0u);
}

// On a real bus, a signal over the bus's budget (the largest max_size of its
// triggers) is read past and refused, one whose values would take more than
// three times the budget is dropped; a signal whose body does not read is
// logged and dropped; the listener goes on.
TEST_F(TriggerTest, SignalsOverTheBudgetOrUnreadableAreDroppedAndTheListenerGoesOn) {
  LogCapture log;
  DataSource t = trigger("bytes", "session", "org.example.B", "", "",
                         {{.Type = "copy", .In = "arg0", .Out = "data"}});
  // With a single trigger on the bus, its max_size is also the budget of the whole connection.
  t.MaxSize = 4096;
  install({t});
  engine_.StartDBusTriggers();
  ASSERT_TRUE(log.waitFor("startDBusConnection - listening on bus: session", 5s));
  auto bytes = [&](size_t n) {
    return emitSignal(session_.address(), "/b", "org.example.B", "Data", [n](sd_bus_message* m) {
      std::vector<uint8_t> v(n, 7);
      // The bytes are copied into the message, so the local vector may go when the lambda returns.
      return sd_bus_message_append_array(m, 'y', v.data(), v.size());
    });
  };
  ASSERT_TRUE(bytes(8192));
  ASSERT_TRUE(log.waitFor("refuseOverBudget - dbus 'session': signal of ", 5s));
  EXPECT_TRUE(log.contains(" bytes is over the limit of 4096 bytes"));
  // 2000 bytes fit in 4096; their values (8 bytes each) not in 12288.
  ASSERT_TRUE(bytes(2000));
  // 2000 x 8 = 16,000 bytes of values against 3 x 4096 = 12,288. The name in the text is that of
  // the bus, because the budget belongs to the connection and not to one trigger.
  ASSERT_TRUE(log.waitFor("refuseOverBudget - dbus 'session': decoded signal of ", 5s));
  EXPECT_TRUE(log.contains(" bytes is over the limit of 12288 bytes"));
  ASSERT_TRUE(bytes(16));
  auto got = fired(1);
  // A single flow ran for three signals, so the two refused ones started none, and the listener
  // was still working after them.
  ASSERT_EQ(got.size(), 1u);
  // The last error stays visible after a later signal has gone through.
  EXPECT_TRUE(engine_.observer().trigger("bytes")->lastError.starts_with(
      "dbus 'session': decoded signal of "));
  EXPECT_EQ(got[0].second.at("data").asArray().items.size(), 16u);
  EXPECT_EQ(engine_.observer().counters().inputsOverBudget.load(), 2u);

  // A bus that sends a string that is not UTF-8.
  HostileBus hostile(HostileBus::Mode::Answering);
  install({trigger("m", hostile.address(), "org.example.M", "", "",
                   {{.Type = "copy", .In = "arg0", .Out = "text"}})});
  engine_.StopDBusTriggers();
  // Cleared after the old listeners were stopped, so nothing from the first bus can be recorded
  // afterwards.
  clearFired();
  engine_.StartDBusTriggers();
  ASSERT_TRUE(log.waitFor("startDBusConnection - listening on bus: " + hostile.address(), 5s));
  // The byte 0xff does not occur in UTF-8, so the message arrives whole but its string does not
  // read.
  hostile.send(HostileBus::signal("/m", "org.example.M", "Bad", "s", WireMessage::text("a\xff")));
  hostile.send(HostileBus::signal("/m", "org.example.M", "Good", "s", WireMessage::text("ok")));
  // Both signals travel over one connection in order, so once Good is seen, Bad has already been
  // dealt with. The check that Bad fired nothing therefore needs no waiting time.
  ASSERT_TRUE(log.waitFor("handleDBusSignal - trigger 'm' event from org.example.M.Good", 5s));
  EXPECT_TRUE(log.contains("startDBusConnection - unreadable signal org.example.M.Bad on bus " +
                           hostile.address() + ": "));
  EXPECT_FALSE(log.contains("event from org.example.M.Bad"));
  got = fired(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.at("text"), Value("ok"));
}

}  // namespace
}  // namespace tq
