/*
 * Holds the table of verbs and what works on it: lookup, help text, usage errors and dispatch. The
 * verb list is included twice under different meanings of TQ_VERB, so that one row there yields
 * both a handler's declaration and its table entry. runVerb() finds the entry and hands the
 * handler an Invocation.
 */
#include <fmt/format.h>

#include <cstdio>

#include "cli/verb.h"

namespace tq::cli {

// The handlers must be declared before kVerbs can take their addresses, hence this first pass over
// the list.
#define TQ_VERB(handler, name, summary) int handler(Invocation&);
#include "cli/verbs.inc"
#undef TQ_VERB

namespace {

constexpr Verb kVerbs[] = {
#define TQ_VERB(handler, name, summary) {name, summary, handler},
#include "cli/verbs.inc"
#undef TQ_VERB
};

}  // namespace

std::span<const Verb> verbs() { return kVerbs; }

// Names must match exactly. The pointer leads into the static table, so it stays valid for the
// whole process; null means no such verb.
const Verb* findVerb(std::string_view name) {
  for (const Verb& v : kVerbs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

int usageError(std::string_view message, std::string_view verb) {
  std::string hint =
      verb.empty() ? std::string("trellquind help") : fmt::format("trellquind {} -h", verb);
  std::fputs(fmt::format("trellquind: {}\nSee '{}'.\n", message, hint).c_str(), stderr);
  return kExitUsage;
}

std::string helpText() {
  std::string out =
      "Usage: trellquind [OPTIONS]              run the daemon\n"
      "       trellquind [OPTIONS] -e FLOW      start a flow through the running daemon\n"
      "       trellquind [OPTIONS] VERB [ARGS]  talk to the running daemon\n"
      "\nVerbs:\n";
  size_t width = 0;
  // Pads names to the longest one: if that has 8 characters, every summary starts after 2 + 8 + 2
  // columns.
  for (const Verb& v : kVerbs) width = std::max(width, v.name.size());
  for (const Verb& v : kVerbs) out += fmt::format("  {:<{}}  {}\n", v.name, width, v.summary);
  out +=
      "\nEvery verb takes -c DIR (configuration folder, for the secret) and -s PATH\n"
      "(control socket). 'trellquind VERB -h' shows a verb's usage, 'trellquind -h'\n"
      "the daemon's options, 'trellquind --version' the version.\n"
      "\nExit status: 0 success; 1 refused or failed; 2 usage error;\n"
      "3 the daemon is not running; 4 authentication failed.\n";
  return out;
}

int runVerb(const CommandLine& options, std::span<const std::string> words) {
  const Verb* verb = words.empty() ? nullptr : findVerb(words.front());
  if (!verb) return usageError(fmt::format("unknown verb '{}'", words.front()));
  // The Invocation has its own copy of the options, so a handler that changes them, as -p does,
  // leaves the caller's untouched.
  Invocation inv{verb, options, {words.begin() + 1, words.end()}};
  return verb->run(inv);
}

}  // namespace tq::cli
