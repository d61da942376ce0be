// The control socket's requests: what each command does and answers. Quick
// ones are answered on the event loop at once; a reload and an update of the
// run-as list run on the server's pool, and their connection takes its next
// request once the answer is out.
#include <fmt/format.h>

#include "control/observe_commands.h"
#include "control/polkit.h"
#include "control/service_notify.h"
#include "control/unix_socket.h"
#include "core/log.h"
#include "core/version.h"
#include "runas/privileged.h"

namespace tq {

namespace {

// "[alice bob]", as a list of names prints in the log.
std::string listText(const RunAsList& names) {
  std::string s = "[";
  if (names) {
    for (size_t i = 0; i < names->size(); ++i) {
      if (i > 0) s += ' ';
      s += (*names)[i];
    }
  }
  s += ']';
  return s;
}

SocketResponse failure(std::string error) {
  SocketResponse r;
  r.error = std::move(error);
  return r;
}

SocketResponse success() {
  SocketResponse r;
  r.ok = true;
  return r;
}

}  // namespace

void UnixSocketServer::processSocketCommand(Connection& c, const SocketRequest& request) {
  const std::string& cmd = request.cmd;
  if (cmd == "ping") {
    SocketResponse response = success();
    response.data["system"] = VarMap{{"pong", Value(true)}};
    return answer(c, response);
  }
  if (cmd == "version") {
    SocketResponse response = success();
    response.data["system"] = VarMap{{"version", Value(std::string(buildVersion()))}};
    return answer(c, response);
  }
  if (auto line = observeCommand(*engine_, request)) return answer(c, *line);
  if (cmd == "listen") {
    if (!c.listening) {
      if (limits_.full(c.uid(), PeerLimits::Kind::Subscription)) {
        limits_.reportFull(c.uid(), PeerLimits::Kind::Subscription);
        return answer(c, failure("too many subscriptions"));
      }
      addListener(c);
    }
    return answer(c, success());
  }
  if (cmd == "get_states") {
    SocketResponse response = success();
    response.states = engine_->GetStates();
    return answer(c, response);
  }
  if (cmd == "get_data") {
    SocketResponse response = success();
    response.data = engine_->GetData();
    return answer(c, response);
  }
  if (cmd == "trigger") {
    if (request.trigger.empty()) return answer(c, failure("missing trigger"));
    logf("handleUnixConn - executing trigger {}", request.trigger);
    const std::string runId = Engine::NewRunID();
    // Answered at once, without checking that the trigger exists; the runs
    // only start (they are queued on the engine's pool).
    answer(c, success());
    engine_->HandleTriggerEvent(runId, request.trigger, request.vars);
    return;
  }
  if (cmd == "execute_flow") {
    if (request.flow.empty()) return answer(c, failure("missing flow"));
    logf("handleUnixConn - executing flow {}", request.flow);
    const std::string runId = Engine::NewRunID();
    // The runs only start. When no flow has the id, the answer says so:
    // {"ok":true,"data":{"run":{"run_id":"7","runs":0}}}.
    const size_t runs = engine_->ExecuteFlow(runId, request.flow, request.vars).value_or(0);
    SocketResponse response = success();
    if (runs == 0) response.data["run"] = VarMap{{"run_id", Value(runId)}, {"runs", Value(0.0)}};
    return answer(c, response);
  }
  if (cmd == "follow_flow") return followFlow(c, request);
  if (cmd == "reload") {
    logLine("handleUnixConn - reloading");
    return runLong(c, [this] {
      ReloadReport report;
      auto st = reloadAnnounced(*engine_, &report);
      if (!st) return encodeSocketResponse(failure(st.error().message));
      // A configuration that was not loaded (the one in force before goes
      // on) is told: {"ok":true,"data":{"reload":{"error":"...",
      // "loaded":false}}}, with "standby":true when none was found.
      SocketResponse response = success();
      if (!report.loaded) {
        VarMap reload{{"loaded", Value(false)}, {"error", Value(report.error)}};
        if (report.standby) reload.emplace("standby", Value(true));
        response.data["reload"] = std::move(reload);
      }
      return encodeSocketResponse(response);
    });
  }
  if (cmd == "update_privileged_config") {
    if (!c.peerError().empty()) {
      return answer(c, failure("could not identify caller: " + c.peerError()));
    }
    return runLong(c, [this, uid = c.uid(), pid = c.pid(), request] {
      return encodeSocketResponse(updatePrivilegedConfig(uid, pid, request));
    });
  }
  answer(c, failure("unknown command"));
}

void UnixSocketServer::runLong(Connection& c, std::function<std::string()> work) {
  c.jobRunning = true;
  const auto outcome =
      pool_->submit([this, mailbox = loop_.mailbox(), id = c.id(), work = std::move(work)] {
        std::string line = work();
        mailbox->post([this, id, line = std::move(line)] { longDone(id, line); });
      });
  if (outcome == WorkerPool::Outcome::Dropped || outcome == WorkerPool::Outcome::NoThread) {
    c.jobRunning = false;
    answer(c, failure(outcome == WorkerPool::Outcome::Dropped
                          ? "too many requests waiting"
                          : "no thread could be started for the request; try again"));
  }
}

void UnixSocketServer::longDone(uint64_t id, const std::string& line) {
  Connection* c = find(id);
  if (c == nullptr) return;  // the client went away meanwhile
  c->jobRunning = false;
  answer(*c, line);
  if (!c->closed) serve(*c);
}

SocketResponse UnixSocketServer::updatePrivilegedConfig(uid_t uid, pid_t pid,
                                                        const SocketRequest& request) {
  logf(
      "handleUnixConn - update_privileged_config requested by pid={} uid={}, checking polkit "
      "authorization",
      pid, uid);

  auto authorized = authorize_(kUpdatePrivilegedConfigAction, pid, uid);
  if (!authorized) {
    logf("handleUnixConn - update_privileged_config - authorization check failed: {}",
         authorized.error().message);
    return failure("authorization check failed: " + authorized.error().message);
  }
  if (!*authorized) {
    logLine("handleUnixConn - update_privileged_config - denied by polkit");
    return failure("not authorized");
  }

  if (auto st = writePrivilegedConfig(*engine_, request.allowedRunAs); !st) {
    logf("handleUnixConn - update_privileged_config - write failed: {}", st.error().message);
    return failure("write failed: " + st.error().message);
  }
  logf("handleUnixConn - update_privileged_config - success, allowed_run_as={}",
       listText(request.allowedRunAs));
  return success();
}

}  // namespace tq
