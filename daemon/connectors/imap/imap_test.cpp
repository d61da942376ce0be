/*
 * Checks the IMAP source and the mark-seen action from the outside: their results, error texts,
 * log lines and effect on the mailbox. The first tests need no server; they load the library, read
 * message bodies and feed the byte budgets directly. The fixture then delivers files into the
 * maildir of a running test server, fetches them and reads the seen flag back from the file names,
 * so its tests share one mailbox and must not run at the same time. The last test covers IMAP and
 * SMTP together: it forks a child into a network namespace with scripted servers and takes the
 * child's findings back through a pipe.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "connectors/imap/etpan_library.h"
#include "connectors/imap/imap_source.h"
#include "connectors/smtp/mail_link.h"
#include "connectors/smtp/smtp_action.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"
#include "testing/services.h"

namespace tq {
namespace {

EngineOptions withCa(const std::string& ca) {
  EngineOptions o;
  o.extraCaFile = ca;
  return o;
}

namespace fs = std::filesystem;

// Gives an empty map for an absent key or a value that is no map, so lookups can be nested without
// checks between them. The empty map is static because a reference to it is returned; otherwise
// the reference points into `m` and lives no longer than `m` does.
const VarMap& asMap(const VarMap& m, const std::string& key) {
  static const VarMap empty;
  auto it = m.find(key);
  return it != m.end() && it->second.isMap() ? it->second.asMap() : empty;
}

std::string text(const VarMap& m, const std::string& key) {
  auto it = m.find(key);
  // The marker keeps a missing key apart from a present but empty value, and shows up readably
  // when a comparison fails.
  return it == m.end() ? "<absent>" : defaultText(it->second);
}

// libetpan is loaded by the first fetch or body read; a library that cannot
// be loaded, or lacks a function, gives an error naming the package.
TEST(EtpanLibrary, LoadErrorsNameThePackage) {
  auto missing = loadEtpanLibrary("libetpan-missing.so.20");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot load libetpan (libetpan20): libetpan-missing.so.20: cannot open shared object "
            "file: No such file or directory");
  // A library that does exist but is not libetpan: opening it works, and the lookup of the
  // functions fails instead.
  auto wrong = loadEtpanLibrary("libz.so.1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "cannot load libetpan (libetpan20): libz.so.1 has no charconv");
  auto real = etpanLibrary();
  ASSERT_TRUE(real) << real.error().message;
  // A second call must give a result equal to the first, not a newly loaded one that differs.
  EXPECT_EQ(*real, *etpanLibrary());
}

// Calls the body reader directly, so the result can be filled beforehand with what an envelope
// would have left there.
TEST(ImapBody, PartsNestByMediaTypeAndCollisionsAreSkipped) {
  const std::string msg =
      "From: a@x\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\none\r\n"
      "--B\r\nContent-Type: subject/x\r\n\r\nhijack\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\ntwo\r\n"
      "--B\r\nContent-Type: application/octet-stream\r\n\r\n\r\n"
      "--B--\r\n";
  // The media type subject/x would nest under "subject", where a text already stands. The text has
  // to survive, or a sender could replace envelope values by naming a media type after them.
  VarMap result{{"subject", Value("envelope")}};
  LogCapture log;
  addBodyVariables("3", msg, "raw", "", "", result);
  EXPECT_EQ(text(result, "subject"), "envelope");
  // Parts of one media type merge, the later replacing the earlier.
  EXPECT_EQ(text(asMap(asMap(result, "text"), "plain"), "body"), "two");
  EXPECT_EQ(result.count("application"), 0u);  // empty body: skipped
  EXPECT_TRUE(log.contains(
      "[3] fetchIMAP - body part \"subject/x\" skipped: its place in the result is already taken"));

  // Not a readable message: the values go to the top level.
  VarMap flat{{"body", Value("old")}};
  // Without a header the whole text counts as the body, and here it does replace the "body" that
  // was there, unlike the subject above.
  addBodyVariables("3", "no header here at all", "raw", "", "", flat);
  EXPECT_EQ(text(flat, "body"), "no header here at all");

  // "one" is no JSON, so the format fails on the part; the log line names the part's media type,
  // which tells the failing part from its neighbours.
  VarMap bad;
  addBodyVariables("3", msg, "json", "", "", bad);
  EXPECT_TRUE(log.contains("[3] fetchIMAP - body parse error for text/plain: "));
}

// What the server sends, judged before the library holds it. Every case is
// fed whole and one byte at a time: the verdict may not depend on how the
// bytes arrive.
TEST(ImapInputBudget, RefusesOnTheAnnouncementOrTheFirstByteOver) {
  // The 80 is twice the line limit of 40, and the 180 adds the literal limit of 100 to it.
  const ImapLimits limits{100, 40};  // a response: 80 bytes, a FETCH answer 180
  // `want` joins Over's `what` and `size`. The announcement of {90} takes 24 bytes with its CR and
  // LF, so 24 + 90 = 114 is refused against 100 before the literal arrives. The oversized number
  // stops at the largest signed 64-bit value instead of wrapping to a small one that would pass.
  // "* OK " and 36 letters make 41 bytes, one over the line limit; with 34 letters and a CR it is
  // exactly 40.
  struct Case {
    const char* name;
    std::string in;
    uint64_t response;  // the response limit
    std::string want;   // "" or "what size"
  } cases[] = {
      {"literal within budget, its bytes not judged as lines",
       "* 1 FETCH (BODY[] {60}\r\n" + std::string(52, 'x') + "{9999}\r\n)\r\nA OK\r\n", 180, ""},
      {"literal over budget, refused on its announcement", "* 1 FETCH (BODY[] {101}\r\n", 180,
       "literal 101"},
      {"announced size beyond 64 bits", "* 1 FETCH {99999999999999999999999}\r\n", 180,
       "literal 9223372036854775807"},
      {"literal8 and a bare LF count too", "* 1 FETCH (BINARY[] ~{101}\n", 180, "literal 101"},
      {"a literal that would overflow the response", "* 1 FETCH (BODY[] {90}\r\n", 100,
       "response 114"},
      {"braces that are no announcement", "* OK {} {12}x {x}\r\n* OK {3\r\n", 80, ""},
      {"line one byte over", "* OK " + std::string(36, 'a'), 80, "line 41"},
      // A line's bytes run up to its line feed, a CR included.
      {"line exactly at the budget", "* OK " + std::string(34, 'a') + "\r\n", 80, ""},
      {"lines each within, together over",
       std::string(3, 'a') + std::string(30, 'b') + "\r\n" + std::string(30, 'c') + "\r\n" +
           std::string(30, 'd'),
       80, "response 81"},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      // A fresh budget for each way of feeding, since line, brace and literal state carry over
      // from one take to the next.
      ImapInputBudget b(limits);
      b.startResponse(c.response);
      std::optional<ImapInputBudget::Over> over;
      if (bytewise) {
        // Stops at the first refusal, so that `over` keeps that verdict and is not overwritten by
        // a later take.
        for (size_t i = 0; i < c.in.size() && !over; ++i) over = b.take(c.in.substr(i, 1));
      } else {
        over = b.take(c.in);
      }
      std::string got = over ? fmt::format("{} {}", over->what, over->size) : "";
      EXPECT_EQ(got, c.want) << c.name << (bytewise ? " (byte by byte)" : "");
      if (over) {
        // The reported limit must belong to the budget that was passed; for a response that is the
        // value given to startResponse, not the one from the constructor.
        EXPECT_EQ(over->limit, over->what == "literal" ? limits.literal
                               : over->what == "line"  ? limits.line
                                                       : c.response);
      }
    }
  }
  // A new command starts a new response.
  ImapInputBudget b(limits);
  // Each round is 30 letters with CR and LF, 32 bytes. Without the restart the second round would
  // reach 64 and go over 50; with it the count is 32 again, and only the last 30 letters bring it
  // to 62.
  b.startResponse(50);
  EXPECT_FALSE(b.take(std::string(30, 'a') + "\r\n"));
  b.startResponse(50);
  EXPECT_FALSE(b.take(std::string(30, 'a') + "\r\n"));
  EXPECT_TRUE(b.take(std::string(30, 'a')));

  // The line budget follows a raised message budget, never below its own.
  EXPECT_EQ(imapLimits(0).literal, kImapMessageBudget);
  EXPECT_EQ(imapLimits(0).line, kImapLineBudget);
  // An eighth of 1000 is 125, far below the default line budget, so the default stays. In the next
  // check 64 MiB / 8 = 8 MiB is the larger and wins.
  EXPECT_EQ(imapLimits(1000).line, kImapLineBudget);
  EXPECT_EQ(imapLimits(64 << 20).line, size_t{8 << 20});
}

// Fixture for the tests against the running server. Addresses, account and maildir come from the
// environment, and the maildir must be reachable as a local directory, because messages are put in
// and checked as files.
class Imap : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_SERVICE(ca, "TQ_TEST_CA");
    TQ_REQUIRE_SERVICE(tls, "TQ_IMAP_TLS");
    TQ_REQUIRE_SERVICE(starttls, "TQ_IMAP_STARTTLS");
    TQ_REQUIRE_SERVICE(disabled, "TQ_IMAP_LOGINDISABLED");
    TQ_REQUIRE_SERVICE(user, "TQ_IMAP_USER");
    TQ_REQUIRE_SERVICE(password, "TQ_IMAP_PASSWORD");
    TQ_REQUIRE_SERVICE(maildir, "TQ_IMAP_MAILDIR");
    tls_ = tls;
    starttls_ = starttls;
    disabled_ = disabled;
    user_ = user;
    password_ = password;
    maildir_ = maildir;
    engine_ = std::make_unique<Engine>(withCa(ca));
    plain_ = std::make_unique<Engine>();
    // Leftovers of an earlier test would change which message is first and how many remain. Both
    // directories count: unread mail may lie in either one, as the server can move a file to cur
    // without marking it seen.
    for (const char* sub : {"cur", "new"}) {
      for (const auto& e : fs::directory_iterator(maildir_ + "/" + sub)) fs::remove(e.path());
    }
  }

  // Puts a message into the mailbox as unread, as a delivery agent would.
  void deliver(const std::string& message) {
    static int n = 0;
    ++n;
    std::string name = std::to_string(1700000000 + n) + ".M" + std::to_string(n) + ".tq";
    std::string tmp = maildir_ + "/tmp/" + name;
    {
      std::ofstream out(tmp, std::ios::binary);
      out << message;
    }
    // The owner must change before the rename, while the server does not yet look at the file. The
    // test process needs the right to give files away.
    ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
    fs::rename(tmp, maildir_ + "/new/" + name);
  }

  // `i` must be a single digit: it is also the last digit of the seconds in the Date header, so 10
  // would give the malformed time 18:05:010.
  static std::string plainMessage(int i) {
    return fmt::format(
        "From: \"Sender {0}\" <s{0}@example.org>\r\nTo: Owner <owner@example.org>\r\n"
        "Subject: Test {0}\r\nDate: Tue, 09 Dec 2025 18:05:0{0} +0100\r\n"
        "Message-ID: <m{0}@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nbody {0}\r\n",
        i);
  }

  // Files the server marked as seen, by their contents.
  std::vector<std::string> seenMessages() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(maildir_ + "/cur")) {
      // Maildir keeps flags in the name after ":2,": a file ending in ":2,S" is seen, one ending
      // in ":2," is not. The search for S starts at that marker, so a capital S earlier in the
      // name does not count. The order of the result is whatever the directory gives.
      std::string name = e.path().filename();
      auto flags = name.find(":2,");
      if (flags == std::string::npos || name.find('S', flags) == std::string::npos) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }

  // Sets only what a source must have, so path, format, timeout and `insecure` are at their
  // defaults until a test changes them.
  DataSource source(const std::string& address) const {
    DataSource s;
    s.ID = "mail";
    s.Type = "imap";
    s.Address = address;
    s.Username = user_;
    s.Password = password_;
    return s;
  }

  Action markSeen(const std::string& address) const {
    Action a;
    a.ID = "seen";
    a.Type = "imap_mark_seen";
    a.Address = address;
    // A template on purpose, to show that the action expands its fields. Callers that want a login
    // must therefore pass "user" among the parameters.
    a.Username = "{{user}}";
    a.Password = password_;
    return a;
  }

  std::string tls_, starttls_, disabled_, user_, password_, maildir_;
  std::unique_ptr<Engine> engine_;  // trusts the test CA
  std::unique_ptr<Engine> plain_;   // trusts the system store only
};

TEST_F(Imap, WorksThroughTheMailboxAsAQueue) {
  for (int i = 1; i <= 3; ++i) deliver(plainMessage(i));
  LogCapture log;
  // Without a port the source takes TLS on 993.
  auto first = fetchIMAP(callFor(*engine_, "5"), source("127.0.0.1"), {});
  ASSERT_TRUE(first) << first.error().message;
  const VarMap& r = *first;
  EXPECT_EQ(r.at("has_message"), Value(true));
  ASSERT_EQ(r.at("uid").kind(), Kind::Uint32);
  // Kept as a number to compare with the next message's UID further down; the kind was asserted
  // just before, so the conversion has a value to take.
  const uint32_t uid = static_cast<uint32_t>(*r.at("uid").unsignedInteger());
  EXPECT_EQ(text(r, "subject"), "Test 1");
  // The header says 18:05:01 at +0100, which is 17:05:01 UTC, or 1765299901 seconds since 1970.
  EXPECT_EQ(r.at("date"), Value::int64(1765299901));
  EXPECT_EQ(text(r, "message_id"), "<m1@example.org>");
  // The fetched message is not counted: three unread less the one taken leaves 2.
  EXPECT_EQ(r.at("remaining"), Value::native(2));
  EXPECT_EQ(text(r, "from"), "s1@example.org");
  EXPECT_EQ(text(r, "from_email"), "s1@example.org");
  EXPECT_EQ(text(r, "from_name"), "Sender 1");
  EXPECT_EQ(text(r, "to"), "owner@example.org");
  EXPECT_EQ(text(r, "to_name"), "Owner");
  const VarMap& plain = asMap(asMap(r, "text"), "plain");
  // The body keeps its final line break, while arg0 holds the same text without it.
  EXPECT_EQ(text(plain, "body"), "body 1\r\n");
  EXPECT_EQ(text(plain, "arg0"), "body 1");
  EXPECT_TRUE(log.contains(
      fmt::format("[5] fetchIMAP - grabbed 1 message (UID: {}), 2 remaining in queue", uid)));
  // The peek leaves it unread.
  EXPECT_TRUE(seenMessages().empty());

  // Mark it through STARTTLS, the UID given as text (as a template of the
  // fetched uid gives it).
  Status st = Action_imap_mark_seen(callFor(*engine_, "6"), markSeen(starttls_),
                                    {{"uid", Value(std::to_string(uid))}, {"user", Value(user_)}});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(
      log.contains(fmt::format("[6] Action_imap_mark_seen - success: UID {} marked as read", uid)));
  auto seen = seenMessages();
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("Subject: Test 1\r\n"), std::string::npos);

  // The next fetch (STARTTLS, no body extraction) takes the next message.
  DataSource envelopeOnly = source(starttls_);
  envelopeOnly.Format = "none";
  auto second = fetchIMAP(callFor(*engine_, "7"), envelopeOnly, {});
  ASSERT_TRUE(second) << second.error().message;
  // IMAP hands out UIDs in ascending order within a mailbox, so a later delivery must have a
  // larger one.
  EXPECT_GT(static_cast<uint32_t>(*second->at("uid").unsignedInteger()), uid);
  EXPECT_EQ(text(*second, "subject"), "Test 2");
  // The first message is now seen, which leaves two unread; one of them is taken, so 1 remains.
  EXPECT_EQ(second->at("remaining"), Value::native(1));
  EXPECT_EQ(second->count("text"), 0u);

  // The action without "uid" takes its payload template.
  Action byPayload = markSeen(tls_);
  // The parameters below hold no "uid", so the UID can only come from this template.
  byPayload.Payload = "{{fetched}}";
  st = Action_imap_mark_seen(
      callFor(*engine_, "8"), byPayload,
      {{"fetched",
        Value(std::to_string(static_cast<uint32_t>(*second->at("uid").unsignedInteger())))},
       {"user", Value(user_)}});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(seenMessages().size(), 2u);
}

TEST_F(Imap, EmptyMailboxIsNoFailure) {
  LogCapture log;
  auto r = fetchIMAP(callFor(*engine_, "5"), source(tls_), {});
  ASSERT_TRUE(r) << r.error().message;
  // The map must hold the flag alone: envelope keys are absent, not empty, when there is no
  // message.
  EXPECT_EQ(*r, (VarMap{{"has_message", Value(false)}}));
  EXPECT_TRUE(log.contains("[5] fetchIMAP - no unread messages"));
}

TEST_F(Imap, MimePartsAndOddEncodings) {
  // Nested multiparts must come out flat, keyed by media type alone. In the plain part =FC and =DF
  // are single ISO-8859-1 bytes that have to become UTF-8, and the = at the line's end is a soft
  // break, so the exclamation mark joins the word before it. The last part's type, uid/x, aims at
  // the "uid" key.
  deliver(
      "From: =?UTF-8?B?SsO8cmdlbg==?= <j@example.org>\r\nTo: owner@example.org\r\n"
      "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= aus Bern\r\nMessage-ID: <mm@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
      "--inner\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe=\r\n!\r\n"
      "--inner\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nPHA+SGk8L3A+\r\n"
      "--inner--\r\n"
      "--outer\r\nContent-Type: application/json; name=\"data.json\"\r\n"
      "Content-Disposition: attachment; filename=\"data.json\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\neyJ0ZW1wIjogMjEuNX0=\r\n"
      "--outer\r\nContent-Type: uid/x\r\n\r\nhijack\r\n"
      "--outer--\r\n");
  LogCapture log;
  auto r = fetchIMAP(callFor(*engine_, "5"), source(tls_), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text(*r, "subject"), "Grüße aus Bern");
  EXPECT_EQ(text(*r, "from_name"), "Jürgen");
  EXPECT_EQ(r->at("date"), Value::int64(0));  // no Date header
  const VarMap& textMap = asMap(*r, "text");
  EXPECT_EQ(text(asMap(textMap, "plain"), "body"), "Grüße!");
  EXPECT_EQ(text(asMap(textMap, "html"), "body"), "<p>Hi</p>");
  EXPECT_EQ(text(asMap(asMap(*r, "application"), "json"), "body"), "{\"temp\": 21.5}");
  EXPECT_EQ(r->at("uid").kind(), Kind::Uint32);  // the crafted part did not replace it
  EXPECT_TRUE(log.contains("fetchIMAP - body part \"uid/x\" skipped"));
  EXPECT_TRUE(log.contains("fetchIMAP - grabbed 1 message"));
}

// Failures at each stage of a fetch, from the parameter check through connecting and login to the
// mailbox, each with the stage named in its log line.
TEST_F(Imap, FailuresAndTheirLogLines) {
  DataSource noPassword = source(tls_);
  noPassword.Password.clear();
  DataSource noUser = source(tls_);
  noUser.Username.clear();
  DataSource wrongPassword = source(tls_);
  wrongPassword.Password = "wrong";
  DataSource noMailbox = source(tls_);
  noMailbox.Path = "Nope";
  // `error` and `logged` are only beginnings, since library and system texts may follow. The
  // password must show as EMPTY or as a fixed row of asterisks, never as itself. The first case
  // spells the user name out, so the server's account has to be called testuser.
  struct Case {
    const char* name;
    DataSource s;
    Engine* engine;
    std::string error;   // start of the error text
    std::string logged;  // start of the log line
  } cases[] = {
      {"no password", noPassword, engine_.get(),
       "missing required params (address: " + tls_ + ", username: testuser, password: EMPTY)",
       "[5] fetchIMAP - missing required params"},
      {"no user", noUser, engine_.get(),
       "missing required params (address: " + tls_ + ", username: , password: *********)",
       "[5] fetchIMAP - missing required params"},
      {"untrusted on 993", source(tls_), plain_.get(),
       "tls: certificate verification failed for 127.0.0.1: ",
       "[5] fetchIMAP - connect error: tls: certificate verification failed"},
      {"untrusted after STARTTLS", source(starttls_), plain_.get(),
       "tls: certificate verification failed for 127.0.0.2: ",
       "[5] fetchIMAP - connect error: tls: certificate verification failed"},
      {"LOGINDISABLED", source(disabled_), engine_.get(),
       "server announces LOGINDISABLED: login refused",
       "[5] fetchIMAP - login error: server announces LOGINDISABLED"},
      {"wrong password", wrongPassword, engine_.get(), "imap: LOGIN failed",
       "[5] fetchIMAP - login error: imap: LOGIN failed"},
      {"no such mailbox", noMailbox, engine_.get(), "imap: SELECT failed",
       "[5] fetchIMAP - mailbox error: imap: SELECT failed"},
      {"connection refused", source("127.0.0.1:1"), engine_.get(),
       "dial tcp 127.0.0.1:1: Connection refused", "[5] fetchIMAP - connect error: dial tcp"},
  };
  for (auto& c : cases) {
    LogCapture log;
    auto r = fetchIMAP(callFor(*c.engine, "5"), c.s, {});
    ASSERT_FALSE(r) << c.name;
    // A message shorter than the expected beginning simply compares unequal; substr from 0 does
    // not throw.
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error)
        << c.name << ": " << r.error().message;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
  }
  // Insecure accepts the untrusted chain and still encrypts: the server
  // takes the login only over TLS.
  DataSource insecure = source(starttls_);
  insecure.Insecure = true;
  auto r = fetchIMAP(callFor(*plain_, "5"), insecure, {});
  ASSERT_TRUE(r) << r.error().message;
}

TEST_F(Imap, MarkSeenRefusesBadUidsBeforeConnecting) {
  struct Case {
    VarMap params;
    std::string payload;
    std::string error;
  } cases[] = {
      {{{"uid", Value(1234567.0)}}, "", "invalid or missing UID: 1.234567e+06"},
      {{{"uid", Value("0")}}, "", "invalid or missing UID: 0"},
      {{{"uid", Value("abc")}}, "", "invalid or missing UID: abc"},
      {{{"uid", Value("")}, {"n", Value("x7")}}, "{{n}}", "invalid or missing UID: x7"},
      {{{"uid", Value()}}, "", "invalid or missing UID: "},
      {{{"uid", Value("4294967296")}}, "", "invalid or missing UID: 4294967296"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Action a = markSeen("127.0.0.1:1");  // nothing listens: a connection would fail otherwise
    a.Payload = c.payload;
    Status st = Action_imap_mark_seen(callFor(*engine_, "9"), a, c.params);
    ASSERT_FALSE(st);
    // Compared in full: had the action tried to connect first, a connection error would stand here
    // instead.
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_TRUE(log.contains("[9] Action_imap_mark_seen - " + c.error));
  }
  // Now the UID is valid and the server exists, so the empty password is what remains to be
  // refused.
  Action a = markSeen(tls_);
  a.Password.clear();
  Status st = Action_imap_mark_seen(callFor(*engine_, "9"), a, {{"uid", Value("5")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "missing IMAP connection params");
  // LOGIN is not sent to a server that disables it; the error goes back
  // unlogged.
  LogCapture log;
  st = Action_imap_mark_seen(callFor(*engine_, "9"), markSeen(disabled_),
                             {{"uid", Value("5")}, {"user", Value(user_)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "server announces LOGINDISABLED: login refused");
  EXPECT_TRUE(log.lines().empty());
}

// Descriptors of this process without close-on-exec.
std::set<int> inheritableFds() {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename());
    int flags = ::fcntl(fd, F_GETFD);
    // A negative result means the descriptor is already closed, which can happen between the
    // listing and this call, so it is left out.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
  }
  return out;
}

TEST_F(Imap, ServerThatNeverAnswersTimesOutWithNoInheritableDescriptors) {
  // The socket listens but nobody accepts. The kernel still completes the connection from its
  // backlog, so the client gets past connecting and then waits for a greeting that never comes.
  UniqueFd srv(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(srv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(srv.get(), 4), 0);
  // The port was left at 0, which lets the kernel choose a free one; getsockname reads it back
  // into `sa` for the address below.
  socklen_t len = sizeof sa;
  ::getsockname(srv.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  // Taken before the thread starts, so that whatever the call opens shows up as a difference.
  const std::set<int> before = inheritableFds();
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  // Empty until the thread stores the outcome; it is read only after the join, which is what makes
  // that safe without a lock.
  std::optional<Result<VarMap>> r;
  std::thread call([&] {
    r = fetchIMAP(callFor(*engine_, "5"), source("127.0.0.1:" + std::to_string(ntohs(sa.sin_port))),
                  {});
  });
  // While the call waits for the greeting, its socket and the library's
  // own descriptors exist; none may reach a command the daemon starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // This must not be an ASSERT: returning here would destroy a thread that has not been joined,
  // and that ends the process.
  EXPECT_EQ(inheritableFds(), before);
  call.join();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(log.contains("[5] fetchIMAP - connect error: imap: "));
  // The lower bound shows that the call waited for its deadline instead of failing early, the
  // upper one that the deadline ended it. The margins of 1 and 10 seconds allow for timer
  // differences and a slow machine.
  EXPECT_GE(took, kMailTimeout - std::chrono::seconds(1));
  EXPECT_LT(took, kMailTimeout + std::chrono::seconds(10));
}

// --- Credentials and a peer that is another machine -------------------------
//
// Loopback peers may take a password in the clear, so this runs in a network
// namespace of its own where a documentation address (192.0.2.10) stands for
// another machine. The servers are scripted: no real server would offer
// LOGIN or AUTH in the clear to a remote client.

constexpr char kRemote[] = "192.0.2.10";

// Brings up loopback and gives it kRemote, in the current namespace.
bool addRemoteAddress() {
  // Carries no traffic; the interface ioctls just need some socket to act on.
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  // The present flags are read first so that setting IFF_UP leaves the others as they are.
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return false;
  ifreq addr{};
  // An alias label adds a second address, so loopback's own one is kept.
  std::strcpy(addr.ifr_name, "lo:1");
  auto* sin = reinterpret_cast<sockaddr_in*>(&addr.ifr_addr);
  sin->sin_family = AF_INET;
  ::inet_pton(AF_INET, kRemote, &sin->sin_addr);
  return ::ioctl(s.get(), SIOCSIFADDR, &addr) == 0;
}

// A one-connection-at-a-time server on kRemote:port answering each line with
// `answer(line)`; remembers every line it got.
class ScriptedServer {
 public:
  ScriptedServer(int port, std::string greeting,
                 std::function<std::string(const std::string&)> answer)
      : greeting_(std::move(greeting)), answer_(std::move(answer)) {
    // Socket and `ok_` are ready before the thread starts. If bind or listen fails the thread
    // starts all the same; its accept then fails and it ends, so the destructor can join in either
    // case.
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kRemote, &sa.sin_addr);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::listen(fd_.get(), 4) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket wakes a waiting accept4, which ends serve. A connection
  // already accepted is not touched, so the join waits until serve is done with it. The descriptor
  // is closed only after the join, when the thread no longer uses it.
  ~ScriptedServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  bool ok() const { return ok_; }
  // SMTP commands begin the line, while IMAP ones follow a tag and a space, as in "a1 LOGIN u pw";
  // hence the two tests. A word after a space further along in the line matches as well.
  bool saw(const std::string& prefix) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0 || l.find(" " + prefix) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void serve() {
    for (;;) {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Accept fails once the destructor has shut the socket down, and this is the way out of the
      // thread.
      if (!c) return;
      MailConnection conn(std::move(c));
      if (!conn.write(greeting_)) continue;
      bool inData = false;
      for (;;) {
        auto line = conn.readLine();
        if (!line) break;
        // Message lines after DATA are neither recorded nor answered one by one, so text in a mail
        // can't be taken for a command by saw. The lone dot ends the message and gets the one
        // reply.
        if (inData) {
          if (*line == ".") {
            inData = false;
            (void)conn.write("250 queued\r\n");
          }
          continue;
        }
        {
          // A scope of its own releases the lock before the reply is written, so saw does not wait
          // on the network. The line is recorded before it is answered, so a client that has its
          // answer finds the command in saw.
          std::lock_guard lock(mu_);
          lines_.push_back(*line);
        }
        if (line->rfind("DATA", 0) == 0) inData = true;
        std::string reply = answer_(*line);
        // An empty reply from the script hangs up; the server then waits for the next connection.
        if (reply.empty() || !conn.write(reply)) break;
      }
    }
  }

  std::string greeting_;
  std::function<std::string(const std::string&)> answer_;
  UniqueFd fd_;
  bool ok_ = false;
  // Guards `lines_`, which serve fills while the test's thread asks saw. The greeting and the
  // answer function need no lock, being set before the thread starts.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

std::string imapAnswer(const std::string& line) {
  // The tag is everything up to the first space and has to come back in the reply: "a1 SELECT
  // INBOX" gives tag a1 and command SELECT INBOX. The line must contain a space, since the substr
  // below throws past the end.
  std::string tag = line.substr(0, line.find(' '));
  std::string cmd = line.substr(tag.size() + 1);
  // Offers neither STARTTLS nor LOGINDISABLED, so only the client's own rule can hold the password
  // back.
  if (cmd.rfind("CAPABILITY", 0) == 0) return "* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n";
  if (cmd.rfind("SELECT", 0) == 0) return "* 0 EXISTS\r\n" + tag + " OK [READ-WRITE] done\r\n";
  // An empty search result lets a fetch succeed without a message, so no FETCH answer has to be
  // scripted.
  if (cmd.rfind("UID SEARCH", 0) == 0) return "* SEARCH\r\n" + tag + " OK done\r\n";
  if (cmd.rfind("LOGOUT", 0) == 0) return "* BYE bye\r\n" + tag + " OK done\r\n";
  return tag + " OK done\r\n";
}

std::string smtpAnswer(const std::string& line) {
  // AUTH is offered without STARTTLS, which leaves the client the choice between sending
  // credentials in the clear and giving up. The hyphen after the first 250 says that another line
  // follows.
  if (line.rfind("EHLO", 0) == 0) return "250-fake\r\n250 AUTH PLAIN\r\n";
  if (line.rfind("AUTH", 0) == 0) return "235 ok\r\n";
  if (line.rfind("DATA", 0) == 0) return "354 go on\r\n";
  if (line.rfind("QUIT", 0) == 0) return "221 bye\r\n";
  return "250 ok\r\n";
}

// Runs in a child inside its own network namespace; what went wrong, or
// empty.
std::string checkRemotePlaintext() {
  // Must come before the servers start: unshare moves only the calling thread, and threads created
  // later inherit its namespace. The SKIP prefix tells the parent that the environment does not
  // allow the test, as opposed to a failed check.
  if (::unshare(CLONE_NEWNET) != 0) return "SKIP unshare: " + errnoText(errno);
  if (!addRemoteAddress()) return "SKIP address: " + errnoText(errno);
  ScriptedServer imap(1143, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] fake\r\n", imapAnswer);
  ScriptedServer smtp(2525, "220 fake\r\n", smtpAnswer);
  if (!imap.ok() || !smtp.ok()) return "listen failed";
  Engine engine;
  std::string problems;
  // Collects findings as text, because a gtest failure recorded in the child would not reach the
  // parent's report. Later checks still run after one has failed.
  auto expect = [&](bool cond, const std::string& what) {
    if (!cond) problems += what + "\n";
  };

  DataSource s;
  s.Type = "imap";
  s.Address = std::string(kRemote) + ":1143";
  s.Username = "u";
  s.Password = "pw";
  auto r = fetchIMAP(callFor(engine, "1"), s, {});
  expect(!r && r.error().message == plaintextCredentialsRefused("the password"),
         "imap: plaintext login not refused");
  // The right error text alone is not enough: the password could have gone out before the refusal,
  // so the server's record is checked too.
  expect(!imap.saw("LOGIN"), "imap: LOGIN reached the server");
  // The counterpart with the same server and account: it shows that the refusal came from the rule
  // and not from a server that can't be logged in to.
  s.Insecure = true;
  r = fetchIMAP(callFor(engine, "1"), s, {});
  expect(r.has_value(), "imap insecure: " + (r ? std::string() : r.error().message));
  expect(imap.saw("LOGIN"), "imap insecure: no LOGIN");

  Action a;
  a.Type = "smtp";
  a.Address = std::string(kRemote) + ":2525";
  a.Username = "u";
  a.Password = "pw";
  a.From = "f@x.example";
  a.To = "t@x.example";
  Status st = Action_smtp(callFor(engine, "1"), a, {});
  expect(!st && st.error().message == plaintextCredentialsRefused("credentials"),
         "smtp: plaintext AUTH not refused");
  // MAIL is checked as well, since going on without logging in would be a wrong way to keep the
  // credentials back.
  expect(!smtp.saw("AUTH") && !smtp.saw("MAIL"), "smtp: AUTH or MAIL reached the server");
  a.Insecure = true;
  st = Action_smtp(callFor(engine, "1"), a, {});
  expect(st.has_value(), "smtp insecure: " + (st ? std::string() : st.error().message));
  expect(smtp.saw("AUTH PLAIN"), "smtp insecure: no AUTH");
  return problems;
}

TEST(MailCredentials, NeverCrossPlaintextToAnotherMachineUnlessInsecure) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The work is done in a child so that the new network namespace ends with it and the other tests
  // keep theirs.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    // The child reports only through the pipe and leaves with _exit, which runs no exit handlers
    // and does not flush output buffers copied from the parent a second time.
    std::string out = checkRemotePlaintext();
    [[maybe_unused]] ssize_t n = ::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  UniqueFd in(p[0]);
  // Reading ends when no write end is left open, which is why the parent closed its own first. It
  // comes before waitpid because a child blocked on a full pipe would never exit.
  auto out = readAll(in.get());
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(out);
  // A child that crashed may have written nothing, and an empty text means success below; the exit
  // status tells the two apart.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (out->rfind("SKIP", 0) == 0) {
    // With CI set a skip becomes a failure, so that the check can't drop out there unnoticed.
    if (std::getenv("CI")) FAIL() << *out;
    GTEST_SKIP() << *out;
  }
  EXPECT_EQ(*out, "");
}

}  // namespace
}  // namespace tq
