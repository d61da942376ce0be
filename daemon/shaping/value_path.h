// Value paths, numbers out of values, and MQTT topic filters. Pure functions:
// none keeps state or logs.
#pragma once

#include <optional>
#include <string_view>

#include "core/value.h"

namespace tq {

// Reads one value out of nested maps and lists by a "/"-separated path.
// Segments are map keys (exact) or list indexes ("1", "+1", "arg1"); D-Bus
// variants met on the way are transparent. nullopt when not found; a found
// value may itself be null. The empty path is never found.
std::optional<Value> getNestedValue(const VarMap& root, std::string_view path);

// A number out of a float, 32-bit float, 64-bit or native integer, or a text
// holding a floating-point literal (white space around it allowed; decimal,
// hexadecimal with a "p" exponent, inf/infinity/nan). nullopt otherwise, and
// for literals beyond the range of a double.
std::optional<double> toFloat64(const Value& v);

// Parses a floating-point literal as toFloat64 does for texts.
std::optional<double> parseFloatLiteral(std::string_view s);

// Whether an MQTT topic filter ("+" one level, "#" the rest) matches a topic.
bool topicMatches(std::string_view filter, std::string_view topic);

}  // namespace tq
