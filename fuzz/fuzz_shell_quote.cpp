// Shell quoting: a value placed in a command line in each quoting context
// must reach the command as exactly that value. Each expansion is run by
// /bin/sh, and what printf writes must be the value itself.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shaping/shell_quote.h"

namespace {

// Runs `command` with /bin/sh -c, standard input from /dev/null, and returns
// what it wrote to standard output. Every descriptor made here is
// close-on-exec, so the shell gets only its three standard ones.
std::string runShell(const std::string& command) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv),
                       const_cast<char* const*>(envp));
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) std::abort();
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return got;
}

void fail(const std::string& text, const std::string& value, const std::string& command,
          const std::string& got) {
  std::fprintf(stderr, "template: %s\nvalue: [%s]\ncommand: %s\noutput: [%s]\n", text.c_str(),
               value.c_str(), command.c_str(), got.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A template and what its output must be for value v; command
  // substitution drops trailing line feeds.
  struct Context {
    const char* text;
    bool dropsTrailingNewlines;
  };
  static const Context kContexts[] = {
      {"printf %s {{v}}", false},
      {"printf %s '{{v}}'", false},
      {"printf %s \"{{v}}\"", false},
      {"printf %s x{{v}}y", false},
      {"printf %s \"$(printf %s {{v}})\"", true},
      {"printf %s \"`printf %s {{v}}`\"", true},
      {"printf %s \"$(printf %s '{{v}}')\"", true},
      {"x={{v}}; printf %s \"$x\"", false},
      {"printf %s {{v}} # {{v}}", false},
  };
  FuzzedDataProvider in(data, size);
  const Context& context = in.PickValueInArray(kContexts);
  std::string value = in.ConsumeRemainingBytesAsString();
  // A command line is a C string: a NUL byte cannot reach the shell.
  if (value.find('\0') != std::string::npos) return 0;

  const tq::VarMap vars = {{"v", tq::Value(value)}};
  auto command = tq::expandShellCommand(context.text, vars);
  if (!command) fail(context.text, value, "(refused) " + command.error().message, "");
  std::string got = runShell(*command);
  std::string want =
      std::string(context.text).starts_with("printf %s x") ? "x" + value + "y" : value;
  if (context.dropsTrailingNewlines) {
    while (!want.empty() && want.back() == '\n') want.pop_back();
  }
  if (got != want) fail(context.text, value, *command, got);
  return 0;
}
