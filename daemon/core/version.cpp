#include "core/version.h"

// TQ_VERSION is defined for this file alone, so a new version recompiles
// nothing else.
#ifndef TQ_VERSION
#error "TQ_VERSION must be defined by the build"
#endif

namespace tq {

std::string_view buildVersion() { return TQ_VERSION; }

}  // namespace tq
