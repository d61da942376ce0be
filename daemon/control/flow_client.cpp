#include "control/flow_client.h"

#include <cstdio>

namespace tq {

// Placeholder until the control socket client lands.
int execFlow(const std::string&, const std::string&, const std::string&, const VarMap&) {
  std::fputs("flow client not available in this build\n", stderr);
  return 1;
}

}  // namespace tq
