// Real D-Bus peers for the connector's tests: a private bus daemon, a
// service that owns a name and answers methods, and a signal sender.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/dbus/dbus_common.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace tq::testing {

// A session-type dbus-daemon on a socket in a temporary folder, admitting
// every user. Ends with the object (or stop()).
class TestBus {
 public:
  // Listens on `socketPath`, or on a socket in its own folder when empty.
  explicit TestBus(std::string socketPath = "") {
    ::chmod(dir_.str().c_str(), 0755);
    socket_ = socketPath.empty() ? dir_.str() + "/bus.sock" : std::move(socketPath);
    const std::string conf = dir_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=)" + socket_ +
                                                        R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/></policy></busconfig>
)");
    const std::string confArg = "--config-file=" + conf;
    const char* argv[] = {"dbus-daemon", confArg.c_str(), "--nofork", "--nopidfile", nullptr};
    // Its complaints (it cannot raise its descriptor limit here) go to a
    // file beside the socket.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string logFile = dir_.str() + "/bus.log";
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    const int spawned =
        posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    // The socket file appears before the bus listens on it: ready once a
    // client gets through.
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (::stat(socket_.c_str(), &st) == 0 && openBusAddress(address(), std::nullopt)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TestBus() { stop(); }
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  bool running() const { return pid_ > 0; }
  std::string address() const { return "unix:path=" + socket_; }
  const std::string& socketPath() const { return socket_; }
  const TempDir& dir() const { return dir_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::unlink(socket_.c_str());
  }

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// A method call the service received.
struct ReceivedCall {
  std::string member;
  std::string signature;
  List args;
};

// Owns org.example.Test and answers on /test, interface org.example.Test:
// Zero (no reply value), One ("one"), Two ("two", int32 2), Fail (the error
// org.example.Error.Failed "it failed"), Slow ("slow" after 1.5 s). Every
// call is recorded.
class TestService {
 public:
  explicit TestService(const std::string& address) {
    auto bus = openBusAddress(address, std::nullopt);
    if (!bus) return;
    bus_ = std::move(*bus);
    if (sd_bus_request_name(bus_.get(), "org.example.Test", 0) < 0) return;
    if (sd_bus_add_object(bus_.get(), nullptr, "/test", &TestService::onCall, this) < 0) return;
    ready_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  ~TestService() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool ready() const { return ready_; }
  std::vector<ReceivedCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<TestService*>(userdata);
    ReceivedCall call;
    call.member = sd_bus_message_get_member(m);
    const char* sig = sd_bus_message_get_signature(m, true);
    call.signature = sig ? sig : "";
    auto body = readBody(m);
    if (body) call.args = std::move(*body);
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(call);
    }
    if (call.member == "Zero") return sd_bus_reply_method_return(m, "");
    if (call.member == "One") return sd_bus_reply_method_return(m, "s", "one");
    if (call.member == "Two") return sd_bus_reply_method_return(m, "si", "two", 2);
    if (call.member == "Fail") {
      return sd_bus_reply_method_errorf(m, "org.example.Error.Failed", "it failed");
    }
    if (call.member == "Slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return sd_bus_reply_method_return(m, "s", "slow");
    }
    return 0;  // unknown: the library answers UnknownMethod
  }

  void loop() {
    while (!done_) {
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return;
      if (r == 0) sd_bus_wait(bus_.get(), 50000);
    }
  }

  BusConnection bus_;
  bool ready_ = false;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<ReceivedCall> calls_;  // guarded by mu_
  std::thread thread_;
};

// Sends one signal on `address`; `fill` appends its body.
inline bool emitSignal(const std::string& address, const std::string& path,
                       const std::string& iface, const std::string& member,
                       const std::function<int(sd_bus_message*)>& fill = nullptr) {
  auto bus = openBusAddress(address, std::nullopt);
  if (!bus) return false;
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(bus->get(), &m, path.c_str(), iface.c_str(), member.c_str()) < 0) {
    return false;
  }
  int r = fill ? fill(m) : 0;
  if (r >= 0) r = sd_bus_send(bus->get(), m, nullptr);
  sd_bus_message_unref(m);
  if (r >= 0) r = sd_bus_flush(bus->get());
  return r >= 0;
}

}  // namespace tq::testing
