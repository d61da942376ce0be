/*
 * Sends one plain-text mail by speaking SMTP over a MailConnection. Action_smtp expands the
 * settings, builds the message, connects, and then walks the dialogue in a fixed order: greeting,
 * EHLO, STARTTLS with a second EHLO where offered, AUTH, MAIL, RCPT, DATA, QUIT. The client class
 * sends commands, gathers multi-line replies within a byte budget and remembers the extensions
 * from the last EHLO, on which the later steps depend. A failure before QUIT ends the call with an
 * error, and leaving the function closes the connection.
 */
#include "connectors/smtp/smtp_action.h"

#include <set>

#include "connectors/smtp/mail_link.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/budget.h"
#include "engine/engine.h"
#include "shaping/template.h"

namespace tq {

namespace {

// Indexed by tm_wday, where 0 is Sunday, so the order must stay as it is.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Turns three bytes into four characters of 6 bits each. The uint8_t casts matter because a plain
// char may be signed, and a byte from 0x80 up would then spill ones over its neighbours' bits.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left over: missing bits count as zero and "=" fills the group to four
  // characters. "Hi" is 0x48 0x69, so v is 0x486900, the 6-bit groups are 18, 6 and 36, and the
  // result is "SGk=".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A line break left in a value would end its header early and turn the rest into another header or
// the body. A CRLF pair becomes two blanks, as each character is replaced on its own.
std::string headerValue(std::string v) {
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// One server reply: its code and its lines (without the code) joined by LF.
struct Reply {
  // 0 means that no line has been read yet; reply() relies on this to tell the first line from the
  // later ones.
  int code = 0;
  std::string text;
  // The server's words as an error, cut for the logs and records that keep
  // it.
  std::string error() const { return fmt::format("{} {}", code, cutText(text)); }
};

// Who reads the replies, for the refusal of one over its budget.
struct ReplyBudget {
  // Held by reference, so the observer has to outlive the client.
  Observer& observer;
  std::string actionId;
  size_t limit;
};

// Owns the connection for one exchange. Call expectReply() for the greeting first, then hello(),
// since offers() answers from what the last hello() stored.
class SmtpClient {
 public:
  SmtpClient(MailConnection conn, ReplyBudget budget)
      : conn_(std::move(conn)), budget_(std::move(budget)) {}
  // Runs on each return from Action_smtp once the client exists, so the error paths need no close
  // of their own.
  ~SmtpClient() { conn_.close(); }

  MailConnection& conn() { return conn_; }

  // One reply, all its lines together within the reply budget (bytes as
  // the server sent them, line ends included). Reading stops one byte past
  // the budget.
  Result<Reply> reply() {
    Reply r;
    size_t used = 0;
    for (;;) {
      size_t consumed = 0;
      // The line may take only what earlier lines left of the budget. readLine() doesn't count the
      // line feed in its limit, so a line can still end one byte over; the check on `used` below
      // catches that.
      auto line = conn_.readLine(budget_.limit - used, &consumed);
      if (!line && line.error().message == "line too long") {
        return std::unexpected(refuse(budget_.limit + 1));
      }
      if (!line) return std::unexpected(line.error());
      used += consumed;
      if (used > budget_.limit) return std::unexpected(refuse(used));
      // Accepts three digits alone, or followed by a blank (last line) or "-" (more to come). This
      // must come before std::stoi, which throws on text that is no number.
      if (line->size() < 3 || !std::isdigit(uint8_t((*line)[0])) ||
          !std::isdigit(uint8_t((*line)[1])) || !std::isdigit(uint8_t((*line)[2])) ||
          (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-')) {
        return fail("smtp: malformed reply: " + cutText(*line));
      }
      int code = std::stoi(line->substr(0, 3));
      // The lines of one reply have to carry the same code; a change midway means the replies
      // can't be told apart reliably.
      if (r.code != 0 && code != r.code) return fail("smtp: malformed reply: " + cutText(*line));
      r.code = code;
      if (!r.text.empty()) r.text += '\n';
      if (line->size() > 4) r.text += line->substr(4);
      if (line->size() <= 3 || (*line)[3] == ' ') return r;
    }
  }

  // Sends `line` and reads the reply; an error unless its code is `expect`
  // (or, with expect < 10, starts with that digit).
  Result<Reply> cmd(int expect, const std::string& line) {
    if (auto w = conn_.write(line + "\r\n"); !w) return std::unexpected(w.error());
    return expectReply(expect);
  }

  // Used without cmd() where the awaited reply doesn't answer a command line: the greeting, and
  // the verdict after the message data. An `expect` of 2 takes 250 and 251 alike, since the code
  // divided by 100 is 2.
  Result<Reply> expectReply(int expect) {
    auto r = reply();
    if (!r) return r;
    bool ok = expect < 10 ? r->code / 100 == expect : r->code == expect;
    if (!ok) return fail(r->error());
    return r;
  }

  Status hello() {
    // Forgets the earlier offers, so after STARTTLS only what the server says inside TLS counts,
    // and after a fallback to HELO nothing is offered.
    ext_.clear();
    if (auto w = conn_.write("EHLO localhost\r\n"); !w) return w;
    auto r = reply();
    if (!r) return std::unexpected(r.error());
    if (r->code != 250) {
      // A server without extensions: plain HELO, nothing offered.
      auto h = cmd(250, "HELO localhost");
      if (!h) return std::unexpected(h.error());
      return {};
    }
    // The first line is the server's greeting and is skipped; from each later one the first word
    // is kept in upper case. "hello\nSize 1000\nAUTH PLAIN" gives SIZE and AUTH, so offers() must
    // be asked in upper case and without parameters.
    size_t start = 0;
    bool first = true;
    while (start <= r->text.size()) {
      size_t end = r->text.find('\n', start);
      if (end == std::string::npos) end = r->text.size();
      if (!first) {
        std::string line = r->text.substr(start, end - start);
        std::string key = line.substr(0, line.find(' '));
        for (char& c : key) c = static_cast<char>(std::toupper(uint8_t(c)));
        ext_.insert(key);
      }
      first = false;
      start = end + 1;
    }
    return {};
  }

  bool offers(const std::string& ext) const { return ext_.count(ext) != 0; }

 private:
  // Logs and counts a reply of `size` bytes that went over its budget; the
  // exchange ends there.
  Error refuse(size_t size) {
    refuseOverBudget(budget_.observer, "smtp", budget_.actionId, "reply", size, budget_.limit);
    return Error(
        fmt::format("smtp: reply of {} bytes is over the limit of {} bytes", size, budget_.limit));
  }

  MailConnection conn_;
  ReplyBudget budget_;
  std::set<std::string> ext_;
};

// A step parameter that is a non-empty text, else the field; expanded.
std::string resolve(const VarMap& params, const char* key, const std::string& field) {
  // A parameter that is absent, empty or not a text falls back to the action's field, so a step
  // can't blank a field by passing "". Whichever is chosen is then expanded.
  auto it = params.find(key);
  const std::string& raw =
      it != params.end() && it->second.isString() && !it->second.asString().empty()
          ? it->second.asString()
          : field;
  return expandByTemplate(raw, params);
}

}  // namespace

std::string mailDate(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  // Minutes east of UTC. The sign is taken off first so that division and remainder work on a
  // positive number: -12600 seconds is -210 minutes, printed as "-0330".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, off / 60, off % 60);
}

std::vector<std::string> mailRecipients(const std::string& to, const std::string& bcc) {
  // The added comma keeps the last To apart from the first Bcc; if either text is empty, the empty
  // piece is dropped below. "a, ,b" and "c" give a, b, c. Duplicates stay.
  std::string all = to + "," + bcc;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string_view piece = trimSpace(std::string_view(all).substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// Bcc isn't a parameter here, so those recipients appear only in the RCPT commands. The body goes
// in unchanged, as dataBlock() settles its line ends later.
std::string mailMessage(const std::string& from, const std::string& to, const std::string& subject,
                        const std::string& date, const std::string& body) {
  return fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\nMIME-Version: 1.0\r\nContent-Type: "
      "text/plain; charset=\"utf-8\"\r\n\r\n{}",
      headerValue(from), headerValue(to), headerValue(subject), headerValue(date), body);
}

// Doubling a leading "." keeps a body line of a single dot from ending the mail early; the
// receiver removes the extra one. "a\n.b" becomes "a\r\n..b\r\n.\r\n".
std::string dataBlock(const std::string& message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      // Steps over the LF of a CRLF pair, which would otherwise count as a second line end.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  // The closing dot must stand on a line of its own, so an unfinished last line is ended first. A
  // message that already ends in a line break gets no extra blank line.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

Status Action_smtp(const CallContext& call, const Action& action, const VarMap& params) {
  const std::string& run = call.runId;
  const std::string address = expandByTemplate(action.Address, params);
  const std::string username = expandByTemplate(action.Username, params);
  const std::string password = expandByTemplate(action.Password, params);
  const std::string from = resolve(params, "from", action.From);
  const std::string to = resolve(params, "to", action.To);
  const std::string bcc = resolve(params, "bcc", action.Bcc);
  const std::string subject = resolve(params, "subject", action.Subject);
  const std::string body = resolve(params, "body", action.Body);

  // Tested after expansion, so a template that yields nothing is caught before any connection is
  // made. `to` is required even when `bcc` is set.
  if (address.empty() || to.empty() || from.empty()) {
    Error e(
        fmt::format("missing required params (address: {}, to: {}, from: {})", address, to, from));
    logf("[{}] Action_smtp - {}", run, e.message);
    return std::unexpected(e);
  }
  const ServerAddress server = serverAddress(address, "587");
  const std::vector<std::string> recipients = mailRecipients(to, bcc);

  std::string date;
  // Unlike the other parameters, the date is taken as it stands, without template expansion.
  if (auto it = params.find("date");
      it != params.end() && it->second.isString() && !it->second.asString().empty()) {
    date = it->second.asString();
  } else {
    date = mailDate(std::time(nullptr));
  }
  const std::string message = mailMessage(from, to, subject, date, body);
  // With only one of the two set, the mail goes out without a login.
  const bool withAuth = !username.empty() && !password.empty();
  const std::string& caFile = call.engine.options().extraCaFile;
  // The whole exchange, from connecting to QUIT, ends by this.
  const Deadline deadline = MailClock::now() + mailTimeLimit(action.Timeout);
  const ReplyBudget budget{
      call.engine.observer(), action.ID,
      action.MaxSize > 0 ? static_cast<size_t>(action.MaxSize) : kSmtpReplyBudget};

  // Empty until a socket exists. The port 465 branch fills it with TLS already running, and the
  // lambda below dials only if it is still empty.
  std::optional<SmtpClient> client;
  if (server.port == "465") {
    auto fd = dialTcp(server.host, server.port, deadline);
    Status tls = fd ? Status{} : Status(std::unexpected(fd.error()));
    if (fd) {
      client.emplace(MailConnection(std::move(*fd), deadline), budget);
      tls = client->conn().startTls(server.host, action.Insecure, caFile);
    }
    if (!tls) {
      logf("[{}] Action_smtp - TLS dial error: {}", run, tls.error().message);
      return tls;
    }
  }
  Status connected = [&]() -> Status {
    if (!client) {
      auto fd = dialTcp(server.host, server.port, deadline);
      if (!fd) return std::unexpected(fd.error());
      client.emplace(MailConnection(std::move(*fd), deadline), budget);
    }
    // The server speaks first, so its 220 has to be read before EHLO, or each later reply would be
    // matched to the wrong command.
    if (auto g = client->expectReply(220); !g) return std::unexpected(g.error());
    if (auto h = client->hello(); !h) return h;
    if (!client->conn().encrypted() && client->offers("STARTTLS")) {
      if (auto s = client->cmd(220, "STARTTLS"); !s) return std::unexpected(s.error());
      if (auto t = client->conn().startTls(server.host, action.Insecure, caFile); !t) return t;
      // Asks again because the extensions may differ once encrypted; a server may offer AUTH only
      // then.
      if (auto h = client->hello(); !h) return h;
    }
    return {};
  }();
  if (!connected) {
    logf("[{}] Action_smtp - connection error: {}", run, connected.error().message);
    return connected;
  }

  if (withAuth) {
    Status auth = [&]() -> Status {
      if (!client->offers("AUTH")) return fail("smtp: server doesn't support AUTH");
      // Judged on the connection as it is now, after any STARTTLS, and before the write, because
      // the AUTH command itself carries the password.
      if (!credentialsMayCross(client->conn().encrypted(), client->conn().loopbackPeer(),
                               action.Insecure)) {
        return fail(plaintextCredentialsRefused("credentials"));
      }
      // PLAIN is an identity to act as, the user and the password, separated by NUL bytes; the
      // first is left empty. The NULs are added as characters because a "\0" literal would append
      // nothing.
      std::string initial = std::string(1, '\0') + username + '\0' + password;
      if (auto w = client->conn().write("AUTH PLAIN " + base64(initial) + "\r\n"); !w) return w;
      // Read with reply() rather than expectReply(), as 334 needs an answer of its own before the
      // call fails.
      auto r = client->reply();
      if (!r) return std::unexpected(r.error());
      if (r->code == 334) {
        // The PLAIN response went with the command: a challenge now is not
        // part of the mechanism. Cancel the exchange.
        (void)client->cmd(5, "*");
        return fail("unexpected server challenge");
      }
      if (r->code != 235) return fail(r->error());
      return {};
    }();
    if (!auth) {
      logf("[{}] Action_smtp - auth error: {}", run, auth.error().message);
      return auth;
    }
  }

  // A line break in an address would end the command and have the rest read as a further command.
  auto checkAddress = [](const std::string& a) -> Status {
    if (hasLineBreak(a)) return fail("smtp: address " + quote(a) + " contains CR or LF");
    return {};
  };
  if (auto c = checkAddress(from); !c) return c;
  std::string mail = "MAIL FROM:<" + from + ">";
  // Added only when offered, since a server without the extension may reject the parameter.
  if (client->offers("8BITMIME")) mail += " BODY=8BITMIME";
  if (auto r = client->cmd(250, mail); !r) return std::unexpected(r.error());
  for (const auto& rcpt : recipients) {
    if (auto c = checkAddress(rcpt); !c) return c;
    // One refused recipient fails the whole call; as DATA hasn't been sent yet, nobody gets the
    // mail.
    if (auto r = client->cmd(2, "RCPT TO:<" + rcpt + ">"); !r) return std::unexpected(r.error());
  }
  if (auto r = client->cmd(354, "DATA"); !r) return std::unexpected(r.error());
  if (auto w = client->conn().write(dataBlock(message)); !w) return w;
  // This 250 is the server's acceptance of the mail. The outcome of QUIT is ignored, because a
  // failure there no longer changes that and reporting it could lead to a second sending.
  if (auto r = client->expectReply(250); !r) return std::unexpected(r.error());
  (void)client->cmd(221, "QUIT");
  // Counts Bcc recipients and duplicates too.
  logf("[{}] Action_smtp - success: email sent to {} recipients", run, recipients.size());
  return {};
}

}  // namespace tq
