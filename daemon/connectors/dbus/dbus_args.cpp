/*
 * Turns a configured value into a value of the D-Bus type that a type name asks for.
 * ResolveDBusArg strips "v:" prefixes by calling itself, then takes one branch by name: text goes
 * through the strict integer parsers or the JSON decoder, numbers through a saturating truncation,
 * and what fits neither gets that branch's default. No error is reported and no state is kept, so
 * a caller cannot tell a default from a real zero or empty value.
 */
#include "connectors/dbus/dbus_args.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/text.h"

namespace tq {

namespace {

bool isNumber(const Value& v) {
  return v.kind() == Kind::Float64 || v.kind() == Kind::Float32 || v.isInteger();
}

// Meant to be called after isNumber, as other kinds end at 0. Integers beyond 2^53 may be rounded,
// which does not matter here: they lie far outside the 32-bit ranges and saturate anyway.
double numberOf(const Value& v) {
  if (v.kind() == Kind::Float64) return v.asFloat64();
  if (v.kind() == Kind::Float32) return v.asFloat32();
  if (auto s = v.signedInteger()) return static_cast<double>(*s);
  if (auto u = v.unsignedInteger()) return static_cast<double>(*u);
  return 0;
}

// Truncation toward zero, saturating at the limits of T; NaN gives 0.
template <typename T>
T truncateSaturated(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // The range checks must precede the cast, because converting an out-of-range double to an
  // integer is undefined. For uint32_t, -3.5 is cut to -3 and gives 0, while 5e9 gives 4294967295.
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

int32_t parseInt32(const std::string& s) {
  // Base 10, the whole text, an optional sign; out of range saturates.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Checked before the range error: from_chars moves end past all the digits even when they do not
  // fit. So "99999999999999999999" saturates, and the same digits followed by "x" give 0.
  if (end != digits.data() + digits.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  }
  if (ec != std::errc()) return 0;
  if (negative) {
    // 2147483648 does not fit int32_t, so the minimum is returned before the cast and negation
    // below; "-2147483647" is the lowest text that reaches them.
    if (magnitude >= 2147483648ull) return std::numeric_limits<int32_t>::min();
    return -static_cast<int32_t>(magnitude);
  }
  if (magnitude > 2147483647ull) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(magnitude);
}

uint32_t parseUint32(const std::string& s) {
  if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return 0;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint32_t>::max();
  if (ec != std::errc()) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// A decoded JSON value as the variant a{sv} holds: numbers d, texts s,
// booleans b, lists av, objects a{sv} (their elements in turn as variants).
Value jsonVariant(const Value& v) { return Value::variant(v); }

}  // namespace

Value ResolveDBusArg(std::string_view type, const Value& value) {
  // Prefixes nest: "v:v:i" resolves "i" and wraps the result in two variants.
  if (type.starts_with("v:")) return Value::variant(ResolveDBusArg(type.substr(2), value));

  if (type == "s" || type == "string") {
    if (value.isString()) return value;
    return Value(defaultText(value));
  }
  if (type == "i" || type == "int" || type == "int32") {
    if (value.isString()) return Value::int32(parseInt32(value.asString()));
    if (isNumber(value)) return Value::int32(truncateSaturated<int32_t>(numberOf(value)));
    return Value::int32(0);
  }
  if (type == "u" || type == "uint32") {
    if (value.isString()) return Value::uint32(parseUint32(value.asString()));
    if (isNumber(value)) return Value::uint32(truncateSaturated<uint32_t>(numberOf(value)));
    return Value::uint32(0);
  }
  if (type == "b" || type == "bool" || type == "boolean") {
    if (value.isString()) return Value(value.asString() == "true" || value.asString() == "1");
    if (value.kind() == Kind::Bool) return value;
    return Value(false);
  }
  if (type == "as") {
    List items;
    if (value.isString()) {
      auto decoded = decodeJson(value.asString());
      if (decoded && decoded->isList()) {
        // Elements keep their positions: a text holding ["a",1,"b"] gives "a", "" and "b".
        for (const Value& e : decoded->asList()) {
          items.push_back(e.isString() ? e : Value(""));
        }
      }
    }
    return Value::array("s", std::move(items));
  }
  if (type == "a{sv}") {
    std::vector<std::pair<Value, Value>> entries;
    if (value.isString()) {
      auto decoded = decodeJson(value.asString());
      if (decoded && decoded->isMap()) {
        for (const auto& [k, e] : decoded->asMap()) entries.emplace_back(Value(k), jsonVariant(e));
      }
    }
    return Value::dict("s", "v", std::move(entries));
  }
  return value;
}

}  // namespace tq
