// D-Bus signal triggers and method calls through the real binary, on private
// buses named with -session-bus and -system-bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "connectors/dbus/dbus_test_peers.h"
#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::envelope;
using testing::TempDir;

// A signal on the session bus starts a flow that calls a method on the
// system bus with a value taken from the signal.
TEST(DBusDaemon, SignalOnOneBusCallsAMethodOnTheOther) {
  // The buses, service and folder are declared before the daemon object, so they are destroyed
  // after it, even when an ASSERT returns early.
  testing::TestBus session;
  testing::TestBus system;
  ASSERT_TRUE(session.running() && system.running());
  // The service sits only on the system bus, so a call sent to the session bus would not reach it.
  testing::TestService service(system.address());
  ASSERT_TRUE(service.ready());

  TempDir dir;
  // The value's path: "front" arrives as arg0, is copied to who, passes through the step's params
  // and fills {{who}} in the method's one argument.
  dir.write("data_sources.json", envelope(R"([
      {"id": "door", "type": "dbus", "enabled": true, "trigger": true, "address": "session",
       "interface": "org.example.Door", "path": "/door", "signal": "Opened",
       "transformations": [{"type": "copy", "in": "arg0", "out": "who"}]}])"));
  dir.write("actions.json", envelope(R"([
      {"id": "tell", "type": "dbus_method", "address": "system",
       "destination": "org.example.Test", "path": "/test", "interface": "org.example.Test",
       "method": "One", "args": [{"type": "string", "value": "{{who}}"}]}])"));
  dir.write("flows.json", envelope(R"([
      {"id": "on-door", "enabled": true, "triggers": ["door"],
       "steps": [{"type": "action", "action": "tell", "params": {"who": "{{who}}"}}]}])"));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "test-secret"})"));

  DaemonProcess d({"-c", dir.str(), "-s", dir.str() + "/sock", "-session-bus", session.address(),
                   "-system-bus", system.address()});
  ASSERT_TRUE(d.started()) << d.error();
  // D-Bus does not keep signals for later subscribers: one emitted before the daemon listens would
  // be lost.
  ASSERT_TRUE(d.waitForLine("startDBusConnection - listening on bus: session", 10s))
      << d.transcript();

  // The signature "s" appends a single string, which the data source reads as arg0.
  auto open = [&](const char* who) {
    return testing::emitSignal(
        session.address(), "/door", "org.example.Door", "Opened",
        [who](sd_bus_message* m) { return sd_bus_message_append(m, "s", who); });
  };
  ASSERT_TRUE(open("front"));
  // The flow runs in another process, so reading the calls without this wait would race with it.
  ASSERT_TRUE(d.waitForLine("Action_dbus_method - success: org.example.Test.One", 10s))
      << d.transcript();
  auto calls = service.calls();
  // Exactly one call rules out a repeated run, and stopping here keeps calls[0] from indexing an
  // empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].member, "One");
  ASSERT_EQ(calls[0].args.size(), 1u);
  EXPECT_EQ(calls[0].args[0], Value("front"));

  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(), 0) << d.transcript();
  // Counted after the exit, when no more lines can come.
  EXPECT_EQ(d.count("Signaling D-Bus connection 'session' to shut down..."), 1u) << d.transcript();
}

}  // namespace
}  // namespace tq
