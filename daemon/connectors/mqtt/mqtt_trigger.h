// MQTT triggers: every enabled "mqtt" data source with `trigger` set. The
// triggers that reach one broker with the same credentials form one group
// and share one connection, which subscribes once to each distinct non-empty
// `topic` filter of the group, again after every (re)connection (the session
// is clean). Every message the broker delivers is examined by every trigger
// of the group whose filter matches its topic: payload extraction by the
// trigger's `format`, `_topic`, filters, transformations, then the flows.
// The broker delivers one copy of a message however many of the group's
// filters match it, so each matching trigger fires once per message.
//
// Connections: the first connection is tried every 5 s until it succeeds; a
// lost connection is tried again after 1 s, then with the wait doubled each
// time up to 10 minutes. Each attempt has 30 s to be accepted. A refusal
// (bad credentials), a TLS failure or an unreachable broker is logged once
// until the reason changes ("startMQTTBroker - trigger 'ADDRESS' connect
// error: ..."), and retried like any other failure, so a broker fixed later
// is reached without a reload. A stopped task ends its current attempt or
// connection at once and never retries.
//
// Budgets: a trigger takes messages up to its `max_size` (1 MiB by default,
// kDefaultMqttMessageBudget), and a payload whose variables would take more
// than kDecodedBudgetFactor times that. The connection reads past messages
// over the largest budget of its triggers (see mqtt_relay.h); a refusal goes
// through refuseOverBudget for each trigger whose filter matches the topic
// and the connection stays up. Values from the broker are cut in the log.
//
// Thread-safety: start() and stop() are called by the engine from one reload
// at a time. Broker records are written before their task starts and only
// read afterwards; each task drives its own client on its own thread.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "connectors/mqtt/mqtt_client.h"
#include "core/task.h"
#include "engine/engine.h"

namespace tq {

// One group of triggers sharing a connection.
struct MQTTBroker {
  std::string Address;
  std::string Username;
  std::string Password;
  // Verification is off only when every trigger of the group asks for it.
  bool Insecure = false;
  std::vector<DataSource> Triggers;  // in the order they were grouped
};

// The message handler of a broker's connection: (topic, payload).
using MQTTHandler = std::function<void(const std::string& topic, std::string_view payload)>;

class MqttTriggers final : public TriggerFamily {
 public:
  // Draws the key that hides passwords in grouping keys.
  MqttTriggers();

  // StartMQTTTriggers: groups the triggers and starts one task per group.
  void start(Engine& engine) override;
  // StopMQTTTriggers: stops every broker task without waiting for it.
  void stop(Engine& engine) override;

  // "address|username|hmac": the first 8 bytes of an HMAC-SHA256 of the
  // password, under a key drawn at random for this process, in lower-case
  // hexadecimal. Equal for equal credentials within one process only.
  std::string groupingKey(const DataSource& source) const;

  // The groups of the running configuration, by grouping key (tests).
  std::map<std::string, std::shared_ptr<const MQTTBroker>> brokers() const;

  // The body of one broker task; returns when `st` is stopped or the broker
  // cannot be used at all (an unsupported address, unusable CA file).
  static void startMQTTBroker(Engine& engine, std::stop_token st,
                              std::shared_ptr<const MQTTBroker> broker);
  // The handler that routes a message of `broker`'s connection to its
  // triggers.
  static MQTTHandler makeMQTTHandler(Engine& engine, std::shared_ptr<const MQTTBroker> broker);

 private:
  const TagKey hmacKey_;
  // Touched only on the engine's start, reload and stop path.
  std::map<std::string, std::shared_ptr<const MQTTBroker>> mqtt_brokers;
  TaskSet broker_tasks;
};

}  // namespace tq
