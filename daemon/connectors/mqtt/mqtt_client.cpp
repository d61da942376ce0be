#include "connectors/mqtt/mqtt_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <random>

#include "core/sys.h"
#include "core/text.h"

namespace tq {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Where the system's CA certificates are (besides the library's defaults).
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

Error addressError(std::string_view what, std::string_view address) {
  return Error(std::string(what) + " in broker address " + quote(address));
}

}  // namespace

// From the kernel, not OpenSSL: its random generator would load the crypto
// library's tables (megabytes of a daemon that may never need them).
TagKey randomTagKey() {
  TagKey key{};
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
  for (unsigned int i = 0; i < 8 && i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

uint64_t randomClientNumber() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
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
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest;
  std::string_view port;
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
    if (port.empty()) return std::unexpected(addressError("invalid port", address));
  }
  if (host.empty()) return std::unexpected(addressError("missing host", address));
  url.host = std::string(host);
  url.port = url.tls ? 8883 : 1883;
  if (!port.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
      return std::unexpected(addressError("invalid port", address));
    }
    url.port = n;
  }
  return url;
}

Result<std::unique_ptr<MqttClient>> MqttClient::create(const ClientSettings& settings,
                                                       Handlers handlers, bool crossThread) {
  std::unique_ptr<MqttClient> c(new MqttClient());
  c->settings_ = settings;
  c->handlers_ = std::move(handlers);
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
  if (crossThread) mosquitto_threaded_set(m, true);
  if (!settings.username.empty()) {
    int rc = mosquitto_username_pw_set(m, settings.username.c_str(), settings.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(c->failureFor(rc, errno));
  }
  if (settings.url.tls) {
    const char* caFile = settings.extraCaFile.empty() ? nullptr : settings.extraCaFile.c_str();
    int rc = mosquitto_tls_set(m, caFile, kSystemCaPath, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      return std::unexpected(
          Error("cannot use the CA certificates " +
                quote(settings.extraCaFile.empty() ? kSystemCaPath : settings.extraCaFile) + ": " +
                c->failureFor(rc, errno).message));
    }
    mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (settings.insecure) {
      mosquitto_tls_opts_set(m, 0 /* no peer verification */, nullptr, nullptr);
      mosquitto_tls_insecure_set(m, true);
    }
  }
  return c;
}

MqttClient::~MqttClient() {
  if (m_ != nullptr) mosquitto_destroy(m_);
}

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

Status MqttClient::connect() {
  failure_.clear();
  libError_.clear();
  connected_ = false;
  disconnecting_ = false;
  int rc = mosquitto_connect_async(m_, settings_.url.host.c_str(), settings_.url.port,
                                   static_cast<int>(kKeepAlive.count()));
  int err = errno;
  if (int fd = mosquitto_socket(m_); fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(failureFor(rc, err));
  return {};
}

bool MqttClient::open() const { return mosquitto_socket(m_) >= 0; }

Status MqttClient::loopOnce(milliseconds timeout) {
  int rc = mosquitto_loop(m_, static_cast<int>(std::max<milliseconds::rep>(timeout.count(), 0)), 1);
  int err = errno;
  if (rc == MOSQ_ERR_SUCCESS && open()) return {};
  if (!failure_.empty()) return std::unexpected(Error(failure_));
  if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
    return std::unexpected(Error("the connection was closed"));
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
  disconnecting_ = true;
  mosquitto_disconnect(m_);
}

void MqttClient::interrupt() {
  if (!disconnecting_.exchange(true)) mosquitto_disconnect(m_);
}

Status MqttClient::runUntil(const std::function<bool()>& done, milliseconds limit,
                            std::string_view timeoutText) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left <= milliseconds::zero()) return std::unexpected(Error(std::string(timeoutText)));
    if (auto st = loopOnce(std::min(left, milliseconds(1000))); !st) {
      if (done()) return {};
      return st;
    }
  }
  return {};
}

void MqttClient::close(milliseconds quiesce) {
  if (!open()) return;
  if (!disconnecting_.exchange(true)) mosquitto_disconnect(m_);
  const auto deadline = SteadyClock::now() + quiesce;
  while (open()) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left <= milliseconds::zero()) break;
    if (mosquitto_loop(m_, static_cast<int>(left.count()), 1) != MOSQ_ERR_SUCCESS) break;
  }
}

void MqttClient::onConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc != 0) {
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
  if (c->failure_.empty()) {
    c->failure_ = rc == MOSQ_ERR_SUCCESS ? "disconnected" : c->failureFor(rc, err).message;
  }
}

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
