// The daemon's end of a broker connection, between the broker and
// libmosquitto.
//
// libmosquitto (2.0) reads every packet a broker sends whole, whatever its
// size (up to 256 MiB), before anyone can look at it, and copies a
// message's payload once more before handing it on. So the client does not
// talk to the broker itself: it talks plain MQTT to this relay over a
// loopback connection of its own, and the relay holds the broker connection
// (TCP, and TLS with verification when the address asks for it). Every
// packet from the broker is weighed by its fixed header, and a message's
// topic, before any more of it is read: a PUBLISH whose payload is over the
// budget is read past, never held, and reported; any other packet larger
// than kMaxControlPacket ends the connection (no broker sends one). What
// the client sends goes to the broker unchanged.
//
// The relay holds at most one read (64 KiB) and one packet's header and
// topic in each direction. It does nothing on its own: the thread that
// drives the client polls the relay's descriptors (pollEvents) and calls
// pump() after each wait.
//
// Thread-safety: one thread at a time.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sys.h"

struct ssl_ctx_st;
struct ssl_st;

namespace tq {

struct BrokerUrl;

// The largest packet other than a message that a broker may send.
inline constexpr size_t kMaxControlPacket = 64u << 10;

// A TLS client context: the system's CA store, plus `extraCaFile` when
// given, trusted; no verification with `insecure`. Errors name the CA file
// that cannot be used.
Result<std::shared_ptr<ssl_ctx_st>> makeTlsContext(bool insecure, const std::string& extraCaFile);

class MqttRelay {
 public:
  struct Options {
    // The largest message payload passed on.
    size_t maxMessage = SIZE_MAX;
    // A message read past: its topic, payload size and the limit.
    std::function<void(const std::string& topic, uint64_t size, uint64_t limit)> onRefused;
  };

  // Starts connecting to the broker at `url` (TLS through `tls` when set;
  // `insecure`: its name is not checked either), relaying to the client's
  // connection `client`. Errors: the name does not resolve, no socket.
  static Result<std::unique_ptr<MqttRelay>> start(const BrokerUrl& url,
                                                  std::shared_ptr<ssl_ctx_st> tls, bool insecure,
                                                  UniqueFd client, Options options);
  ~MqttRelay();
  MqttRelay(const MqttRelay&) = delete;
  MqttRelay& operator=(const MqttRelay&) = delete;

  // Adds the relay's descriptors with the events it waits for.
  void pollEvents(std::vector<pollfd>& fds) const;
  // Moves what can be moved without waiting.
  void pump();
  // Why the broker connection failed (connect, TLS, a packet no broker
  // sends); empty while it has not.
  const std::string& failure() const { return failure_; }
  // Whether everything the client has written so far went to the broker.
  bool drained() const;
  // Whether the broker connection is closed: it closes once the client has
  // closed its own and everything it sent went out (or on a failure, or
  // when the broker closes it).
  bool closed() const { return brokerClosed_; }

 private:
  MqttRelay() = default;
  void connectNext();
  void checkConnected();
  void handshake();
  void readBroker();
  void writeBroker();
  void readClient();
  void writeClient();
  void frame(const char* p, size_t n);
  void fail(std::string why);
  void closeBroker();

  enum class Stage { Connecting, Handshaking, Open, Closed };
  enum class Frame { Fixed, Topic, Forward, Skip };

  Options options_;
  std::string host_;
  bool insecure_ = false;
  std::vector<std::vector<char>> addresses_;  // sockaddr storage, in the resolver's order
  size_t nextAddress_ = 0;
  std::string lastConnectError_;
  std::shared_ptr<ssl_ctx_st> tls_;
  ssl_st* ssl_ = nullptr;
  bool tlsWantsWrite_ = false;  // the TLS layer waits for the socket to take more

  UniqueFd broker_;
  UniqueFd client_;
  Stage stage_ = Stage::Connecting;
  bool brokerClosed_ = false;
  bool clientClosed_ = false;
  std::string failure_;

  std::string toBroker_;  // from the client, not yet written to the broker
  std::string toClient_;  // from the broker, framed, not yet taken by the client

  Frame frame_ = Frame::Fixed;
  std::string head_;        // the current packet's fixed header (and topic)
  size_t fixedLength_ = 0;  // bytes of the fixed header, once complete
  uint64_t remaining_ = 0;  // the packet's remaining length
  uint64_t left_ = 0;       // bytes of the packet still to pass on or skip
  uint64_t moved_ = 0;      // bytes read or written so far, either way
};

}  // namespace tq
