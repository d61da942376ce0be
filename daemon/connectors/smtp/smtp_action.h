// "smtp" actions (Action_smtp): one plain-text mail per call.
//
// The client speaks SMTP itself over mail_link: TLS from the start on port
// 465, otherwise in the clear with STARTTLS whenever the server offers it;
// the certificate is verified (chain, host name, SNI) unless the action says
// `insecure`. With both `username` and `password` set it authenticates with
// AUTH PLAIN and fails instead of sending the mail when the server offers no
// AUTH, or when the credentials would cross an unencrypted connection to
// another machine without `insecure`. Every connect and command has a 30 s
// limit.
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
Status Action_smtp(const CallContext& call, const Action& action, const VarMap& params);

class SmtpConnector final : public Connector {
 public:
  void install(Registry& registry) override { registry.addAction("smtp", Action_smtp); }
};

}  // namespace tq
