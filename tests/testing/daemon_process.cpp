/*
 * Starts a program with its standard output and error on pipes and collects both while it runs.
 * The constructor may first run a configuration check as a nested instance, then spawns the child
 * and gives the read ends to a reader thread. That thread appends to the shared buffers under mu_
 * and notifies cv_, on which the wait methods sleep until their text appears, the output ends or
 * time runs out. Reaping and signalling go through procMu_ instead, so exitStatus_ and the use of
 * the pid stay consistent.
 */
#include "testing/daemon_process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

extern char** environ;

namespace tq::testing {

namespace {

// The inherited environment with `extra` ("NAME=value") added or replacing.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& x : extra) {
    // The name keeps its '=', so "TZ=UTC" removes an inherited "TZ=..." but leaves "TZDIR=..."
    // alone. A later entry in `extra` replaces an earlier one of the same name.
    std::string name = x.substr(0, x.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(x);
  }
  return env;
}

// The result points into the strings' own buffers, so `strings` must stay alive and unchanged
// until the spawn call returns. The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The -c folder of a daemon started with `args`: the daemon's options all
// take a value, and a word after them is a client verb.
std::optional<std::string> daemonConfigDir(const std::vector<std::string>& args) {
  std::optional<std::string> dir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || a == "--") return std::nullopt;  // a verb follows
    // One dash or two make no difference, and the value may be joined or separate: "--c=/x" and
    // "-c", "/x" both give name "c" and value "/x". The separate form also steps `i` past the
    // value, so it isn't taken for a verb.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    // -e runs a client; -h, -version and unknown options start no daemon.
    static const std::set<std::string> kDaemonOptions = {
        "c", "ca-file", "input-devices", "p", "s", "session-bus", "state", "system-bus"};
    if (!kDaemonOptions.contains(name)) return std::nullopt;
    if (name == "c") dir = value;
  }
  return dir;
}

}  // namespace

DaemonProcess::DaemonProcess(std::vector<std::string> args, Options options) {
  // The nested check sets configErrorsExpected, which keeps it from starting a check of its own. A
  // check that doesn't start or finish gives nullopt, which also differs from 0 and fails the
  // test. The failure is not fatal, so the daemon is still spawned afterwards.
  if (options.binary == TQ_BINARY && !options.configErrorsExpected) {
    if (auto dir = daemonConfigDir(args)) {
      DaemonProcess check({"check", "-c", *dir},
                          {.binary = TQ_BINARY, .env = options.env, .configErrorsExpected = true});
      auto status = check.finish(30s);
      if (status != 0) {
        ADD_FAILURE() << "trellquind check finds errors in the configuration the daemon starts "
                         "with (a test that means it sets configErrorsExpected):\n"
                      << check.transcript();
      }
    }
  }
  int errPipe[2], outPipe[2];
  // Close-on-exec keeps these descriptors out of other children, which would otherwise hold the
  // write ends open and delay end of file. The dup2 copies made for this child don't carry the
  // flag.
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return;
  }
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    close(errPipe[0]);
    close(errPipe[1]);
    return;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // A blocked mask and ignored signals survive exec, so without this reset the child would inherit
  // whatever the test process had set.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{options.binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = buildEnv(options.env);
  auto argvp = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.binary.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the reader would never see end of file after the child
  // exits.
  close(errPipe[1]);
  close(outPipe[1]);
  // posix_spawn returns the error number itself, so errno is not consulted here. With no reader to
  // run, eof_ is set by hand so that waits return at once.
  if (rc != 0) {
    error_ = "spawn " + options.binary + ": " + strerror(rc);
    close(errPipe[0]);
    close(outPipe[0]);
    eof_ = true;
    return;
  }
  pid_ = pid;
  // The read ends now belong to readLoop, which closes them.
  reader_ = std::thread([this, e = errPipe[0], o = outPipe[0]] { readLoop(e, o); });
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) {
    std::lock_guard lock(procMu_);
    // Without a stored exit status the child has not been reaped, so the pid is still its own,
    // even if it has already ended.
    if (!exitStatus_) {
      kill(pid_, SIGKILL);
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (reader_.joinable()) {
    // A grandchild may still hold the pipes open: give the output a moment
    // to end, then stop reading.
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 2s, [&] { return eof_; });
    }
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    // The reader polls wakeFd_, so it has to be joined before that descriptor is closed.
    reader_.join();
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

void DaemonProcess::readLoop(int errFd, int outFd) {
  pollfd fds[3] = {{errFd, POLLIN, 0}, {outFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  bool errOpen = true, outOpen = true;
  char buf[4096];
  while (errOpen || outOpen) {
    // poll skips negative descriptors and clears their revents. A pipe left in the set after its
    // end would report a hang-up each time and turn the loop into a busy one.
    fds[0].fd = errOpen ? errFd : -1;
    fds[1].fd = outOpen ? outFd : -1;
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a bare hang-up, for which read returns 0 and marks
      // the pipe as ended.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? errOpen : outOpen) = false;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        if (i == 1) {
          output_.append(buf, static_cast<size_t>(n));
        } else {
          // Chunks can split lines anywhere: "ab\ncd" followed by "e\n" yields "ab" and then
          // "cde", with "cd" kept in partialLine_ in between.
          partialLine_.append(buf, static_cast<size_t>(n));
          size_t start = 0;
          for (size_t nl; (nl = partialLine_.find('\n', start)) != std::string::npos;
               start = nl + 1) {
            lines_.push_back(partialLine_.substr(start, nl - start));
          }
          partialLine_.erase(0, start);
        }
      }
      cv_.notify_all();
    }
  }
  close(errFd);
  close(outFd);
  {
    std::lock_guard lock(mu_);
    // Final text without a line feed becomes a line here, before eof_ is set under the same lock,
    // so a waiter woken by the end finds it too.
    if (!partialLine_.empty()) lines_.push_back(std::exchange(partialLine_, {}));
    eof_ = true;
  }
  cv_.notify_all();
}

