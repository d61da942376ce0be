/*
 * Runs the page's web server from the command line until a signal ends it. verbWeb parses the
 * listen address, blocks the stopping signals, tries the daemon once to catch a refused secret,
 * then draws the token and hands all settings to the server. After that the calling thread only
 * waits in sigwait, and every failure before that point returns an exit status.
 */
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>

#include "cli/client.h"
#include "cli/verb.h"
#include "cli/web/daemon_link.h"
#include "cli/web/request_rules.h"
#include "cli/web/server.h"

namespace tq::cli {

int verbWeb(Invocation& inv) {
  std::string listen = "127.0.0.1:8088";
  VerbArgs args(inv);
  args.option("listen", "ADDRESS:PORT",
              "Where to serve the page (default 127.0.0.1:8088; port 0: any free port)", listen)
      .describe(
          "Serves a page to watch the daemon from a browser: states and data\n"
          "records as they change, the triggers' health, the runs and each run's\n"
          "steps as a picture, why a trigger's events did or did not start runs;\n"
          "and buttons to fire a trigger, run a flow and follow it, and reload.\n"
          "It talks to the daemon with the secret of the configuration folder and\n"
          "prints the address to open, which holds a token drawn at start: every\n"
          "request must carry it. The page is served on the loopback address\n"
          "unless --listen names another (a numeric IPv4 or [IPv6] address).\n"
          "Runs until interrupted.");
  if (auto done = args.parse()) return *done;
  auto address = web::parseListenAddress(listen);
  if (!address) {
    return usageError(
        fmt::format("--listen needs ADDRESS:PORT with a numeric address, got '{}'", listen),
        inv.verb->name);
  }

  // Only sigwait below receives these; every thread started from here on
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, sig);
  // A blocked signal stays pending until sigwait takes it; unblocked, its default action would end
  // the process without running any destructor.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // With SIGPIPE ignored, a write to a peer that has gone fails with EPIPE instead of ending the
  // process.
  sigaction(SIGPIPE, &ignore, nullptr);

  // A wrong secret will not mend itself; a daemon that is not running yet
  // may start later, and the page says so until then.
  if (auto link = web::DaemonLink::open(inv.options); !link) {
    // The link's error is only a text, so a refused secret is recognised by comparing it with the
    // text linkError makes for that status. Any other failure falls through and the server still
    // starts.
    if (link.error() == web::linkError(kExitAuthFailed, inv.options.socketPath)) {
      return kExitAuthFailed;
    }
  }

  web::WebServer::Settings settings{inv.options, *address, web::drawToken()};
  if (settings.token.empty()) {
    std::fputs("trellquind: web: no random bytes for the token\n", stderr);
    return kExitFailed;
  }
  auto server = web::WebServer::start(std::move(settings));
  if (!server) {
    std::fputs(fmt::format("trellquind: web: {}\n", server.error().message).c_str(), stderr);
    return kExitFailed;
  }
  if (!address->loopback) {
    std::fputs(fmt::format("trellquind: web: serving on {}, which is not a loopback address: "
                           "whoever can reach it and holds the address below can use the page\n",
                           address->authority())
                   .c_str(),
               stderr);
  }
  printLine(fmt::format("Open {} (Ctrl-C stops)", (*server)->url()));
  int sig = 0;
  // A nonzero result is an error rather than a signal, so the wait is repeated; returning
  // afterwards destroys the server.
  while (sigwait(&signals, &sig) != 0) {
  }
  return kExitOk;
}

}  // namespace tq::cli
