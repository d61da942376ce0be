// D-Bus method calls: the "dbus" data source (fetchDBus) and the
// "dbus_method" action (Action_dbus_method).
#pragma once

#include "config/records.h"
#include "connectors/dbus/dbus_common.h"
#include "core/error.h"
#include "core/value.h"
#include "engine/connector.h"

namespace tq {

// Calls `interface`.`method` on `path` of `destination` on the bus named by
// `address` (empty: the session bus), with the source's typed arguments
// (not expanded), and waits for the reply without a time limit (connecting
// has the default limit of openBusAddress). The result is {arg0: the
// reply's one value}, exactly as received. A reply over the source's budget
// (`max_size`, kDefaultDBusMessageBudget by default), or whose value would
// take more than kDecodedBudgetFactor times it, is refused through
// refuseOverBudget. Logs nothing else.
// Errors: "dbus connect error: ERR", "dbus call failed (IFACE.METHOD): ERR"
// (also when the reply does not hold exactly one value, or is refused).
Result<VarMap> fetchDBus(Engine& engine, const DBusOptions& options, const DataSource& source);

// Calls the action's method under its `timeout` (default 2s), which covers
// connecting too; zero or negative fails the call at once. Text argument
// values are expanded against `params` first. The reply is not read (one
// over the action's budget is refused through refuseOverBudget). Every
// outcome is logged, the peer's texts cut (cutText). With a pool the
// connection comes from it and goes back to it; without, one is opened for
// the call.
// Errors: "missing required dbus params", the connect error, the call error.
Status Action_dbus_method(const CallContext& call, const DBusOptions& options, const Action& action,
                          const VarMap& params, BusPool* pool = nullptr);

}  // namespace tq
