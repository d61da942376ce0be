#include "connectors/dbus/dbus_source.h"

#include <fmt/format.h>

#include <chrono>

#include "connectors/dbus/dbus_args.h"
#include "core/duration.h"
#include "core/log.h"
#include "shaping/template.h"

namespace tq {

Result<VarMap> fetchDBus(Engine& engine, const DBusOptions& options, const DataSource& source) {
  auto bus = connectToDBus(engine, options, source.Address);
  if (!bus) return fail("dbus connect error: " + bus.error().message);
  List args;
  args.reserve(source.Args.size());
  for (const TypedArg& a : source.Args) args.push_back(ResolveDBusArg(a.Type, a.value));
  const std::string method = source.Interface + "." + source.Method;
  auto reply = callMethod(bus->get(), source.Destination, source.Path, method, args, kNoTimeLimit);
  if (!reply) return fail(fmt::format("dbus call failed ({}): {}", method, reply.error().message));
  auto body = readBody(*reply);
  sd_bus_message_unref(*reply);
  if (!body) return fail(fmt::format("dbus call failed ({}): {}", method, body.error().message));
  if (body->size() != 1) {
    return fail(fmt::format("dbus call failed ({}): reply has {} values, expected 1", method,
                            body->size()));
  }
  VarMap out;
  out.emplace("arg0", std::move(body->front()));
  return out;
}

Status Action_dbus_method(const CallContext& call, const DBusOptions& options, const Action& action,
                          const VarMap& params, BusPool* pool) {
  const std::string& runId = call.runId;
  if (action.Destination.empty() || action.Path.empty() || action.Interface.empty() ||
      action.Method.empty() || action.Address.empty()) {
    Error e("missing required dbus params");
    logf("[{}] Action_dbus_method - {}", runId, e.message);
    return std::unexpected(e);
  }
  Duration limit = std::chrono::seconds(2);
  if (!action.Timeout.empty()) {
    if (auto d = parseDuration(action.Timeout)) {
      limit = *d;
    } else {
      logf("[{}] Action_dbus_method - invalid timeout '{}', defaulting to 2s: {}", runId,
           action.Timeout, d.error().message);
    }
  }
  List args;
  for (const Value& element : action.Args) {
    if (!element.isMap()) {
      logf("[{}] Action_dbus_method - argument must be an object {{type, value}}", runId);
      continue;
    }
    const VarMap& obj = element.asMap();
    std::string type;
    if (auto t = obj.find("type"); t != obj.end() && t->second.isString())
      type = t->second.asString();
    Value value;
    if (auto v = obj.find("value"); v != obj.end()) value = v->second;
    if (value.isString()) value = Value(expandByTemplate(value.asString(), params));
    args.push_back(ResolveDBusArg(type, value));
  }
  std::string poolKey;
  auto bus = pool ? pool->take(call.engine, options, action.Address, poolKey)
                  : connectToDBus(call.engine, options, action.Address);
  if (!bus) {
    logf("[{}] Action_dbus_method - connect error: {}", runId, bus.error().message);
    return std::unexpected(bus.error());
  }
  // Whole microseconds, at least one for a positive limit; sd-bus takes 0
  // as its own default, so a limit that has already passed never gets there.
  const auto usec = std::chrono::ceil<std::chrono::microseconds>(limit).count();
  const uint64_t timeout = usec > 0 ? static_cast<uint64_t>(usec) : 0;
  auto reply = callMethod(bus->get(), action.Destination, action.Path,
                          action.Interface + "." + action.Method, args, timeout);
  if (!reply) {
    logf("[{}] Action_dbus_method - call error: {}", runId, reply.error().message);
    if (pool) pool->give(poolKey, std::move(*bus));
    return std::unexpected(reply.error());
  }
  sd_bus_message_unref(*reply);
  if (pool) pool->give(poolKey, std::move(*bus));
  logf("[{}] Action_dbus_method - success: {}.{}", runId, action.Interface, action.Method);
  return {};
}

}  // namespace tq
