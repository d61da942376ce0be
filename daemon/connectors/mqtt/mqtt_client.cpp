/*
 * Runs one libmosquitto client whose traffic passes through a relay on loopback. connect() lets
 * the library dial a local listener and gives the accepted end to a relay that talks to the
 * broker. loopOnce() then polls both sides, pumps the relay and runs the library's read, write and
 * keep-alive steps. The library's callbacks leave their outcome in connected_, failure_ and
 * libError_, which loopOnce() turns into its result. runUntil(), flush() and close() are loops
 * around loopOnce(), so a connection makes steady progress only while its owner keeps calling one
 * of them.
 */
#include "connectors/mqtt/mqtt_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <random>

#include "connectors/mqtt/mqtt_relay.h"
#include "core/sys.h"
#include "core/text.h"

namespace tq {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

Error addressError(std::string_view what, std::string_view address) {
  return Error(std::string(what) + " in broker address " + quote(address));
}

}  // namespace

// From the kernel, not OpenSSL: its random generator would load the crypto
// library's tables (megabytes of a daemon that may never need them).
TagKey randomTagKey() {
  TagKey key{};
  // Any result but the full 32 bytes, an error included, makes the fallback overwrite every byte,
  // so a partly filled key is not kept.
  if (::getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) {
    std::random_device rd;
    for (auto& b : key) b = static_cast<unsigned char>(rd());
  }
  return key;
}

std::string passwordTag(const TagKey& key, std::string_view password) {
  if (password.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest, &len);
  std::string hex;
  // Two padded digits a byte: 0x0a becomes "0a", and eight of the digest's 32 bytes make a tag of
  // 16 characters.
  for (unsigned int i = 0; i < 8 && i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

uint64_t randomClientNumber() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // The generator is seeded once for the process and changes its state with each draw, so threads
  // must take turns.
  std::lock_guard lock(mu);
  return gen();
}

Result<BrokerUrl> parseBrokerUrl(std::string_view address) {
  BrokerUrl url;
  std::string_view rest = address;
  if (auto pos = address.find("://"); pos != std::string_view::npos) {
    std::string_view scheme = address.substr(0, pos);
    if (scheme == "ssl" || scheme == "tls") {
      url.tls = true;
    } else if (scheme != "tcp" && scheme != "mqtt") {
      return std::unexpected(addressError("unsupported scheme " + quote(scheme), address));
    }
    rest = address.substr(pos + 3);
  }
  // Without a slash find() gives npos, and substr() then keeps the whole text.
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest;
  std::string_view port;
  // Brackets come first because an IPv6 address has colons of its own, which the search for the
  // last colon would take for the port separator.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(addressError("invalid host", address));
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected(addressError("invalid port", address));
      port = after.substr(1);
      if (port.empty()) return std::unexpected(addressError("invalid port", address));
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // A colon promises a port: "host:" is an error, while "host" gets the default.
    if (port.empty()) return std::unexpected(addressError("invalid port", address));
  }
  if (host.empty()) return std::unexpected(addressError("missing host", address));
  url.host = std::string(host);
  url.port = url.tls ? 8883 : 1883;
  if (!port.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // Each test catches something else: ec an empty number or one too big for int, end trailing
    // text as in "1883x", and the range values such as 0 or 70000.
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
      return std::unexpected(addressError("invalid port", address));
    }
    url.port = n;
  }
  return url;
}

