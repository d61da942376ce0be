// Tells the service manager how the daemon is doing (sd_notify): ready once
// the control socket listens, reloading around each reload, stopping at the
// end. Without a service manager (no notification socket) every call does
// nothing.
#pragma once

#include "core/error.h"

namespace tq {

class Engine;
struct ReloadReport;

void notifyReady();
void notifyStopping();

// Reload() of `engine` with "RELOADING=1" before and "READY=1" after it, as
// the control socket's "reload" and SIGHUP do it.
Status reloadAnnounced(Engine& engine, ReloadReport* report = nullptr);

}  // namespace tq
