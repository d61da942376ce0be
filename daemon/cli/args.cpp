/*
 * Matches the words after a verb against a table of options and arguments that the verb declares
 * by chained calls, and builds the help text from the same table. Declarations keep pointers to
 * the caller's variables, so those must outlive parse(), which writes through them as it meets
 * each word. An exit status from parse() tells the verb to stop, nullopt tells it to go on.
 */
#include <fmt/format.h>

#include <cstdio>

#include "cli/verb.h"

namespace tq::cli {

// Both options write straight into inv_.options, so a value already there stays as the default
// when the word is absent.
VerbArgs::VerbArgs(Invocation& inv) : inv_(inv) {
  option("c", "DIR", "Configuration folder whose secret.json holds the secret",
         inv_.options.configDir);
  option("s", "PATH", "Control socket path", inv_.options.socketPath);
}

// Of the two target pointers exactly one is set; parse() and usage() tell a flag from an option by
// that alone.
VerbArgs& VerbArgs::flag(std::string_view name, std::string_view help, bool& out) {
  opts_.push_back({name, {}, help, &out, nullptr});
  return *this;
}

VerbArgs& VerbArgs::option(std::string_view name, std::string_view metavar, std::string_view help,
                           std::string& out) {
  opts_.push_back({name, metavar, help, nullptr, &out});
  return *this;
}

// Words fill arguments in the order of declaration, so required ones belong before optional ones.
VerbArgs& VerbArgs::arg(std::string_view metavar, std::string_view help, std::string& out,
                        bool required) {
  args_.push_back({metavar, help, &out, nullptr, required});
  return *this;
}

// Must be declared last: parse() never moves past it, so a later argument would get no words.
// Having no words at all is accepted.
VerbArgs& VerbArgs::rest(std::string_view metavar, std::string_view help,
                         std::vector<std::string>& out) {
  args_.push_back({metavar, help, nullptr, &out, false});
  return *this;
}

VerbArgs& VerbArgs::describe(std::string_view text) {
  description_ = text;
  return *this;
}

const VerbArgs::Opt* VerbArgs::findOpt(std::string_view name) const {
  for (const Opt& o : opts_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

int VerbArgs::usageError(const std::string& message) const {
  return cli::usageError(message, inv_.verb->name);
}

std::string VerbArgs::usage() const {
  std::string synopsis = fmt::format("trellquind {}", inv_.verb->name);
  if (!opts_.empty()) synopsis += " [OPTIONS]";
  for (const Arg& a : args_) {
    if (a.many) {
      synopsis += fmt::format(" [{}...]", a.metavar);
    } else if (a.required) {
      synopsis += fmt::format(" {}", a.metavar);
    } else {
      synopsis += fmt::format(" [{}]", a.metavar);
    }
  }
  std::string out = fmt::format("Usage: {}\n{}.\n", synopsis, inv_.verb->summary);
  if (!description_.empty()) out += fmt::format("\n{}\n", description_);
  // A left part over 18 characters gets its own line, with the help below it in the same column.
  auto row = [&](std::string left, std::string_view help) {
    out += left.size() <= 18 ? fmt::format("  {:<18}  {}\n", left, help)
                             : fmt::format("  {}\n  {:<18}  {}\n", left, "", help);
  };
  if (!args_.empty()) {
    out += "\nArguments:\n";
    for (const Arg& a : args_) row(std::string(a.metavar), a.help);
  }
  out += "\nOptions:\n";
  for (const Opt& o : opts_) {
    row(o.value ? fmt::format("-{} {}", o.name, o.metavar) : fmt::format("-{}", o.name), o.help);
  }
  row("-h", "Show this help");
  return out;
}

std::optional<int> VerbArgs::parse() {
  size_t next = 0;  // the next declared argument
  bool optionsEnded = false;
  const auto& words = inv_.args;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
      continue;
    }
    // A lone "-" is too short to be an option and counts as an argument.
    if (!optionsEnded && word.size() >= 2 && word[0] == '-') {
      std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
      std::optional<std::string_view> value;
      // Only the first '=' splits: "-s=a=b" gives name "s" and value "a=b". "-s=" gives an empty
      // value, not a missing one.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name == "h" || name == "help") {
        std::fputs(usage().c_str(), stdout);
        return kExitOk;
      }
      const Opt* opt = findOpt(name);
      if (!opt) return usageError(fmt::format("unknown option '{}' for {}", word, inv_.verb->name));
      if (opt->flag) {
        if (value) return usageError(fmt::format("option -{} takes no value", name));
        *opt->flag = true;
        continue;
      }
      // The next word is taken whatever it looks like, even if it starts with a dash; ++i keeps
      // the loop from reading it again.
      if (!value) {
        if (i + 1 >= words.size()) return usageError(fmt::format("option -{} needs a value", name));
        value = words[++i];
      }
      *opt->value = std::string(*value);
      continue;
    }
    if (next >= args_.size()) {
      return usageError(fmt::format("unexpected argument '{}' for {}", word, inv_.verb->name));
    }
    const Arg& a = args_[next];
    if (a.many) {
      a.many->emplace_back(word);
    } else {
      *a.one = std::string(word);
      ++next;
    }
  }
  // Arguments left over here got no word. A rest() entry has no `one` pointer and is passed over.
  for (size_t k = next; k < args_.size(); ++k) {
    if (args_[k].one && args_[k].required) {
      return usageError(fmt::format("{} needs {}", inv_.verb->name, args_[k].metavar));
    }
  }
  return std::nullopt;
}

}  // namespace tq::cli
