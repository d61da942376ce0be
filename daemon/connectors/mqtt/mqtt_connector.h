// The MQTT connector: the "mqtt" trigger family and the "mqtt_publish"
// action.
#pragma once

#include <memory>

#include "connectors/mqtt/mqtt_publish.h"
#include "connectors/mqtt/mqtt_trigger.h"
#include "engine/connector.h"

namespace tq {

// The descriptions of the trigger's settings, handed to the registry by install(). The third
// value, true, is given for address and topic alone.
inline constexpr FieldInfo kMqttTriggerFields[] = {
    {"address", "the broker, such as tcp://host:1883 or ssl://host:8883", true},
    {"username", "the user to log in as, when not empty"},
    {"password", "the user's password"},
    {"insecure", "true: the broker's certificate is not verified"},
    {"topic", "the topic filter; + and # are wildcards", true},
    {"format", "how a message is read (json, raw, regex, csv, lines, ...)"},
    {"pattern", "the regular expression of the \"regex\" format"},
    {"delimiter", "the separator of the \"csv\" format"},
};
// "*" stands for names that cannot be listed here, because they depend on the message and its
// format.
inline constexpr VariableInfo kMqttVariables[] = {
    {"_topic", "the message's topic"},
    {"*", "what the message holds, read by format"},
};
// Unlike address, topic is not marked: a call may supply it as a parameter, and publish() fails
// only if it is still empty after that.
inline constexpr FieldInfo kMqttPublishFields[] = {
    {"address", "the broker, such as tcp://host:1883 or ssl://host:8883", true},
    {"username", "the user to log in as, when not empty"},
    {"password", "the user's password"},
    {"insecure", "true: the broker's certificate is not verified"},
    {"topic", "the topic published to"},
    {"payload", "the message"},
    {"qos", "the quality of service, 0 to 2"},
    {"retained", "true: the broker keeps the message for later subscribers"},
    {"keepalive_connection", "true: the connection stays open between publishes"},
};
// A parameter of another kind is ignored and the action's own value stays, so a numeric payload
// changes nothing. A numeric qos is always taken, and 5 then fails the call.
inline constexpr FieldInfo kMqttPublishParams[] = {
    {"topic", "replaces the topic when it is a text"},
    {"payload", "replaces the payload when it is a text"},
    {"qos", "replaces qos when it is a number"},
    {"retained", "replaces retained when it is a boolean"},
};

class MqttConnector final : public Connector {
 public:
  // The tables passed here have static storage, so they stay valid for as long as the registry may
  // use them.
  void install(Registry& registry) override {
    registry.describe({.name = "mqtt",
                       .kind = TypeKind::DataSource,
                       .trigger = true,
                       .description = "fires on the messages of an MQTT topic",
                       .fields = kMqttTriggerFields,
                       .variables = kMqttVariables});
    registry.describe({.name = "mqtt_publish",
                       .kind = TypeKind::Action,
                       .description = "publishes an MQTT message",
                       .fields = kMqttPublishFields,
                       .params = kMqttPublishParams});
    registry.setFamily(FamilyId::MQTT, std::make_unique<MqttTriggers>());
    // The callable holds its own share of the publisher and not `this`, so the action keeps
    // working if the connector is destroyed first.
    registry.addAction("mqtt_publish",
                       [publisher = publisher_](const CallContext& call, const Action& action,
                                                const VarMap& params) {
                         return publisher->publish(call, action, params);
                       });
  }

 private:
  // One publisher serves all calls of the action; that is how they find each other's kept
  // connections.
  std::shared_ptr<MqttPublisher> publisher_ = std::make_shared<MqttPublisher>();
};

}  // namespace tq
