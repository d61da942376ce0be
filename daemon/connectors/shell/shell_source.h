// Shell commands as a data source ("shell" sources, fetchShell) and as an
// action ("shell" actions, Action_shell).
//
// Both expand the placeholders of the command line with expandShellCommand
// (shaping/shell_quote.h), so that values from outside arrive in the command
// as single literal words, and run it as "sh" "-c" COMMAND:
//   - "sh" is looked up in the daemon's own PATH;
//   - standard input is empty (/dev/null); every other descriptor of the
//     daemon is closed on exec; signal dispositions and the signal mask are
//     the defaults;
//   - as the device user when `run_as` is empty or names the device user,
//     otherwise as the user the privileged run-as list allows (a refusal
//     means the command does not run). The child clears its supplementary
//     groups, sets the group, then the user, checking each call; a failure
//     ends it before anything runs. It gets the daemon's environment with
//     HOME, USER, LOGNAME, DBUS_SESSION_BUS_ADDRESS (the user's session bus)
//     and PATH replaced. Without a device user (and without `run_as`) the
//     command runs as the daemon with the daemon's environment as it is.
//     A daemon without root rights running a command as its own account
//     keeps its groups (it could not clear them) and only gets the five
//     variables;
//   - in a process group of its own, which the connector's CommandGroups
//     ends when the daemon stops;
//   - there is no time limit: the call returns once the command has exited
//     and its output has ended.
//
// Thread-safety: any number of commands may run at once from any threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/records.h"
#include "core/error.h"
#include "core/value.h"
#include "engine/engine.h"

namespace tq {

enum class OutputCapture {
  Separate,     // standard output and standard error apart
  Interleaved,  // both into `output`, in the order written
};

struct CommandOutput {
  std::string output;       // standard output (or both streams, interleaved)
  std::string errorOutput;  // standard error (Separate only)
  // Why the command did not succeed: it could not be started ("fork/exec
  // /bin/sh: setuid: Operation not permitted"), it exited with a non-zero
  // status ("exit status 3"), or a signal ended it ("signal: killed").
  std::optional<Error> failure;
};

// The process groups of the commands running now (each command leads its
// own group), for the daemon's stop path. Safe from any thread.
class CommandGroups {
 public:
  void add(pid_t pgid);
  void remove(pid_t pgid);
  // Sends SIGTERM to the process group of every command still running,
  // waits up to `grace` for those commands to end, and sends SIGKILL to the
  // groups left. Commands started afterwards are killed at once. A process
  // that a command put into another group or session, or that outlives a
  // command that already ended, is not reached.
  void endAll(std::chrono::milliseconds grace);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<pid_t> live_;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

// Runs "sh" "-c" `command` as described above; `user` empty runs it as the
// daemon with the daemon's environment. The command's process group is kept
// in `groups` while it runs, when given.
CommandOutput runShellCommand(const std::string& command, const std::optional<UserAccount>& user,
                              OutputCapture capture, CommandGroups* groups = nullptr);

// `inherited` ("NAME=value" entries) with HOME, USER, LOGNAME,
// DBUS_SESSION_BUS_ADDRESS and PATH set for `user`, replacing inherited
// values.
std::vector<std::string> userEnvironment(const std::vector<std::string>& inherited,
                                         const UserAccount& user);

// The account a command with `runAs` runs as: the device user (empty when
// there is none) when `runAs` is empty or the device user's name, otherwise
// what the privileged run-as list gives; its refusal is returned as it
// stands.
Result<std::optional<UserAccount>> chooseCommandUser(Engine& engine, const std::string& runAs);

// A "shell" data source: runs `command` expanded against `params` and parses
// its standard output with `format` ("raw" when empty), `pattern` and
// `delimiter`. Standard error is logged. Errors:
//   "shell source '%s' requires a command"
//   the expansion's refusal of a placeholder in an arithmetic context (logged)
//   "run_as %q denied: %v"
//   "shell command failed: %v"
//   "parse error from shell source '%s': %v"
Result<VarMap> fetchShell(const CallContext& call, const DataSource& source, const VarMap& params,
                          CommandGroups* groups = nullptr);

// "shell": runs the `command` parameter when it is a non-empty text, else the
// action's `command`, expanded against the parameters; logs the output.
// Errors: "no command provided", the expansion's refusal of a placeholder in
// an arithmetic context, "run_as %q denied: %v", or the failure of the
// command itself ("exit status 3").
Status Action_shell(const CallContext& call, const Action& action, const VarMap& params,
                    CommandGroups* groups = nullptr);

// The shell connector: the "shell" fetcher (with the get step's parameters)
// and action (which expands its `command` parameter itself, quoted for the
// shell, against the run's variables). It owns the process groups of the
// commands they run, and ends them when the daemon stops.
class ShellConnector final : public Connector {
 public:
  void install(Registry& registry) override;
  void stop(std::chrono::milliseconds grace) override;

 private:
  CommandGroups groups_;
};

}  // namespace tq
