/*
 * Carries the bytes of a mail exchange over TCP, in plain text or, after an upgrade, through TLS.
 * dialTcp opens a non-blocking socket, MailConnection owns it, and startTls lays a TlsSession over
 * the same descriptor, which then takes all reads and writes. Each transfer tries the operation
 * first, waits with poll when it would block and tries again, so one deadline limits the whole
 * conversation. Reading a line can take in bytes that follow it; they stay in a buffer that later
 * reads empty before they turn to the socket.
 */
#include "connectors/smtp/mail_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "connectors/smtp/gnutls_library.h"
#include "core/duration.h"

namespace tq {

namespace {

using std::chrono::milliseconds;

// The longest time limit an exchange takes, whatever its source asks.
constexpr std::chrono::hours kLongestMailTimeout{24};

// A time-out that the kernel reports for the connection reads the same as a deadline that passed
// here.
std::string ioErrorText(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return "i/o timeout";
  return errnoText(err);
}

// The loops below retry GNUTLS_E_AGAIN for as long as waiting succeeds, so the code gets here only
// once the wait has failed.
std::string gnutlsText(const GnuTlsLibrary& api, int code) {
  if (code == GNUTLS_E_AGAIN) return "i/o timeout";
  return api.strerror(code);
}

bool expired(Deadline deadline) {
  return deadline != Deadline::max() && MailClock::now() >= deadline;
}

// The poll() time-out for what is left until `deadline`: -1 without one.
int pollTimeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  // Rounded up, because a rest of 0.4 ms cut down to 0 would make poll return at once and the
  // caller spin; it becomes 1 ms.
  const auto left = std::chrono::ceil<milliseconds>(deadline - MailClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
}

// Waits until `fd` is ready for `events`; false when `deadline` passed first
// (or the wait itself failed).
bool waitReady(int fd, short events, Deadline deadline) {
  // A poll that returns 0 goes round again and the check at the top decides, which also continues
  // a wait that was capped at INT_MAX.
  for (;;) {
    if (expired(deadline)) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, pollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // Errors and hang-ups count as ready too; the call that follows the wait reports them.
    if (r > 0) return true;
  }
}

// Connects `fd` to `ai` before `deadline`; 0 or an errno value.
int connectBefore(int fd, const addrinfo* ai, Deadline deadline) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
  // On a non-blocking socket EINPROGRESS is the normal answer and means that the attempt goes on
  // in the background.
  if (errno != EINPROGRESS) return errno;
  if (!waitReady(fd, POLLOUT, deadline)) return ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof err;
  // Becoming writable only says that the attempt has ended. SO_ERROR holds its outcome, 0 when
  // connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// After GNUTLS_E_AGAIN: waits until `fd` can be used again; false when
// `deadline` passed.
bool waitAgain(const GnuTlsLibrary& api, gnutls_session_t session, int fd, Deadline deadline) {
  // The direction is asked of the library because a TLS read may need to send and a write may need
  // to receive, above all during a handshake. Waiting for the wrong event could last until the
  // deadline.
  return waitReady(fd, api.record_get_direction(session) == 1 ? POLLOUT : POLLIN, deadline);
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  auto err = [&](std::string_view why) {
    return fail("address " + std::string(address) + ": " + std::string(why));
  };
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 >= address.size() || address[end + 1] != ':') {
      return err(end + 1 == address.size() ? "missing port in address"
                                           : "too many colons in address");
    }
    // For "[::1]:587" the bracket closes at index 4, which gives the host "::1" without brackets
    // and the port "587".
    return std::pair{std::string(address.substr(1, end - 1)), std::string(address.substr(end + 2))};
  }
  // The last colon separates the port. Another one before it means an IPv6 address without
  // brackets, such as "::1", where the port cannot be told from the address.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return err("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return err("unexpected '[' in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

ServerAddress serverAddress(const std::string& address, std::string_view defaultPort) {
  if (auto hp = splitHostPort(address)) {
    return ServerAddress{address, hp->first, hp->second};
  }
  // Colons in an address that did not split are taken as IPv6. With default port 25, "mail"
  // becomes "mail:25" and "::1" becomes "[::1]:25".
  std::string hostPort = address.find(':') == std::string::npos
                             ? address + ":" + std::string(defaultPort)
                             : "[" + address + "]:" + std::string(defaultPort);
  return ServerAddress{hostPort, address, std::string(defaultPort)};
}

bool isIpLiteral(std::string_view host) {
  // inet_pton needs text that ends in a NUL, which a view does not promise.
  std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

milliseconds mailTimeLimit(std::string_view timeout) {
  auto parsed = parseDuration(timeout);
  // Text that cannot be parsed, zero and negative values all give the default. Otherwise half a
  // millisecond is rounded up to 1 ms and 30 hours are cut to 24.
  if (!parsed || parsed->count() <= 0) return kMailTimeout;
  return std::min<milliseconds>(std::chrono::ceil<milliseconds>(*parsed), kLongestMailTimeout);
}

Result<UniqueFd> dialTcp(const std::string& host, const std::string& port, Deadline deadline) {
  std::string target =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    return fail("dial tcp " + target + ": " +
                (gai == EAI_SYSTEM ? errnoText(errno) : std::string(gai_strerror(gai))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  int lastErr = EHOSTUNREACH;
  // Addresses are tried in the resolver's order under one shared deadline, so a slow one uses up
  // time of those after it. When all fail, only the last error is reported.
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      lastErr = errno;
      continue;
    }
    lastErr = connectBefore(fd.get(), ai, deadline);
    if (lastErr != 0) continue;
    return fd;
  }
  return fail("dial tcp " + target + ": " +
              (lastErr == ETIMEDOUT ? std::string("i/o timeout") : errnoText(lastErr)));
}

// Looks at the address the socket is really connected to, not at the configured host name. When
// that cannot be found out, the peer counts as another machine.
bool peerIsLoopback(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // Byte 12 is the first octet of the embedded IPv4 address, as in ::ffff:127.0.0.1.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string plaintextCredentialsRefused(std::string_view what) {
  return "refusing to send " + std::string(what) +
         " over an unencrypted connection to another machine (the server offers no TLS; set "
         "insecure to allow it)";
}

// --- TlsSession -------------------------------------------------------------

TlsSession::~TlsSession() {
  // The session refers to the credentials, so it has to go first. Either may be null when the
  // handshake stopped early.
  if (session_) api_->deinit(session_);
  if (cred_) api_->certificate_free_credentials(cred_);
}

Result<std::unique_ptr<TlsSession>> TlsSession::handshake(int fd, const std::string& host,
                                                          bool insecure,
                                                          const std::string& extraCaFile,
                                                          Deadline deadline) {
  auto loaded = gnuTlsLibrary();
  if (!loaded) return std::unexpected(loaded.error());
  const GnuTlsLibrary& api = **loaded;
  // From here on the object owns both handles, so each early return below also releases what was
  // allocated.
  std::unique_ptr<TlsSession> s(new TlsSession(api));
  if (api.certificate_allocate_credentials(&s->cred_) < 0) return fail("tls: out of memory");
  if (!insecure) {
    api.certificate_set_x509_system_trust(s->cred_);
    // The call returns the number of certificates it loaded, so a file without any fails just like
    // an unreadable one.
    if (!extraCaFile.empty() && api.certificate_set_x509_trust_file(s->cred_, extraCaFile.c_str(),
                                                                    GNUTLS_X509_FMT_PEM) <= 0) {
      return fail("tls: cannot load CA file " + extraCaFile);
    }
  }
  if (api.init(&s->session_, GNUTLS_CLIENT) < 0) return fail("tls: out of memory");
  api.set_default_priority(s->session_);
  api.credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->cred_);
  // The server name extension carries DNS names only, so it is left out for an IP address.
  if (!isIpLiteral(host)) {
    api.server_name_set(s->session_, GNUTLS_NAME_DNS, host.data(), host.size());
  }
  // Makes the handshake itself check the chain and the host name, and fail with the verification
  // error handled below.
  if (!insecure) api.session_set_verify_cert(s->session_, host.c_str(), 0);
  api.transport_set_int2(s->session_, fd, fd);
  s->fd_ = fd;
  int r;
  for (;;) {
    // A passed deadline is presented as GNUTLS_E_AGAIN: waitAgain then returns false at once, the
    // loop ends and the error reads as a time-out.
    r = expired(deadline) ? GNUTLS_E_AGAIN : api.handshake(s->session_);
    if (r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
    if (r == GNUTLS_E_AGAIN && waitAgain(api, s->session_, fd, deadline)) continue;
    break;
  }
  if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    unsigned status = api.session_get_verify_cert_status(s->session_);
    gnutls_datum_t out{};
    std::string text = "not trusted";
    if (api.certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      // The library allocated this text, so it is copied first and then released with the
      // library's own deallocator.
      text.assign(reinterpret_cast<char*>(out.data), out.size);
      (*api.free)(out.data);
    }
    return fail("tls: certificate verification failed for " + host + ": " + text);
  }
  if (r < 0) return fail("tls: handshake: " + gnutlsText(api, r));
  return s;
}

Result<size_t> TlsSession::read(char* buf, size_t len, Deadline deadline) {
  for (;;) {
    // Checked before every record, also when the peer keeps data coming.
    ssize_t n = expired(deadline) ? GNUTLS_E_AGAIN : api_->record_recv(session_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n == GNUTLS_E_AGAIN && waitAgain(*api_, session_, fd_, deadline)) continue;
    // A peer that drops the connection without a TLS goodbye counts as the end of the data, like
    // the 0 of an orderly close.
    if (n == GNUTLS_E_PREMATURE_TERMINATION) return size_t{0};
    return fail("tls: read: " + gnutlsText(*api_, static_cast<int>(n)));
  }
}

Status TlsSession::writeAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // After an interrupted send GnuTLS expects the same data again, which holds because `data`
    // moves on only after a success.
    ssize_t n =
        expired(deadline) ? GNUTLS_E_AGAIN : api_->record_send(session_, data.data(), data.size());
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n == GNUTLS_E_AGAIN && waitAgain(*api_, session_, fd_, deadline)) continue;
    if (n < 0) return fail("tls: write: " + gnutlsText(*api_, static_cast<int>(n)));
    // One call sends at most one record. With the usual limit of 16384 bytes, 20000 bytes go out
    // as 16384 and then 3616.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Closes only the sending side, so it does not wait for the peer's goodbye.
