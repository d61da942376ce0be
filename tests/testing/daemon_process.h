// Runs the real trellquind binary (or any program) for integration tests.
//
// The child gets the given arguments (no shell), /dev/null as standard input
// and the default disposition and an empty mask for every signal. Its
// standard error is collected line by line and its standard output as text,
// by a reader thread, while it runs. The destructor kills a child that is
// still running (SIGKILL) and reaps it, so a failing test never leaves a
// process behind.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tq::testing {

using namespace std::chrono_literals;

class DaemonProcess {
 public:
  struct Options {
    std::string binary = TQ_BINARY;
    // "NAME=value" entries added to (or replacing in) the inherited environment.
    std::vector<std::string> env;
    // A daemon (the trellquind binary started without a verb, with -c DIR)
    // is expected to start on a configuration that "trellquind check" finds
    // no error in: before it starts, check runs on DIR, and an error fails
    // the test. Tests that start a daemon on errors on purpose set this.
    bool configErrorsExpected = false;
  };

  // Starts the binary with `args` (without the program name). Check
  // started() before using it; error() says why it did not start.
  explicit DaemonProcess(std::vector<std::string> args)
      : DaemonProcess(std::move(args), Options{}) {}
  DaemonProcess(std::vector<std::string> args, Options options);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Waits until a line of standard error contains `part` (lines seen before
  // the call count too). False after `timeout` or once the output has ended
  // without such a line.
  bool waitForLine(std::string_view part, std::chrono::milliseconds timeout = 5s) const;
  // Waits until `n` lines of standard error contain `part`.
  bool waitForCount(std::string_view part, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The same for standard output.
  bool waitForOutput(std::string_view part, std::chrono::milliseconds timeout = 5s) const;

  // Every complete line of standard error so far, without the line feed.
  std::vector<std::string> lines() const;
  // Number of standard-error lines that contain `part`.
  size_t count(std::string_view part) const;
  std::string output() const;
  // Everything collected so far, for failure messages.
  std::string transcript() const;

  // Sends `sig` to the child if it has not been reaped yet.
  bool signal(int sig);

  // Waits for the child to end. Its exit status, or 128 + the signal number
  // when a signal ended it; nullopt after `timeout` (the child keeps running).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 5s);

  // Waits for the child to end, then for its output to be read to the end
  // (at most `timeout` in all).
  std::optional<int> finish(std::chrono::milliseconds timeout = 5s);

 private:
  void readLoop(int errFd, int outFd);
  bool waitFor(std::string_view part, bool inStderr, std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  std::string error_;
  int wakeFd_ = -1;  // written to end the reader early

  std::mutex procMu_;
  std::optional<int> exitStatus_;  // guarded by procMu_; set once the child is reaped

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // guarded by mu_
  std::vector<std::string> lines_;
  std::string partialLine_;
  std::string output_;
  bool eof_ = false;

  std::thread reader_;
};

}  // namespace tq::testing