bool DaemonProcess::waitFor(std::string_view part, bool inStderr,
                            std::chrono::milliseconds timeout) const {
  auto found = [&] {
    if (!inStderr) return output_.find(part) != std::string::npos;
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return found() || eof_; });
  // The text is searched again rather than trusting the wake-up reason, since it may have arrived
  // together with the end of the output.
  return found();
}

bool DaemonProcess::waitForLine(std::string_view part, std::chrono::milliseconds timeout) const {
  return waitFor(part, true, timeout);
}

bool DaemonProcess::waitForCount(std::string_view part, size_t n,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto enough = [&] {
    return static_cast<size_t>(std::count_if(
               lines_.begin(), lines_.end(),
               [&](const std::string& l) { return l.find(part) != std::string::npos; })) >= n;
  };
  cv_.wait_for(lock, timeout, [&] { return enough() || eof_; });
  return enough();
}

bool DaemonProcess::waitForOutput(std::string_view part, std::chrono::milliseconds timeout) const {
  return waitFor(part, false, timeout);
}

std::vector<std::string> DaemonProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t DaemonProcess::count(std::string_view part) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

std::string DaemonProcess::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::string DaemonProcess::transcript() const {
  std::lock_guard lock(mu_);
  std::string t = "--- stderr ---\n";
  for (const auto& l : lines_) t += l + "\n";
  if (!partialLine_.empty()) t += partialLine_ + "\n";
  t += "--- stdout ---\n" + output_;
  return t;
}

bool DaemonProcess::signal(int sig) {
  // Holding the lock across the check and the kill keeps waitForExit from reaping the child in
  // between, after which the pid could belong to another process.
  std::lock_guard lock(procMu_);
  if (pid_ <= 0 || exitStatus_) return false;
  return kill(pid_, sig) == 0;
}

std::optional<int> DaemonProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(procMu_);
  while (!exitStatus_) {
    int status = 0;
    // Polling comes before the deadline check, so even a zero timeout notices a child that has
    // already ended.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as it is, while death by SIGKILL (9) becomes 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  return exitStatus_;
}

std::optional<int> DaemonProcess::finish(std::chrono::milliseconds timeout) {
  // Both waits share one deadline: with 5 s, a child that ends after 4 s leaves 1 s for its
  // output. The status is returned even if the output hasn't ended by then, as when a grandchild
  // holds the pipes.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto status = waitForExit(timeout);
  if (!status) return std::nullopt;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return eof_; });
  return status;
}

}  // namespace tq::testing
