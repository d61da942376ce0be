// Value: the dynamic value every part of the daemon carries (variables, payloads,
// states, step parameters, D-Bus arguments).
//
// A Value knows its kind. Numbers and the other scalars are stored inline;
// texts, lists, maps, D-Bus containers and variants are shared immutable
// payloads, so copying a Value is cheap (a reference count) and copies can be
// handed to other threads freely.
// The mutable*() accessors copy a shared payload before changing it
// (copy-on-write), so a change never shows through another copy.
//
// Thread-safety: like a std::string, one Value object must not be written by
// one thread while another uses it; distinct copies are independent.
//
// Destroying a deeply nested value does not recurse once per level.
#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tq {

class Value;

using List = std::vector<Value>;
// Map from text to Value. Flow variables, trigger variables, fetch results,
// step parameters and data records are VarMaps.
using VarMap = std::map<std::string, Value, std::less<>>;
using StringMap = std::map<std::string, std::string, std::less<>>;

enum class Kind : uint8_t {
  Null,
  Bool,
  Float64,
  Float32,
  Int8,
  Int16,
  Int32,
  Int64,
  Int,  // the platform's native signed integer (`long`): a kind of its own
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  String,
  List,        // list of Value (JSON arrays, argument lists)
  Map,         // map from text to Value (JSON objects)
  StringMap,   // map from text to text
  ObjectPath,  // D-Bus object path
  Signature,   // D-Bus type signature
  Variant,     // D-Bus variant: holds one Value
  Array,       // D-Bus array with a declared element signature
  Dict,        // D-Bus dictionary with declared key and value signatures
};

// Name of a kind for messages and tests ("float64", "int", "map", ...).
std::string_view kindName(Kind k);

struct DBusArray {
  std::string elementSignature;  // e.g. "s", "y", "(ii)"
  List items;
  friend bool operator==(const DBusArray&, const DBusArray&) = default;
};

struct DBusDict {
  std::string keySignature;    // a basic type, e.g. "s"
  std::string valueSignature;  // e.g. "v" for a{sv}
  // In the order received. For a{sv} each value is a Variant.
  std::vector<std::pair<Value, Value>> entries;
  friend bool operator==(const DBusDict&, const DBusDict&);
  // The value for a text key (by default text of the key); null if absent.
  const Value* find(std::string_view key) const;
};

