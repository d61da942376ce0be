// The page's server of "trellquind web": the page itself, a small JSON API
// and an event stream, bridged to the daemon's control socket.
//
//   GET  /                  the page (with ?token= on the first load)
//   GET  /app.js, ...       its scripts, style sheet and icon
//   GET  /api/events        Server-Sent Events of the hub (hub.h)
//   GET  /api/trace?run=ID  the "trace" answer, with the configured shape of
//                           each flow in it under "flows"
//   GET  /api/why?trigger=ID  the "why" answer
//   GET  /api/flows         the configured flows' shapes ({"ok":true,"flows":{...}})
//   POST /api/trigger       {"trigger":ID,"vars":{...}}: the "trigger" answer
//   POST /api/run           {"flow":ID,"vars":{...}}: the run followed to its
//                           end, one JSON line per message ("follow_flow")
//   POST /api/reload        the "reload" answer
//
// Answers of the API are the daemon's ({"ok":true,...} or
// {"ok":false,"error":TEXT}); a request the rules refuse (request_rules.h)
// gets its HTTP status and a line of text. Every response forbids framing,
// sniffing and any script or style not served from here.
//
// One thread per HTTP connection: a handler may wait for the daemon, and an
// event stream waits for the next event, without holding up the others.
#pragma once

#include <memory>
#include <string>

#include "cli/web/request_rules.h"
#include "core/error.h"
#include "engine/cli.h"

namespace tq::web {

class WebServer {
 public:
  struct Settings {
    CommandLine options;  // the control socket and the configuration folder
    ListenAddress listen;
    std::string token;
  };

  // Listens and serves. Errors: "cannot listen on ADDRESS: REASON", the
  // library's load error, "cannot start the HTTP server".
  static Result<std::unique_ptr<WebServer>> start(Settings settings);

  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // "http://127.0.0.1:8088/?token=..."; with the port the kernel chose for 0.
  std::string url() const;

  struct Impl;

 private:
  explicit WebServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::web
