/*
 * Connects enabled MQTT trigger sources to their brokers and turns arriving messages into engine
 * events. Sources that share an address, username and password share one connection, run by its
 * own task. That task makes one attempt after another through connectOnce, which returns an
 * Attempt telling the retry loop whether to quit, back off or start the waits over. While
 * connected, the handler from makeMQTTHandler offers each message to every trigger of the broker
 * whose filter matches, checking size, decoding and routing separately for each. Tasks hold the
 * Engine by reference, so it must outlive them.
 */
#include "connectors/mqtt/mqtt_trigger.h"

#include <algorithm>
#include <functional>
#include <set>

#include "connectors/mqtt/mqtt_client.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/budget.h"
#include "engine/dispatch.h"
#include "shaping/payload.h"
#include "shaping/payload_cost.h"
#include "shaping/transform.h"
#include "shaping/value_path.h"

namespace tq {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr auto kFirstConnectRetry = 5s;
constexpr auto kReconnectFirst = 1s;
constexpr auto kReconnectMax = std::chrono::seconds(600);
constexpr auto kQuiesce = 250ms;

// A zero or negative MaxSize means the default. Testing the sign before the cast matters, since a
// negative value cast to size_t would become a huge budget.
size_t messageBudget(const DataSource& trigger) {
  return trigger.MaxSize > 0 ? static_cast<size_t>(trigger.MaxSize) : kDefaultMqttMessageBudget;
}

// The retry loop reads the flags in order: stopped, then fatal, then wasConnected. With all three
// false, the attempt failed before the broker accepted it, and failure holds the reason.
struct Attempt {
  bool stopped = false;       // the task was stopped
  bool fatal = false;         // the client cannot be made: no retry helps
  bool wasConnected = false;  // the broker accepted the connection before it ended
  std::string failure;        // why the attempt or connection ended
};

Attempt connectOnce(std::stop_token st, const MQTTBroker& b, const ClientSettings& settings,
                    const std::vector<std::string>& topics, const MQTTHandler& handler,
                    const std::function<void()>& onConnected);

}  // namespace

MqttTriggers::MqttTriggers() : hmacKey_(randomTagKey()) {}

// stop() writes this key to the log, so the password goes in only as a keyed tag. The tag key is
// set once in the constructor, so equal credentials keep landing in the same group for the life of
// this object.
std::string MqttTriggers::groupingKey(const DataSource& s) const {
  return fmt::format("{}|{}|{}", s.Address, s.Username, passwordTag(hmacKey_, s.Password));
}

// Returns a copy of the map, so a caller can iterate it while start() or stop() later changes the
// original; the broker objects themselves are shared and const.
std::map<std::string, std::shared_ptr<const MQTTBroker>> MqttTriggers::brokers() const {
  return mqtt_brokers;
}

void MqttTriggers::start(Engine& engine) {
  auto sources = engine.dataSources();
  std::map<std::string, std::shared_ptr<MQTTBroker>> groups;
  for (const auto& [id, source] : *sources) {
    if (!source.Enabled || !source.Trigger || source.Type != "mqtt") continue;
    // operator[] yields a null pointer the first time a key is seen, which is how the first source
    // of a group is recognised and the broker created.
    auto& broker = groups[groupingKey(source)];
    if (!broker) {
      broker = std::make_shared<MQTTBroker>(
          MQTTBroker{source.Address, source.Username, source.Password, true, {}});
    }
    // Starts true and is ANDed with each source, so verification is relaxed only if every trigger
    // in the group asks for it. With sources true, false, true the result is false, and one strict
    // trigger makes the shared connection strict.
    broker->Insecure = broker->Insecure && source.Insecure;
    broker->Triggers.push_back(source);
  }
  for (auto& [key, broker] : groups) {
    logf("StartMQTTTriggers - broker: {}, triggers: {}", broker->Address, broker->Triggers.size());
    // From here on the broker is const. The task's lambda holds its own reference, so clearing
    // mqtt_brokers in stop() does not free it under a running task.
    std::shared_ptr<const MQTTBroker> shared = broker;
    mqtt_brokers[key] = shared;
    auto started = broker_tasks.start(
        key, [&engine, shared](std::stop_token st) { startMQTTBroker(engine, st, shared); });
    if (!started) {
      logf("StartMQTTTriggers - cannot start broker '{}': {}", broker->Address,
           started.error().message);
    }
  }
}

