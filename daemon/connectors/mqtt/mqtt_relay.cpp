/*
 * Carries MQTT bytes between a local client socket and a broker socket, with TLS on the broker's
 * side when a context is given. start() resolves the host, which may block, and begins connecting;
 * after that pump() moves data without waiting, and pollEvents() tells the caller what to wait for
 * before the next pump(). Client bytes pass unchanged through toBroker_, while broker bytes go
 * through frame(), which decides packet by packet what reaches toClient_. stage_ takes the broker
 * side from connecting through an optional handshake to open and closed, and fail() ends both
 * sides with one reason.
 */
#include "connectors/mqtt/mqtt_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "connectors/mqtt/mqtt_client.h"
#include "core/text.h"

namespace tq {

namespace {

// The system's CA certificates (besides the library's defaults).
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
// How much of what one side sent waits for the other side at most before
// the relay stops reading it.
constexpr size_t kBufferLimit = 64u << 10;
// The packet type is the upper four bits of the first byte, so a first byte of 0x32 is a PUBLISH:
// 0x32 >> 4 = 3.
constexpr uint8_t kPublish = 3;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The first error OpenSSL queued, as its text; the queue is emptied.
std::string openSslError() {
  // SSL_get_error also looks at this queue, so entries left behind could make a later call on the
  // same thread look failed.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return {};
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Without this, small MQTT packets could be held back until earlier data is acknowledged.
void setNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

// With `insecure` no CA is loaded at all, so an unusable extra CA file is reported when verifying,
// not otherwise.
Result<std::shared_ptr<ssl_ctx_st>> makeTlsContext(bool insecure, const std::string& extraCaFile) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SslCtxFree{});
  if (!ctx) return fail("TLS error: " + openSslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // toBroker_ may grow and move in memory between two attempts to write the same bytes. Without
  // the moving-buffer mode OpenSSL would refuse such a retry, and partial writes let writeBroker()
  // drop what was taken so far.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (insecure) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  const char* caFile = extraCaFile.empty() ? nullptr : extraCaFile.c_str();
  if (SSL_CTX_load_verify_locations(ctx.get(), caFile, kSystemCaPath) != 1) {
    return fail("cannot use the CA certificates " +
                quote(extraCaFile.empty() ? kSystemCaPath : extraCaFile) + ": " + openSslError());
  }
  // The library's default locations are an extra, so their failure is ignored and its queued
  // errors are dropped.
  SSL_CTX_set_default_verify_paths(ctx.get());
  ERR_clear_error();
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Only a failed lookup is returned as an error. When no address can be tried, the relay is still
// returned and the reason is in failure().
Result<std::unique_ptr<MqttRelay>> MqttRelay::start(const BrokerUrl& url,
                                                    std::shared_ptr<ssl_ctx_st> tls, bool insecure,
                                                    UniqueFd client, Options options) {
  std::unique_ptr<MqttRelay> r(new MqttRelay());
  r->options_ = std::move(options);
  r->host_ = url.host;
  r->insecure_ = insecure;
  r->tls_ = std::move(tls);
  r->client_ = std::move(client);
  ::fcntl(r->client_.get(), F_SETFL, ::fcntl(r->client_.get(), F_GETFL) | O_NONBLOCK);
  setNoDelay(r->client_.get());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(url.port);
  if (const int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // Qualified because the member fail() would hide the free function here. For EAI_SYSTEM the
    // real reason is in errno.
    return tq::fail(fmt::format("lookup {}: {}", url.host,
                                rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc)));
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    const char* p = reinterpret_cast<const char*>(a->ai_addr);
    // The addresses are copied because freeaddrinfo releases the list, while later attempts still
    // need them.
    r->addresses_.emplace_back(p, p + a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  r->connectNext();
  return r;
}

// SSL_free leaves the descriptor open; broker_ closes it afterwards, when the members are
// destroyed.
MqttRelay::~MqttRelay() {
  if (ssl_) SSL_free(ssl_);
}

// The first reason is kept, since later errors tend to follow from it. Unlike a close by the
// broker, a failure also drops what the client has not yet taken.
void MqttRelay::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  closeBroker();
  // The client learns of it from the relay's failure, then its connection
  // ends.
  if (client_) ::shutdown(client_.get(), SHUT_RDWR);
  clientClosed_ = true;
  toClient_.clear();
}

// Leaves toClient_ alone, so that writeClient() can still deliver what the broker sent before it
// closed.
void MqttRelay::closeBroker() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  broker_.reset();
  brokerClosed_ = true;
  stage_ = Stage::Closed;
  toBroker_.clear();
}

// nextAddress_ moves on before each attempt, so no address is tried twice, even when
// checkConnected() comes back here after a late refusal. If all fail, the last error is the one
// reported.
void MqttRelay::connectNext() {
  while (nextAddress_ < addresses_.size()) {
    const auto& a = addresses_[nextAddress_++];
    const auto* sa = reinterpret_cast<const sockaddr*>(a.data());
    broker_.reset(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!broker_) {
      lastConnectError_ = errnoText(errno);
      continue;
    }
    setNoDelay(broker_.get());
    // A connection made at once also goes through Connecting; checkConnected() then finds the
    // socket writable.
    if (::connect(broker_.get(), sa, static_cast<socklen_t>(a.size())) == 0 ||
        errno == EINPROGRESS) {
      stage_ = Stage::Connecting;
      return;
    }
    lastConnectError_ = errnoText(errno);
  }
  fail(lastConnectError_.empty() ? "no address to connect to" : lastConnectError_);
}

void MqttRelay::checkConnected() {
  pollfd p{broker_.get(), POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return;  // still connecting
  int err = 0;
  socklen_t len = sizeof err;
  // Writable means that the attempt has ended, not that it succeeded; SO_ERROR holds the outcome,
  // 0 when connected.
  if (::getsockopt(broker_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    lastConnectError_ = errnoText(err);
    broker_.reset();
    connectNext();
    return;
  }
  if (!tls_) {
    stage_ = Stage::Open;
    return;
  }
  ssl_ = SSL_new(tls_.get());
  if (!ssl_ || SSL_set_fd(ssl_, broker_.get()) != 1) return fail("TLS error: " + openSslError());
  in_addr v4{};
  in6_addr v6{};
  // An address is checked against the certificate's IP entries and sent without server name
  // indication, which allows host names only. The short form "127.1" is no literal to inet_pton,
  // so it is checked as a name.
  const bool literal = ::inet_pton(AF_INET, host_.c_str(), &v4) == 1 ||
                       ::inet_pton(AF_INET6, host_.c_str(), &v6) == 1;
  if (!literal) SSL_set_tlsext_host_name(ssl_, host_.c_str());
  if (!insecure_) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host_.c_str(), 0);
    if (ok != 1) return fail("TLS error: cannot check the name " + quote(host_));
  }
  SSL_set_connect_state(ssl_);
  stage_ = Stage::Handshaking;
  handshake();
}

void MqttRelay::handshake() {
  ERR_clear_error();
  // Called again after each wait until it completes. A failure here ends the relay; the remaining
  // addresses are for failed TCP connections.
  const int r = SSL_connect(ssl_);
  tlsWantsWrite_ = false;
  if (r == 1) {
    stage_ = Stage::Open;
    return;
  }
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return;
  if (e == SSL_ERROR_WANT_WRITE) {
    tlsWantsWrite_ = true;
    return;
  }
  // Looked at first because it names the exact certificate problem, which the queued error does
  // not.
  const long verified = SSL_get_verify_result(ssl_);
  if (verified != X509_V_OK) {
    return fail(std::string("TLS error: certificate verify failed: ") +
                X509_verify_cert_error_string(verified));
  }
  std::string detail = openSslError();
  if (detail.empty())
    detail = e == SSL_ERROR_SYSCALL && errno ? errnoText(errno) : "handshake failed";
  fail("TLS error: " + detail);
}

// The limit is tested before each read, so toClient_ can pass it by about one read. When frame()
// fails, stage_ becomes Closed and the loop ends.
void MqttRelay::readBroker() {
  char buf[kBufferLimit];
  while (stage_ == Stage::Open && toClient_.size() < kBufferLimit && !clientClosed_) {
    ssize_t n;
    if (ssl_) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) {
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ) return;
        if (e == SSL_ERROR_WANT_WRITE) {
          tlsWantsWrite_ = true;
          return;
        }
        // A TLS close notice, or an end of the socket with nothing queued, counts as the broker
        // closing and not as a failure.
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
          n = 0;
        } else {
          return fail("TLS error: " + openSslError());
        }
      } else {
        n = r;
      }
    } else {
      n = ::recv(broker_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && wouldBlock()) return;
      if (n < 0) return fail(errnoText(errno));
    }
    if (n == 0) {
      // The broker closed the connection: the client learns it once it has
      // taken the rest.
      closeBroker();
      return;
    }
    moved_ += static_cast<uint64_t>(n);
    frame(buf, static_cast<size_t>(n));
  }
}

