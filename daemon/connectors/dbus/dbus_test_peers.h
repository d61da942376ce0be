// Real D-Bus peers for the connector's tests: a private bus daemon, a
// service that owns a name and answers methods, a signal sender, and a bus
// that misbehaves on demand (HostileBus).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/dbus/dbus_common.h"
#include "core/sys.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace tq::testing {

// A connection for a peer: sd-bus connects and waits by itself (the peers
// use its blocking calls), with none of the daemon's bounds.
inline Result<BusConnection> openPeerBus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return fail(errnoText(-r));
  BusConnection bus(raw);
  r = sd_bus_set_address(raw, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  const char* unique = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(raw, &unique);
  if (r < 0) return fail(errnoText(-r));
  return bus;
}

// A session-type dbus-daemon on a socket in a temporary folder, admitting
// every user and messages up to 128 MiB. Ends with the object (or stop()).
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
<limit name="max_message_size">134217728</limit>
<limit name="max_incoming_bytes">268435456</limit>
<limit name="max_outgoing_bytes">268435456</limit>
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
      if (::stat(socket_.c_str(), &st) == 0 && openPeerBus(address())) return;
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
// org.example.Error.Failed "it failed"), Slow ("slow" after 1.5 s), Bytes
// (uint32 N: N bytes as ay). Every call is recorded.
class TestService {
 public:
  explicit TestService(const std::string& address) {
    auto bus = openPeerBus(address);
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
    if (call.member == "Bytes" && call.args.size() == 1) {
      std::vector<uint8_t> bytes(*call.args[0].unsignedInteger(), 7);
      sd_bus_message* reply = nullptr;
      int r = sd_bus_message_new_method_return(m, &reply);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes.data(), bytes.size());
      if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return r < 0 ? r : 1;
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
  auto bus = openPeerBus(address);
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

// D-Bus messages written byte by byte (little-endian), for a bus that
// sends what no library would.
class WireMessage {
 public:
  static constexpr uint8_t kMethodReturn = 2, kSignal = 4;
  struct Field {
    uint8_t code;  // 1 path, 2 interface, 3 member, 5 reply serial, 6 destination, 7 sender, 8
                   // signature
    char type;     // 'o', 's', 'u', 'g'
    std::string text;
    uint32_t number = 0;
  };

  // The whole message: fixed header, header fields, then `body` as given.
  static std::string make(uint8_t type, uint32_t serial, const std::vector<Field>& fields,
                          const std::string& body) {
    WireMessage w;
    w.u8('l');
    w.u8(type);
    w.u8(0);
    w.u8(1);
    w.u32(static_cast<uint32_t>(body.size()));
    w.u32(serial);
    w.u32(0);  // the fields' length, below
    for (const Field& f : fields) {
      w.align(8);
      w.u8(f.code);
      w.sig(std::string(1, f.type));
      if (f.type == 'u') {
        w.u32(f.number);
      } else if (f.type == 'g') {
        w.sig(f.text);
      } else {
        w.str(f.text);
      }
    }
    const uint32_t length = static_cast<uint32_t>(w.b_.size() - 16);
    std::memcpy(w.b_.data() + 12, &length, 4);
    w.align(8);
    return w.b_ + body;
  }
  // A body of one text.
  static std::string text(const std::string& s) {
    WireMessage w;
    w.str(s);
    return w.b_;
  }
  // A body of one byte array.
  static std::string bytes(size_t n) {
    WireMessage w;
    w.u32(static_cast<uint32_t>(n));
    return w.b_ + std::string(n, 'x');
  }

 private:
  void align(size_t n) {
    while (b_.size() % n) b_.push_back('\0');
  }
  void u8(uint8_t v) { b_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    align(4);
    b_.append(reinterpret_cast<const char*>(&v), 4);
  }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    b_ += s;
    b_.push_back('\0');
  }
  void sig(const std::string& s) {
    u8(static_cast<uint8_t>(s.size()));
    b_ += s;
    b_.push_back('\0');
  }
  std::string b_;
};

// A bus on a socket in a temporary folder that answers as far as its mode
// says, and no further: it never answers the authentication
// (SilentAuthentication), or accepts it and never answers Hello
// (SilentHello), or answers Hello and nothing else (SilentCalls), or answers
// every call with an empty reply (Answering). send() writes raw bytes to
// every connection past its authentication.
class HostileBus {
 public:
  enum class Mode { SilentAuthentication, SilentHello, SilentCalls, Answering };