void MqttTriggers::stop(Engine&) {
  for (const std::string& key : broker_tasks.keys())
    logf("Signaling broker {} to shut down...", key);
  broker_tasks.stopAll();
  mqtt_brokers.clear();
}

void MqttTriggers::startMQTTBroker(Engine& engine, std::stop_token st,
                                   std::shared_ptr<const MQTTBroker> broker) {
  const MQTTBroker& b = *broker;
  logf("startMQTTBroker - broker: {}, user: {}", b.Address, b.Username);
  auto url = parseBrokerUrl(b.Address);
  // An address that cannot be parsed will not improve by retrying, so the task marks its triggers
  // as not running and ends.
  if (!url) {
    logf("startMQTTBroker - trigger '{}' connect error: {}", b.Address, url.error().message);
    for (const DataSource& t : b.Triggers) {
      engine.observer().setRunning(FamilyId::MQTT, t.ID, false);
      engine.observer().reportError(t.ID, "connect error: " + url.error().message);
    }
    return;
  }
  std::vector<std::string> topics;
  for (const DataSource& t : b.Triggers) {
    // A filter shared by several triggers is subscribed once, because the handler does the fan-out
    // to triggers itself. An empty topic is never subscribed.
    if (!t.Topic.empty() && std::ranges::find(topics, t.Topic) == topics.end()) {
      topics.push_back(t.Topic);
    }
  }
  ClientSettings settings;
  settings.url = *url;
  // A broker drops an existing session when another client connects with the same id, so each task
  // takes a random one. It is chosen once and kept across reconnects.
  settings.clientId = fmt::format("trellquin-{}", randomClientNumber() >> 1);
  settings.username = b.Username;
  settings.password = b.Password;
  settings.insecure = b.Insecure;
  settings.extraCaFile = engine.options().extraCaFile;
  // The connection takes the largest message any of its triggers takes; a
  // larger one is refused for the triggers whose filter matches its topic.
  settings.maxMessage = 0;
  for (const DataSource& t : b.Triggers)
    settings.maxMessage = std::max(settings.maxMessage, messageBudget(t));
  // Captures the broker by reference, which holds because the broker parameter keeps it alive
  // until this function returns. A refusal that matches no trigger is reported under the broker's
  // address, against the largest budget in the group.
  settings.onRefused = [&engine, &b](const std::string& topic, uint64_t size, uint64_t) {
    bool matched = false;
    for (const DataSource& t : b.Triggers) {
      if (!topicMatches(t.Topic, topic)) continue;
      matched = true;
      refuseOverBudget(engine.observer(), "mqtt", t.ID, "message", size, messageBudget(t), true);
    }
    if (!matched) {
      refuseOverBudget(engine.observer(), "mqtt", b.Address, "message", size, [&] {
        size_t most = 0;
        for (const DataSource& t : b.Triggers) most = std::max(most, messageBudget(t));
        return most;
      }());
    }
  };
  const MQTTHandler handler = makeMQTTHandler(engine, broker);
  // The broker's triggers in the engine's records. A task asked to stop
  // reports nothing: its successor may already run the same triggers.
  auto report = [&](bool running, const std::string& connection, const std::string& error) {
    if (st.stop_requested()) return;
    Observer& o = engine.observer();
    for (const DataSource& t : b.Triggers) {
      o.setRunning(FamilyId::MQTT, t.ID, running);
      o.setConnection(t.ID, connection);
      if (!error.empty()) o.reportError(t.ID, error);
    }
  };
  const std::function<void()> onConnected = [&] { report(true, "connected", {}); };
  report(true, "connecting", {});

  bool everConnected = false;
  std::string lastFailure;  // logged already; not again until it changes
  auto reconnectWait = std::chrono::duration_cast<milliseconds>(kReconnectFirst);
  while (!st.stop_requested()) {
    Attempt a = connectOnce(st, b, settings, topics, handler, onConnected);
    if (a.stopped) {
      logf("startMQTTBroker - shutting down connection to broker '{}'", b.Address);
      return;
    }
    if (a.fatal) {
      logf("startMQTTBroker - trigger '{}' connect error: {}", b.Address, cutText(a.failure));
      report(false, {}, "connect error: " + a.failure);
      return;
    }
    milliseconds wait;
    if (a.wasConnected) {
      logf("startMQTTBroker - trigger '{}' connection lost: {}", b.Address, cutText(a.failure));
      report(true, "reconnecting", "connection lost: " + a.failure);
      everConnected = true;
      // Forgetting the last failure lets the same error be logged again in a new outage, and
      // resetting the wait makes each lost connection start from the shortest delay.
      lastFailure.clear();
      reconnectWait = kReconnectFirst;
      wait = reconnectWait;
    } else {
      report(true, "reconnecting", "connect failed: " + a.failure);
      // The observer gets every failure through report(); only the log line is held back while the
      // text stays the same.
      if (a.failure != lastFailure) {
        logf("startMQTTBroker - trigger '{}' connect error: {}", b.Address, cutText(a.failure));
        lastFailure = a.failure;
      }
      if (everConnected) {
        // Doubled before use: after a lost connection waits 1s, successive failures wait 2s, 4s,
        // 8s and so on to 512s, then stay at 600s.
        reconnectWait = std::min<milliseconds>(reconnectWait * 2, kReconnectMax);
        wait = reconnectWait;
      } else {
        // Until the broker has accepted this task once, the delay stays fixed and does not grow.
        wait = kFirstConnectRetry;
      }
    }
    if (!sleepFor(st, wait)) {
      logf("startMQTTBroker - shutting down connection to broker '{}'", b.Address);
      return;
    }
  }
}

