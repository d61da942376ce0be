/*
 * Runs D-Bus method calls for the daemon in two forms: a data-source fetch that turns the reply
 * into a variable, and an action that only needs the call to succeed. Both build typed arguments,
 * obtain a connection, call through callMethod and release the reply message themselves. The fetch
 * opens a connection of its own and decodes the reply under a memory budget, while the action
 * expands templates in its arguments, works against one deadline and can borrow its connection
 * from a pool.
 */
#include "connectors/dbus/dbus_source.h"

#include <fmt/format.h>

#include <chrono>

#include "connectors/dbus/dbus_args.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/budget.h"
#include "engine/engine.h"
#include "shaping/payload_cost.h"
#include "shaping/template.h"

namespace tq {

namespace {

// Zero and negative sizes count as unset and give the 4 MiB default, so the cast never sees a
// negative number.
size_t messageBudget(int32_t maxSize) {
  return maxSize > 0 ? static_cast<size_t>(maxSize) : kDefaultDBusMessageBudget;
}

}  // namespace

Result<VarMap> fetchDBus(Engine& engine, const DBusOptions& options, const DataSource& source) {
  // The callback holds references to this function's parameters, which works because the
  // connection using it is local and closes before they go away.
  BusLimits limits{.maxMessage = messageBudget(source.MaxSize),
                   .onRefused = [&](std::string_view what, uint64_t size, uint64_t limit) {
                     refuseOverBudget(engine.observer(), "dbus", source.ID, what, size, limit);
                   }};
  auto bus = connectToDBus(engine, options, source.Address, limits);
  if (!bus) return fail("dbus connect error: " + bus.error().message);
  List args;
  args.reserve(source.Args.size());
  for (const TypedArg& a : source.Args) args.push_back(ResolveDBusArg(a.Type, a.value));
  const std::string method = source.Interface + "." + source.Method;
  // Without a deadline the call waits until the service answers or the connection ends; only
  // connecting falls under the default limit.
  auto reply = callMethod(*bus, source.Destination, source.Path, method, args, std::nullopt);
  if (!reply) {
    return fail(fmt::format("dbus call failed ({}): {}", method, cutText(reply.error().message)));
  }
  DecodeBudget budget{.limit = decodedLimit(limits.maxMessage)};
  auto body = readBody(*reply, &budget);
  // The reply belongs to this function, so it is released here, ahead of every return below and
  // whether or not decoding worked.
  sd_bus_message_unref(*reply);
  // Going over the budget also surfaces as a failed read, so it is tested first to report the
  // sizes.
  if (!body && budget.exceeded()) {
    refuseOverBudget(engine.observer(), "dbus", source.ID, "decoded reply", budget.used,
                     budget.limit);
    return fail(fmt::format(
        "dbus call failed ({}): decoded reply of {} bytes is over the limit of {} bytes", method,
        budget.used, budget.limit));
  }
  if (!body) return fail(fmt::format("dbus call failed ({}): {}", method, body.error().message));
  // An empty reply fails here too, which is what makes front() below valid.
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
  // An empty address is refused here, although connectToDBus would take it as the session bus;
  // actions must write "session".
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
    // A skipped element leaves no gap: with three elements and a plain number in the middle, the
    // call goes out with two arguments.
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
    // Only a value that is itself a string is expanded; strings nested in lists or maps are passed
    // on as written.
    if (value.isString()) value = Value(expandByTemplate(value.asString(), params));
    args.push_back(ResolveDBusArg(type, value));
  }
  // The limit covers connecting and the call. One that has already passed
  // fails the call at once; the connection is still made (within the
  // default limit of a connect) so that the failure is the call's.
  const bool expired = limit <= Duration::zero();
  // This is a fixed point in time, so with the default 2s a connect that takes 1.5s leaves 0.5s
  // for the call.
  const Deadline deadline = deadlineAfter(expired ? Duration::zero() : limit);
  BusLimits limits{.maxMessage = messageBudget(action.MaxSize),
                   .onRefused = [&](std::string_view what, uint64_t size, uint64_t max) {
                     refuseOverBudget(call.engine.observer(), "dbus", action.ID, what, size, max);
                   }};
  const Deadline connectBy = expired ? std::nullopt : deadline;
  std::string poolKey;
  auto bus = pool ? pool->take(call.engine, options, action.Address, poolKey, limits, connectBy)
                  : connectToDBus(call.engine, options, action.Address, limits, connectBy);
  if (!bus) {
    logf("[{}] Action_dbus_method - connect error: {}", runId, cutText(bus.error().message));
    return std::unexpected(bus.error());
  }
  auto reply = callMethod(*bus, action.Destination, action.Path,
                          action.Interface + "." + action.Method, args, deadline);
  if (!reply) {
    logf("[{}] Action_dbus_method - call error: {}", runId, cutText(reply.error().message));
    // A failed call need not mean a broken connection, so it is offered back here as well; the
    // pool keeps it only if still open.
    if (pool) pool->give(poolKey, std::move(*bus));
    return std::unexpected(reply.error());
  }
  // The reply's values are ignored. It is released before the connection goes back, since another
  // thread may take that connection at once and sd-bus objects are not thread-safe.
  sd_bus_message_unref(*reply);
  if (pool) pool->give(poolKey, std::move(*bus));
  logf("[{}] Action_dbus_method - success: {}.{}", runId, action.Interface, action.Method);
  return {};
}

}  // namespace tq
