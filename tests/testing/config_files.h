// What tests write into configuration folders, and the line the daemon logs
// once it has loaded them.
#pragma once

#include <string>
#include <string_view>

namespace tq::testing {

// A configuration file holding `data` (JSON text) in its versioned envelope.
inline std::string envelope(std::string_view data) {
  return std::string(R"({"version": 1, "data": )").append(data) + "}";
}

inline constexpr const char* kListeningLine = "Trellquin daemon listening for configuration...";

}  // namespace tq::testing
