// The connectors' heavy libraries through the real binary: a daemon whose
// configuration uses none of HTTP and mail maps none of them; the first HTTP
// poll after a reload loads libcurl, and the poll works.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/config_files.h"
#include "testing/daemon_process.h"
#include "testing/services.h"
#include "testing/temp_dir.h"
#include "testing/unix_client.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::envelope;
using testing::TempDir;
using testing::UnixClient;

// The libraries of /proc/PID/maps whose file name contains `part`.
std::vector<std::string> mapped(pid_t pid, const std::string& part) {
  // If the file cannot be opened, the loop does not run and the result is empty, the same as for
  // no match.
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.rfind('/');
    // The search starts at the last slash, so a directory name containing `part` does not count,
    // and anonymous mappings, which have no path, are skipped. A library mapped in several
    // segments is listed once per segment.
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) {
      out.push_back(line.substr(slash + 1));
    }
  }
  return out;
}

// Turns the list into one string, so that a failed comparison prints the library names; an empty
// list gives "".
std::string joined(const std::vector<std::string>& v) {
  std::ostringstream s;
  for (const auto& x : v) s << x << ' ';
  return s.str();
}

TEST(LazyLibraries, LoadedByTheFirstHttpPollNotBefore) {
  TQ_REQUIRE_SERVICE(mqtt, "TQ_MQTT_ADDRESS");
  TQ_REQUIRE_SERVICE(http, "TQ_HTTP_URL");
  // The process id keeps runs that share a broker from using the same topic.
  const std::string topic = "tq-it-" + std::to_string(::getpid()) + "/lazy";
  TempDir dir;
  // The array is left without its closing bracket, so the same text serves twice: with "]" for the
  // first configuration, and with a further source appended for the reload. quietFlows below works
  // the same way.
  const std::string quiet = R"([
      {"id": "sensor", "type": "mqtt", "enabled": true, "trigger": true,
       "address": ")" + mqtt +
                            R"(", "topic": ")" + topic + R"("},
      {"id": "tick", "type": "timer", "enabled": true, "trigger": true, "interval": "200ms"},
      {"id": "door", "type": "state", "enabled": true, "trigger": true,
       "filters": {"state_key": "door"}})";
  dir.write("data_sources.json", envelope(quiet + "]"));
  dir.write("actions.json", envelope(R"([{"id": "say", "type": "log", "message": "-"}])"));
  // The two flows form a chain: every 200ms "tick" runs "opener", which sets the state "door" to
  // "open"; that triggers "watcher", which logs "DOOR open".
  const std::string quietFlows = R"([
      {"id": "opener", "enabled": true, "triggers": ["tick"], "steps": [
        {"type": "action", "function": "set_state", "params": {"name": "door", "static": "open"}}]},
      {"id": "watcher", "enabled": true, "triggers": ["door"], "steps": [
        {"type": "action", "action": "say", "params": {"message": "DOOR {{state_value}}"}}]})";
  dir.write("flows.json", envelope(quietFlows + "]"));
  dir.write("value_maps.json", envelope("{}"));
  dir.write("secret.json", envelope(R"({"shared_secret": "s"})"));

  const std::string sock = dir.str() + "/sock";
  DaemonProcess d({"-c", dir.str(), "-s", sock, "-state", dir.str() + "/state"});
  ASSERT_TRUE(d.started()) << d.error();
  // These two waits show that the MQTT, timer and state sources are all working before the
  // mappings are read, so the empty lists below describe a busy daemon and not one still starting.
  ASSERT_TRUE(d.waitForLine("subscribed to " + topic, 10s)) << d.transcript();
  ASSERT_TRUE(d.waitForLine("DOOR open")) << d.transcript();
  for (const char* lib : {"libcurl", "libgnutls", "libetpan"}) {
    EXPECT_EQ(joined(mapped(d.pid(), lib)), "") << lib;
  }

  // The same configuration with an HTTP poll added.
  dir.write("data_sources.json", envelope(quiet + R"(,
      {"id": "weather", "type": "http", "enabled": true, "trigger": true,
       "address": ")" + http + R"(/json", "format": "json", "interval": "1h"}])"));
  // Both files have to be in place before the reload command is sent, since the new flow's trigger
  // "weather" is defined in the new sources.
  dir.write("flows.json", envelope(quietFlows + R"(,
      {"id": "poller", "enabled": true, "triggers": ["weather"], "steps": [
        {"type": "action", "action": "say", "params": {"message": "TEMP {{temp}}"}}]}])"));
  UnixClient c(sock);
  ASSERT_TRUE(c.connected());
  // The secret goes first and must equal shared_secret in secret.json; the reload follows once it
  // has been acknowledged.
  ASSERT_TRUE(c.send("{\"secret\":\"s\"}\n"));
  ASSERT_EQ(c.line(), R"({"ok":true})");
  ASSERT_TRUE(c.send("{\"cmd\":\"reload\"}\n"));
  ASSERT_EQ(c.line(), R"({"ok":true})");
  // The logged temperature proves that the poll has completed, so libcurl must be loaded by the
  // time the mappings are read again.
  ASSERT_TRUE(d.waitForLine("TEMP 21.5", 10s)) << d.transcript();
  EXPECT_NE(joined(mapped(d.pid(), "libcurl-gnutls.so")), "");
  // libgnutls comes in as a dependency of the GnuTLS build of libcurl. libetpan, a mail library,
  // must still be absent, as the added source uses HTTP alone.
  EXPECT_NE(joined(mapped(d.pid(), "libgnutls.so")), "");
  EXPECT_EQ(joined(mapped(d.pid(), "libetpan")), "");

  ASSERT_TRUE(d.signal(SIGTERM));
  EXPECT_EQ(d.finish(10s), 0) << d.transcript();
}

}  // namespace
}  // namespace tq