namespace {

// One connection attempt of a broker task and, when it succeeds, the life of
// that connection: returns when the attempt failed, the connection was lost
// or the task was stopped (the connection is then closed).
Attempt connectOnce(std::stop_token st, const MQTTBroker& b, const ClientSettings& settings,
                    const std::vector<std::string>& topics, const MQTTHandler& handler,
                    const std::function<void()>& onConnected) {
  Attempt a;
  {
    // The handlers below capture these locals by reference. They are declared before the client so
    // that they are destroyed after it.
    std::map<int, std::string> pending;  // subscription message id -> filter
    // The handlers must exist before the client does, so they reach it through this pointer, which
    // is set before connect() is called.
    MqttClient* self = nullptr;
    MqttClient::Handlers handlers;
    handlers.connected = [&] {
      a.wasConnected = true;
      logf("startMQTTBroker - broker '{}' connected", b.Address);
      onConnected();
      // Runs on every accepted connection, so subscriptions are made anew after each reconnect.
      // One that fails is logged and the rest still go ahead.
      for (const std::string& topic : topics) {
        auto mid = self->subscribe(topic, 0);
        if (!mid) {
          logf("startMQTTBroker - broker '{}' subscribe error: {}", b.Address, mid.error().message);
        } else {
          pending[*mid] = topic;
        }
      }
    };
    handlers.subscribed = [&](int mid, bool granted) {
      auto it = pending.find(mid);
      if (it == pending.end()) return;
      if (granted) {
        logf("startMQTTBroker - broker '{}' subscribed to {}", b.Address, it->second);
      } else {
        logf("startMQTTBroker - broker '{}' subscribe error: {}", b.Address,
             "the broker refused the subscription to " + it->second);
      }
      pending.erase(it);
    };
    handlers.message = handler;

    auto client = MqttClient::create(settings, std::move(handlers));
    if (!client) {
      a.fatal = true;
      a.failure = client.error().message;
      return a;
    }
    MqttClient& c = **client;
    self = &c;
    // Declared after the client, so it is gone before the client is.
    std::stop_callback wake(st, [&c] { c.interrupt(); });

    if (auto st0 = c.connect(); !st0) {
      a.failure = st0.error().message;
      return a;
    }
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (!st.stop_requested()) {
      // Each pass waits at most one second. Before acceptance it is also capped by the time left,
      // so with 400ms to the deadline it waits 400ms at most. Once connected, the deadline no
      // longer applies.
      milliseconds wait = 1000ms;
      if (!c.connected()) {
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= milliseconds::zero()) {
          a.failure = "connection not accepted within 30s";
          return a;
        }
        wait = std::min(wait, left);
      }
      auto r = c.loopOnce(wait);
      if (!r) {
        // An error that comes back after a stop request counts as the shutdown, not as a lost
        // connection.
        if (st.stop_requested()) break;
        a.failure = r.error().message;
        return a;
      }
    }
    // Reached only when a stop was requested; the failure paths have returned already.
    a.stopped = true;
    c.close(kQuiesce);
  }
  return a;
}

}  // namespace

