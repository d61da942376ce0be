// trellquind: the automation daemon; with -e its command-line flow client, and
// with a verb (cli/verbs.inc) its command-line client.
#include <malloc.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/verb.h"
#include "connectors/wiring.h"
#include "control/control_surface.h"
#include "control/flow_client.h"
#include "control/service_notify.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sys.h"
#include "engine/cli.h"
#include "engine/engine.h"
#include "runas/privileged.h"

namespace {

// Ends the process with `status`, through _Exit: the client modes and a
// daemon whose owners have stopped and joined their threads (see runDaemon).
// Static destructors are not run: the libraries loaded on first use are
// never unloaded, and the state they keep for the process (curl, mosquitto,
// the buses) has no orderly teardown.
[[noreturn]] void exitNow(int status) {
  tq::stopBufferedLog();  // writes what waits and joins the writer
  tq::flushLog();
  std::fflush(nullptr);
  std::_Exit(status);
}

tq::EngineOptions engineOptions(const tq::CommandLine& cl) {
  tq::EngineOptions o;
  o.configPathStatic = cl.configDir;
  o.socketPath = cl.socketPath;
  o.extraCaFile = cl.caFile;
  o.stateDir = cl.stateDir;
  return o;
}

std::string_view jsonKind(const tq::Value& v) {
  switch (v.kind()) {
    case tq::Kind::Null:
      return "null";
    case tq::Kind::Bool:
      return "boolean";
    case tq::Kind::String:
      return "string";
    case tq::Kind::List:
      return "array";
    default:
      return "number";
  }
}

int runClient(const tq::CommandLine& cl) {
  auto vars = tq::decodeJson(cl.vars);
  if (!vars || !vars->isMap()) {
    std::string why = vars ? fmt::format("expected a JSON object, got {}", jsonKind(*vars))
                           : vars.error().message;
    std::fputs(fmt::format("invalid variables JSON: {}\n", why).c_str(), stderr);
    return 1;
  }
  tq::Engine engine(engineOptions(cl));
  // Without a user the secret stays empty and the daemon refuses the
  // request; the client reports that.
  if (!cl.configDir.empty()) {
    (void)engine.SetUser(cl.configDir);
  } else {
    (void)engine.DiscoverUser();
  }
  (void)engine.LoadSecret();
  return tq::execFlow(cl.socketPath, engine.SharedSecret(), cl.flowId, vars->asMap());
}

// Reloads the configuration on a thread of its own whenever it is woken,
// so that the main thread goes on waiting for signals (SIGTERM during a long
// reload still stops the daemon). Wake-ups that come during a reload make
// one more reload after it. Owns its thread: stop() ends it after the reload
// under way, and joins it.
class HangupReloader {
 public:
  explicit HangupReloader(tq::Engine& engine)
      : engine_(engine), wakeFd_(eventfd(0, EFD_CLOEXEC)), stopFd_(eventfd(0, EFD_CLOEXEC)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      // Out of threads: a hang-up then reloads on the thread that waits for
      // signals, which is all the daemon loses.
      tq::logf("onHangup - cannot start the reload task, reloading in place: {}", e.what());
    }
  }
  ~HangupReloader() { stop(); }
  HangupReloader(const HangupReloader&) = delete;
  HangupReloader& operator=(const HangupReloader&) = delete;

  void wake() {
    if (!thread_.joinable()) {
      reload();
      return;
    }
    post(wakeFd_);
  }
  void stop() {
    if (!thread_.joinable()) return;
    post(stopFd_);
    thread_.join();
  }

 private:
  static void post(const tq::UniqueFd& fd) {
    uint64_t one = 1;
    (void)!write(fd.get(), &one, sizeof one);
  }
  void run() {
    for (;;) {
      pollfd fds[] = {{wakeFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      uint64_t count = 0;
      if (read(wakeFd_.get(), &count, sizeof count) != sizeof count) continue;
      reload();
    }
  }
  void reload() {
    tq::logLine("onHangup - reloading");
    (void)tq::reloadAnnounced(engine_);
  }

  tq::Engine& engine_;
  const tq::UniqueFd wakeFd_;
  const tq::UniqueFd stopFd_;
  std::thread thread_;
};

// SIGHUP: reload the configuration like the control socket's "reload".
void onHangup(HangupReloader& reloader) { reloader.wake(); }

// How long, when the daemon stops, shell commands get to end after SIGTERM;
// then how long control requests under way (a reload, a polkit question) and
// flow runs get to end.
constexpr std::chrono::milliseconds kCommandGrace{1000};
constexpr std::chrono::milliseconds kRequestGrace{300};
constexpr std::chrono::milliseconds kRunGrace{300};

int runDaemon(const tq::CommandLine& cl) {
  // Block the signals the daemon handles before any thread exists, so that
  // every thread inherits the mask and only sigwait below receives them.
  // SIGHUP, SIGUSR1 and SIGQUIT would end the process by default.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGQUIT}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a closed pipe or socket (standard error included) fails with
  // EPIPE instead of ending the process. Commands get the default back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  tq::startBufferedLog();
  // Fixed thresholds: by default the allocator raises both each time a large
  // block is freed, and then keeps up to twice that much free at the top of
  // every thread arena for good, which malloc_trim does not hand back.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  auto engine = std::make_unique<tq::Engine>(engineOptions(cl));
  tq::ConnectorOptions connectors;
  connectors.input.byPathDir = cl.inputDevices;
  connectors.dbus.sessionBusPattern = cl.sessionBus;
  connectors.dbus.systemBusAddress = cl.systemBus;
  tq::wireConnectors(*engine, connectors);
  engine->setControlSurface(tq::makeControlSurface(cl.systemBus));
  // Before anything can run a command or update the run-as list.
  tq::recoverPrivilegedConfig(*engine);
  if (auto st = engine->Start(); !st) {
    tq::logf("Failed to start engine: {}", st.error().message);
    // Nothing ran yet but the control surface: it goes with the engine.
    engine.reset();
    exitNow(1);
  }
  tq::logLine("Trellquin daemon listening for configuration...");
  tq::notifyReady();
  HangupReloader reloader(*engine);

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGHUP) onHangup(reloader);
    // SIGUSR1 and SIGQUIT: ignored.
  }
  tq::logLine("Signal received, shutting down...");
  tq::notifyStopping();

  // Every thread has an owner, stopped here in turn: the reloader, the
  // trigger families and the broadcast queue (Stop), the control socket
  // (its connections end, its loop is joined, its file removed), the shell
  // commands (with what they started in their process group), then the flow
  // runs, which are never cancelled. When the runs and the control requests
  // end in time, destroying the engine joins every remaining thread (the
  // families' tasks, the run pool, the control socket's workers). A run that
  // outlasts its grace (a long "wait" step) ends with the process instead.
  reloader.stop();
  engine->Stop();
  bool ended = engine->controlSurface()->StopServing(kRequestGrace);
  engine->StopConnectors(kCommandGrace);
  ended = engine->waitForRuns(kRunGrace) && ended;
  if (ended) engine.reset();
  exitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cl = tq::parseCommandLine(args);
  if (!cl) {  // -h and -version (status 0, standard output) need nothing loaded
    std::fputs(cl.error().text.c_str(), cl.error().status == 0 ? stdout : stderr);
    return cl.error().status;
  }
  mosquitto_lib_init();
  // -e keeps its own behaviour: the words after it are ignored.
  if (!cl->flowId.empty()) exitNow(runClient(*cl));
  if (!cl->words.empty()) exitNow(tq::cli::runVerb(*cl, cl->words));
  runDaemon(*cl);
}
