// The command line of trellquind.
//
// Options are single-dash words (two dashes are accepted as well), each
// taking a value either as the next argument or after "=": "-c DIR",
// "-c=DIR", "--c DIR". Options end at the first argument that is not an
// option and after "--"; the words from there on (a client verb and its
// arguments) are kept in `words`. A repeated option takes its last value.
// "-h" ("-help") and "-version" take no value: they print the usage or the
// version to standard output and end the process with status 0.
//
// The one default taken from the environment: without -system-bus the
// system bus is DBUS_SYSTEM_BUS_ADDRESS when that is set and not empty, as
// for every D-Bus client, else kDefaultSystemBus.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

inline constexpr std::string_view kDefaultSocketPath = "/run/trellquind/trellquind.sock";
inline constexpr std::string_view kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";

struct CommandLine {
  std::string configDir;    // -c: fixed configuration directory; empty: discover the user
  std::string flowId;       // -e: run this flow through the running daemon, then exit
  std::string vars = "{}";  // -p: the flow's variables as a JSON object (client mode)
  std::string socketPath = std::string(kDefaultSocketPath);  // -s: control socket path
  std::string caFile;  // -ca-file: CA certificates trusted beside the system store
  std::string stateDir = "/var/lib/trellquind";      // -state: the daemon's own state folder
  std::string inputDevices = "/dev/input/by-path/";  // -input-devices: input device links
  // -session-bus: the device user's session bus; %s stands for the user id.
  std::string sessionBus = "unix:path=/run/user/%s/dbus/user_bus_socket";
  std::string systemBus = std::string(kDefaultSystemBus);  // -system-bus (see above)
  std::vector<std::string> words;  // after the options: a client verb and its arguments
};

// The process ends without running: `text` goes to standard output when
// `status` is 0 (a request for help or the version), else to standard error
// (2: a bad command line).
struct EarlyExit {
  int status = 0;
  std::string text;
};

// Parses the arguments after the program name.
std::expected<CommandLine, EarlyExit> parseCommandLine(std::span<const std::string_view> args);

// What -version prints: "trellquind VERSION" and a line feed.
std::string versionText();

// The usage: every option with its help text and its default, if any.
std::string usageText();

}  // namespace tq