Result<std::unique_ptr<MqttClient>> MqttClient::create(const ClientSettings& settings,
                                                       Handlers handlers) {
  // The constructor is private, so make_unique cannot reach it. An early return below destroys the
  // half-built client, which is why the destructor allows a null m_.
  std::unique_ptr<MqttClient> c(new MqttClient());
  c->settings_ = settings;
  c->handlers_ = std::move(handlers);
  c->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->wake_) return std::unexpected(Error("mqtt client: " + errnoText(errno)));
  if (settings.url.tls) {
    auto tls = makeTlsContext(settings.insecure, settings.extraCaFile);
    if (!tls) return std::unexpected(tls.error());
    c->tls_ = std::move(*tls);
  }
  // The object's address becomes the `self` of every callback. It stays valid when the unique_ptr
  // is moved, since the client itself stays where it is on the heap.
  c->m_ = mosquitto_new(settings.clientId.c_str(), true, c.get());
  if (c->m_ == nullptr) return std::unexpected(Error("mqtt client: " + errnoText(errno)));
  mosquitto* m = c->m_;
  mosquitto_connect_callback_set(m, &MqttClient::onConnect);
  mosquitto_disconnect_callback_set(m, &MqttClient::onDisconnect);
  mosquitto_subscribe_callback_set(m, &MqttClient::onSubscribe);
  mosquitto_publish_callback_set(m, &MqttClient::onPublish);
  mosquitto_message_callback_set(m, &MqttClient::onMessage);
  mosquitto_log_callback_set(m, &MqttClient::onLog);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  if (!settings.username.empty()) {
    int rc = mosquitto_username_pw_set(m, settings.username.c_str(), settings.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(c->failureFor(rc, errno));
  }
  return c;
}

MqttClient::~MqttClient() {
  // The destructor's body runs before the members are destroyed, so the library closes its socket
  // while the relay and the wake descriptor still exist.
  if (m_ != nullptr) mosquitto_destroy(m_);
}

// `err` is the errno saved right after the failing call; it counts only for MOSQ_ERR_ERRNO. TLS
// failures take their detail from the log line that onLog() kept.
Error MqttClient::failureFor(int rc, int err) const {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return Error(errnoText(err));
    case MOSQ_ERR_TLS:
      return Error(libError_.empty() ? "TLS error" : "TLS error: " + libError_);
    default:
      return Error(mosquitto_strerror(rc));
  }
}

namespace {

uint16_t portOf(const sockaddr_in& a) { return ntohs(a.sin_port); }

// Takes the library's connection from `listener`: the one coming from
// `from` (the library's own socket), within a second; anyone else who
// connects meanwhile is turned away.
Result<UniqueFd> acceptFrom(int listener, const sockaddr_in& from) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(1);
  for (;;) {
    // Rounding up keeps a remainder of 0.4 ms from becoming a poll of 0 ms, which would spin until
    // the deadline.
    const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return std::unexpected(Error("the MQTT client did not connect to its relay"));
    pollfd p{listener, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the top, where the one deadline for all tries
    // decides.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!fd) continue;
    // The library's local address is what the listener sees as its peer, so address and port
    // together identify it. Any other descriptor goes out of scope here and the wait goes on.
    if (peer.sin_addr.s_addr == from.sin_addr.s_addr && portOf(peer) == portOf(from)) return fd;
  }
}

}  // namespace

Status MqttClient::connect() {
  // State of an earlier attempt must go first: an old failure_ would make the next loopOnce() fail
  // at once, and an old libError_ would hide the new cause.
  failure_.clear();
  libError_.clear();
  connected_ = false;
  disconnecting_ = false;
  relay_.reset();
  // The library connects to a listener of ours on loopback, and the relay
  // connects to the broker.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  // Port 0 lets the kernel choose a free port, which getsockname() then writes into `at`.
  // Listening before the library dials lets the kernel queue its connection, so one thread can
  // play both ends.
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), len) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return std::unexpected(Error("mqtt relay: " + errnoText(errno)));
  }
  int rc =
      mosquitto_connect_async(m_, "127.0.0.1", portOf(at), static_cast<int>(kKeepAlive.count()));
  // Saved at once, because the calls that follow may change errno.
  int err = errno;
  const int fd = mosquitto_socket(m_);
  // Keeps the library's socket out of programs the daemon starts.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(failureFor(rc, err));
  sockaddr_in from{};
  len = sizeof from;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len) != 0) {
    return std::unexpected(Error("mqtt relay: " + errnoText(errno)));
  }
  auto client = acceptFrom(listener.get(), from);
  if (!client) return std::unexpected(client.error());
  // The relay takes over the accepted end. The listener closes when this method returns, so each
  // attempt has a port of its own.
  auto relay = MqttRelay::start(settings_.url, tls_, settings_.insecure, std::move(*client),
                                {settings_.maxMessage, settings_.onRefused});
  if (!relay) return std::unexpected(relay.error());
  relay_ = std::move(*relay);
  return {};
}

