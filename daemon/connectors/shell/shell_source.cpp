/*
 * Runs shell command lines for data sources and actions, as the daemon's user or as another
 * account. fetchShell and Action_shell both expand the line with shell quoting, settle the user
 * through chooseCommandUser and hand over to runShellCommand, which forks, waits for the exec
 * report, drains the output and reaps the child. A source has its standard output parsed into
 * variables; an action only logs what was printed. The connector's commands are entered in a
 * shared CommandGroups by process group, so that stop can end them while other threads wait for
 * them.
 */
#include "connectors/shell/shell_source.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "core/log.h"
#include "core/sys.h"
#include "core/text.h"
#include "runas/privileged.h"
#include "shaping/payload.h"
#include "shaping/shell_quote.h"

extern char** environ;

namespace tq {

namespace {

// Replaces the daemon's PATH for a command that is given an account. The shell itself is still
// found through the daemon's PATH.
constexpr char kUserPath[] = "/usr/local/bin:/bin:/usr/bin:/usr/local/sbin:/usr/sbin";

struct Pipe {
  UniqueFd read, write;
};

std::optional<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec is set in the same call that creates the pipe, so a fork in another thread
  // cannot carry the ends into its command.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::optional<Pipe> p(std::in_place);
  p->read = UniqueFd(fds[0]);
  p->write = UniqueFd(fds[1]);
  return p;
}

// The first executable "name" in the colon-separated `path` (an empty entry
// is the current folder).
std::optional<std::string> lookPath(const std::string& name, std::string_view path) {
  size_t start = 0;
  // The <= lets a trailing colon count: for "/bin:" the second round starts at 5, the size, finds
  // an empty entry and tries "./" plus the name.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// What the child reports when it cannot run the command.
struct ChildFailure {
  int stage;  // index into kStages
  int err;
};
// The positions must match the numbers passed to die in runChild. Stage 0 is the exec itself and
// has no prefix.
constexpr std::array<const char*, 5> kStages = {"",
                                                "setgroups: ", "setgid: ", "setuid: ", "dup2: "};

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void runChild(const char* program, char* const* argv, char* const* envp, int stdinFd,
                           int stdoutFd, int stderrFd, int reportFd, const UserAccount* user,
                           int maxFd) {
  // errno is read when die is called, so nothing may come between the failed call and die. The
  // report is smaller than PIPE_BUF, so it arrives whole. _exit skips the exit handlers and the
  // buffered output copied from the daemon.
  auto die = [reportFd](int stage) {
    ChildFailure f{stage, errno};
    [[maybe_unused]] ssize_t n = ::write(reportFd, &f, sizeof f);
    ::_exit(127);
  };
  // A process group of its own, so that the daemon can end the command
  // together with whatever it started.
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, so each is set back to its default. The calls for
  // SIGKILL and SIGSTOP fail, which does not matter, as those cannot be changed anyway.
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);

  if (::dup2(stdinFd, 0) < 0 || ::dup2(stdoutFd, 1) < 0 || ::dup2(stderrFd, 2) < 0) die(4);
  // Descriptors other threads opened without O_CLOEXEC must not reach the
  // command (it may run as another user).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Taken when the kernel does not know the call or the flag. Marking instead of closing keeps
    // reportFd usable until the exec, whose failure still has to be reported.
    for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (user) {
    // The order matters: setuid gives up the rights that the two calls before it need. The empty
    // list drops the daemon's supplementary groups, so the command has the account's primary group
    // alone.
    if (::setgroups(0, nullptr) != 0) die(1);
    if (::setgid(user->gid) != 0) die(2);
    if (::setuid(user->uid) != 0) die(3);
  }
  ::execve(program, argv, envp);
  die(0);
  ::_exit(127);
}

// Reads every descriptor to its end; `bufs[i]` collects `fds[i]`.
void drain(std::array<int, 2> fds, std::array<std::string*, 2> bufs) {
  // Both pipes are served in one loop, because a command blocked on a full pipe that nobody reads
  // would keep the other open. The end comes when the last writer closes, so a background process
  // that holds the output open delays the return too.
  char chunk[16384];
  for (;;) {
    std::array<pollfd, 2> p{};
    nfds_t n = 0;
    std::array<size_t, 2> which{};
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) continue;
      p[n] = {fds[i], POLLIN, 0};
      // Finished descriptors leave gaps, so this leads from the poll slot back to the index: with
      // {-1, 9} slot 0 stands for index 1.
      which[n++] = i;
    }
    if (n == 0) return;
    if (::poll(p.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      size_t i = which[k];
      ssize_t got = ::read(fds[i], chunk, sizeof chunk);
      if (got > 0) {
        bufs[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i] = -1;
      }
    }
  }
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // The result is null for a number without a description. SIGKILL reads "signal: killed", a
    // real-time signal such as 40 "signal: signal 40".
    const char* d = sigdescr_np(WTERMSIG(status));
    std::string text = d ? d : fmt::format("signal {}", WTERMSIG(status));
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return fmt::format("wait status {}", status);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

std::vector<std::string> userEnvironment(const std::vector<std::string>& inherited,
                                         const UserAccount& user) {
  static constexpr std::array<std::string_view, 5> kReplaced = {
      "HOME=", "USER=", "LOGNAME=", "DBUS_SESSION_BUS_ADDRESS=", "PATH="};
  std::vector<std::string> env;
  env.reserve(inherited.size() + kReplaced.size());
  for (const std::string& e : inherited) {
    bool replaced = false;
    // The names end in =, so USER= does not catch USERNAME=. Old entries are dropped because a
    // lookup usually takes the first match, which would hide the ones appended below.
    for (std::string_view name : kReplaced) replaced = replaced || e.starts_with(name);
    if (!replaced) env.push_back(e);
  }
  env.push_back("HOME=" + user.home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  env.push_back(fmt::format("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/{}/dbus/user_bus_socket",
                            user.uid));
  env.push_back(std::string("PATH=") + kUserPath);
  return env;
}

// The insert and the check of stopping_ share one lock, which leaves no gap: a command is either
// in live_ when endAll walks it, or it finds the flag set.
void CommandGroups::add(pid_t pgid) {
  std::lock_guard lock(mu_);
  live_.insert(pgid);
  // Started while the daemon stops: it must not outlive the daemon.
  if (stopping_) ::kill(-pgid, SIGKILL);
}

void CommandGroups::remove(pid_t pgid) {
  {
    std::lock_guard lock(mu_);
    live_.erase(pgid);
  }
  cv_.notify_all();
}

// Asks with SIGTERM first, then kills what is left after the grace time. The wait gives up the
// mutex, so remove can run and end it early. stopping_ stays set for commands added later. Killed
// commands are not waited for here.
void CommandGroups::endAll(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (pid_t pgid : live_) ::kill(-pgid, SIGTERM);
  cv_.wait_for(lock, grace, [&] { return live_.empty(); });
  for (pid_t pgid : live_) ::kill(-pgid, SIGKILL);
}

// Blocks until the command has ended and its output is closed, without a time limit. The failure
// is set when the command could not start, but also for a non-zero exit or a signal, and then the
// collected output is kept. groups may be null.
CommandOutput runShellCommand(const std::string& command, const std::optional<UserAccount>& user,
                              OutputCapture capture, CommandGroups* groups) {
  CommandOutput result;
  const char* searchPath = std::getenv("PATH");
  std::optional<std::string> program = lookPath("sh", searchPath ? searchPath : "");
  if (!program) {
    result.failure = Error("exec: \"sh\": executable file not found in $PATH");
    return result;
  }

  // Everything the child needs is prepared here: after fork it may not
  // allocate.
  std::string arg0 = "sh", arg1 = "-c", arg2 = command;
  std::array<char*, 4> argv = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  std::vector<std::string> envStrings;
  // Points into envStrings, which must be complete before the pointers are taken and stay
  // unchanged until the fork.
  std::vector<char*> envp;
  char* const* childEnv = environ;
  const UserAccount* switchTo = nullptr;
  if (user) {
    envStrings = userEnvironment(currentEnvironment(), *user);
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    childEnv = envp.data();
    // Without root rights the daemon can only run commands as itself, and
    // then there is nothing to switch.
    bool alreadyUser = ::geteuid() != 0 && user->uid == ::geteuid() && user->gid == ::getegid();
    // Without root rights setgroups would fail even for the daemon's own account, so the switch is
    // skipped there. The environment is replaced either way.
    if (!alreadyUser) switchTo = &*user;
  }
  struct rlimit rl {};
  // Bounds the fallback loop in runChild: a limit of 1024 gives 1024, while no limit or a million
  // gives 65536.
  int maxFd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(maxFd)) {
    maxFd = static_cast<int>(rl.rlim_cur);
  }

  auto startFailure = [&](const std::string& what) {
    result.failure = Error(fmt::format("fork/exec {}: {}", *program, what));
    return std::move(result);
  };
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return startFailure("open /dev/null: " + errnoText(errno));
  auto out = makePipe();
  auto report = makePipe();
  std::optional<Pipe> err;
  if (capture == OutputCapture::Separate) err = makePipe();
  if (!out || !report || (capture == OutputCapture::Separate && !err)) {
    return startFailure("pipe: " + errnoText(errno));
  }
  // With one shared write end the two streams keep the order in which they were written.
  const int errWrite = err ? err->write.get() : out->write.get();

  pid_t pid = ::fork();
  if (pid < 0) return startFailure(errnoText(errno));
  if (pid == 0) {
    runChild(program->c_str(), argv.data(), childEnv, devNull.get(), out->write.get(), errWrite,
             report->write.get(), switchTo, maxFd);
  }
  // Also here, so that the group exists before it is signalled (the child
  // may not have run yet); fails harmlessly once the child has exec'd.
  ::setpgid(pid, pid);
  if (groups) groups->add(pid);
  devNull.reset();
  // As long as the parent holds a write end, read cannot report the end of the pipe, and the reads
  // below would block.
  out->write.reset();
  report->write.reset();
  if (err) err->write.reset();

  // The report pipe closes on exec; a failure report comes before that.
  ChildFailure failure{};
  ssize_t got;
  do {
    // Zero bytes mean that the exec went through and closed the pipe; a full ChildFailure means
    // that it did not.
    got = ::read(report->read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);

  drain({out->read.get(), err ? err->read.get() : -1}, {&result.output, &result.errorOutput});

  int status = 0;
  // Comes after drain, since a command blocked on a full pipe would not exit. A child that failed
  // to start is reaped here as well, so no zombie stays.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (groups) groups->remove(pid);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    size_t stage = static_cast<size_t>(failure.stage) < kStages.size() ? failure.stage : 0;
    return startFailure(std::string(kStages[stage]) + errnoText(failure.err));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    result.failure = Error(waitStatusText(status));
  return result;
}

Result<std::optional<UserAccount>> chooseCommandUser(Engine& engine, const std::string& runAs) {
  Session session = engine.session();
  // Without an account in the result the command runs as the daemon itself. For a name other than
  // the session's, resolvePrivilegedUser decides, and its error is passed on.
  if (runAs.empty() || runAs == session.Username) return session.SessionUser;
  auto account = resolvePrivilegedUser(engine, runAs);
  if (!account) return std::unexpected(account.error());
  return std::optional<UserAccount>(std::move(*account));
}

Result<VarMap> fetchShell(const CallContext& call, const DataSource& source, const VarMap& params,
                          CommandGroups* groups) {
  const std::string& runId = call.runId;
  if (source.Command.empty()) {
    return fail(fmt::format("shell source '{}' requires a command", source.ID));
  }
  auto expanded = expandShellCommand(source.Command, params);
  if (!expanded) {
    logf("[{}] fetchShell - {}", runId, expanded.error().message);
    return std::unexpected(expanded.error());
  }
  const std::string& command = *expanded;
  auto user = chooseCommandUser(call.engine, source.RunAs);
  if (!user) {
    logf("[{}] fetchShell - run_as {} denied: {}", runId, quote(source.RunAs),
         user.error().message);
    return fail(fmt::format("run_as {} denied: {}", quote(source.RunAs), user.error().message));
  }
  logf("[{}] fetchShell - executing: {}", runId, command);
  CommandOutput run = runShellCommand(command, *user, OutputCapture::Separate, groups);
  // Error output is logged even when the command succeeds, and is not parsed.
  if (!run.errorOutput.empty()) logf("[{}] fetchShell - stderr: {}", runId, run.errorOutput);
  if (run.failure) return fail("shell command failed: " + run.failure->message);
  auto parsed = parsePayload(source.Format.empty() ? "raw" : source.Format, run.output,
                             source.Pattern, source.Delimiter, source.PatternRegex.get());
  if (!parsed) {
    return fail(
        fmt::format("parse error from shell source '{}': {}", source.ID, parsed.error().message));
  }
  return parsed;
}

Status Action_shell(const CallContext& call, const Action& action, const VarMap& params,
                    CommandGroups* groups) {
  const std::string& runId = call.runId;
  // The command line is expanded once, quoted for the shell: the action's
  // own against the parameters, a step's `command` parameter (handed over
  // as configured) against the run's variables.
  std::string command = action.Command;
  const VarMap* vars = &params;
  // A number or an empty text leaves the action's own command in place. The variables change
  // together with the text: a step's command is expanded against runVars, or against params when
  // that is null.
  if (auto it = params.find("command");
      it != params.end() && it->second.isString() && !it->second.asString().empty()) {
    command = it->second.asString();
    if (call.runVars) vars = call.runVars;
  }
  if (command.empty()) {
    logf("[{}] Action_shell - {}", runId, "no command provided");
    return fail("no command provided");
  }
  auto expanded = expandShellCommand(command, *vars);
  if (!expanded) {
    logf("[{}] Action_shell - {}", runId, expanded.error().message);
    return std::unexpected(expanded.error());
  }
  auto user = chooseCommandUser(call.engine, action.RunAs);
  if (!user) {
    logf("[{}] Action_shell - run_as {} denied: {}", runId, quote(action.RunAs),
         user.error().message);
    return fail(fmt::format("run_as {} denied: {}", quote(action.RunAs), user.error().message));
  }
  CommandOutput run = runShellCommand(*expanded, *user, OutputCapture::Interleaved, groups);
  if (run.failure) {
    logf("[{}] Action_shell - error: {}, output: {}", runId, run.failure->message, run.output);
    return std::unexpected(*run.failure);
  }
  if (!run.output.empty()) logf("[{}] Action_shell - output: {}", runId, trimSpace(run.output));
  return {};
}

namespace {

constexpr FieldInfo kShellSourceFields[] = {
    {"command", "the command line, run by sh -c as the device user", true, true},
    {"run_as", "the user to run it as, when the run-as list allows; empty: the device user"},
    {"format", "how the standard output is read (json, raw, regex, csv, lines, ...); empty: raw"},
    {"pattern", "the regular expression of the \"regex\" format"},
    {"delimiter", "the separator of the \"csv\" format"},
};
constexpr FieldInfo kShellActionFields[] = {
    {"command", "the command line, run by sh -c; its output is only logged", true, true},
    {"run_as", "the user to run it as, when the run-as list allows; empty: the device user"},
};
constexpr FieldInfo kShellActionParams[] = {
    {"command",
     "replaces the action's command line when it is a non-empty text; taken as written, its "
     "placeholders expanded against the run's variables, quoted for the shell",
     false, true},
};

}  // namespace

void ShellConnector::install(Registry& registry) {
  registry.describe({.name = "shell",
                     .kind = TypeKind::DataSource,
                     .readable = true,
                     .description = "runs a command line and reads its standard output",
                     .fields = kShellSourceFields});
  registry.describe({.name = "shell",
                     .kind = TypeKind::Action,
                     .description = "runs a command line for its effect",
                     .fields = kShellActionFields,
                     .params = kShellActionParams});
  // Both registered functions hold this, so the connector must outlive their use. They share
  // groups_, so one stop reaches the commands of sources and actions alike.
  registry.addFetcher(
      "shell",
      [this](const CallContext& call, const DataSource& source, const VarMap& params) {
        return fetchShell(call, source, params, &groups_);
      },
      FetchParams::Expanded);
  // Action_shell expands the command parameter itself; placeholders filled in earlier would reach
  // the shell without its quoting.
  registry.addAction("shell",
                     [this](const CallContext& call, const Action& action, const VarMap& params) {
                       return Action_shell(call, action, params, &groups_);
                     },
                     {"command"});
}

void ShellConnector::stop(std::chrono::milliseconds grace) { groups_.endAll(grace); }

}  // namespace tq
