// The network layer the mail connectors share: server addresses with a
// default port, TCP connections, certificate checks against the system store
// and the daemon's extra CA file, and a GnuTLS session on a connected socket.
//
// A mail exchange (one fetch, one action) has one deadline for all of it:
// connecting, the TLS handshake and every read and write wait at most until
// then, so a server that stops answering, or that drips its answer a byte at
// a time, ends the call with "i/o timeout" when the exchange's time is up
// instead of holding the flow. Sockets are non-blocking; every wait is a poll
// with the time left.
//
// Thread-safety: free functions are safe from any thread; one TlsSession or
// MailConnection is used by one thread at a time.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sys.h"

namespace tq {

struct GnuTlsLibrary;

// The time a mail exchange may take when its source or action sets none.
inline constexpr std::chrono::seconds kMailTimeout{30};

using MailClock = std::chrono::steady_clock;
// When an exchange has to be over. Deadline::max() waits without a limit.
using Deadline = MailClock::time_point;

// The time limit of an exchange: `timeout` (a duration text such as "45s")
// when it parses to more than zero, else kMailTimeout.
std::chrono::milliseconds mailTimeLimit(std::string_view timeout);

// The longest line readLine() takes by default.
inline constexpr size_t kMaxMailLine = 64 * 1024;

// Where to connect: `hostPort` is "host:port" (IPv6 hosts in brackets),
// `host` the name the certificate must carry.
struct ServerAddress {
  std::string hostPort;
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6]:port". Errors: "address %s: missing port in
// address", "address %s: too many colons in address", "address %s: missing
// ']' in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// `address` split into host and port; without a port, `defaultPort` is added
// (an address that holds ":" is a bare IPv6 literal and goes in brackets) and
// the host is the address unchanged.
ServerAddress serverAddress(const std::string& address, std::string_view defaultPort);

// A TCP connection to `host`:`port` made before `deadline` (CLOEXEC,
// non-blocking). Errors: "dial tcp %s: %s" ("i/o timeout" when the deadline
// passed).
Result<UniqueFd> dialTcp(const std::string& host, const std::string& port, Deadline deadline);

// Whether the peer of the connected socket `fd` is a loopback address
// (127.0.0.0/8, ::1, or IPv4-mapped 127/8).
bool peerIsLoopback(int fd);

// Whether `host` is a numeric IPv4 or IPv6 address (no SNI for those).
bool isIpLiteral(std::string_view host);

// Text for the refusal to send credentials over a connection that is not
// encrypted to a peer that is not this machine.
std::string plaintextCredentialsRefused(std::string_view what);

// Whether credentials may cross a connection: encrypted, to a loopback peer,
// or allowed by the owner's `insecure`.
inline bool credentialsMayCross(bool encrypted, bool loopbackPeer, bool insecure) {
  return encrypted || loopbackPeer || insecure;
}

// A TLS client session on a connected non-blocking socket. The handshake
// sends SNI for host names, and unless `insecure` verifies the chain against
// the system store and `extraCaFile` (empty: none), and that it was issued
// for the host (a name or an IP address). The first handshake loads GnuTLS
// (gnutls_library.h); when it cannot be, the handshake fails with the load
// error.
class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Runs the handshake on `fd` (not owned) before `deadline`. Errors:
  // GnuTLS's load error, "tls: handshake: %s", "tls: cannot load CA file %s", "tls: certificate
  // verification failed for %s: %s".
  static Result<std::unique_ptr<TlsSession>> handshake(int fd, const std::string& host,
                                                       bool insecure,
                                                       const std::string& extraCaFile,
                                                       Deadline deadline);

  // Errors: "tls: read: %s" / "tls: write: %s" ("i/o timeout" once
  // `deadline` passed). A read of 0 bytes is the end of the stream.
  Result<size_t> read(char* buf, size_t len, Deadline deadline);
  Status writeAll(std::string_view data, Deadline deadline);
  // Sends the closing alert if the socket takes it at once.
  void bye();

 private:
  explicit TlsSession(const GnuTlsLibrary& api) : api_(&api) {}
  const GnuTlsLibrary* api_;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  int fd_ = -1;
};

// A connection that reads lines or bytes: plain until startTls(), encrypted
// after. Every read, write and the handshake end by the connection's
// deadline.
class MailConnection {
 public:
  // Takes `fd` (made non-blocking here).
  explicit MailConnection(UniqueFd fd, Deadline deadline = Deadline::max());

  void setDeadline(Deadline deadline) { deadline_ = deadline; }
  Deadline deadline() const { return deadline_; }

  Status startTls(const std::string& host, bool insecure, const std::string& extraCaFile);
  bool encrypted() const { return tls_ != nullptr; }
  bool loopbackPeer() const { return peerIsLoopback(fd_.get()); }
  int fd() const { return fd_.get(); }

  // One line without its CRLF (or LF), at most `maxLine` bytes before its
  // line feed; `consumed` gets the bytes it took, line end included. Errors:
  // "EOF", "read: %s", "line too long".
  Result<std::string> readLine(size_t maxLine = kMaxMailLine, size_t* consumed = nullptr);
  // What arrives next (after what readLine() buffered), up to `len` bytes; 0
  // at the end of the stream. Errors: "read: %s", "tls: read: %s".
  Result<size_t> readSome(char* buf, size_t len);
  Status write(std::string_view data);
  // Ends TLS politely (when on) and closes.
  void close();

 private:
  Result<size_t> readRaw(char* buf, size_t len);

  UniqueFd fd_;
  Deadline deadline_;
  std::unique_ptr<TlsSession> tls_;
  std::string buffer_;
};

}  // namespace tq
