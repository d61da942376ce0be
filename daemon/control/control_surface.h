// The engine's control surface: the control socket and its broadcaster.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"

namespace tq {

// The control socket server that main() hands to the engine; its polkit
// check asks over the system bus at `systemBusAddress`.
std::unique_ptr<ControlSurface> makeControlSurface(const std::string& systemBusAddress);

}  // namespace tq
