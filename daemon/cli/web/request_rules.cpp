/*
 * Decides which HTTP requests the page's server may answer, and parses the address it listens on.
 * RequestRules::judge checks the host first, then the token from query, header or cookie, then the
 * route and the method; the first failing check sets the status and the text.
 * ListenAddress::authority writes the text that hosts and origins are compared with, and drawToken
 * makes a secret to compare tokens with. judge keeps no state between requests.
 */
#include "cli/web/request_rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "cli/web/assets.h"
#include "control/protocol.h"

namespace tq::web {

std::string ListenAddress::authority() const {
  return addr.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port)
                                    : fmt::format("{}:{}", host, port);
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  // The last colon splits host from port, so the colons inside "[::1]:9000" stay with the host.
  // "[::1]" alone splits into "[:" and "1]", and the port check refuses it.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view hostPart = text.substr(0, colon);
  std::string_view portPart = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), port);
  // from_chars stops at the first character that is no digit, so the end check refuses "80x",
  // where it stops before the x; 65536 parses but is above the range.
  if (ec != std::errc() || end != portPart.data() + portPart.size() || port > 65535) {
    return std::nullopt;
  }
  ListenAddress out;
  out.port = static_cast<uint16_t>(port);
  char shown[INET6_ADDRSTRLEN] = {};
  if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']') {
    std::string host(hostPart.substr(1, hostPart.size() - 2));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(out.port);
    if (inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    // Writing the address back gives one spelling for the Host comparison: "0:0:0:0:0:0:0:1"
    // becomes "::1".
    inet_ntop(AF_INET6, &a.sin6_addr, shown, sizeof shown);
    out.loopback = IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
    std::memcpy(&out.addr, &a, sizeof a);
    out.length = sizeof a;
  } else {
    std::string host(hostPart);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(out.port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
    inet_ntop(AF_INET, &a.sin_addr, shown, sizeof shown);
    out.loopback = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    std::memcpy(&out.addr, &a, sizeof a);
    out.length = sizeof a;
  }
  out.host = shown;
  return out;
}

RouteKind routeKind(std::string_view path) {
  if (path == "/") return RouteKind::Page;
  if (path == "/api/events" || path == "/api/trace" || path == "/api/why" || path == "/api/flows") {
    return RouteKind::Read;
  }
  if (path == "/api/trigger" || path == "/api/run" || path == "/api/reload") {
    return RouteKind::Change;
  }
  // The raw index.html holds a marker where the token belongs, so it is served only as "/", after
  // the server has filled it in.
  if (path != "/index.html" && findAsset(path)) return RouteKind::Asset;
  return RouteKind::Unknown;
}

RequestRules::RequestRules(std::string authority, uint16_t port, std::string token)
    : authority_(std::move(authority)),
      cookieName_(fmt::format("tq_token_{}", port)),
      token_(std::move(token)) {}

std::string RequestRules::cookie() const {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookieName_, token_);
}

bool RequestRules::tokenMatches(std::string_view given) const {
  return secretMatches(token_, given);
}

bool RequestRules::cookieMatches(std::string_view cookies) const {
  return forEachCookie(cookies, cookieName_,
                       [this](std::string_view value) { return tokenMatches(value); });
}

namespace {

// Host names compare without regard to letter case.
bool sameAuthority(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Verdict RequestRules::judge(const RequestFacts& r) const {
  if (!sameAuthority(r.host, authority_)) return {403, "wrong host"};
  const bool byQuery = !r.queryToken.empty() && tokenMatches(r.queryToken);
  const bool byHeader = !r.headerToken.empty() && tokenMatches(r.headerToken);
  // The token is checked before the route, so a caller without it gets 403 for an unknown path
  // too, not 404.
  if (!byQuery && !byHeader && !cookieMatches(r.cookies)) return {403, "missing or wrong token"};

  const RouteKind kind = routeKind(r.path);
  if (kind == RouteKind::Unknown) return {404, "not found"};
  const bool reading = r.method == "GET" || r.method == "HEAD";
  if (kind == RouteKind::Change) {
    if (r.method != "POST") return {405, "method not allowed"};
    if (!byHeader) return {403, "missing or wrong token header"};
    if (!r.origin.empty() && !sameAuthority(r.origin, "http://" + authority_)) {
      return {403, "wrong origin"};
    }
    return {};
  }
  if (!reading) return {405, "method not allowed"};
  return {200, {}, kind == RouteKind::Page && byQuery};
}

std::string drawToken() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until 32 are in. Another failure gives an empty string, not a partly filled token.
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace tq::web
