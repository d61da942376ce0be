// The command line of trellquind.
//
// Options are single-dash words (two dashes are accepted as well), each
// taking a value either as the next argument or after "=": "-c DIR",
// "-c=DIR", "--c DIR". Options end at the first argument that is not an
// option and after "--"; the words from there on (a client verb and its
// arguments) are kept in `words`. A repeated option takes its last value.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

inline constexpr std::string_view kDefaultSocketPath = "/run/trellquind/trellquind.sock";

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
  std::string systemBus = "unix:path=/run/dbus/system_bus_socket";  // -system-bus
  std::vector<std::string> words;  // after the options: a client verb and its arguments
};

// The process ends without running: `text` goes to standard error and the
// exit status is `status` (0 for a request for help, 2 for a bad command line).
struct EarlyExit {
  int status = 0;
  std::string text;
};

// Parses the arguments after the program name.
std::expected<CommandLine, EarlyExit> parseCommandLine(std::span<const std::string_view> args);

// The usage: every option with its help text and its default, if any.
std::string usageText();

}  // namespace tq
