/*
 * Turns the argument list into a CommandLine, or into an EarlyExit that carries the text to print
 * and the exit status, and builds the usage and version texts. One table, kOptions, ties each
 * option name to the CommandLine field it fills; the parser and the usage both read it, so a new
 * row is parsed and listed at once. The system bus alone gets a second look after the loop, for
 * its default from the environment.
 */
#include "engine/cli.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/text.h"
#include "core/version.h"

namespace tq {

namespace {

struct OptionDef {
  std::string_view name;
  std::string_view help;
  std::string CommandLine::*field;
};

constexpr OptionDef kOptions[] = {
    {"c", "Configuration directory", &CommandLine::configDir},
    {"ca-file", "CA certificates (PEM) trusted beside the system store for TLS",
     &CommandLine::caFile},
    {"e", "Execute a flow and exit", &CommandLine::flowId},
    {"input-devices", "Folder of input device links", &CommandLine::inputDevices},
    {"p", "Flow variables as JSON object", &CommandLine::vars},
    {"s", "Control socket path", &CommandLine::socketPath},
    {"session-bus", "Address of the device user's session bus (%s: the user id)",
     &CommandLine::sessionBus},
    {"state", "Folder for the daemon's own state (root only)", &CommandLine::stateDir},
    {"system-bus", "Address of the system bus", &CommandLine::systemBus},
};

const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The complaint comes first and the whole usage after it, with status 2.
std::unexpected<EarlyExit> usageError(std::string message) {
  return std::unexpected(EarlyExit{2, message + "\n" + usageText()});
}

}  // namespace

std::string usageText() {
  // Defaults are read from a fresh CommandLine, so the text follows the initializers in the
  // header.
  const CommandLine defaults;
  std::string out = "Usage of trellquind:\n";
  for (const auto& o : kOptions) {
    out += fmt::format("  -{} string\n    \t{}", o.name, o.help);
    if (o.field == &CommandLine::systemBus) {
      out += fmt::format(" (default $DBUS_SYSTEM_BUS_ADDRESS, else {})",
                         quote(std::string(kDefaultSystemBus)));
    } else if (const std::string& d = defaults.*o.field; !d.empty()) {
      out += fmt::format(" (default {})", quote(d));
    }
    out += "\n";
  }
  out +=
      "  -h\n    \tPrint this help and exit\n"
      "  -version\n    \tPrint the version and exit\n"
      "With a verb it talks to the running daemon: 'trellquind help' lists them.\n";
  return out;
}

std::string versionText() { return fmt::format("trellquind {}\n", buildVersion()); }

std::expected<CommandLine, EarlyExit> parseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  bool systemBusGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {  // the first non-option ends the options
      cl.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--"
      cl.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    std::string_view name = arg.substr(dashes);
    // After the dashes are cut, "---c" leaves "-c" and "-=x" leaves "=x": neither begins a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError(fmt::format("bad option syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Only the first "=" splits: "--s=/x=y" is option s with the value "/x=y".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* opt = findOption(name);
    if (!opt) {
      if (name == "h" || name == "help") return std::unexpected(EarlyExit{0, usageText()});
      if (name == "version") return std::unexpected(EarlyExit{0, versionText()});
      return usageError(fmt::format("unknown option: -{}", name));
    }
    // An empty value after "=" counts as given, so "-c=" does not swallow the next argument.
    // Otherwise the next one is taken even if it starts with a dash: "-e -c" sets flowId to "-c".
    if (!value) {
      if (i + 1 >= args.size()) return usageError(fmt::format("option needs a value: -{}", name));
      value = args[++i];
    }
    cl.*(opt->field) = std::string(*value);
    // A flag, not a look at the value, so an explicit -system-bus beats the environment even when
    // it is empty or equals the default.
    if (opt->field == &CommandLine::systemBus) systemBusGiven = true;
  }
  if (!systemBusGiven) {
    if (const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); env && *env) cl.systemBus = env;
  }
  return cl;
}

}  // namespace tq
