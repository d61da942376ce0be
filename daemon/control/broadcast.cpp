// Pushed messages: the engine's broadcast queue, written to every listening
// connection by the event loop. A message arriving in the empty queue wakes
// the loop (the queue's ready hook), which takes every message queued.
//
// Each message goes to each listener whole, after what that listener has
// waiting; a listener that cannot take it within kSubscriberWriteLimit is
// closed and removed, and holds up nobody meanwhile. A listening connection
// counts among its user's subscriptions.
#include "control/unix_socket.h"
#include "core/json.h"

namespace tq {

void UnixSocketServer::StartBroadcaster(Engine& engine) {
  // The engine the socket serves; set here only when the socket was not
  // started (the loop reads engine_ from then on).
  if (engine_ == nullptr) engine_ = &engine;
  std::weak_ptr<EventLoop::Mailbox> mailbox = loop_.mailbox();
  engine.broadcastChan().setReadyHook([this, mailbox] {
    if (auto m = mailbox.lock()) m->post([this] { drainBroadcasts(); });
  });
  // Messages queued before now.
  if (engine.broadcastChan().size() > 0) {
    if (auto m = mailbox.lock()) m->post([this] { drainBroadcasts(); });
  }
}

void UnixSocketServer::addListener(Connection& c) {
  c.listening = true;
  listeners_.insert(c.id());
  limits_.add(c.uid(), PeerLimits::Kind::Subscription);
}

void UnixSocketServer::drainBroadcasts() {
  std::string line;
  while (auto message = engine_->broadcastChan().tryReceive()) {
    if (listeners_.empty()) continue;
    line.clear();
    appendJson(line, *message);
    line += '\n';
    const auto deadline = std::chrono::steady_clock::now() + kSubscriberWriteLimit;
    // Closing a listener removes it from the set: walk a copy of the ids.
    const std::vector<uint64_t> ids(listeners_.begin(), listeners_.end());
    for (uint64_t id : ids) {
      Connection* c = find(id);
      if (c == nullptr) continue;
      c->queuePush(line, deadline);
      flush(*c);
    }
  }
}

}  // namespace tq
