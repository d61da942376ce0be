// The "mqtt_publish" action: one message to `topic` on the broker at
// `address`, with the step parameters "topic" and "payload" (texts), "qos"
// (a number) and "retained" (a boolean) overriding the configured fields;
// a parameter of another kind is ignored.
//
// Each call connects with its own client identifier ("trellquin-pub-", the
// run identifier and a random suffix, so concurrent calls and other daemons
// on the same broker never collide), publishes, and disconnects. With
// `keepalive_connection` set, the connection of an address, user name and
// password stays open between calls and is opened again when it was lost.
// Success means the broker acknowledged the message (qos 1 and 2) or the
// message was written to the connection (qos 0).
//
// Errors (returned; the first two are also logged):
//   "missing address or topic"
//   "invalid qos %v: must be 0, 1 or 2"
//   the connection's error (logged as "connection error: ..."), for instance
//   "Connection Refused: not authorised."
//   the publication's error, for instance "publish not acknowledged within 30s"
//
// Thread-safety: any number of calls may run at once; calls that share a
// kept connection take turns.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connectors/mqtt/mqtt_client.h"
#include "engine/connector.h"

namespace tq {

class MqttPublisher {
 public:
  MqttPublisher();
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Action_mqtt_publish.
  Status publish(const CallContext& call, const Action& action, const VarMap& params);

  // How many kept connections exist (tests).
  size_t keptConnections() const;

 private:
  struct Kept;
  const TagKey key_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Kept>> kept_;  // guarded by mu_
};

}  // namespace tq
