// "smtp" actions (Action_smtp): one plain-text mail per call.
//
// The client speaks SMTP itself over mail_link: TLS from the start on port
// 465, otherwise in the clear with STARTTLS whenever the server offers it;
// the certificate is verified (chain, host name, SNI) unless the action says
// `insecure`. With both `username` and `password` set it authenticates with
// AUTH PLAIN and fails instead of sending the mail when the server offers no
// AUTH, or when the credentials would cross an unencrypted connection to
// another machine without `insecure`.
//
// Bounds on what the server may do (docs/BUDGETS.md):
//   - the whole exchange, from connecting to QUIT, ends within the action's
//     `timeout` (30 s when unset or unreadable), however slowly the server
//     answers;
//   - one reply, all its lines together, may hold kSmtpReplyBudget bytes, or
//     the action's `max_size`; a longer one is refused (logged, counted in
//     the metrics) and fails the action.
// Server texts inside errors are cut to the record length.
//
// Thread-safety: any number of calls may run at once.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "config/records.h"
#include "core/error.h"
#include "core/value.h"
#include "engine/connector.h"

namespace tq {

// The most a server reply may hold by default: the longest replies (a list of
// extensions, a multi-line greeting) take a few hundred bytes.
inline constexpr size_t kSmtpReplyBudget = 64 * 1024;

// The Date header for `t` in the local time zone, English names whatever the
// locale: "Tue, 09 Dec 2025 18:05:00 +0100".
std::string mailDate(time_t t);

// The To and Bcc texts as a recipient list: split at ",", trimmed, empties
// dropped, in order.
std::vector<std::string> mailRecipients(const std::string& to, const std::string& bcc);

// The message text; CR and LF in header values become blanks.
std::string mailMessage(const std::string& from, const std::string& to, const std::string& subject,
                        const std::string& date, const std::string& body);

// The message as DATA carries it: every line ended by CRLF (a bare LF or CR
// becomes CRLF), a leading "." doubled, and the final ".".
std::string dataBlock(const std::string& message);

// Errors of its own (server and TLS texts appear as they come):
//   "missing required params (address: %s, to: %s, from: %s)"
//   "smtp: address %q contains CR or LF"
//   "smtp: server doesn't support AUTH"
//   "unexpected server challenge"
//   "smtp: reply of %d bytes is over the limit of %d bytes"
Status Action_smtp(const CallContext& call, const Action& action, const VarMap& params);

inline constexpr FieldInfo kSmtpFields[] = {
    {"address", "the server, host or host:port (port 587 when none)", true, true},
    {"username", "the user to log in as, when both it and password are set", false, true},
    {"password", "the user's password", false, true},
    {"from", "the sender", true, true},
    {"to", "the recipients, separated by commas", true, true},
    {"bcc", "further recipients, in no header", false, true},
    {"subject", "the subject", false, true},
    {"body", "the message text", false, true},
    {"insecure", "true: the server's certificate is not verified"},
    {"timeout", "the time limit of the exchange"},
};
inline constexpr FieldInfo kSmtpParams[] = {
    {"from", "replaces from when it is a non-empty text", false, true},
    {"to", "replaces to when it is a non-empty text", false, true},
    {"bcc", "replaces bcc when it is a non-empty text", false, true},
    {"subject", "replaces subject when it is a non-empty text", false, true},
    {"body", "replaces body when it is a non-empty text", false, true},
    {"date", "the Date header when it is a non-empty text"},
};

class SmtpConnector final : public Connector {
 public:
  void install(Registry& registry) override {
    registry.describe({.name = "smtp",
                       .kind = TypeKind::Action,
                       .description = "sends a mail",
                       .fields = kSmtpFields,
                       .params = kSmtpParams});
    registry.addAction("smtp", Action_smtp);
  }
};

}  // namespace tq