void MqttRelay::writeBroker() {
  while (stage_ == Stage::Open && !toBroker_.empty()) {
    ssize_t n;
    if (ssl_) {
      ERR_clear_error();
      // The size fits an int: readClient() adds at most 65536 bytes to at most 65535, so 131071 is
      // the most. On a wait, the bytes stay in front for the retry.
      const int r = SSL_write(ssl_, toBroker_.data(), static_cast<int>(toBroker_.size()));
      tlsWantsWrite_ = false;
      if (r <= 0) {
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ) return;
        if (e == SSL_ERROR_WANT_WRITE) {
          tlsWantsWrite_ = true;
          return;
        }
        return fail("TLS error: " + openSslError());
      }
      n = r;
    } else {
      n = ::send(broker_.get(), toBroker_.data(), toBroker_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && wouldBlock()) return;
      if (n < 0) return fail(errnoText(errno));
    }
    moved_ += static_cast<uint64_t>(n);
    toBroker_.erase(0, static_cast<size_t>(n));
  }
}

// Also runs while the broker is still connecting, so the client's first packets wait in toBroker_
// until the stage is Open.
void MqttRelay::readClient() {
  char buf[kBufferLimit];
  while (!clientClosed_ && toBroker_.size() < kBufferLimit) {
    const ssize_t n = ::recv(client_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock()) return;
    if (n <= 0) {
      clientClosed_ = true;
      return;
    }
    moved_ += static_cast<uint64_t>(n);
    // Once the broker is gone the bytes are read and dropped, so that the client's own close is
    // still noticed.
    if (!brokerClosed_) toBroker_.append(buf, static_cast<size_t>(n));
  }
}

