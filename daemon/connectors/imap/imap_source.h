// IMAP mailboxes as a queue of unread mail: the "imap" data source
// (fetchIMAP) takes the first unread message without marking it, and the
// "imap_mark_seen" action sets \Seen on one message by UID.
//
// Each call opens its own connection (libetpan) and logs out at the end:
//   - port 993: TLS from the start; any other port: in the clear, upgraded
//     with STARTTLS whenever the server offers it;
//   - the certificate chain the server hands over is checked with GnuTLS
//     against the system store and the daemon's extra CA file, for the
//     server's host name or address (SNI is sent for names), unless the
//     source or action says `insecure`;
//   - LOGIN is never sent when the server announces LOGINDISABLED, nor in
//     the clear to another machine unless `insecure` is set;
//   - connecting and every command have a 30 s limit.
//
// Thread-safety: any number of calls may run at once.
#pragma once

#include <string>

#include "config/records.h"
#include "core/error.h"
#include "core/value.h"
#include "engine/connector.h"

namespace tq {

// Errors of its own (server and library texts appear as they come):
//   "missing required params (address: %s, username: %s, password: %s)"
//   "message vanished before fetch"
//   "server announces LOGINDISABLED: login refused"
Result<VarMap> fetchIMAP(const CallContext& call, const DataSource& source, const VarMap& params);

// Errors: "invalid or missing UID: %s", "missing IMAP connection params",
// and those of the connection and commands.
Status Action_imap_mark_seen(const CallContext& call, const Action& action, const VarMap& params);

// The result variables a message body gives (the body variables of the
// source): MIME parts nested by media type, or, for a body that is not a
// readable message, the extracted values at the top level. Logs per run.
void addBodyVariables(const std::string& runId, std::string_view body, std::string_view format,
                      std::string_view pattern, std::string_view delimiter, VarMap& result,
                      RegexSlot* patternCache = nullptr);

class ImapConnector final : public Connector {
 public:
  void install(Registry& registry) override {
    registry.addFetcher("imap", fetchIMAP, FetchParams::None);
    registry.addAction("imap_mark_seen", Action_imap_mark_seen);
  }
};

}  // namespace tq
