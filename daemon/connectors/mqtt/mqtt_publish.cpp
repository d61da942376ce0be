/*
 * Publishes one MQTT message per action call, over a connection made for that call or one kept for
 * later calls. publish() lays the call's parameters over the action's values, checks them, and
 * then either way goes through makeClient(), connectAndWait() and publishAndWait(). The client's
 * callback puts finished message ids into a shared Published set, where publishAndWait() looks for
 * its own. Kept connections sit in a map under mu_, and each has a mutex held during network work,
 * so a slow broker delays only the calls that share its connection.
 */
#include "connectors/mqtt/mqtt_publish.h"

#include <cmath>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "engine/budget.h"
#include "engine/engine.h"

namespace tq {

namespace {

using namespace std::chrono_literals;

constexpr auto kQuiesce = 250ms;
constexpr auto kPublishTimeout = std::chrono::seconds(30);

struct Message {
  std::string topic;
  std::string payload;
  Value qos;  // as given: checked before use
  bool retained = false;
};

bool isNumber(const Value& v) {
  return v.isInteger() || v.kind() == Kind::Float64 || v.kind() == Kind::Float32;
}

// The quality of service of `v` (a number), or an error for anything but
// 0, 1 or 2.
Result<int> qosLevel(const Value& v) {
  // Going through double accepts 1.0 like 1 and refuses 1.5, -1 and NaN. A value that is no number
  // would stay 0, so callers check isNumber() first.
  double d = 0;
  if (auto i = v.signedInteger()) {
    d = static_cast<double>(*i);
  } else if (auto u = v.unsignedInteger()) {
    d = static_cast<double>(*u);
  } else if (v.kind() == Kind::Float64) {
    d = v.asFloat64();
  } else if (v.kind() == Kind::Float32) {
    d = v.asFloat32();
  }
  if (!(d == 0 || d == 1 || d == 2)) {
    return std::unexpected(Error(fmt::format("invalid qos {}: must be 0, 1 or 2", v)));
  }
  return static_cast<int>(d);
}

// Message ids the client reported as published.
struct Published {
  std::set<int> mids;
};

Result<std::unique_ptr<MqttClient>> makeClient(const ClientSettings& settings,
                                               const std::shared_ptr<Published>& published) {
  MqttClient::Handlers handlers;
  // The handler shares ownership of the set, so it stays valid for as long as the client may call
  // it.
  handlers.published = [published](int mid) { published->mids.insert(mid); };
  return MqttClient::create(settings, std::move(handlers));
}

// Connects `c` and waits until the broker accepts it.
Status connectAndWait(MqttClient& c) {
  // connect() only starts the attempt; a refusal by the broker ends the wait below early, with the
  // broker's reason.
  if (auto st = c.connect(); !st) return st;
  return c.runUntil([&c] { return c.connected(); }, kConnectTimeout,
                    "connection not accepted within 30s");
}

// The wait for the id and the flush after it each have their own 30 s.
Status publishAndWait(MqttClient& c, Published& published, const Message& m, int qos) {
  auto mid = c.publish(m.topic, m.payload, qos, m.retained);
  if (!mid) return std::unexpected(mid.error());
  auto st = c.runUntil(
      [&] { return published.mids.contains(*mid); }, kPublishTimeout,
      qos == 0 ? "publish not written within 30s" : "publish not acknowledged within 30s");
  // Erased after a failure too, so a kept connection's set does not grow from call to call.
  published.mids.erase(*mid);
  if (!st) return st;
  // On to the broker, not only to the relay (a kept connection is not
  // driven again before the next call).
  return c.flush(kPublishTimeout);
}

}  // namespace

// A connection kept between calls; calls take turns on it.
struct MqttPublisher::Kept {
  std::mutex mu;
  // guarded by mu
  std::unique_ptr<MqttClient> client;
  std::shared_ptr<Published> published = std::make_shared<Published>();
};

MqttPublisher::MqttPublisher() : key_(randomTagKey()) {}

MqttPublisher::~MqttPublisher() {
  // The order is mu_, then the connection's mutex. publish() lets go of mu_ before it takes the
  // other, so the two cannot deadlock.
  std::lock_guard lock(mu_);
  for (auto& [key, kept] : kept_) {
    std::lock_guard keptLock(kept->mu);
    if (kept->client) kept->client->close(kQuiesce);
  }
}

size_t MqttPublisher::keptConnections() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

Status MqttPublisher::publish(const CallContext& call, const Action& a, const VarMap& params) {
  const std::string& runId = call.runId;
  Message m{a.Topic, a.Payload, Value::uint8(a.Qos), a.Retained};
  if (auto it = params.find("topic"); it != params.end() && it->second.isString()) {
    m.topic = it->second.asString();
  }
  if (auto it = params.find("payload"); it != params.end() && it->second.isString()) {
    m.payload = it->second.asString();
  }
  if (auto it = params.find("qos"); it != params.end() && isNumber(it->second)) m.qos = it->second;
  if (auto it = params.find("retained"); it != params.end() && it->second.kind() == Kind::Bool) {
    m.retained = it->second.asBool();
  }

  logf("[{}] Action_mqtt_publish - addr: {}, [{}] {}", runId, a.Address, cutText(m.topic),
       cutText(m.payload));
  auto fail = [&](Error e) -> Status {
    logf("[{}] Action_mqtt_publish - {}", runId, e.message);
    return std::unexpected(std::move(e));
  };
  // Checked after the parameters are applied, because the topic may come from them alone.
  if (a.Address.empty() || m.topic.empty()) return fail(Error("missing address or topic"));
  auto qos = qosLevel(m.qos);
  if (!qos) return fail(qos.error());

  auto connectionError = [&](Error e) -> Status {
    logf("[{}] Action_mqtt_publish - connection error: {}", runId, e.message);
    return std::unexpected(std::move(e));
  };
  auto url = parseBrokerUrl(a.Address);
  if (!url) return connectionError(url.error());
  ClientSettings settings;
  settings.url = *url;
  settings.username = a.Username;
  settings.password = a.Password;
  settings.insecure = a.Insecure;
  settings.extraCaFile = call.engine.options().extraCaFile;
  // Nothing is subscribed, so no message should come; one that does is
  // held to the action's budget.
  settings.maxMessage = a.MaxSize > 0 ? static_cast<size_t>(a.MaxSize) : kDefaultMqttMessageBudget;
  // The handler lives as long as the client, which may outlast this call, so the id is copied. The
  // engine is held by reference and must outlive the kept connections.
  settings.onRefused = [&engine = call.engine, id = a.ID](const std::string&, uint64_t size,
                                                          uint64_t limit) {
    refuseOverBudget(engine.observer(), "mqtt", id, "message", size, limit);
  };

  if (!a.KeepaliveConnection) {
    // Brokers drop an older connection with the same client id, so the random part keeps publishes
    // of one run apart.
    settings.clientId =
        fmt::format("trellquin-pub-{}-{:08x}", runId, static_cast<uint32_t>(randomClientNumber()));
    auto published = std::make_shared<Published>();
    auto client = makeClient(settings, published);
    if (!client) return connectionError(client.error());
    MqttClient& c = **client;
    if (auto st = connectAndWait(c); !st) {
      c.close(kQuiesce);
      return connectionError(st.error());
    }
    auto st = publishAndWait(c, *published, m, *qos);
    c.close(kQuiesce);
    if (!st) return st;
    logf("[{}] Action_mqtt_publish - success [{}] {}", runId, cutText(m.topic), cutText(m.payload));
    return {};
  }

  std::shared_ptr<Kept> kept;
  {
    // Held for the lookup only. The copied pointer keeps the slot alive once the lock is gone, and
    // no network wait happens under mu_.
    std::lock_guard lock(mu_);
    auto& slot = kept_[fmt::format(
        "{}|{}|{}|{}", a.Address, a.Username,
        a.Password.empty() ? std::string() : passwordTag(key_, a.Password), a.Insecure)];
    if (!slot) slot = std::make_shared<Kept>();
    kept = slot;
  }
  // Held until return, so the message ids and the client belong to one call at a time.
  std::lock_guard lock(kept->mu);
  // Take in what arrived since the last call; a connection the broker closed
  // meanwhile shows up here and is opened again.
  if (kept->client && (!kept->client->connected() || !kept->client->loopOnce(0ms))) {
    kept->client.reset();
  }
  if (!kept->client) {
    settings.clientId = fmt::format("trellquin-pub-{:016x}", randomClientNumber());
    // A new client counts its ids from the start again, and a leftover id could pass for the new
    // message's acknowledgement.
    kept->published->mids.clear();
    auto client = makeClient(settings, kept->published);
    if (!client) return connectionError(client.error());
    if (auto st = connectAndWait(**client); !st) {
      (*client)->close(kQuiesce);
      return connectionError(st.error());
    }
    // Stored only once the broker has accepted it, so a failed attempt leaves the slot empty for
    // the next call.
    kept->client = std::move(*client);
  }
  auto st = publishAndWait(*kept->client, *kept->published, m, *qos);
  if (!st) {
    // The message is not sent again; dropping the client makes the next call open a fresh
    // connection.
    kept->client->close(kQuiesce);
    kept->client.reset();
    return st;
  }
  logf("[{}] Action_mqtt_publish - success [{}] {}", runId, cutText(m.topic), cutText(m.payload));
  return {};
}

}  // namespace tq
