// JSON text to Value and back.
//
// Decoding: any JSON text; numbers become 64-bit floats, unless keepIntegers
// is set (for the configuration loader), in which case literals without
// fraction or exponent become Int64 (or Uint64 above the int64 range). When a
// key repeats in one object, the last one wins. Nesting deeper than
// kMaxJsonDepth is refused with "exceeded max depth", so hostile input cannot
// exhaust the stack. Errors name the line and column where the reader stopped.
//
// Encoding: compact JSON, object keys in ascending byte order, "<", ">" and
// "&" written as \u003c, \u003e and \u0026 (and U+2028/U+2029 escaped), bytes
// that are not valid UTF-8 replaced by U+FFFD. Floats print like plain JSON
// numbers (21, 0.5, 1e+21, 1e-7). NaN and the infinities have no JSON form:
// they are written as null, so a message carrying one is still valid JSON and
// is still delivered. Integer kinds print as integers, D-Bus object paths and
// signatures as strings, variants as what they hold, D-Bus arrays as arrays and
// dictionaries as objects keyed by the keys' default text.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace tq {

inline constexpr size_t kMaxJsonDepth = 10000;

struct JsonOptions {
  bool keepIntegers = false;
};

Result<Value> decodeJson(std::string_view text, JsonOptions options = {});

std::string encodeJson(const Value& v);
void appendJson(std::string& out, const Value& v);
// A JSON string literal for a text.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace tq
