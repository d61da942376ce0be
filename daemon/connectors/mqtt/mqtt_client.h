// A thin owner of one libmosquitto client: broker addresses, the settings
// every connection of the daemon gets, and a network loop that the caller
// drives from its own thread (the trigger task or the flow run), so that the
// caller decides when to retry, how long to wait and when to give up.
//
// Settings given to every client: MQTT 3.1.1 (the library's default), clean
// session, keep-alive 30 s, TCP_NODELAY, and for ssl:// and tls:// addresses
// TLS with the system's CA store plus the daemon's extra CA file, the host
// name checked, unless `insecure`. The user name and password are sent only
// with a non-empty user name.
//
// The library talks to the broker through an MqttRelay (mqtt_relay.h),
// which holds the broker connection and its TLS and reads past every
// message over ClientSettings::maxMessage without holding it: the library
// itself cannot refuse a packet before reading it whole.
//
// Thread-safety: one thread drives a client (connect, loopOnce, subscribe,
// publish, the handlers run on it); interrupt() may be called from any
// thread while it does. mosquitto_lib_init must have run once in the process.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sys.h"

struct mosquitto;
struct mosquitto_message;
struct ssl_ctx_st;

namespace tq {

// Where a broker address points. An address without "://" is tcp://;
// "tcp://" and "mqtt://" are plain, "ssl://" and "tls://" (exactly so
// written) are TLS. The port defaults to 1883, or 8883 with TLS; a host may
// be a name, an IPv4 address or an IPv6 address in brackets.
struct BrokerUrl {
  std::string host;
  int port = 0;
  bool tls = false;
};

// Errors:
//   "unsupported scheme %q in broker address %q"
//   "missing host in broker address %q"
//   "invalid port in broker address %q"
Result<BrokerUrl> parseBrokerUrl(std::string_view address);

// A key drawn at random (for passwordTag).
using TagKey = std::array<unsigned char, 32>;
TagKey randomTagKey();

// The first 8 bytes of HMAC-SHA256(key, password) in lower-case hexadecimal:
// tells credentials apart within one process without revealing a password.
// No password gives an empty tag.
std::string passwordTag(const TagKey& key, std::string_view password);

// A random number for client identifiers.
uint64_t randomClientNumber();

// The keep-alive interval of every connection, and how long a connection
// may take from the first packet to the broker's acceptance.
inline constexpr std::chrono::seconds kKeepAlive{30};
inline constexpr std::chrono::seconds kConnectTimeout{30};

// The largest message payload a connection takes from its broker unless
// its owner says otherwise (`max_size`): 1 MiB. Automation messages
// (readings, states, commands) are well under 10 KiB; 1 MiB leaves room for
// batches and small pictures while one message, with the library's two
// copies of it and the variables made from it, stays within about 5 MiB.
inline constexpr size_t kDefaultMqttMessageBudget = 1u << 20;

struct ClientSettings {
  BrokerUrl url;
  std::string clientId;
  std::string username;
  std::string password;
  bool insecure = false;    // TLS without certificate verification
  std::string extraCaFile;  // trusted beside the system store; empty: none
  // Messages whose payload is larger are read past, never held, and
  // reported to onRefused (topic, payload size, limit) on the driving
  // thread.
  size_t maxMessage = kDefaultMqttMessageBudget;
  std::function<void(const std::string& topic, uint64_t size, uint64_t limit)> onRefused;
};

class MqttRelay;

class MqttClient {
 public:
  // Called on the driving thread, from inside loopOnce.
  struct Handlers {
    std::function<void()> connected;                        // the broker accepted us
    std::function<void(int mid, bool granted)> subscribed;  // a SUBACK
    std::function<void(int mid)> published;                 // qos 0 written, qos 1/2 acknowledged
    std::function<void(const std::string& topic, std::string_view payload)> message;
  };

  // A client that has not connected yet. Errors are the library's, or an
  // unusable CA file.
  static Result<std::unique_ptr<MqttClient>> create(const ClientSettings& settings,
                                                    Handlers handlers);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts connecting without waiting; an error when the attempt failed at
  // once (the broker's name does not resolve).
  Status connect();
  // The broker accepted the connection and it has not been lost since.
  bool connected() const { return connected_; }
  // Whether the network connection is still open.
  bool open() const;
  // One round of the network loop: waits at most `timeout` (or until
  // interrupt()) for the connection, reads, writes and keeps it alive. An
  // error (its reason) once the connection failed, was refused or was lost.
  Status loopOnce(std::chrono::milliseconds timeout);
  // Subscribe and publish return the message id the handlers will name.
  Result<int> subscribe(const std::string& filter, int qos);
  Result<int> publish(const std::string& topic, std::string_view payload, int qos, bool retained);
  // Queues a DISCONNECT; the connection closes once it is written.
  void disconnect();
  // Ends a wait in loopOnce from another thread (the connection stays).
  void interrupt();

  // Drives the loop until `done()` holds, the connection fails or `limit`
  // passes. Errors: the connection's, or `timeoutText`.
  Status runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  std::string_view timeoutText);
  // Drives the loop until what the library has written went on to the
  // broker (a message of quality 0 counts as published once the library
  // has written it), at most `limit`.
  Status flush(std::chrono::milliseconds limit);
  // Disconnects and drives the loop until the connection is closed, at most
  // `quiesce`.
  void close(std::chrono::milliseconds quiesce);

 private:
  MqttClient() = default;
  Error failureFor(int rc, int err) const;
  static void onConnect(mosquitto*, void* self, int rc);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void onPublish(mosquitto*, void* self, int mid);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void onLog(mosquitto*, void* self, int level, const char* text);

  mosquitto* m_ = nullptr;
  ClientSettings settings_;
  Handlers handlers_;
  std::shared_ptr<ssl_ctx_st> tls_;  // for TLS addresses
  std::unique_ptr<MqttRelay> relay_;
  UniqueFd wake_;  // an eventfd interrupt() writes
  // Driving thread only.
  bool connected_ = false;
  std::string failure_;   // why the connection ended, once known
  std::string libError_;  // the library's last error log line (TLS details)
  bool disconnecting_ = false;
};

}  // namespace tq
