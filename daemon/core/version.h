// The version of this build: the one set by project(VERSION) in the
// top-level CMakeLists.txt, shown by --version, the "version" verb, the
// control socket's "version" answer, the metrics and the package.
#pragma once

#include <string_view>

namespace tq {

std::string_view buildVersion();

}  // namespace tq
