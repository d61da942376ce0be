#include "connectors/wiring.h"

namespace tq {

void wireConnectors(Engine& engine) {
  (void)engine;
  // Each connector adds its registration here.
}

}  // namespace tq
