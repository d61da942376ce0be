// The command-line client's verbs: "trellquind [OPTIONS] VERB [ARGS...]".
//
// Every verb is one row of verbs.inc (its name, its one-line help and its
// handler) and one handler function in a file of its own. A handler first
// declares its options and arguments on a VerbArgs and parses them; that
// gives "-h" for every verb and one form for usage errors. Handlers return
// the process's exit status (see ExitStatus).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cli.h"

namespace tq::cli {

// Exit statuses shared by every verb.
enum ExitStatus : int {
  kExitOk = 0,
  // The daemon refused the request, a run ended badly, something asked for
  // does not exist, or `check` found problems.
  kExitFailed = 1,
  kExitUsage = 2,       // the command line is wrong
  kExitNotRunning = 3,  // no daemon listens on the control socket
  kExitAuthFailed = 4,  // the daemon refused the secret, or the socket refused us
};

struct Verb;

// One verb's command line: the options given before the verb (-c, -s, -p
// and the rest) and the words after it.
struct Invocation {
  const Verb* verb = nullptr;
  CommandLine options;
  std::vector<std::string> args;
};

using VerbHandler = int (*)(Invocation&);

struct Verb {
  std::string_view name;
  std::string_view summary;  // one line, for "trellquind help"
  VerbHandler run;
};

// Every verb, in the order "help" lists them.
std::span<const Verb> verbs();
const Verb* findVerb(std::string_view name);

// Runs the verb named by words[0] with the rest of the words. An unknown verb
// is a usage error.
int runVerb(const CommandLine& options, std::span<const std::string> words);

// Declares and parses one verb's options and arguments. Options may come
// before, between or after the arguments, with one or two dashes, their
// value after "=" or as the next word; "--" ends the options. Every verb
// takes -c DIR and -s PATH (as before the verb) and -h.
class VerbArgs {
 public:
  explicit VerbArgs(Invocation& inv);

  // An option without a value ("--wait").
  VerbArgs& flag(std::string_view name, std::string_view help, bool& out);
  // An option with a value ("-p JSON").
  VerbArgs& option(std::string_view name, std::string_view metavar, std::string_view help,
                   std::string& out);
  // The next argument; a missing required one is a usage error.
  VerbArgs& arg(std::string_view metavar, std::string_view help, std::string& out,
                bool required = true);
  // Every remaining argument (none may be given).
  VerbArgs& rest(std::string_view metavar, std::string_view help, std::vector<std::string>& out);
  // A longer text shown by -h below the options.
  VerbArgs& describe(std::string_view text);

  // Parses the words. nullopt: go on with the verb. Otherwise the verb ends
  // with that status: 0 after -h printed the usage to standard output, 2
  // after a usage error was printed to standard error.
  std::optional<int> parse();

  // The usage text of the verb.
  std::string usage() const;

 private:
  struct Opt {
    std::string_view name, metavar, help;
    bool* flag = nullptr;
    std::string* value = nullptr;
  };
  struct Arg {
    std::string_view metavar, help;
    std::string* one = nullptr;
    std::vector<std::string>* many = nullptr;
    bool required = true;
  };
  const Opt* findOpt(std::string_view name) const;
  int usageError(const std::string& message) const;

  Invocation& inv_;
  std::vector<Opt> opts_;
  std::vector<Arg> args_;
  std::string_view description_;
};

// Prints "trellquind: MESSAGE" and a hint to standard error; returns 2.
int usageError(std::string_view message, std::string_view verb = {});

// The text of "trellquind help".
std::string helpText();

}  // namespace tq::cli