  explicit HostileBus(Mode mode) : mode_(mode) {
    ::chmod(dir_.str().c_str(), 0755);
    path_ = dir_.str() + "/bus.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 64) != 0) {
      return;
    }
    ::chmod(path_.c_str(), 0777);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeRead_ = pipe[0];
    wakeWrite_ = pipe[1];
    thread_ = std::thread([this] { loop(); });
  }
  ~HostileBus() {
    done_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, c] : clients_) ::close(fd);
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }
  HostileBus(const HostileBus&) = delete;
  HostileBus& operator=(const HostileBus&) = delete;

  std::string address() const { return "unix:path=" + path_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Connections open now.
  size_t open() const {
    std::lock_guard lock(mu_);
    return openCount_;
  }
  // Calls received, by member name.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void send(std::string bytes) {
    {
      std::lock_guard lock(mu_);
      outbox_.push_back(std::move(bytes));
    }
    wake();
  }
  // A signal from the bus with `signature` and `body`.
  static std::string signal(const std::string& path, const std::string& iface,
                            const std::string& member, const std::string& signature,
                            const std::string& body) {
    return WireMessage::make(
        WireMessage::kSignal, 1000,
        {{1, 'o', path}, {2, 's', iface}, {3, 's', member}, {7, 's', ":1.99"}, {8, 'g', signature}},
        body);
  }

 private:
  struct Client {
    std::string in;
    bool okSent = false;
    bool authenticated = false;  // past BEGIN
    int number = 0;
  };

  void wake() {
    const char c = 1;
    (void)!::write(wakeWrite_, &c, 1);
  }

  static void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Answers what `c` sent so far, as far as the mode says.
  void serve(int fd, Client& c) {
    if (!c.authenticated) {
      if (mode_ == Mode::SilentAuthentication) return;
      if (!c.okSent && c.in.find("\r\n") != std::string::npos) {
        // EXTERNAL without an initial response: an empty challenge, then OK.
        writeAll(fd, "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\n");
        c.okSent = true;
      }
      const size_t begin = c.in.find("BEGIN\r\n");
      if (begin == std::string::npos) return;
      c.in.erase(0, begin + 7);
      c.authenticated = true;
    }
    while (c.in.size() >= 16) {
      uint32_t body = 0, fields = 0, serial = 0;
      std::memcpy(&body, c.in.data() + 4, 4);
      std::memcpy(&serial, c.in.data() + 8, 4);
      std::memcpy(&fields, c.in.data() + 12, 4);
      const size_t total = 16 + ((fields + 7u) & ~7u) + body;
      if (c.in.size() < total) return;
      const std::string member = memberOf(c.in.substr(16, fields));
      c.in.erase(0, total);
      {
        std::lock_guard lock(mu_);
        calls_.push_back(member);
      }
      if (mode_ == Mode::SilentHello) continue;
      const std::string name = ":1." + std::to_string(c.number);
      if (member == "Hello") {
        writeAll(fd, WireMessage::make(WireMessage::kMethodReturn, 1,
                                       {{5, 'u', "", serial},
                                        {6, 's', name},
                                        {7, 's', "org.freedesktop.DBus"},
                                        {8, 'g', "s"}},
                                       WireMessage::text(name)));
      } else if (mode_ == Mode::Answering) {
        const bool text = member == "GetId";
        std::vector<WireMessage::Field> f = {
            {5, 'u', "", serial}, {6, 's', name}, {7, 's', "org.freedesktop.DBus"}};
        if (text) f.push_back({8, 'g', "s"});
        writeAll(fd, WireMessage::make(WireMessage::kMethodReturn, 2, f,
                                       text ? WireMessage::text("0123456789abcdef") : ""));
      }
    }
  }

  // The MEMBER field of a message's header fields.
  static std::string memberOf(const std::string& f) {
    size_t i = 0;
    auto align = [&](size_t n) { i = (i + 16 + n - 1) / n * n - 16; };
    while (i < f.size()) {
      align(8);
      if (i + 4 > f.size()) break;
      const uint8_t code = static_cast<uint8_t>(f[i]);
      const char type = f[i + 2];
      i += 4;
      if (type == 'u') {
        align(4);
        i += 4;
      } else if (type == 'g') {
        const uint8_t n = static_cast<uint8_t>(f[i]);
        if (code == 3) return f.substr(i + 1, n);
        i += 2u + n;
      } else {
        align(4);
        uint32_t n = 0;
        std::memcpy(&n, f.data() + i, 4);
        if (code == 3) return f.substr(i + 4, n);
        i += 5u + n;
      }
    }
    return {};
  }

  void loop() {
    while (!done_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      for (auto& [fd, c] : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[1].revents) {
        char buf[64];
        while (::read(wakeRead_, buf, sizeof buf) > 0) {
        }
        std::vector<std::string> out;
        {
          std::lock_guard lock(mu_);
          out.swap(outbox_);
        }
        for (const std::string& bytes : out) {
          for (auto& [fd, c] : clients_) {
            if (c.authenticated) writeAll(fd, bytes);
          }
        }
      }
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          clients_[fd].number = ++accepted_;
          std::lock_guard lock(mu_);
          openCount_ = clients_.size();
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const int fd = fds[i].fd;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          ::close(fd);
          clients_.erase(fd);
          std::lock_guard lock(mu_);
          openCount_ = clients_.size();
          continue;
        }
        Client& c = clients_[fd];
        c.in.append(buf, static_cast<size_t>(n));
        serve(fd, c);
      }
    }
  }

  const Mode mode_;
  TempDir dir_;
  std::string path_;
  int listener_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::map<int, Client> clients_;  // loop thread only
  mutable std::mutex mu_;
  // guarded by mu_
  std::vector<std::string> outbox_;
  std::vector<std::string> calls_;
  size_t openCount_ = 0;
  std::thread thread_;
};

}  // namespace tq::testing
