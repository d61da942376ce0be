#include "control/control_surface.h"

#include "control/unix_socket.h"

namespace tq {

std::unique_ptr<ControlSurface> makeControlSurface() {
  return std::make_unique<UnixSocketServer>();
}

}  // namespace tq
