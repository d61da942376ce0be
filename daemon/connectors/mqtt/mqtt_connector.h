// The MQTT connector: the "mqtt" trigger family and the "mqtt_publish"
// action.
#pragma once

#include <memory>

#include "connectors/mqtt/mqtt_publish.h"
#include "connectors/mqtt/mqtt_trigger.h"
#include "engine/connector.h"

namespace tq {

class MqttConnector final : public Connector {
 public:
  void install(Registry& registry) override {
    registry.setFamily(FamilyId::MQTT, std::make_unique<MqttTriggers>());
    registry.addAction("mqtt_publish",
                       [publisher = publisher_](const CallContext& call, const Action& action,
                                                const VarMap& params) {
                         return publisher->publish(call, action, params);
                       });
  }

 private:
  std::shared_ptr<MqttPublisher> publisher_ = std::make_shared<MqttPublisher>();
};

}  // namespace tq
