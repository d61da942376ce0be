#include "cli/web/request_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq::web {
namespace {

// Covers both address families, the loopback flag and the ways a port can be wrong: missing,
// empty, above 65535, negative or followed by other text. "localhost" fails because inet_pton
// reads numeric addresses only.
TEST(ListenAddress, ParsesNumericAddressesOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* authority;
    bool loopback;
  };
  // The authority column is the normalised text, so the long form of ::1 is expected back as
  // "[::1]:9000". "::1:8088" fails because an IPv6 address needs brackets; without them the host
  // "::1" is tried as IPv4.
  const Case cases[] = {
      {"127.0.0.1:8088", true, "127.0.0.1:8088", true},
      {"127.1.2.3:0", true, "127.1.2.3:0", true},
      {"192.168.1.5:80", true, "192.168.1.5:80", false},
      {"0.0.0.0:8088", true, "0.0.0.0:8088", false},
      {"[::1]:9000", true, "[::1]:9000", true},
      {"[0:0:0:0:0:0:0:1]:9000", true, "[::1]:9000", true},
      {"[fe80::1]:1", true, "[fe80::1]:1", false},
      {"localhost:8088", false, "", false},
      {"::1:8088", false, "", false},
      {"127.0.0.1", false, "", false},
      {"127.0.0.1:", false, "", false},
      {"127.0.0.1:65536", false, "", false},
      {"127.0.0.1:80x", false, "", false},
      {"127.0.0.1:-1", false, "", false},
      {"[::1]", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseListenAddress(c.text);
    // A mismatch ends the whole test, so the dereferences below run only on a parsed address; the
    // continue skips rows that are meant to fail.
    ASSERT_EQ(a.has_value(), c.ok);
    if (!a) continue;
    EXPECT_EQ(a->authority(), c.authority);
    EXPECT_EQ(a->loopback, c.loopback);
  }
}

TEST(RequestRules, JudgesHostTokenRouteAndMethod) {
  const std::string token(64, 'a');
  // Has the token's length and differs in the last character only, so a comparison that stops
  // early would be caught.
  const std::string other = std::string(63, 'a') + "b";
  const std::string shorter = token.substr(1);
  RequestRules rules("127.0.0.1:8088", 8088, token);
  const std::string cookie = "tq_token_8088=" + token;
  const std::string otherPort = "tq_token_9000=" + token;
  // Holds the cookie twice, first with a wrong value, so a match needs the search to go on after a
  // failed occurrence.
  const std::string both = "theme=dark; tq_token_8088=" + other + ";tq_token_8088=" + token;
  struct Case {
    const char* what;
    RequestFacts facts;
    unsigned status;
    bool setCookie;
  };
  // The strings in each row follow the field order of RequestFacts: method, path, host, origin,
  // cookies, query token, header token. Only the first row expects setCookie, since it alone opens
  // "/" on the right host with the right token in the query.
  const std::vector<Case> cases = {
      {"the printed URL", {"GET", "/", "127.0.0.1:8088", "", "", token, ""}, 200, true},
      {"the page again, by cookie", {"GET", "/", "127.0.0.1:8088", "", cookie, "", ""}, 200, false},
      {"an asset by cookie", {"GET", "/app.js", "127.0.0.1:8088", "", cookie, "", ""}, 200, false},
      {"HEAD reads", {"HEAD", "/style.css", "127.0.0.1:8088", "", cookie, "", ""}, 200, false},
      {"events", {"GET", "/api/events", "127.0.0.1:8088", "", cookie, "", ""}, 200, false},
      {"a cookie among others",
       {"GET", "/api/flows", "127.0.0.1:8088", "", both, "", ""},
       200,
       false},
      {"no token", {"GET", "/", "127.0.0.1:8088", "", "", "", ""}, 403, false},
      {"a wrong token", {"GET", "/", "127.0.0.1:8088", "", "", other, ""}, 403, false},
      {"a shorter token", {"GET", "/", "127.0.0.1:8088", "", "", shorter, ""}, 403, false},
      {"the cookie of another port",
       {"GET", "/", "127.0.0.1:8088", "", otherPort, "", ""},
       403,
       false},
      {"another host", {"GET", "/", "evil.example:8088", "", "", token, ""}, 403, false},
      {"a name for the address", {"GET", "/", "localhost:8088", "", cookie, "", ""}, 403, false},
      {"no port", {"GET", "/", "127.0.0.1", "", cookie, "", ""}, 403, false},
      {"no host", {"GET", "/", "", "", cookie, "", ""}, 403, false},
      {"unknown path", {"GET", "/etc/passwd", "127.0.0.1:8088", "", cookie, "", ""}, 404, false},
      {"index by name", {"GET", "/index.html", "127.0.0.1:8088", "", cookie, "", ""}, 404, false},
      {"a GET that fires",
       {"GET", "/api/trigger", "127.0.0.1:8088", "", cookie, "", ""},
       405,
       false},
      {"a GET that reloads, token in query",
       {"GET", "/api/reload", "127.0.0.1:8088", "", "", token, ""},
       405,
       false},
      {"a POST to a reading route",
       {"POST", "/api/why", "127.0.0.1:8088", "", cookie, "", token},
       405,
       false},
      {"PUT", {"PUT", "/", "127.0.0.1:8088", "", cookie, "", ""}, 405, false},
      {"a POST with the cookie alone",
       {"POST", "/api/run", "127.0.0.1:8088", "", cookie, "", ""},
       403,
       false},
      {"a POST with the token in the query",
       {"POST", "/api/run", "127.0.0.1:8088", "", cookie, token, ""},
       403,
       false},
      {"a POST with a wrong header",
       {"POST", "/api/run", "127.0.0.1:8088", "", cookie, "", other},
       403,
       false},
      {"a POST from another origin",
       {"POST", "/api/reload", "127.0.0.1:8088", "http://evil.example", cookie, "", token},
       403,
       false},
      {"a POST from a null origin",
       {"POST", "/api/reload", "127.0.0.1:8088", "null", cookie, "", token},
       403,
       false},
      {"a POST from the page",
       {"POST", "/api/reload", "127.0.0.1:8088", "http://127.0.0.1:8088", cookie, "", token},
       200,
       false},
      {"a POST without origin",
       {"POST", "/api/trigger", "127.0.0.1:8088", "", "", "", token},
       200,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Verdict v = rules.judge(c.facts);
    EXPECT_EQ(v.status, c.status) << v.error;
    EXPECT_EQ(v.setCookie, c.setCookie);
  }
  EXPECT_EQ(rules.cookie(), "tq_token_8088=" + token + "; Path=/; HttpOnly; SameSite=Strict");

  // Host names compare without regard to letter case.
  RequestRules v6("[fe80::a]:1", 1, token);
  EXPECT_EQ(v6.judge({"GET", "/", "[FE80::A]:1", "", "", token, ""}).status, 200u);
}

TEST(RequestRules, TokensAreFreshAndLongEnough) {
  std::string a = drawToken();
  std::string b = drawToken();
  // 32 bytes at two digits each give 64 characters.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tq::web