void TlsSession::bye() { api_->bye(session_, GNUTLS_SHUT_WR); }

// --- MailConnection ---------------------------------------------------------

MailConnection::MailConnection(UniqueFd fd, Deadline deadline)
    : fd_(std::move(fd)), deadline_(deadline) {
  // The waits below depend on EAGAIN, so a descriptor that was handed over in blocking mode is
  // switched here. Its other flags are kept.
  if (fd_) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

Status MailConnection::startTls(const std::string& host, bool insecure,
                                const std::string& extraCaFile) {
  buffer_.clear();  // nothing read before the upgrade may be taken as encrypted
  auto s = TlsSession::handshake(fd_.get(), host, insecure, extraCaFile, deadline_);
  if (!s) return std::unexpected(s.error());
  // Set only after a completed handshake. After a failure tls_ stays as it was and further calls
  // would use the bare socket, so the caller has to give up the connection.
  tls_ = std::move(*s);
  return {};
}

Result<size_t> MailConnection::readRaw(char* buf, size_t len) {
  if (tls_) return tls_->read(buf, len, deadline_);
  for (;;) {
    if (expired(deadline_)) return fail("read: i/o timeout");
    ssize_t n = ::recv(fd_.get(), buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (waitReady(fd_.get(), POLLIN, deadline_)) continue;
      return fail("read: i/o timeout");
    }
    return fail("read: " + ioErrorText(errno));
  }
}

// Hands out what readLine left over before it touches the socket, and may give fewer bytes than
// asked. 0 for a non-empty `buf` means that the peer has closed.
Result<size_t> MailConnection::readSome(char* buf, size_t len) {
  if (!buffer_.empty()) {
    const size_t n = std::min(len, buffer_.size());
    std::memcpy(buf, buffer_.data(), n);
    buffer_.erase(0, n);
    return n;
  }
  return readRaw(buf, len);
}

Result<std::string> MailConnection::readLine(size_t maxLine, size_t* consumed) {
  size_t scanned = 0;  // bytes of buffer_ known to hold no line feed
  for (;;) {
    const size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      // The limit counts the bytes before the line feed, a carriage return included. For "OK\r\n"
      // that is 3, the line returned is "OK" and `consumed` is 4.
      if (nl > maxLine) return fail("line too long");
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (consumed) *consumed = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = buffer_.size();
    if (buffer_.size() > maxLine) return fail("line too long");
    // Never more than one byte past the longest line: what was read then
    // tells exactly how far the line went over.
    char chunk[4096];
    // Cannot wrap around, since the check above ended the call for a larger buffer. With a limit
    // of 10 and 8 bytes held, room is 2 and up to 3 bytes are read, so the line feed after a full
    // line still fits.
    const size_t room = maxLine - buffer_.size();
    auto n = readRaw(chunk, room < sizeof chunk ? room + 1 : sizeof chunk);
    if (!n) return std::unexpected(n.error());
    // A last line without a line feed is not returned; its bytes stay in the buffer.
    if (*n == 0) return fail("EOF");
    buffer_.append(chunk, *n);
  }
}

Status MailConnection::write(std::string_view data) {
  if (tls_) return tls_->writeAll(data, deadline_);
  while (!data.empty()) {
    if (expired(deadline_)) return fail("write: i/o timeout");
    // With MSG_NOSIGNAL a connection closed by the peer gives an EPIPE error here instead of a
    // SIGPIPE that could end the daemon.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitReady(fd_.get(), POLLOUT, deadline_)) continue;
      return fail("write: i/o timeout");
    }
    if (n < 0) return fail("write: " + ioErrorText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void MailConnection::close() {
  if (tls_) {
    // The goodbye travels over the socket, so it must come before the descriptor is closed.
    tls_->bye();
    tls_.reset();
  }
  fd_.reset();
}

}  // namespace tq