// Representation. A Value is one 64-bit word, so a list of numbers costs
// eight bytes per element on 32- and 64-bit machines alike:
//
//   - a float64 is its own bits (every NaN is stored as the one quiet NaN);
//   - every other value is a word from the negative quiet-NaN space, whose
//     13 top bits are set, and three bits below them say what the rest holds:
//       0  a pointer (48 bits) to a shared, immutable box: texts, containers,
//          variants and the 64-bit integers that do not fit in 48 bits; the
//          box names its kind and counts its owners
//       1  a small scalar: its kind in bits 32-39, its bits in bits 0-31
//          (null, bool, float32 and the integers of 32 bits and less)
//       2, 3, 4  an int64, a native int, a uint64 of 48 bits
//   - the empty text, the texts of one byte, the empty list and the empty
//     map are boxes made once and never freed, so they cost no allocation.
//
// User-space pointers fit in 48 bits on every Linux this daemon runs on
// (32-bit ARM trivially; x86-64 and arm64 hand out higher addresses only
// when asked for them).
namespace detail {
struct BoxHeader {
  explicit constexpr BoxHeader(Kind k, bool forever) noexcept : kind(k), immortal(forever) {}
  std::atomic<uint32_t> refs{1};
  const Kind kind;
  const bool immortal;  // made once, never counted, never freed
};

template <typename T>
struct Box : BoxHeader {
  template <typename... A>
  explicit Box(Kind k, bool forever, A&&... a)
      : BoxHeader(k, forever), value(std::forward<A>(a)...) {}
  T value;
};

inline constexpr uint64_t kTagged = 0xfff8'0000'0000'0000;   // the 13 top bits
inline constexpr uint64_t kPayload = 0x0000'ffff'ffff'ffff;  // the 48 low bits
inline constexpr uint64_t kBoxTag = 0, kSmallTag = 1, kInt64Tag = 2, kNativeTag = 3, kUint64Tag = 4;
constexpr uint64_t smallBits(Kind k, uint32_t bits) {
  return kTagged | (kSmallTag << 48) | (uint64_t{static_cast<uint8_t>(k)} << 32) | bits;
}
}  // namespace detail

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : bits_(small(Kind::Bool, b ? 1 : 0)) {}
  Value(double d) noexcept : bits_(doubleBits(d)) {}
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(List l);
  Value(VarMap m);
  Value(StringMap m);
  // Integers must name their kind: use Value::native(), Value::int64(), ...
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T)
  = delete;

  static Value float32(float f) {
    return fromBits(small(Kind::Float32, std::bit_cast<uint32_t>(f)));
  }
  static Value int8(int8_t i) { return fromBits(small(Kind::Int8, static_cast<uint32_t>(i))); }
  static Value int16(int16_t i) { return fromBits(small(Kind::Int16, static_cast<uint32_t>(i))); }
  static Value int32(int32_t i) { return fromBits(small(Kind::Int32, static_cast<uint32_t>(i))); }
  static Value int64(int64_t i);
  static Value native(long i);
  static Value uint8(uint8_t i) { return fromBits(small(Kind::Uint8, i)); }
  static Value uint16(uint16_t i) { return fromBits(small(Kind::Uint16, i)); }
  static Value uint32(uint32_t i) { return fromBits(small(Kind::Uint32, i)); }
  static Value uint64(uint64_t i);
  static Value objectPath(std::string p);
  static Value signature(std::string s);
  static Value variant(Value held);
  static Value array(std::string elementSignature, List items);
  static Value dict(std::string keySignature, std::string valueSignature,
                    std::vector<std::pair<Value, Value>> entries);

  Value(const Value& o) noexcept : bits_(o.bits_) {
    if (isBoxed()) retain();
  }
  Value(Value&& o) noexcept : bits_(o.bits_) { o.bits_ = kNullBits; }
  Value& operator=(const Value& o) noexcept {
    Value copy(o);
    std::swap(bits_, copy.bits_);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      // The old value is released after the new one is in place: it may
      // hold the value being assigned.
      Value old(std::move(*this));
      bits_ = o.bits_;
      o.bits_ = kNullBits;
    }
    return *this;
  }
  ~Value() {
    if (isBoxed()) release();
  }

  Kind kind() const noexcept {
    if ((bits_ & kTagged) != kTagged) return Kind::Float64;
    switch ((bits_ >> 48) & 7) {
      case kBoxTag:
        return header()->kind;
      case kSmallTag:
        return static_cast<Kind>((bits_ >> 32) & 0xff);
      case kInt64Tag:
        return Kind::Int64;
      case kNativeTag:
        return Kind::Int;
      default:
        return Kind::Uint64;
    }
  }
  bool isNull() const { return bits_ == kNullBits; }
  bool isString() const { return kind() == Kind::String; }
  bool isMap() const { return kind() == Kind::Map; }
  bool isList() const { return kind() == Kind::List; }
  // True for the signed and unsigned integer kinds of every width.
  bool isInteger() const;

  // Accessors for one kind. Calling one on a value of another kind is a
  // programming error (std::bad_variant_access).
  bool asBool() const {
    expect(Kind::Bool);
    return (bits_ & 1) != 0;
  }
  double asFloat64() const {
    if ((bits_ & kTagged) == kTagged) wrongKind();
    return std::bit_cast<double>(bits_);
  }
  float asFloat32() const {
    expect(Kind::Float32);
    return std::bit_cast<float>(static_cast<uint32_t>(bits_));
  }
  long asNative() const;
  int64_t asInt64() const;
  // Text of String, ObjectPath and Signature values.
  const std::string& asString() const;
  const List& asList() const { return payload<List>(Kind::List); }
  const VarMap& asMap() const { return payload<VarMap>(Kind::Map); }
  const StringMap& asStringMap() const { return payload<StringMap>(Kind::StringMap); }
  const Value& asVariant() const { return payload<Value>(Kind::Variant); }
  const DBusArray& asArray() const { return payload<DBusArray>(Kind::Array); }
  const DBusDict& asDict() const { return payload<DBusDict>(Kind::Dict); }

  // The value of any signed integer kind, or nullopt.
  std::optional<int64_t> signedInteger() const;
  // The value of any unsigned integer kind, or nullopt.
  std::optional<uint64_t> unsignedInteger() const;

  // Copy-on-write access to containers of this kind.
  List& mutableList();
  VarMap& mutableMap();

  // Equality of kind and value (a float 7 differs from an integer 7; NaN
  // equals nothing). Containers compare element by element.
  friend bool operator==(const Value& a, const Value& b);

 private:
  static constexpr uint64_t kTagged = detail::kTagged;
  static constexpr uint64_t kPayload = detail::kPayload;
  static constexpr uint64_t kBoxTag = detail::kBoxTag, kSmallTag = detail::kSmallTag,
                            kInt64Tag = detail::kInt64Tag, kNativeTag = detail::kNativeTag,
                            kUint64Tag = detail::kUint64Tag;
  static constexpr uint64_t small(Kind k, uint32_t bits) { return detail::smallBits(k, bits); }
  static constexpr uint64_t kNullBits = detail::smallBits(Kind::Null, 0);
  static constexpr uint64_t kNaNBits = 0x7ff8'0000'0000'0000;

  static uint64_t doubleBits(double d) noexcept {
    return d != d ? kNaNBits : std::bit_cast<uint64_t>(d);
  }
  static Value fromBits(uint64_t bits) noexcept {
    Value v;
    v.bits_ = bits;
    return v;
  }
  // The word for a box this value takes over (its count already counts it).
  static uint64_t boxBits(detail::BoxHeader* box) noexcept;
  static Value boxed(detail::BoxHeader* box) noexcept { return fromBits(boxBits(box)); }

  bool isBoxed() const noexcept { return (bits_ >> 48) == (kTagged >> 48); }
  detail::BoxHeader* header() const noexcept {
    return reinterpret_cast<detail::BoxHeader*>(static_cast<uintptr_t>(bits_ & kPayload));
  }
  void retain() const noexcept {
    detail::BoxHeader* b = header();
    if (!b->immortal) b->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;
  // Makes this value null, and gives back what it held; a container owned
  // by it alone is put on `work` instead of being destroyed here, so that
  // destroying nested values does not recurse.
  static void detach(Value& v, std::vector<detail::BoxHeader*>& work) noexcept;
  static void destroy(detail::BoxHeader* box) noexcept;

  [[noreturn]] static void wrongKind();
  void expect(Kind k) const {
    if (kind() != k) wrongKind();
  }
  template <typename T>
  const T& payload(Kind k) const;

  uint64_t bits_ = kNullBits;
};

template <typename T>
const T& Value::payload(Kind k) const {
  if (!isBoxed() || header()->kind != k) wrongKind();
  return static_cast<const detail::Box<T>*>(header())->value;
}

// Convenience for building VarMaps in code and tests.
inline Value mapValue(std::initializer_list<std::pair<const std::string, Value>> kv) {
  return Value(VarMap(kv));
}

}  // namespace tq
