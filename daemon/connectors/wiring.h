// Fills the engine's slots with the concrete connectors: trigger families,
// action functions and fetchers. Called once by main() before Start().
#pragma once

#include "engine/engine.h"

namespace tq {

void wireConnectors(Engine& engine);

}  // namespace tq
