// Who may ask the page's server what: the rules every request passes before
// it reaches a handler, kept apart from the server so they can be tested
// without one.
//
//  - The Host header must name the address the server listens on, as the
//    printed URL does: a page of another site whose name was made to point
//    at this machine (DNS rebinding) sends its own name and is refused.
//  - Every request carries the token drawn at start: in the query of the
//    printed URL on the first load (answered with a cookie and a redirect
//    to a clean URL), in that cookie afterwards, or in the token header.
//  - Requests that change something (fire a trigger, run a flow, reload)
//    are POSTs and carry the token in the header (a cookie alone is what a
//    forged cross-site request would have); an Origin, when sent, must be
//    the page's own. Reading routes take GET (or HEAD) only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq::web {

// The header that carries the token on requests that change something.
inline constexpr std::string_view kTokenHeader = "X-Trellquind-Token";

// An address to listen on: "127.0.0.1:8088" or "[::1]:8088" (numeric
// addresses only).
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t length = 0;
  std::string host;  // "127.0.0.1", "::1" (as inet_ntop writes it)
  uint16_t port = 0;
  bool loopback = false;

  // "127.0.0.1:8088", "[::1]:8088": what the Host header must hold.
  std::string authority() const;
};

// Parses the text of --listen; nullopt when it is not ADDRESS:PORT with a
// numeric address and a port from 0 to 65535.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

enum class RouteKind {
  Unknown,
  Page,    // "/": the page itself
  Asset,   // its scripts, style sheet and icon
  Read,    // a GET of the JSON API or the event stream
  Change,  // a POST that makes the daemon do something
};

RouteKind routeKind(std::string_view path);

// What the rules need of one request. Empty views stand for absent headers.
struct RequestFacts {
  std::string_view method;
  std::string_view path;
  std::string_view host;
  std::string_view origin;
  std::string_view cookies;      // the Cookie header
  std::string_view queryToken;   // ?token=
  std::string_view headerToken;  // X-Trellquind-Token
};

struct Verdict {
  unsigned status = 200;   // 200: go on to the handler
  std::string_view error;  // the refusal's text
  bool setCookie = false;  // the page was opened with the token in its URL
};

class RequestRules {
 public:
  RequestRules(std::string authority, uint16_t port, std::string token);

  Verdict judge(const RequestFacts& request) const;

  // The cookie's name: per port, since browsers share cookies between the
  // ports of one host.
  const std::string& cookieName() const { return cookieName_; }
  // The Set-Cookie value that carries the token.
  std::string cookie() const;
  const std::string& token() const { return token_; }
  const std::string& authority() const { return authority_; }

 private:
  bool tokenMatches(std::string_view given) const;
  bool cookieMatches(std::string_view cookies) const;

  std::string authority_;
  std::string cookieName_;
  std::string token_;
};

// The value of cookie `name` in a Cookie header, each occurrence in turn:
// calls `fn` for each until it returns true; true when one did.
template <typename F>
bool forEachCookie(std::string_view header, std::string_view name, F fn) {
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    if (fn(pair.substr(eq + 1))) return true;
  }
  return false;
}

// 32 random bytes from the kernel as 64 hexadecimal digits; empty when the
// kernel gives none.
std::string drawToken();

}  // namespace tq::web