bool MqttClient::open() const { return mosquitto_socket(m_) >= 0; }

Status MqttClient::loopOnce(milliseconds timeout) {
  const int fd = mosquitto_socket(m_);
  std::vector<pollfd> fds;
  if (fd >= 0) {
    // POLLOUT is asked for only while output is waiting; an idle socket is nearly always writable
    // and would end every wait at once.
    fds.push_back({fd, static_cast<short>(POLLIN | (mosquitto_want_write(m_) ? POLLOUT : 0)), 0});
  }
  if (relay_) relay_->pollEvents(fds);
  // The wake descriptor goes last so that fds.back() finds it however many entries the relay
  // added.
  fds.push_back({wake_.get(), POLLIN, 0});
  // A negative timeout would make poll() wait without limit, so -5 ms is treated as 0.
  if (::poll(fds.data(), fds.size(),
             static_cast<int>(std::max<milliseconds::rep>(timeout.count(), 0))) > 0 &&
      fds.back().revents) {
    // Reading sets the counter back to zero, so several interrupts end one wait; left unread, it
    // would end all later ones too.
    uint64_t n = 0;
    (void)!::read(wake_.get(), &n, sizeof n);
  }
  int rc = MOSQ_ERR_SUCCESS;
  int err = 0;
  if (relay_) {
    relay_->pump();
    // The relay's reason is stored before the library runs, because the library would see only a
    // closed loopback socket. onDisconnect() leaves a reason that is already there.
    if (!relay_->failure().empty() && failure_.empty()) failure_ = relay_->failure();
  }
  if (fd >= 0) {
    // Called even when poll() reported nothing for this socket: it does not block, and having
    // nothing to read counts as success.
    rc = mosquitto_loop_read(m_, 1);
    err = errno;
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_)) {
      rc = mosquitto_loop_write(m_, 1);
      err = errno;
    }
    // Sends the keep-alive pings and notices a broker that stopped answering them.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m_);
  }
  // The second pump lets what the library has just written go on in this round instead of after
  // the next wait.
  if (relay_) relay_->pump();
  // A recorded reason, such as a refused login, says more than the return code and so comes first.
  if (!failure_.empty()) return std::unexpected(Error(failure_));
  if (rc == MOSQ_ERR_SUCCESS && open()) return {};
  if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
    return std::unexpected(
        Error(rc == MOSQ_ERR_CONN_LOST ? mosquitto_strerror(rc) : "the connection was closed"));
  }
  return std::unexpected(failureFor(rc, err));
}

Result<int> MqttClient::subscribe(const std::string& filter, int qos) {
  int mid = 0;
  int rc = mosquitto_subscribe(m_, &mid, filter.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(failureFor(rc, errno));
  return mid;
}

Result<int> MqttClient::publish(const std::string& topic, std::string_view payload, int qos,
                                bool retained) {
  int mid = 0;
  int rc = mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retained);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(failureFor(rc, errno));
  return mid;
}

void MqttClient::disconnect() {
  // Tells close() that a DISCONNECT is already on its way, so that it waits for that one and sends
  // no second.
  disconnecting_ = true;
  mosquitto_disconnect(m_);
}

// Touches only wake_, which stays the same after create(); that is what lets other threads call
// it. The counter keeps its value until read, so an interrupt just before the wait is not lost.
void MqttClient::interrupt() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

