/*
 * Exercises mail sending from its small pure helpers up to whole sessions against real servers.
 * The first tests check library loading, address parsing, date text, message building, DATA
 * framing and the time limit without any network. GreetingServer then plays a scripted server on
 * loopback to check how many reply bytes are accepted. The SmtpAction fixture works against the
 * servers and the mail sink named by its TQ_ settings: a test takes a ready Action from action(),
 * changes some fields, and send() runs it and returns the mails that appeared in the sink's file
 * meanwhile. Two engines, one knowing the test CA and one not, separate the certificate cases from
 * the rest.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <clocale>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "connectors/smtp/gnutls_library.h"
#include "connectors/smtp/mail_link.h"
#include "connectors/smtp/smtp_action.h"
#include "core/log.h"
#include "engine/engine.h"
#include "testing/scoped_tz.h"
#include "testing/services.h"

namespace tq {
namespace {

// The CA file is an addition to the engine's options; an engine built without it must refuse the
// test servers' certificates, which the untrusted cases below rely on.
EngineOptions withCa(const std::string& ca) {
  EngineOptions o;
  o.extraCaFile = ca;
  return o;
}

// GnuTLS is loaded by the first handshake; a library that cannot be loaded,
// or lacks a function, gives an error naming the package.
TEST(GnuTlsLibrary, LoadErrorsNameThePackage) {
  // The tail of the expected text is the dynamic loader's own wording, so the error carries both
  // the package to install and the system's reason.
  auto missing = loadGnuTlsLibrary("libgnutls-missing.so.30");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot load GnuTLS (libgnutls30): libgnutls-missing.so.30: cannot open shared "
            "object file: No such file or directory");
  // zlib loads without trouble but has no GnuTLS functions, so this case gets past opening the
  // library and fails at the symbol lookup.
  auto wrong = loadGnuTlsLibrary("libz.so.1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "cannot load GnuTLS (libgnutls30): libz.so.1 has no gnutls_bye");
  auto real = gnuTlsLibrary();
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_EQ(*real, *gnuTlsLibrary());
}

TEST(MailAddress, DefaultPortAndBareIpv6Literals) {
  // hostPort is the form to dial and keeps the brackets of an IPv6 literal; host is the bare name
  // without them. A literal with no brackets has several colons, so its last group must not be
  // taken for a port: "2001:db8::1" gets the default 587, not port 1.
  struct Case {
    std::string in, hostPort, host, port;
  } cases[] = {
      {"mail.example", "mail.example:587", "mail.example", "587"},
      {"mail.example:25", "mail.example:25", "mail.example", "25"},
      {"mail.example:465", "mail.example:465", "mail.example", "465"},
      {"[2001:db8::1]:465", "[2001:db8::1]:465", "2001:db8::1", "465"},
      {"2001:db8::1", "[2001:db8::1]:587", "2001:db8::1", "587"},
      {"::1", "[::1]:587", "::1", "587"},
  };
  for (const auto& c : cases) {
    auto a = serverAddress(c.in, "587");
    EXPECT_EQ(a.hostPort, c.hostPort) << c.in;
    EXPECT_EQ(a.host, c.host) << c.in;
    EXPECT_EQ(a.port, c.port) << c.in;
  }
}

TEST(MailDate, EnglishNamesAndLocalOffsetWhateverTheLocale) {
  // Central European rules: one hour ahead of UTC, two from the last Sunday of March to the last
  // Sunday of October. The first time below is 17:05 UTC in December and gives 18:05 +0100; the
  // second is 12:00 UTC in July and gives 14:00 +0200.
  testing::ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // A later setlocale call may overwrite the string this pointer leads to, so the name is copied
  // before the locale is changed.
  const char* old = std::setlocale(LC_TIME, nullptr);
  std::string saved = old ? old : "C";
  std::setlocale(LC_TIME, "de_DE.UTF-8");  // may be missing; the text must not depend on it
  EXPECT_EQ(mailDate(1765299900), "Tue, 09 Dec 2025 18:05:00 +0100");
  EXPECT_EQ(mailDate(1751371200), "Tue, 01 Jul 2025 14:00:00 +0200");
  // POSIX zone strings count hours west of UTC as positive, so 3:30 here means three and a half
  // hours behind. Time 0 then falls on the evening before, and the offset must keep its sign and
  // its minutes: -0330.
  testing::ScopedTZ::set("<-0330>3:30");
  EXPECT_EQ(mailDate(0), "Wed, 31 Dec 1969 20:30:00 -0330");
  // The locale belongs to the whole process and would leak into later tests. The checks above are
  // EXPECTs, which carry on after a failure, so this line is still reached.
  std::setlocale(LC_TIME, saved.c_str());
}

TEST(MailMessage, RecipientsHeadersAndDataBlock) {
  // To and Bcc are joined in that order, split at commas and trimmed. Empty pieces are dropped, so
  // a list of only blanks and commas gives no recipients at all.
  EXPECT_EQ(mailRecipients("a@x, b@x", "c@x"), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
  EXPECT_EQ(mailRecipients(" , ,", ""), std::vector<std::string>{});
  EXPECT_EQ(mailRecipients("a@x", ""), std::vector<std::string>{"a@x"});

  // CR and LF in a header value each turn into a space, hence the two spaces after "Hi". The text
  // that follows stays part of the subject and does not become a header line of its own.
  EXPECT_EQ(mailMessage("f@x", "t@x", "Hi\r\nBcc: evil@x", "D", "body"),
            "From: f@x\r\nTo: t@x\r\nSubject: Hi  Bcc: evil@x\r\nDate: D\r\nMIME-Version: "
            "1.0\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n\r\nbody");

  // SMTP ends the data at a line holding a single dot, so each line that starts with a dot gets a
  // second one and the block closes with ".\r\n". The body ".x\n.\n.." becomes the lines "..x",
  // ".." and "...", then the closing dot. Bare LF and bare CR become CRLF, a missing final line
  // end is added, and an empty body leaves just the closing line.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {".x\n.\n..", "..x\r\n..\r\n...\r\n.\r\n"},
      // A lone CR or LF around a dot cannot end the data early.
      {"a\n.\r\nb\r.\r\n", "a\r\n..\r\nb\r\n..\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dataBlock(c.in), c.out) << c.in;
}

TEST(MailTimeLimit, TheActionsTimeoutOrThirtySeconds) {
  using std::chrono::milliseconds;
  // Text that is no duration, zero and negative values all fall back to kMailTimeout. A fraction
  // of a millisecond is not cut off (1.5ms gives 2), and very long values are capped at 24 hours.
  struct Case {
    const char* timeout;
    milliseconds want;
  } cases[] = {
      {"", kMailTimeout},
      {"abc", kMailTimeout},
      {"0s", kMailTimeout},
      {"-5s", kMailTimeout},
      {"3s", milliseconds(3000)},
      {"1.5ms", milliseconds(2)},
      {"2h", std::chrono::hours(2)},
      {"100000h", std::chrono::hours(24)},
  };
  for (const auto& c : cases) EXPECT_EQ(mailTimeLimit(c.timeout), c.want) << c.timeout;
}

// A server on loopback that sends `greeting` to its one client and closes.
class GreetingServer {
 public:
  // Binding and listening are finished before the constructor returns, so a client can connect at
  // once, even if the thread has not reached accept yet. The thread uses this object's members, so
  // the object has to stay in place until the join.
  explicit GreetingServer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_.get(), 1);
    // The port was left at 0, which lets the kernel pick a free one; getsockname reads back which
    // one it chose.
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A client that stops reading at its budget may have closed the connection already.
      // MSG_NOSIGNAL turns that into an ignored error instead of a SIGPIPE that would end the test
      // program. The connection closes when `c` goes out of scope.
      if (c) (void)::send(c.get(), greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    });
  }
  // The thread ends only after it has accepted a client, so each server needs one connection made
  // to it or this join keeps waiting.
  ~GreetingServer() { thread_.join(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string greeting_;
  UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

// All the lines of one reply count together against the action's budget;
// reading stops one byte past it.
TEST(SmtpReplyBudget, AWholeReplyWithinMaxSizeOrRefused) {
  // Each line is 4 bytes of code, 44 of text and 2 of line end, 50 in all. Two of them make
  // exactly the 100 bytes allowed by MaxSize below, and one more x makes 101.
  const std::string x44(44, 'x');
  struct Case {
    const char* name;
    std::string greeting;
    bool refused;
  } cases[] = {
      {"exactly at the budget", "220-" + x44 + "\r\n220 " + x44 + "\r\n", false},
      {"one byte over", "220-" + x44 + "\r\n220 " + x44 + "x\r\n", true},
      {"many short continuation lines",
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "220-\r\n";
         return s;
       }(),
       true},
      {"one line that never ends", std::string(5000, '2'), true},
  };
  for (const auto& c : cases) {
    // A fresh engine for each case starts the over-budget counter at zero, so the exact counts
    // below hold whatever the order of the cases.
    Engine engine;
    GreetingServer server(c.greeting);
    Action a;
    a.ID = "mail";
    a.Type = "smtp";
    a.Address = server.address();
    a.From = "f@x.example";
    a.To = "t@x.example";
    a.MaxSize = 100;
    LogCapture log;
    Status st = Action_smtp(callFor(engine, "7"), a, {});
    ASSERT_FALSE(st) << c.name;  // the server leaves after its greeting either way
    const uint64_t counted = engine.observer().counters().inputsOverBudget.load();
    // The refused greetings differ a lot in size (101, 6000 and 5000 bytes), yet all report 101,
    // because reading stops at the first byte beyond the limit and the rest is never counted.
    if (c.refused) {
      EXPECT_EQ(st.error().message, "smtp: reply of 101 bytes is over the limit of 100 bytes")
          << c.name;
      EXPECT_TRUE(log.contains(
          "refuseOverBudget - smtp 'mail': reply of 101 bytes is over the limit of 100 bytes"))
          << c.name;
      EXPECT_TRUE(log.contains(
          "[7] Action_smtp - connection error: smtp: reply of 101 bytes is over the limit"))
          << c.name;
      EXPECT_EQ(counted, 1u) << c.name;
    } else {
      // The reply that just fits still ends in an error, as the server hangs up after it; what
      // matters is that the error is not about the limit.
      EXPECT_EQ(st.error().message.find("over the limit"), std::string::npos) << c.name;
      EXPECT_EQ(counted, 0u) << c.name;
    }
  }
}

// The sink's file holds one JSON object per line. A file that cannot be opened gives an empty
// list, and a line that is not valid JSON throws.
std::vector<nlohmann::json> readMails(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Shared setup for the tests that talk to the real mail servers. They need the services required
// in SetUp, and they judge a delivery by what the sink recorded, not only by the returned status.
class SmtpAction : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_SERVICE(ca, "TQ_TEST_CA");
    TQ_REQUIRE_SERVICE(starttls, "TQ_SMTP_STARTTLS");
    TQ_REQUIRE_SERVICE(tls, "TQ_SMTP_TLS");
    TQ_REQUIRE_SERVICE(noauth, "TQ_SMTP_NOAUTH");
    TQ_REQUIRE_SERVICE(user, "TQ_SMTP_USER");
    TQ_REQUIRE_SERVICE(password, "TQ_SMTP_PASSWORD");
    TQ_REQUIRE_SERVICE(mails, "TQ_SMTP_MAILS");
    // The values above are locals of SetUp, so they are copied into members for the tests to use.
    ca_ = ca;
    starttls_ = starttls;
    tls_ = tls;
    noauth_ = noauth;
    user_ = user;
    password_ = password;
    mails_ = mails;
    engine_ = std::make_unique<Engine>(withCa(ca_));
    plain_ = std::make_unique<Engine>();
  }

  // A complete action with login data, which a test then alters field by field. The subject and
  // body hold a placeholder to expand, and one body line starts with a dot so that an ordinary
  // send also covers the dot doubling.
  Action action(const std::string& address) const {
    Action a;
    a.ID = "mail";
    a.Type = "smtp";
    a.Address = address;
    a.Username = user_;
    a.Password = password_;
    a.From = "daemon@device.example";
    a.To = "owner@x.example";
    a.Subject = "Subject {{what}}";
    a.Body = "Hello {{what}}\n.line with a dot\nend";
    return a;
  }

  // Runs the action and returns the messages the sink accepted meanwhile.
  std::vector<nlohmann::json> send(const Action& a, const VarMap& params, Status* status,
                                   Engine* engine = nullptr) {
    // The number of mails already in the file marks where the new ones start; this depends on the
    // sink appending to it.
    size_t before = readMails(mails_).size();
    *status = Action_smtp(callFor(engine ? *engine : *engine_, "7"), a, params);
    std::vector<nlohmann::json> out;
    auto all = readMails(mails_);
    // Only this program's mail (to x.example): other tests share the sink.
    for (size_t i = before; i < all.size(); ++i) {
      // The first recipient alone decides whether a mail counts as ours, so a test that expects
      // its mail back must put an x.example address first.
      std::string first = all[i]["rcpt_tos"].empty() ? "" : all[i]["rcpt_tos"][0];
      if (first.ends_with("x.example")) out.push_back(all[i]);
    }
    return out;
  }

  std::string ca_, starttls_, tls_, noauth_, user_, password_, mails_;
  std::unique_ptr<Engine> engine_;  // trusts the test CA
  std::unique_ptr<Engine> plain_;   // trusts the system store only
};

TEST_F(SmtpAction, StartTlsAuthRecipientsAndHeaders) {
  LogCapture log;
  Action a = action(starttls_);
  a.To = "a@x.example, b@x.example";
  a.Bcc = "c@x.example";
  Status st;
  // The empty subject parameter does not replace the action's own subject, which is still expanded
  // to "Subject world". The fixed date lets the whole message be compared below.
  auto got = send(a,
                  {{"what", Value("world")},
                   {"subject", Value("")},
                   {"date", Value("Mon, 01 Dec 2025 10:00:00 +0000")}},
                  &st);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(got.size(), 1u);
  const auto& m = got[0];
  EXPECT_EQ(m["helo"], "localhost");
  EXPECT_EQ(m["tls"], true);
  EXPECT_EQ(m["authenticated"], true);
  EXPECT_EQ(m["login"], user_);
  EXPECT_EQ(m["mail_from"], "daemon@device.example");
  // The Bcc address is among the envelope recipients here but must be absent from the headers
  // checked next.
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json({"a@x.example", "b@x.example", "c@x.example"}));
  // The dot line comes back with one dot, since the receiving side has removed the one added for
  // transport. The body's LF line ends arrive as CRLF.
  EXPECT_EQ(m["data"],
            "From: daemon@device.example\r\nTo: a@x.example, b@x.example\r\nSubject: Subject "
            "world\r\nDate: Mon, 01 Dec 2025 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: "
            "text/plain; charset=\"utf-8\"\r\n\r\nHello world\r\n.line with a dot\r\nend\r\n");
  EXPECT_TRUE(log.contains("[7] Action_smtp - success: email sent to 3 recipients"));
}

TEST_F(SmtpAction, ImplicitTlsOn465AndParameterOverrides) {
  testing::ScopedTZ tz("UTC0");
  Action a = action(tls_);
  Status st;
  auto got = send(a,
                  {{"what", Value("x")},
                   {"to", Value("{{who}}@x.example")},
                   {"who", Value("param")},
                   {"subject", Value("Override {{what}}")},
                   {"from", Value("other@device.example")},
                   {"body", Value("B")}},
                  &st);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["tls"], true);
  EXPECT_EQ(got[0]["authenticated"], true);
  EXPECT_EQ(got[0]["mail_from"], "other@device.example");
  EXPECT_EQ(got[0]["rcpt_tos"], nlohmann::json({"param@x.example"}));
  std::string data = got[0]["data"];
  EXPECT_NE(data.find("\r\nSubject: Override x\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("\r\nTo: param@x.example\r\n"), std::string::npos) << data;
  // The default date: English names and a numeric offset.
  EXPECT_NE(data.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(data.find(" +0000\r\n"), std::string::npos) << data;
}

TEST_F(SmtpAction, OnlyAUsernameSendsNoAuth) {
  Action a = action(noauth_);
  // A login is attempted only when there is a password too. With both set, the same server makes
  // the action fail, as the "no AUTH offered" case below shows; here the mail must go out
  // unauthenticated.
  a.Password.clear();
  Status st;
  auto got = send(a, {}, &st);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["authenticated"], false);
  EXPECT_EQ(got[0]["tls"], true);
}

TEST_F(SmtpAction, FailuresAndTheirLogLines) {
  struct Case {
    const char* name;
    Action a;
    VarMap params;
    Engine* engine;
    std::string error;   // the start of the error text
    std::string logged;  // a log line, or empty when nothing is logged
  };
  Action missing = action(starttls_);
  missing.To.clear();
  Action noAuth = action(noauth_);
  Action wrongPassword = action(starttls_);
  wrongPassword.Password = "wrong";
  Action untrusted = action(starttls_);
  Action untrustedTls = action(tls_);
  Action rejected = action(starttls_);
  rejected.Body = "REJECT-ME";
  // This To is not empty, so it gets past the check for missing parameters, but it splits into no
  // recipients. The error is then the server's own 503 reply.
  Action noRecipients = action(starttls_);
  noRecipients.To = " , ,";
  // Line breaks inside an address would start a new SMTP command, so the action must refuse the
  // address itself, quoting it with the breaks escaped.
  Action injectFrom = action(starttls_);
  injectFrom.From = "a@x.example>\r\nRCPT TO:<evil@x.example";
  Action injectTo = action(starttls_);
  injectTo.To = "a@x.example>\r\nRCPT TO:<evil@x.example";
  // Nothing is expected to listen on this port, so the connection is refused at once.
  Action refused = action("127.0.0.1:1");
  // The two untrusted cases use the engine without the test CA. The error is the same for both,
  // but the log line tells whether the handshake came after STARTTLS (connection error) or opened
  // the connection (TLS dial error).
  std::vector<Case> cases = {
      {"missing to",
       missing,
       {},
       engine_.get(),
       "missing required params (address: " + starttls_ + ", to: , from: daemon@device.example)",
       "[7] Action_smtp - missing required params (address: "},
      {"no AUTH offered",
       noAuth,
       {},
       engine_.get(),
       "smtp: server doesn't support AUTH",
       "[7] Action_smtp - auth error: smtp: server doesn't support AUTH"},
      {"wrong password",
       wrongPassword,
       {},
       engine_.get(),
       "535 ",
       "[7] Action_smtp - auth error: 535 "},
      {"untrusted after STARTTLS",
       untrusted,
       {},
       plain_.get(),
       "tls: certificate verification failed for 127.0.0.1: ",
       "[7] Action_smtp - connection error: tls: certificate verification failed"},
      {"untrusted on 465",
       untrustedTls,
       {},
       plain_.get(),
       "tls: certificate verification failed for 127.0.0.1: ",
       "[7] Action_smtp - TLS dial error: tls: certificate verification failed"},
      {"rejected at the end of DATA", rejected, {}, engine_.get(), "554 5.6.0 message refused", ""},
      {"no recipients", noRecipients, {}, engine_.get(), "503 ", ""},
      {"CR/LF in the sender",
       injectFrom,
       {},
       engine_.get(),
       "smtp: address \"a@x.example>\\r\\nRCPT TO:<evil@x.example\" contains CR or LF",
       ""},
      {"CR/LF in a recipient", injectTo, {}, engine_.get(), "smtp: address ", ""},
      {"connection refused",
       refused,
       {},
       engine_.get(),
       "dial tcp 127.0.0.1:1: Connection refused",
       "[7] Action_smtp - connection error: dial tcp 127.0.0.1:1: Connection refused"},
  };
  for (auto& c : cases) {
    LogCapture log;
    Status st;
    auto got = send(c.a, c.params, &st, c.engine);
    ASSERT_FALSE(st) << c.name;
    // Only the start is compared, as the rest of several messages is worded by the server or the
    // TLS library.
    EXPECT_EQ(st.error().message.substr(0, c.error.size()), c.error) << c.name;
    EXPECT_TRUE(got.empty()) << c.name;
    EXPECT_FALSE(log.contains("success")) << c.name;
    // An empty `logged` is a demand, not a gap: the action must then write no log line at all. The
    // front() below is evaluated only when the check has failed, so there is a line to show.
    if (c.logged.empty()) {
      EXPECT_TRUE(log.lines().empty()) << c.name << ": " << log.lines().front();
    } else {
      EXPECT_TRUE(log.contains(c.logged)) << c.name;
    }
  }
}

TEST_F(SmtpAction, InsecureSkipsVerificationButKeepsTls) {
  Action a = action(starttls_);
  a.Insecure = true;
  Status st;
  // The engine without the test CA would refuse this certificate, so success shows that Insecure
  // took effect, and the sink's tls flag shows that the session was still encrypted.
  auto got = send(a, {}, &st, plain_.get());
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["tls"], true);
}

TEST_F(SmtpAction, ServerThatNeverAnswersTimesOut) {
  // A listening socket that nobody serves: the connection is made, the
  // greeting never comes.
  UniqueFd srv(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(srv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes connections for a listening socket on its own, without an accept call, so
  // the client connects and then waits for a greeting.
  ASSERT_EQ(::listen(srv.get(), 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(srv.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  Status st = Action_smtp(callFor(*engine_, "7"),
                          action("127.0.0.1:" + std::to_string(ntohs(sa.sin_port))), {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "read: i/o timeout");
  EXPECT_TRUE(log.contains("[7] Action_smtp - connection error: read: i/o timeout"));
  // The action sets no timeout, so kMailTimeout applies and the test runs about that long. The
  // lower bound catches an early give-up, and the upper one leaves ten seconds for a slow machine.
  EXPECT_GE(took, kMailTimeout - std::chrono::seconds(1));
  EXPECT_LT(took, kMailTimeout + std::chrono::seconds(10));
}

}  // namespace
}  // namespace tq
