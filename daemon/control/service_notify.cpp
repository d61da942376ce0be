#include "control/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdint>

#include "engine/engine.h"

namespace tq {

void notifyReady() { (void)sd_notify(0, "READY=1"); }

void notifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

Status reloadAnnounced(Engine& engine, ReloadReport* report) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  // MONOTONIC_USEC lets a manager that sent the signal tell this reload from
  // an earlier one.
  (void)sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
  Status st = engine.Reload(report);
  notifyReady();
  return st;
}

}  // namespace tq
