// IMAP mailboxes as a queue of unread mail: the "imap" data source
// (fetchIMAP) takes the first unread message without marking it, and the
// "imap_mark_seen" action sets \Seen on one message by UID.
//
// Each call opens its own connection and logs out at the end. libetpan
// speaks IMAP over a connection of mail_link's (plain or TLS):
//   - port 993: TLS from the start; any other port: in the clear, upgraded
//     with STARTTLS whenever the server offers it (nothing the server sent
//     in the clear behind its answer may be taken into the TLS session);
//   - the certificate chain is checked with GnuTLS against the system store
//     and the daemon's extra CA file, for the server's host name or address
//     (SNI is sent for names), unless the source or action says `insecure`;
//   - LOGIN is never sent when the server announces LOGINDISABLED, nor in
//     the clear to another machine unless `insecure` is set.
//
// Bounds on what the server may do (docs/BUDGETS.md). The library reads
// through that connection, which judges every byte before handing it over:
//   - the whole exchange, from connecting to LOGOUT, ends within the
//     source's or action's `timeout` (30 s when unset or unreadable),
//     however slowly the server answers;
//   - a literal (the message, or a text the server sends as one) may hold
//     kImapMessageBudget bytes, or `max_size`; it is refused on its
//     announcement, before anything is allocated for it;
//   - a response line outside literals (the greeting, the UID SEARCH answer)
//     may hold the line budget: kImapLineBudget, or an eighth of `max_size`
//     when that is more;
//   - all of a command's response together may hold twice the line budget,
//     and the answer to the UID FETCH the message budget besides.
// What goes over is refused (logged, counted in the metrics) and fails the
// call; the session is then dropped without LOGOUT. Server texts inside
// errors are cut to the record length.
//
// Thread-safety: any number of calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/records.h"
#include "core/error.h"
#include "core/value.h"
#include "engine/connector.h"

namespace tq {

// A message of a mailbox used as a queue of notices, with a few small
// attachments. The daemon holds a message about three times over while its
// values are taken (the message, and the body and arg0 of a part), so one
// fetch at this size stays well inside a phone's share for the daemon.
inline constexpr size_t kImapMessageBudget = 4 * 1024 * 1024;
// A response line: the UID SEARCH answer of about 140 000 unread messages,
// which the library holds as a list of some 11 MiB.
inline constexpr size_t kImapLineBudget = 1024 * 1024;

// The budgets of one exchange, from the source's or action's `max_size`.
struct ImapLimits {
  size_t literal;  // one literal
  size_t line;     // one response line outside literals
};
ImapLimits imapLimits(int32_t maxSize);

// Follows what the server sends, byte by byte, and tells the first budget
// it goes over: a literal by the size its announcement ("{N}" or "~{N}" at
// the end of a line) gives, before any of it arrives; a line outside
// literals by its bytes up to its line feed; a command's response by the
// bytes since the command went out (startResponse). Literal bytes are not
// looked into.
class ImapInputBudget {
 public:
  struct Over {
    std::string_view what;  // "literal", "line" or "response"
    uint64_t size;          // announced, or read when the budget was passed
    uint64_t limit;
  };

  explicit ImapInputBudget(ImapLimits limits) : limits_(limits), responseLimit_(2 * limits.line) {}

  // A command went out: its response starts and may hold `limit` bytes.
  void startResponse(uint64_t limit) {
    responseBytes_ = 0;
    responseLimit_ = limit;
  }
  // Takes the next bytes from the server.
  std::optional<Over> take(std::string_view data);

 private:
  enum class Brace { None, Open, Digits, Closed, ClosedCr };

  ImapLimits limits_;
  uint64_t responseLimit_;
  uint64_t responseBytes_ = 0;
  uint64_t lineBytes_ = 0;
  uint64_t literalLeft_ = 0;
  Brace brace_ = Brace::None;
  uint64_t announced_ = 0;
};

// Errors of its own (server and library texts appear as they come):
//   "missing required params (address: %s, username: %s, password: %s)"
//   "message vanished before fetch"
//   "server announces LOGINDISABLED: login refused"
//   "imap: %s of %d bytes is over the limit of %d bytes"
//   "imap: read: i/o timeout" (and the other failures of the connection)
//   "cannot load libetpan (libetpan20): %s" (logged as a connect error)
Result<VarMap> fetchIMAP(const CallContext& call, const DataSource& source, const VarMap& params);

// Errors: "invalid or missing UID: %s", "missing IMAP connection params",
// libetpan's load error, and those of the connection and commands.
Status Action_imap_mark_seen(const CallContext& call, const Action& action, const VarMap& params);

// The result variables a message body gives (the body variables of the
// source): MIME parts nested by media type, or, for a body that is not a
// readable message, the extracted values at the top level. Logs per run
// (libetpan's load error as a body parse error, leaving `result` as it is).
void addBodyVariables(const std::string& runId, std::string_view body, std::string_view format,
                      std::string_view pattern, std::string_view delimiter, VarMap& result,
                      RegexSlot* patternCache = nullptr);

inline constexpr FieldInfo kImapSourceFields[] = {
    {"address", "the server, host or host:port (port 993 when none)", true},
    {"username", "the user to log in as", true},
    {"password", "the user's password", true},
    {"path", "the mailbox; empty: INBOX"},
    {"insecure", "true: the server's certificate is not verified"},
    {"format", "how the body is read; empty: raw; \"none\" or \"null\": not read"},
    {"pattern", "the regular expression of the \"regex\" format"},
    {"delimiter", "the separator of the \"csv\" format"},
};
inline constexpr FieldInfo kImapActionFields[] = {
    {"address", "the server, host or host:port (port 993 when none)", true, true},
    {"username", "the user to log in as", true, true},
    {"password", "the user's password", true, true},
    {"path", "the mailbox; empty: INBOX", false, true},
    {"insecure", "true: the server's certificate is not verified"},
    {"payload", "the message's UID when no uid parameter is given", false, true},
};
inline constexpr FieldInfo kImapActionParams[] = {
    {"uid", "the UID of the message to mark seen"},
};

class ImapConnector final : public Connector {
 public:
  void install(Registry& registry) override {
    registry.describe({.name = "imap",
                       .kind = TypeKind::DataSource,
                       .readable = true,
                       .description = "reads the oldest unread message of a mailbox (has_message, "
                                      "uid, subject, date, from, to, remaining, ...)",
                       .fields = kImapSourceFields});
    registry.describe({.name = "imap_mark_seen",
                       .kind = TypeKind::Action,
                       .description = "marks a message seen",
                       .fields = kImapActionFields,
                       .params = kImapActionParams});
    registry.addFetcher("imap", fetchIMAP, FetchParams::None);
    registry.addAction("imap_mark_seen", Action_imap_mark_seen);
  }
};

}  // namespace tq