void MqttRelay::writeClient() {
  while (!clientClosed_ && !toClient_.empty()) {
    const ssize_t n =
        ::send(client_.get(), toClient_.data(), toClient_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock()) return;
    if (n < 0) {
      clientClosed_ = true;
      toClient_.clear();
      return;
    }
    moved_ += static_cast<uint64_t>(n);
    toClient_.erase(0, static_cast<size_t>(n));
  }
  // Ends the sending half only after the last byte, so the client reads everything before it sees
  // the end. Later rounds may repeat the call without effect.
  if (brokerClosed_ && toClient_.empty() && !clientClosed_) ::shutdown(client_.get(), SHUT_WR);
}

// A state machine over the broker's bytes that may be cut anywhere: frame_, head_ and left_ carry
// an unfinished packet to the next call. A packet's start stays in head_ until its fate is
// decided, so a refused message leaves no trace in toClient_.
void MqttRelay::frame(const char* p, size_t n) {
  while (n > 0 && failure_.empty()) {
    switch (frame_) {
      case Frame::Fixed: {
        // The type byte and the remaining length (1 to 4 bytes, 7 bits each).
        head_.push_back(*p++);
        --n;
        if (head_.size() < 2 || (static_cast<uint8_t>(head_.back()) & 0x80) != 0) {
          if (head_.size() > 5) return fail("the broker sent a malformed packet");
          break;
        }
        remaining_ = 0;
        // The lowest seven bits come first, so the bytes are folded from the last one back to the
        // one after the type. Length bytes 0x80 0x80 0x80 0x32 give 50 * 128 * 128 * 128 =
        // 104857600.
        for (size_t i = head_.size() - 1; i >= 1; --i) {
          remaining_ = remaining_ * 128 + (static_cast<uint8_t>(head_[i]) & 0x7f);
        }
        fixedLength_ = head_.size();
        const uint8_t type = static_cast<uint8_t>(head_[0]) >> 4;
        // A PUBLISH too short to hold a topic length is passed on as it is.
        if (type == kPublish && remaining_ >= 2) {
          frame_ = Frame::Topic;
          break;
        }
        if (type != kPublish && remaining_ > kMaxControlPacket) {
          return fail(fmt::format("the broker sent a packet of {} bytes", remaining_));
        }
        toClient_ += head_;
        head_.clear();
        left_ = remaining_;
        frame_ = left_ > 0 ? Frame::Forward : Frame::Fixed;
        break;
      }
      case Frame::Topic: {
        // The topic's length (2 bytes), then the topic.
        const size_t lengthEnd = fixedLength_ + 2;
        if (head_.size() < lengthEnd) {
          const size_t k = std::min(n, lengthEnd - head_.size());
          head_.append(p, k);
          p += k;
          n -= k;
          if (head_.size() < lengthEnd) break;
        }
        // The topic length is big-endian. For the topic "a/b" after a two-byte fixed header,
        // lengthEnd is 4, the length bytes are 0 and 3, and want is 7.
        const size_t want = lengthEnd + static_cast<uint8_t>(head_[fixedLength_]) * 256u +
                            static_cast<uint8_t>(head_[fixedLength_ + 1]);
        if (head_.size() < want) {
          const size_t k = std::min(n, want - head_.size());
          head_.append(p, k);
          p += k;
          n -= k;
          if (head_.size() < want) break;
        }
        const uint64_t topicBytes = want - fixedLength_;  // its length and the topic
        // Must come before the subtraction for left_, which is unsigned and would wrap to a huge
        // count.
        if (topicBytes > remaining_) return fail("the broker sent a malformed packet");
        const unsigned qos = (static_cast<uint8_t>(head_[0]) >> 1) & 3;
        // Above qos 0 a two-byte packet identifier follows the topic. With "a/b", qos 1 and the
        // payload "hello", remaining_ is 12, topicBytes 5, overhead 7 and payload 5; left_ is 7,
        // since the identifier is still to come.
        const uint64_t overhead = topicBytes + (qos > 0 ? 2 : 0);
        const uint64_t payload = remaining_ >= overhead ? remaining_ - overhead : 0;
        left_ = remaining_ - topicBytes;
        // A payload of exactly maxMessage bytes is passed on. The callback runs inside pump(), on
        // the caller's thread.
        if (payload > options_.maxMessage) {
          if (options_.onRefused) {
            options_.onRefused(head_.substr(lengthEnd), payload, options_.maxMessage);
          }
          frame_ = Frame::Skip;
        } else {
          toClient_ += head_;
          frame_ = Frame::Forward;
        }
        head_.clear();
        if (left_ == 0) frame_ = Frame::Fixed;
        break;
      }
      case Frame::Forward:
      case Frame::Skip: {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
        if (frame_ == Frame::Forward) toClient_.append(p, k);
        p += k;
        n -= k;
        left_ -= k;
        if (left_ == 0) frame_ = Frame::Fixed;
        break;
      }
    }
  }
}

