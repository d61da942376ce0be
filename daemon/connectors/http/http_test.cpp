/*
 * Drives the HTTP source, action and polling trigger end to end against a running test service,
 * and against small loopback servers for answers that never end or only announce a body. The
 * fixture takes the peers' addresses from service settings and builds one engine per test, which
 * its helpers share together with a log capture. Assertions read the variables extracted from an
 * echoed request, the errors returned, or captured log lines, so the wording of log lines is
 * itself under test. Trigger tests fill the engine's tables first, then start the triggers, and
 * stop them before reading what the flows recorded.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "connectors/http/curl_library.h"
#include "connectors/http/http_client.h"
#include "connectors/http/http_source.h"
#include "connectors/lazy_library.h"
#include "core/log.h"
#include "flows/test_config.h"
#include "testing/services.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The library is loaded by the first request or check; a library that
// cannot be loaded, or lacks a function, gives an error naming the package,
// and a lazy library keeps its first answer.
TEST(CurlLibrary, LoadErrorsNameThePackageAndAreKept) {
  // The text after the package name is the dynamic loader's own, so this expectation also depends
  // on the C library's wording.
  auto missing = loadCurlLibrary("libcurl-missing.so.4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot load libcurl (libcurl3-gnutls): libcurl-missing.so.4: cannot open shared "
            "object file: No such file or directory");
  // This library does load but is not libcurl, so the error names a function it lacks instead of a
  // loader message.
  auto wrong = loadCurlLibrary("libz.so.1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "cannot load libcurl (libcurl3-gnutls): libz.so.1 has no curl_easy_cleanup");

  // Static storage lets the lambda count its calls without capturing anything.
  static int loads = 0;
  LazyLibrary<CurlLibrary> lazy("libcurl-missing.so.4", [](const char* soname) {
    ++loads;
    return loadCurlLibrary(soname);
  });
  // Four threads ask at once. Each writes only its own string, and the vector has its final size
  // before the first thread starts, so the references stay valid.
  std::vector<std::thread> askers;
  std::vector<std::string> errors(4);
  for (auto& e : errors) {
    askers.emplace_back([&lazy, &e] { e = lazy.get().error().message; });
  }
  for (auto& t : askers) t.join();
  // One load for four askers: a failure is kept as an answer just as a success would be.
  EXPECT_EQ(loads, 1);
  EXPECT_THAT(errors, ::testing::Each(missing.error().message));

  auto real = curlLibrary();
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_EQ(*real, *curlLibrary());
}

TEST(HttpRequestChecks, RefuseWhatCannotBeSent) {
  EXPECT_TRUE(checkMethod("GET"));
  EXPECT_TRUE(checkMethod("post"));
  EXPECT_TRUE(checkMethod("M-SEARCH"));
  // Each entry breaks the token rule in its own way: empty, a space, CR LF, a lone LF, a separator
  // and a letter outside ASCII.
  for (const char* bad : {"", "GE T", "GET\r\n", "GET\n", "PO:ST", "GÉT"}) {
    auto r = checkMethod(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message, HasSubstr("invalid method")) << bad;
  }
  EXPECT_TRUE(checkContentType("application/json; charset=utf-8"));
  // A line break in the value would end the header line and start another one, so both CR LF and a
  // lone LF must be refused.
  EXPECT_FALSE(checkContentType("text/plain\r\nX-Injected: 1"));
  EXPECT_FALSE(checkContentType("text/plain\nX: 1"));
  EXPECT_TRUE(checkUrl("http://127.0.0.1:1/x?y=1"));
  EXPECT_FALSE(checkUrl("not a url"));
  EXPECT_FALSE(checkUrl(""));
}

TEST(HttpRequestChecks, RedactsOnlyThePassword) {
  // The mask has a fixed width, five characters for the six of "secret", so it does not give away
  // the password's length. The user name stays readable.
  EXPECT_EQ(redactUrl("http://u:secret@h:1/p?q=1"), "http://u:xxxxx@h:1/p?q=1");
  EXPECT_EQ(redactUrl("https://u@h/p"), "https://u@h/p");
  EXPECT_EQ(redactUrl("http://h/p"), "http://h/p");
  // Text that is no URL comes back unchanged instead of causing an error.
  EXPECT_EQ(redactUrl("::bad"), "::bad");
}

// The peers of scripts/services.d/http.sh.
struct Peer {
  // SetUp fills these by position, so their order must match its list. `otherPort` and `otherHost`
  // are redirect targets that must not receive credentials; `ca` verifies `https`, while
  // `untrusted` does not.
  std::string url, otherPort, otherHost, https, ca, untrusted;
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto get = [](const char* key) { return testing::serviceSetting(key); };
    if (!get("TQ_HTTP_URL") || !get("TQ_TEST_CA")) {
      // With CI set, absent services are a failure, so the suite cannot pass there by skipping.
      // Either way SetUp returns before the engine exists and the test body does not run.
      if (std::getenv("CI")) FAIL() << "test service setting missing: TQ_HTTP_URL";
      GTEST_SKIP() << "test service not running: TQ_HTTP_URL";
    }
    peer = {*get("TQ_HTTP_URL"),
            *get("TQ_HTTP_OTHER_PORT_URL"),
            *get("TQ_HTTP_OTHER_HOST_URL"),
            *get("TQ_HTTPS_URL"),
            *get("TQ_TEST_CA"),
            *get("TQ_TEST_UNTRUSTED_CERT")};
    engine = newEngine(peer.ca);
  }

  // The extra CA file belongs to the engine and the system store to the connector. A direct call
  // to fetchHTTP does not go through the connector, so a test with its own store has to pass the
  // options there as well.
  std::unique_ptr<Engine> newEngine(const std::string& caFile, HttpOptions options = {}) {
    auto e = std::make_unique<Engine>(EngineOptions{.extraCaFile = caFile});
    e->addConnector(std::make_unique<HttpConnector>(std::move(options)));
    return e;
  }

  // The ID "web" shows up in the expected errors and log lines. Fields not set here stay empty,
  // which gives a GET without body, credentials or content type.
  DataSource source(std::string address, std::string format = "json") {
    return {
        .ID = "web", .Type = "http", .Address = std::move(address), .Format = std::move(format)};
  }

  // The run id becomes the "[7]" prefix of the log lines. Actions run as "9", so the two kinds can
  // be told apart in one log.
  Result<VarMap> fetch(const DataSource& s, const VarMap& vars = {}) {
    return fetchHTTP(*engine, "7", s, vars);
  }

  // What the server recorded for its last request to `echoPath`.
  VarMap lastRequest(const std::string& echoPath) {
    // Reading the record is itself a fetch and logs its own request line. If it fails, the test is
    // marked failed but goes on with an empty map, for which text() gives "<missing>".
    auto r = fetch(source(peer.url + "/last" + echoPath));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(VarMap{});
  }

  Status act(const Action& a, const VarMap& params = {}) {
    return Action_http(callFor(*engine, "9"), a, params);
  }

  Peer peer;
  LogCapture log;
  // Declared after the log capture and so destroyed before it: tasks that are still running are
  // joined while there is a capture to log to.
  std::unique_ptr<Engine> engine;
};

// Every byte but the unreserved ones as %XX, to carry a URL in a query.
std::string percentEncode(std::string_view in) {
  std::string out;
  // Bytes are taken as unsigned so that isalnum gets a value it accepts and bytes from 0x80 up
  // print as two hex digits. "%" is encoded too, so each nested call adds one layer: ":" becomes
  // "%3A", then "%253A".
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string text(const VarMap& m, const std::string& key) {
  auto it = m.find(key);
  // An absent variable reads as "<missing>", which keeps it apart from one that is present but
  // null and reads as "<nil>".
  return it == m.end() ? "<missing>" : defaultText(it->second);
}

// The echo address answers with JSON describing the request it received, so the extracted
// variables show what really went over the wire.
TEST_F(HttpTest, SourceBuildsTheRequest) {
  struct Case {
    // The expected credentials are the base64 of user, colon and password. User "u" without a
    // password still sends "u:", giving dTo=, and a colon inside the password is passed on as it
    // is.
    std::string method, payload, contentType, user, password;
    std::string wantMethod, wantBody, wantHasBody, wantType, wantAuth;
  } cases[] = {
      // Upper-cased method, expanded body, no form type added.
      {"post", "a={{v}}", "", "", "", "POST", "a=1", "true", "<nil>", "<nil>"},
      {"", "", "", "", "", "GET", "", "false", "<nil>", "<nil>"},
      // An empty payload sends no body, whatever the method.
      {"Put", "", "text/plain", "", "", "PUT", "", "false", "text/plain", "<nil>"},
      {"delete", "x", "application/json", "u", "", "DELETE", "x", "true", "application/json",
       "Basic dTo="},
      {"PATCH", "{{v}}", "", "user", "pa:ss", "PATCH", "1", "true", "<nil>",
       "Basic dXNlcjpwYTpzcw=="},
  };
  for (const auto& c : cases) {
    DataSource s = source(peer.url + "/echo/{{v}}");
    s.Method = c.method;
    s.Payload = c.payload;
    s.ContentType = c.contentType;
    s.Username = c.user;
    s.Password = c.password;
    // One variable fills both templates: "/echo/{{v}}" becomes "/echo/1" and "a={{v}}" becomes
    // "a=1".
    auto r = fetch(s, {{"v", Value("1")}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(text(*r, "method"), c.wantMethod);
    EXPECT_EQ(text(*r, "path"), "/echo/1");
    EXPECT_EQ(text(*r, "body"), c.wantBody) << c.method;
    EXPECT_EQ(text(*r, "has_body"), c.wantHasBody) << c.method;
    EXPECT_EQ(text(*r, "content_type"), c.wantType) << c.method;
    EXPECT_EQ(text(*r, "authorization"), c.wantAuth) << c.method;
    EXPECT_EQ(text(*r, "user_agent"), "trellquind/1.0");
    EXPECT_EQ(text(*r, "expect"), "<nil>");
  }
  // The limit is logged in nanoseconds, so the 10 s default reads 10000000000. The method appears
  // upper-cased, as it is sent.
  EXPECT_TRUE(
      log.contains("[7] fetchHTTP - timeout 10000000000, method: POST, content-type: , "
                   "url: " +
                   peer.url + "/echo/1"));
  EXPECT_TRUE(
      log.contains("[7] fetchHTTP - timeout 10000000000, method: PUT, content-type: "
                   "text/plain, url: " +
                   peer.url + "/echo/1"));
}

TEST_F(HttpTest, LargeBodiesAreSentWithoutWaitingForContinue) {
  DataSource s = source(peer.url + "/echo/large");
  s.Method = "POST";
  // 2 << 20 is 2,097,152 bytes, a size at which libcurl by default adds "Expect: 100-continue" and
  // holds the body back for an answer.
  s.Payload = std::string(2 << 20, 'p');
  auto r = fetch(s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text(*r, "expect"), "<nil>");
  EXPECT_EQ(text(*r, "content_length"), std::to_string(2 << 20));
}

TEST_F(HttpTest, SourceJudgesStatusAndExtraction) {
  // 302 comes back here as the final answer and fails for being outside 2xx. The action accepts
  // the same 302 and 304.
  for (int status : {302, 304, 404, 500}) {
    auto r = fetch(source(peer.url + "/status/" + std::to_string(status)));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message, "http error, status code: " + std::to_string(status));
  }
  // The error names the address as configured, placeholders and all.
  auto bad = fetch(source("{{base}}/text"), {{"base", Value(peer.url)}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("parse error from {{base}}/text: "));

  // The same kind of answer that fails as JSON is fine as "raw": the whole text lands unparsed in
  // the variable `body`.
  auto raw = fetch(source(peer.url + "/text", "raw"));
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(text(*raw, "body"), "this is not json");

  // The address is checked after expansion: "{{nothing}}" is not empty as configured but expands
  // to nothing.
  auto empty = fetch(source("{{nothing}}"), {{"nothing", Value("")}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "http source 'web' requires an address");
  // Nothing is expected to listen on port 1, so this is a failed connection, and its error has to
  // say where it was going.
  auto refused = fetch(source("http://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("127.0.0.1"));
}

TEST_F(HttpTest, BadRequestsAreRefusedBeforeSending) {
  DataSource badMethod = source(peer.url + "/echo/refused");
  badMethod.Method = "GE T";
  DataSource badType = source(peer.url + "/echo/refused");
  badType.ContentType = "text/plain\r\nX-Injected: 1";
  DataSource badUrl = source("no scheme here");
  for (const DataSource& s : {badMethod, badType, badUrl}) {
    auto r = fetch(s);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
  }
  EXPECT_EQ(fetch(badMethod).error().message, R"(invalid method "GE T")");
  // The request line is written only once the checks have passed. This must be tested before the
  // next fetch, which logs such a line itself.
  EXPECT_FALSE(log.contains("fetchHTTP - timeout"));
  // The server's side of the same claim: a 404 from the record address means that no request for
  // this path ever arrived.
  auto none = fetch(source(peer.url + "/last/echo/refused"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "http error, status code: 404");

  // The action applies the same checks but also logs the refusal, as an "init error" under its run
  // id.
  Action a{.ID = "a", .Type = "http", .Address = peer.url + "/echo/refused", .Method = "GE T"};
  EXPECT_FALSE(act(a));
  EXPECT_TRUE(log.contains(R"([9] Action_http - init error: invalid method "GE T")"));
  // The method has to be valid now, or its refusal would hide that of the content type.
  a.Method = "POST";
  a.ContentType = "a\nb";
  EXPECT_FALSE(act(a));
  EXPECT_TRUE(log.contains("[9] Action_http - init error: invalid content type"));
}

TEST_F(HttpTest, TimeLimits) {
  DataSource s = source(peer.url + "/json");
  // A timeout that does not parse costs only a log line: the request still goes out, with the 10 s
  // default.
  s.Timeout = "abc";
  ASSERT_TRUE(fetch(s));
  EXPECT_TRUE(log.contains(
      R"([7] fetchHTTP - invalid timeout 'abc', defaulting to 10s: invalid duration "abc")"));
  EXPECT_TRUE(log.contains("[7] fetchHTTP - timeout 10000000000, method: GET"));

  // Zero parses and means no limit at all, so it is logged as 0 and not replaced by the default.
  s.Timeout = "0s";
  ASSERT_TRUE(fetch(s));
  EXPECT_TRUE(log.contains("[7] fetchHTTP - timeout 0, method: GET"));

  // More milliseconds than a 32-bit long holds.
  s.Timeout = "720h";
  // 720 h is 2,592,000,000 ms, while a signed 32-bit long ends at 2,147,483,647. A limit that
  // wrapped around could make this fetch fail.
  ASSERT_TRUE(fetch(s));

  // The limit covers the whole exchange.
  s.Address = peer.url + "/slow/3000";
  s.Timeout = "300ms";
  const auto start = std::chrono::steady_clock::now();
  auto slow = fetch(s);
  ASSERT_FALSE(slow);
  // The bound leaves a slow machine ample room above the 300 ms limit and still shows that the
  // limit ended the exchange.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THAT(slow.error().message, HasSubstr("timed out"));

  Action a{.ID = "a", .Type = "http", .Address = peer.url + "/json", .Timeout = "1x"};
  EXPECT_TRUE(act(a));
  EXPECT_TRUE(log.contains(R"([9] Action_http - invalid timeout '1x', defaulting to 10s: )"));
}

TEST_F(HttpTest, ActionSendsMethodAsConfiguredAndJudgesBelow400) {
  Action a{.ID = "a", .Type = "http", .Address = peer.url + "/echo/act", .Method = "post"};
  ASSERT_TRUE(act(a));
  // The action does not read its answer, so what it sent has to be asked from the server
  // afterwards.
  VarMap seen = lastRequest("/echo/act");
  EXPECT_EQ(text(seen, "method"), "post");
  EXPECT_EQ(text(seen, "has_body"), "true");  // an empty body, still attached
  EXPECT_EQ(text(seen, "content_length"), "0");
  EXPECT_EQ(text(seen, "content_type"), "<nil>");
  EXPECT_TRUE(log.contains("[9] Action_http - payload: "));
  EXPECT_TRUE(log.contains("[9] Action_http - post " + peer.url + "/echo/act -> 200"));

  // An empty method goes out as GET, but the result line logs the configured text, which leaves
  // two spaces before the URL below. A GET with a non-empty payload does carry a body.
  a.Method = "";
  a.Payload = "n={{n}}";
  a.ContentType = "text/plain";
  // The number 3.0 is rendered without a fraction, so the payload becomes "n=3".
  ASSERT_TRUE(act(a, {{"n", Value(3.0)}}));
  seen = lastRequest("/echo/act");
  EXPECT_EQ(text(seen, "method"), "GET");
  EXPECT_EQ(text(seen, "body"), "n=3");
  EXPECT_EQ(text(seen, "content_type"), "text/plain");
  EXPECT_TRUE(log.contains("[9] Action_http - payload: n=3"));
  EXPECT_TRUE(log.contains("[9] Action_http -  " + peer.url + "/echo/act -> 200"));

  // 399 is the last status accepted and 400 the first refused. Unlike the source, the action takes
  // 302 and 304 as success.
  for (int status : {201, 302, 304, 399}) {
    Action s{.ID = "s", .Type = "http", .Address = peer.url + "/status/" + std::to_string(status)};
    EXPECT_TRUE(act(s)) << status;
  }
  for (int status : {400, 404, 503}) {
    Action s{.ID = "s", .Type = "http", .Address = peer.url + "/status/" + std::to_string(status)};
    auto r = act(s);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message, "HTTP error status: " + std::to_string(status));
  }

  // HEAD asks for no body, and a large body is not read.
  Action head{.ID = "h", .Type = "http", .Address = peer.url + "/echo/head", .Method = "HEAD"};
  EXPECT_TRUE(act(head));
  Action big{.ID = "b", .Type = "http", .Address = peer.url + "/big/200000000", .Timeout = "5s"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(act(big));
  // The bound is below the action's own 5 s limit, so the exchange has to end by itself and not by
  // running out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // As with the source, emptiness is judged after expansion. The action's error does not name its
  // ID.
  Action missing{.ID = "m", .Type = "http", .Address = "{{nope}}"};
  auto r = act(missing, {{"nope", Value("")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing address");
  EXPECT_TRUE(log.contains("[9] Action_http - missing address"));
  Action refused{.ID = "r", .Type = "http", .Address = "http://127.0.0.1:1/"};
  EXPECT_FALSE(act(refused));
  EXPECT_TRUE(log.contains("[9] Action_http - error: "));
}

TEST_F(HttpTest, RedirectsKeepOrDropMethodAndCredentials) {
  // The target goes into the query as given. One that has a query of its own must be
  // percent-encoded first, as the chain below does.
  auto to = [&](const std::string& code, const std::string& target) {
    return peer.url + "/redirect/" + code + "?to=" + target;
  };
  // 301, 302 and 303 turn the POST into a GET without body, while 307 and 308 repeat both. "Basic
  // dTpwdw==" is "u:pw"; it survives a relative target and an absolute one on the same host and
  // port.
  struct Case {
    std::string code, target, wantMethod, wantBody, wantAuth;
  } cases[] = {
      {"302", peer.url + "/echo/r", "GET", "", "Basic dTpwdw=="},
      {"301", "/echo/r", "GET", "", "Basic dTpwdw=="},  // relative
      {"303", peer.url + "/echo/r", "GET", "", "Basic dTpwdw=="},
      {"307", peer.url + "/echo/r", "POST", "b", "Basic dTpwdw=="},
      {"308", peer.url + "/echo/r", "POST", "b", "Basic dTpwdw=="},
      // Credentials never leave the first host and port.
      {"307", peer.otherPort + "/echo/r", "POST", "b", "<nil>"},
      {"302", peer.otherHost + "/echo/r", "GET", "", "<nil>"},
  };
  for (const auto& c : cases) {
    DataSource s = source(to(c.code, c.target));
    s.Method = "POST";
    s.Payload = "b";
    s.Username = "u";
    s.Password = "pw";
    auto r = fetch(s);
    ASSERT_TRUE(r) << c.code << " " << c.target << ": " << r.error().message;
    EXPECT_EQ(text(*r, "method"), c.wantMethod) << c.code << " " << c.target;
    EXPECT_EQ(text(*r, "body"), c.wantBody) << c.code << " " << c.target;
    EXPECT_EQ(text(*r, "authorization"), c.wantAuth) << c.code << " " << c.target;
  }

  // Only http and https are followed.
  auto file = fetch(source(to("302", "file:///etc/passwd")));
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().message, HasSubstr("redirect to \"file:///etc/passwd\" refused"));
  auto ftp = fetch(source(to("307", "ftp://127.0.0.1/x")));
  ASSERT_FALSE(ftp);
  EXPECT_THAT(ftp.error().message, HasSubstr("refused"));
  // The restriction holds for the configured address too, not just for redirect targets.
  EXPECT_FALSE(fetch(source("file:///etc/passwd")));

  // At most 10 redirects: a chain of 10 ends, one of 11 does not.
  std::string chain = peer.url + "/json";
  // Each pass wraps the URL so far as the target of one more redirect, and each hop undoes one
  // layer of encoding. Ten passes put ten redirects in front of /json, which is just allowed; the
  // wrap after the loop makes it eleven.
  for (int i = 0; i < 10; ++i) chain = to("302", percentEncode(chain));
  ASSERT_TRUE(fetch(source(chain)));
  auto tooMany = fetch(source(to("302", percentEncode(chain))));
  ASSERT_FALSE(tooMany);
  EXPECT_THAT(tooMany.error().message, HasSubstr("stopped after 10 redirects"));
}

TEST_F(HttpTest, PasswordInTheUrlIsMaskedInTheLog) {
  // The scheme is cut off so that the user and password can be put between it and the host.
  const std::string hostPort = peer.url.substr(std::string("http://").size());
  auto r = fetch(source("http://user:s3cret@" + hostPort + "/echo/userinfo"));
  ASSERT_TRUE(r) << r.error().message;
  // The server still receives the real password, "user:s3cret" in base64: the mask applies to the
  // log alone.
  EXPECT_EQ(text(*r, "authorization"), "Basic dXNlcjpzM2NyZXQ=");
  EXPECT_TRUE(log.contains("url: http://user:xxxxx@" + hostPort + "/echo/userinfo"));
  for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret")));
}

// A server on loopback that answers every request with `head` and then, when
// `endless`, with `fill` repeated until the client goes away.
class HostileServer {
 public:
  HostileServer(std::string head, bool endless, std::string fill = std::string(65536, 'x'))
      : head_(std::move(head)), fill_(std::move(fill)), endless_(endless) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one and getsockname reads it back for the URL.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      // On failure there is no URL and no thread; the destructor copes because it checks
      // joinable() first.
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    // The order matters: the flag ends an endless answer, the shutdown wakes a blocked accept, and
    // the descriptor is closed only after the join, when the thread no longer uses it. A
    // connection that is being held open ends only when its client closes it.
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  const std::string& url() const { return url_; }

 private:
  void serve() {
    // Connections are served one after another on this single thread.
    while (!done_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request's headers, which may arrive in several
      // pieces.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // MSG_NOSIGNAL turns a client that has gone away into a plain error. Without it SIGPIPE
      // would end the whole test process.
      bool open = ::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) >= 0;
      while (open && endless_ && !done_) {
        open = ::send(fd, fill_.data(), fill_.size(), MSG_NOSIGNAL) >= 0;
      }
      // Closing at once would let a client fail on the missing body. Holding the connection open
      // means it has to decide from what it was sent.
      if (!endless_) {
        // Keeps the connection until the client closes it.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(fd);
    }
  }

  std::string head_, fill_;
  bool endless_;
  int listener_ = -1;
  std::string url_;
  // Atomic because the destructor's thread sets it while the serving thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// An answer is read up to the budget (`max_size`, 4 MiB by default), kept or
// not: announced larger, it is refused before its body is read; running
// past it, it is cut off there; a body whose variables would take more than
// three times the budget is refused before extraction. Each refusal is
// logged, counted, and is the request's error.
TEST_F(HttpTest, AnswersAreReadUpToTheirBudget) {
  // Read anew on each call, so the test can follow the engine's count after each step.
  auto refusals = [&] { return engine->observer().counters().inputsOverBudget.load(); };
  DataSource capped = source(peer.url + "/big/100000", "raw");
  // Exactly the budget is still accepted; the next request is one byte larger and refused.
  capped.MaxSize = 100000;
  auto atCap = fetch(capped);
  ASSERT_TRUE(atCap) << atCap.error().message;
  EXPECT_EQ(atCap->at("body").asString().size(), 100000u);
  EXPECT_EQ(refusals(), 0u);

  capped.Address = peer.url + "/big/100001";
  auto over = fetch(capped);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message, HasSubstr("is over the limit of 100000 bytes"));
  EXPECT_TRUE(log.contains("refuseOverBudget - http 'web': body of "));
  EXPECT_EQ(refusals(), 1u);

  // 31 MiB announced: refused at once, with the announced size.
  HostileServer announced(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 32505856\r\n\r\n",
      false);
  const auto start = std::chrono::steady_clock::now();
  // 31 × 1,048,576 is 32,505,856 bytes, against the default of 4,194,304. The server never sends
  // any of them, so a client that waited for the body would stall past the 2 s bound.
  auto big = fetch(source(announced.url() + "/x"));
  ASSERT_FALSE(big);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(log.contains(
      "refuseOverBudget - http 'web': body of 32505856 bytes is over the limit of 4194304 bytes"));
  EXPECT_EQ(big.error().message, "GET \"" + announced.url() +
                                     "/x\": body of 32505856 bytes is over the limit of 4194304 "
                                     "bytes");

  // Answers that never end stop at the budget, long before the time limit:
  // a redirect's body (drained, not kept) and header lines.
  HostileServer redirect(
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Type: application/json\r\nConnection: "
      "close\r\n\r\n",
      true);
  // Each filler line is 1,005 bytes, so about a hundred of them pass the 100,000 byte budget.
  HostileServer headers("HTTP/1.1 200 OK\r\n", true, std::string(1000, 'h') + ": x\r\n");
  for (const auto& [server, what] : {std::pair{&redirect, "body"}, {&headers, "header"}}) {
    Action a{.ID = "hook",
             .Type = "http",
             .Address = server->url() + "/",
             .Timeout = "60s",
             .MaxSize = 100000};
    // The gap between the 60 s limit and the 10 s bound proves that the budget stopped the answer,
    // not the clock.
    const auto began = std::chrono::steady_clock::now();
    auto r = act(a);
    ASSERT_FALSE(r) << what;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << what;
    EXPECT_THAT(r.error().message, HasSubstr(std::string(what) + " of "));
    EXPECT_THAT(r.error().message, HasSubstr("is over the limit of 100000 bytes"));
    EXPECT_TRUE(log.contains(std::string("refuseOverBudget - http 'hook': ") + what + " of "))
        << what;
  }

  // 64 KiB of zeros in a JSON list would take 1.3 MiB of variables.
  std::string list = "{\"a\":[0";
  while (list.size() < 65530) list += ",0";
  // The list starts with 7 characters and grows by 2 until it has 65,531; the closing makes
  // 65,533. The body thus fits its 65,536 byte budget, and only the decoded form of its 32,763
  // zeros exceeds three times that, 196,608.
  list += "]}";
  HostileServer zeros(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list,
      false);
  DataSource dense = source(zeros.url() + "/");
  dense.MaxSize = 65536;
  auto decoded = fetch(dense);
  ASSERT_FALSE(decoded);
  EXPECT_THAT(decoded.error().message, HasSubstr("is over the limit of 196608 bytes"));
  EXPECT_TRUE(log.contains("refuseOverBudget - http 'web': decoded body of "));
  // One body past its cap, one announced size, two endless answers to the action and one decoded
  // body make five.
  EXPECT_EQ(refusals(), 5u);
}

TEST_F(HttpTest, TlsIsVerifiedUnlessInsecure) {
  ASSERT_TRUE(fetch(source(peer.https + "/json"))) << "trusted through the extra CA file";

  // Without an extra file only the system's own certificates count, and the test CA is not
  // expected among them.
  auto plain = newEngine("");
  auto untrusted = fetchHTTP(*plain, "1", source(peer.https + "/json"), {});
  ASSERT_FALSE(untrusted);
  DataSource insecure = source(peer.https + "/json");
  // Turning verification off lets the same request through, for the source here and the action
  // below.
  insecure.Insecure = true;
  ASSERT_TRUE(fetchHTTP(*plain, "1", insecure, {}));
  Action a{.ID = "a", .Type = "http", .Address = peer.https + "/json"};
  EXPECT_FALSE(Action_http(callFor(*plain, "1"), a, {}));
  a.Insecure = true;
  EXPECT_TRUE(Action_http(callFor(*plain, "1"), a, {}));

  // The system store and the extra file are both trusted.
  testing::TempDir store;
  // The copy has an ordinary name, not the hash name OpenSSL looks for in a CA folder, so this
  // relies on a TLS backend that reads the folder's files whatever they are called.
  std::filesystem::copy_file(peer.ca, store.path() / "test-ca.pem");
  // The extra file does not vouch for this server, so success can only come from the store.
  auto both = newEngine(peer.untrusted, HttpOptions{.systemCaPath = store.str()});
  auto viaStore = fetchHTTP(*both, "1", source(peer.https + "/json"), {},
                            HttpOptions{.systemCaPath = store.str()});
  EXPECT_TRUE(viaStore) << viaStore.error().message;

  // Without an extra file: the store's bundle, or its folder when there is
  // no bundle.
  auto bundle = fetchHTTP(*plain, "1", source(peer.https + "/json"), {},
                          HttpOptions{.systemCaPath = "/nonexistent", .systemCaBundle = peer.ca});
  // The folder does not exist in this call, so the bundle alone must have supplied the CA.
  EXPECT_TRUE(bundle) << bundle.error().message;
  auto folder =
      fetchHTTP(*plain, "1", source(peer.https + "/json"), {},
                HttpOptions{.systemCaPath = store.str(), .systemCaBundle = "/nonexistent"});
  EXPECT_TRUE(folder) << folder.error().message;
  // With no trusted certificates to be found, the request fails instead of going on unverified.
  auto neither = fetchHTTP(*plain, "1", source(peer.https + "/json"), {},
                           HttpOptions{.systemCaPath = "", .systemCaBundle = "/nonexistent"});
  EXPECT_FALSE(neither);
}

// --- Trigger ------------------------------------------------------------------

class HttpTriggerTest : public HttpTest {
 protected:
  // A flow named `flowId` on `trigger` that records the run id and `field`
  // of its variables in the state `flowId`.
  static std::string recorder(const std::string& flowId, const std::string& trigger,
                              const std::string& field) {
    // For field "n" the template is "{{_run_id}} {{n}}", which leaves a state such as "12 3": run
    // id, one space, value. The test splits it at that space.
    return R"({"id": ")" + flowId + R"(", "enabled": true, "triggers": [")" + trigger +
           R"("], "steps": [{"type": "action", "function": "set_state", "params": {"name": ")" +
           flowId + R"(", "template": "{{_run_id}} {{)" + field + R"(}}"}}]})";
  }

  void configure(const std::string& sources, const std::string& flows) {
    // Call this before starting the triggers, which launch their tasks from the configured
    // sources.
    engine->setTables(testconfig::sources(sources), {}, testconfig::flows(flows), {});
  }
};

TEST_F(HttpTriggerTest, EveryPollFiresWithTheResultAndStatesFillTheAddress) {
  // Set before the start so that the very first poll already expands "{{key}}" and asks for
  // /count/poll.
  engine->WriteState("key", Value("poll"));
  // Only "poller" may fire: "filtered" gets an answer its filter rejects, "shaped" requires a
  // field the answer lacks, and "off" is disabled.
  configure(R"([{"id": "poller", "type": "http", "enabled": true, "trigger": true,
                 "address": ")" +
                peer.url + R"(/count/{{key}}", "format": "json",
                 "interval": "50ms"},
               {"id": "filtered", "type": "http", "enabled": true, "trigger": true,
                 "address": ")" +
                peer.url + R"(/json", "format": "json", "interval": "50ms",
                 "filters": {"name": "other"}},
               {"id": "shaped", "type": "http", "enabled": true, "trigger": true,
                 "address": ")" +
                peer.url + R"(/json", "format": "json", "interval": "1h",
                 "transformations": [{"type": "copy", "in": "missing", "out": "x",
                                      "required": true}]},
               {"id": "off", "type": "http", "enabled": false, "trigger": true,
                 "address": ")" +
                peer.url + R"(/json"}])",
            "[" + recorder("f", "poller", "n") + "," + recorder("g", "filtered", "name") + "]");
  engine->StartHTTPTriggers();
  EXPECT_TRUE(log.contains("StartHTTPTriggers - launching loop for: poller"));
  EXPECT_FALSE(log.contains("launching loop for: off"));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: poller", 5s));
  // The same answer shape fires again and again.
  for (int i = 0; i < 200 && log.count("started for trigger: poller") < 3; ++i) {
    // Waits at most 200 × 20 ms, about 4 s, and leaves early once three firings are logged.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(log.count("started for trigger: poller"), 3u);
  // "shaped" polls once and then waits an hour, so its one failure has to be seen before the
  // triggers are stopped.
  ASSERT_TRUE(log.waitFor("'shaped' transformations failed, skipping", 5s));
  engine->StopHTTPTriggers();
  EXPECT_TRUE(log.contains("StopHTTPTriggers - stopping 'poller'"));
  EXPECT_TRUE(log.contains("StopHTTPTriggers - stopping 'shaped'"));
  // Stopping the triggers does not end flow runs already started. The state is complete, and the
  // checks that something did not happen are conclusive, only after this wait.
  engine->waitForRuns();
  EXPECT_FALSE(log.contains("trigger: filtered"));
  EXPECT_FALSE(log.contains("trigger: shaped"));

  // The flow ran with the poll's run id and exactly the extracted result.
  const std::string recorded = engine->GetState("f").first.asString();
  const std::string runId = recorded.substr(0, recorded.find(' '));
  // The poll logs under the id that the flow saw as its own, which ties the fetch to the run it
  // fired.
  EXPECT_TRUE(log.contains("[" + runId +
                           "] fetchHTTP - timeout 10000000000, method: GET, "
                           "content-type: , url: " +
                           peer.url + "/count/poll"));
  EXPECT_THAT(recorded, ::testing::MatchesRegex("[0-9]+ [0-9]+"));
}

TEST_F(HttpTriggerTest, FailedPollsBackOffAtLeastFiveSeconds) {
  configure(R"([{"id": "short", "type": "http", "enabled": true, "trigger": true,
                 "address": "http://127.0.0.1:1/", "interval": "1s"},
               {"id": "long", "type": "http", "enabled": true, "trigger": true,
                 "address": "http://127.0.0.1:1/", "interval": "6500ms"}])",
            "[]");
  engine->StartHTTPTriggers();
  // Record when each failure line appears.
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> failures;
  // Long enough for two failures each but not three: "short" is raised from 1 s to 5 s and polls
  // at about 0, 5 and 10 s, "long" keeps its 6.5 s and polls at about 0, 6.5 and 13 s.
  const auto end = std::chrono::steady_clock::now() + 7500ms;
  while (std::chrono::steady_clock::now() < end) {
    for (const char* id : {"short", "long"}) {
      // The capture is sampled every 10 ms and each new line gets the current time, so a recorded
      // gap is off by little more than that.
      const size_t n = log.count(std::string("startHTTPTriggerLoop - '") + id + "' request failed");
      while (failures[id].size() < n) failures[id].push_back(std::chrono::steady_clock::now());
    }
    std::this_thread::sleep_for(10ms);
  }
  // The task keeps running and its record holds the failure as logged.
  for (const char* id : {"short", "long"}) {
    const auto h = engine->observer().trigger(id);
    ASSERT_TRUE(h) << id;
    EXPECT_EQ(h->family, FamilyId::HTTP) << id;
    EXPECT_EQ(h->running, true) << id;
    EXPECT_THAT(h->lastError,
                ::testing::StartsWith(R"(request failed: GET "http://127.0.0.1:1/": )"))
        << id;
    EXPECT_TRUE(log.contains("'" + std::string(id) + "' " + h->lastError)) << id;
    EXPECT_TRUE(h->lastErrorAt) << id;
  }
  engine->StopHTTPTriggers();
  // Read right after a stop that does not wait for the task, so the record must already have
  // changed by then.
  EXPECT_EQ(engine->observer().trigger("short")->running, false);
  ASSERT_EQ(failures["short"].size(), 2u);
  ASSERT_EQ(failures["long"].size(), 2u);
  const auto shortGap = failures["short"][1] - failures["short"][0];
  const auto longGap = failures["long"][1] - failures["long"][0];
  // The margins allow for sampling and scheduling. A gap near 1 s would mean that the minimum wait
  // was not applied.
  EXPECT_GT(shortGap, 4800ms);
  EXPECT_LT(shortGap, 6000ms);
  // The 5 s is a minimum, not a replacement: a longer configured interval stays in force.
  EXPECT_GT(longGap, 6300ms);
}

TEST_F(HttpTriggerTest, StopEndsAPollInFlightAndAWait) {
  // "slow" has no time limit, so nothing but the stop can end its poll soon; "idle" is by then in
  // its one-hour wait.
  configure(R"([{"id": "slow", "type": "http", "enabled": true, "trigger": true,
                 "address": ")" +
                peer.url + R"(/slow/20000", "timeout": "0s"},
               {"id": "idle", "type": "http", "enabled": true, "trigger": true,
                 "address": ")" +
                peer.url + R"(/json", "format": "json", "interval": "1h"}])",
            "[]");
  engine->StartHTTPTriggers();
  ASSERT_TRUE(log.waitFor("url: " + peer.url + "/slow/20000", 5s));
  ASSERT_TRUE(log.waitFor("HandleTriggerEvent - started for trigger: idle", 5s));
  // The request line is logged before the transfer starts. The pause gives "slow" time to be in
  // flight and "idle" time to begin waiting.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  engine->StopHTTPTriggers();
  ASSERT_TRUE(log.waitFor("startHTTPTriggerLoop - shutting down: slow", 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // A poll aborted by a stop is not a failed poll and must not be logged as one.
  EXPECT_FALSE(log.contains("'slow' request failed"));
  engine.reset();  // joins both tasks at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A task stopped during its wait leaves without this line. Checking after the engine is gone,
  // with both tasks joined, means it cannot still appear later.
  EXPECT_FALSE(log.contains("shutting down: idle"));
}

}  // namespace
}  // namespace tq