Status MqttClient::runUntil(const std::function<bool()>& done, milliseconds limit,
                            std::string_view timeoutText) {
  const auto deadline = SteadyClock::now() + limit;
  // Checked before the first round, so a condition that already holds succeeds even with a limit
  // of zero.
  while (!done()) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left <= milliseconds::zero()) return std::unexpected(Error(std::string(timeoutText)));
    // With a limit of 2500 ms and no traffic the waits are about 1000, 1000 and 500 ms. The cap
    // has done() looked at again at least about once a second, and interrupt() only brings that
    // check forward.
    if (auto st = loopOnce(std::min(left, milliseconds(1000))); !st) {
      // The awaited event and the end of the connection can come in the same round; the event then
      // counts.
      if (done()) return {};
      return st;
    }
  }
  return {};
}

Status MqttClient::flush(milliseconds limit) {
  // Both stages must be empty: the library's own output, then what the relay still holds for the
  // broker.
  return runUntil([this] { return !mosquitto_want_write(m_) && (!relay_ || relay_->drained()); },
                  limit, "the message was not written within the time limit");
}

void MqttClient::close(milliseconds quiesce) {
  // A connection the broker has not accepted gets no DISCONNECT; unless one was already asked for,
  // its relay is simply dropped below.
  if (connected_ && open() && !disconnecting_) disconnect();
  if (disconnecting_) {
    // The DISCONNECT goes out through the relay before the broker
    // connection closes.
    const auto deadline = SteadyClock::now() + quiesce;
    for (;;) {
      // Decided by the two connections and not by loopOnce()'s result, which is an error from the
      // moment onDisconnect() has set failure_, while the relay may still have bytes to send.
      if (!open() && (!relay_ || relay_->closed())) break;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
      if (left <= milliseconds::zero()) break;
      (void)loopOnce(left);
    }
  }
  relay_.reset();
}

void MqttClient::onConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc != 0) {
    // Only recorded here; the loopOnce() that is running returns it as its error.
    c->failure_ = mosquitto_connack_string(rc);
    return;
  }
  c->connected_ = true;
  if (c->handlers_.connected) c->handlers_.connected();
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  int err = errno;
  c->connected_ = false;
  // The first reason wins, so a refusal is not replaced by the disconnect that follows it. A
  // disconnect we asked for also sets a reason and so ends runUntil().
  if (c->failure_.empty()) {
    c->failure_ = rc == MOSQ_ERR_SUCCESS ? "disconnected" : c->failureFor(rc, err).message;
  }
}

// Looks at the first entry only, since subscribe() sends one filter at a time. A granted quality
// of 1 gives true, 128 gives false.
void MqttClient::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* c = static_cast<MqttClient*>(self);
  // 0x80 is the broker's refusal of a filter.
  bool ok = count > 0 && granted[0] >= 0 && granted[0] <= 2;
  if (c->handlers_.subscribed) c->handlers_.subscribed(mid, ok);
}

void MqttClient::onPublish(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MqttClient*>(self);
  if (c->handlers_.published) c->handlers_.published(mid);
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<MqttClient*>(self);
  if (!c->handlers_.message || msg == nullptr || msg->topic == nullptr) return;
  // The view points into the library's message, which is freed after the callback, so a handler
  // must copy what it keeps. An empty message arrives as an empty view.
  std::string_view payload;
  if (msg->payload != nullptr && msg->payloadlen > 0) {
    payload = std::string_view(static_cast<const char*>(msg->payload),
                               static_cast<size_t>(msg->payloadlen));
  }
  c->handlers_.message(msg->topic, payload);
}

void MqttClient::onLog(mosquitto*, void* self, int level, const char* text) {
  auto* c = static_cast<MqttClient*>(self);
  // Only errors, and only the first of an attempt: OpenSSL reports the cause
  // first ("certificate verify failed"), then its consequences.
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr || !c->libError_.empty()) return;
  c->libError_ = text;
}

}  // namespace tq