void MqttRelay::pump() {
  // Repeats until a round moves no byte and changes neither the stage nor the client's state, as
  // one step often makes room for another. The cap gives a busy connection's caller its turn; poll
  // reports the rest at once.
  for (int round = 0; round < 64; ++round) {
    const uint64_t before = moved_;
    const Stage stage = stage_;
    const bool wasClosed = clientClosed_;
    if (stage_ == Stage::Connecting) checkConnected();
    if (stage_ == Stage::Handshaking) handshake();
    readClient();
    if (stage_ == Stage::Open) {
      writeBroker();
      // Runs whichever descriptor woke the caller, because bytes that TLS has already taken from
      // the socket no longer show in poll.
      readBroker();
    }
    writeClient();
    // Once the client has closed and everything went out, so does the broker
    // connection.
    if (clientClosed_ && toBroker_.empty() && !tlsWantsWrite_ && !brokerClosed_ &&
        stage_ != Stage::Connecting && stage_ != Stage::Handshaking) {
      closeBroker();
    }
    if (moved_ == before && stage == stage_ && wasClosed == clientClosed_) return;
  }
}

// True means written to the broker's socket, not received by the broker. It is also true once the
// broker connection is closed, when bytes may have been dropped, so failure() has to be looked at
// as well.
bool MqttRelay::drained() const {
  if (brokerClosed_) return true;
  if (!toBroker_.empty() || tlsWantsWrite_ || stage_ != Stage::Open) return false;
  int waiting = 0;
  // Bytes the client wrote may still sit in the loopback socket, unread by readClient().
  return clientClosed_ || (::ioctl(client_.get(), FIONREAD, &waiting) == 0 && waiting == 0);
}

void MqttRelay::pollEvents(std::vector<pollfd>& fds) const {
  if (broker_) {
    short events = 0;
    switch (stage_) {
      case Stage::Connecting:
        events = POLLOUT;
        break;
      case Stage::Handshaking:
        events = tlsWantsWrite_ ? POLLOUT : POLLIN;
        break;
      case Stage::Open:
        // A full buffer stops the reading, so TCP slows the sender down; asking for POLLIN anyway
        // would make poll return at once, over and over.
        if (toClient_.size() < kBufferLimit && !clientClosed_) events |= POLLIN;
        if (!toBroker_.empty() || tlsWantsWrite_) events |= POLLOUT;
        break;
      case Stage::Closed:
        break;
    }
    // poll reports hang-ups even when no event is asked for, so a descriptor with nothing to wait
    // for is left out.
    if (events) fds.push_back({broker_.get(), events, 0});
  }
  if (client_ && !clientClosed_) {
    short events = 0;
    if (toBroker_.size() < kBufferLimit) events |= POLLIN;
    if (!toClient_.empty()) events |= POLLOUT;
    if (events) fds.push_back({client_.get(), events, 0});
  }
}

}  // namespace tq
