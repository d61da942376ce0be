/*
 * Wires a polkit checker into the Unix socket server and returns it as a ControlSurface.
 */
#include "control/control_surface.h"

#include "control/polkit.h"
#include "control/unix_socket.h"

namespace tq {

std::unique_ptr<ControlSurface> makeControlSurface(const std::string& systemBusAddress) {
  return std::make_unique<UnixSocketServer>(polkitChecker(systemBusAddress));
}

}  // namespace tq
