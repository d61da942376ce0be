// The engine's control surface: the control socket and its broadcaster.
#pragma once

#include <memory>

#include "engine/engine.h"

namespace tq {

// The control socket server that main() hands to the engine.
std::unique_ptr<ControlSurface> makeControlSurface();

}  // namespace tq