MQTTHandler MqttTriggers::makeMQTTHandler(Engine& engine,
                                          std::shared_ptr<const MQTTBroker> broker) {
  // Owns a reference to the broker, so the trigger list lives as long as the handler. Each
  // matching trigger gets its own run id and its own decoding, and the loop uses continue
  // throughout so that one trigger's refusal does not deprive the others.
  return [&engine, broker](const std::string& topic, std::string_view payload) {
    for (const DataSource& trigger : broker->Triggers) {
      if (!topicMatches(trigger.Topic, topic)) continue;
      const std::string runId = Engine::NewRunID();
      // The trigger's own budget (the connection's may be larger), and what
      // the payload's variables would take, before they are made.
      const size_t budget = messageBudget(trigger);
      if (payload.size() > budget) {
        refuseOverBudget(engine.observer(), "mqtt", trigger.ID, "message", payload.size(), budget,
                         true);
        continue;
      }
      const uint64_t cost = payloadCost(trigger.Format, payload, trigger.Delimiter);
      if (cost > decodedLimit(budget)) {
        refuseOverBudget(engine.observer(), "mqtt", trigger.ID, "decoded message", cost,
                         decodedLimit(budget), true);
        continue;
      }
      auto extracted = parsePayload(trigger.Format, payload, trigger.Pattern, trigger.Delimiter,
                                    trigger.PatternRegex.get());
      if (!extracted) {
        // The reader's errors quote what they read cut already.
        logf("makeMQTTHandler - trigger '{}' payload parsing error: {}", trigger.ID,
             extracted.error().message);
        Observer& o = engine.observer();
        o.recordEvent(trigger.ID, TriggerEvent{o.now(), runId, EventFate::Unparsed,
                                               extracted.error().message, 0, 0});
        continue;
      }
      // Added after parsing and overwriting, so a payload field named _topic cannot replace the
      // real topic.
      extracted->insert_or_assign("_topic", Value(topic));
      // Flows get only what the transformations make of the message.
      const TriggerRoute route{
          TriggerRoute::Untransformed::Empty,
          [&topic](const DataSource& t) {
            logf("makeMQTTHandler - trigger '{}' event from {}", t.ID, cutText(topic));
          },
          [](const std::string&, const DataSource& t) {
            logf("makeMQTTHandler - trigger '{}' transformations failed - ending execution.", t.ID);
          },
          [](const DataSource& t, const VarMap& vars) {
            logf("makeMQTTHandler - trigger '{}' output variables: {}", t.ID,
                 cutText(defaultText(Value(vars))));
          }};
      routeTriggerEvent(engine, runId, trigger, std::move(*extracted), route);
    }
  };
}

}  // namespace tq
