// Value: the dynamic value every part of the daemon carries (variables, payloads,
// states, step parameters, D-Bus arguments).
//
// A Value knows its kind. Scalars are stored inline; lists, maps, D-Bus
// containers and variants are shared immutable payloads, so copying a Value is
// cheap (a reference count) and copies can be handed to other threads freely.
// The mutable*() accessors copy a shared payload before changing it
// (copy-on-write), so a change never shows through another copy.
//
// Thread-safety: like a std::string, one Value object must not be written by
// one thread while another uses it; distinct copies are independent.
//
// Destroying a deeply nested value does not recurse once per level.
#pragma once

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

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(std::in_place_index<kBool>, b) {}
  Value(double d) noexcept : data_(std::in_place_index<kFloat64>, d) {}
  Value(std::string s) : data_(std::in_place_index<kString>, std::move(s)) {}
  Value(std::string_view s) : data_(std::in_place_index<kString>, std::string(s)) {}
  Value(const char* s) : data_(std::in_place_index<kString>, std::string(s)) {}
  Value(List l);
  Value(VarMap m);
  Value(StringMap m);
  // Integers must name their kind: use Value::native(), Value::int64(), ...
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T)
  = delete;

  static Value float32(float f) { return Value(std::in_place_index<kFloat32>, f); }
  static Value int8(int8_t i) { return Value(std::in_place_index<kInt8>, i); }
  static Value int16(int16_t i) { return Value(std::in_place_index<kInt16>, i); }
  static Value int32(int32_t i) { return Value(std::in_place_index<kInt32>, i); }
  static Value int64(int64_t i) { return Value(std::in_place_index<kInt64>, i); }
  static Value native(long i) { return Value(std::in_place_index<kInt>, i); }
  static Value uint8(uint8_t i) { return Value(std::in_place_index<kUint8>, i); }
  static Value uint16(uint16_t i) { return Value(std::in_place_index<kUint16>, i); }
  static Value uint32(uint32_t i) { return Value(std::in_place_index<kUint32>, i); }
  static Value uint64(uint64_t i) { return Value(std::in_place_index<kUint64>, i); }
  static Value objectPath(std::string p) {
    return Value(std::in_place_index<kObjectPath>, std::move(p));
  }
  static Value signature(std::string s) {
    return Value(std::in_place_index<kSignature>, std::move(s));
  }
  static Value variant(Value held);
  static Value array(std::string elementSignature, List items);
  static Value dict(std::string keySignature, std::string valueSignature,
                    std::vector<std::pair<Value, Value>> entries);

  Value(const Value&) = default;
  Value(Value&& o) noexcept : data_(std::move(o.data_)) { o.data_.emplace<kNull>(); }
  Value& operator=(const Value&) = default;
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value old(std::move(*this));
      data_ = std::move(o.data_);
      o.data_.emplace<kNull>();
    }
    return *this;
  }
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isString() const { return kind() == Kind::String; }
  bool isMap() const { return kind() == Kind::Map; }
  bool isList() const { return kind() == Kind::List; }
  // True for the signed and unsigned integer kinds of every width.
  bool isInteger() const;

  // Accessors for one kind. Calling one on a value of another kind is a
  // programming error (std::bad_variant_access).
  bool asBool() const { return std::get<kBool>(data_); }
  double asFloat64() const { return std::get<kFloat64>(data_); }
  float asFloat32() const { return std::get<kFloat32>(data_); }
  long asNative() const { return std::get<kInt>(data_); }
  int64_t asInt64() const { return std::get<kInt64>(data_); }
  // Text of String, ObjectPath and Signature values.
  const std::string& asString() const;
  const List& asList() const { return *std::get<kList>(data_); }
  const VarMap& asMap() const { return *std::get<kMap>(data_); }
  const StringMap& asStringMap() const { return *std::get<kStringMap>(data_); }
  const Value& asVariant() const { return *std::get<kVariant>(data_); }
  const DBusArray& asArray() const { return *std::get<kArray>(data_); }
  const DBusDict& asDict() const { return *std::get<kDict>(data_); }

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
  enum : size_t {
    kNull,
    kBool,
    kFloat64,
    kFloat32,
    kInt8,
    kInt16,
    kInt32,
    kInt64,
    kInt,
    kUint8,
    kUint16,
    kUint32,
    kUint64,
    kString,
    kList,
    kMap,
    kStringMap,
    kObjectPath,
    kSignature,
    kVariant,
    kArray,
    kDict,
  };
  using Data =
      std::variant<std::monostate, bool, double, float, int8_t, int16_t, int32_t, int64_t, long,
                   uint8_t, uint16_t, uint32_t, uint64_t, std::string, std::shared_ptr<List>,
                   std::shared_ptr<VarMap>, std::shared_ptr<StringMap>, std::string, std::string,
                   std::shared_ptr<Value>, std::shared_ptr<DBusArray>, std::shared_ptr<DBusDict>>;
  static_assert(std::variant_size_v<Data> == kDict + 1);

  template <size_t I, typename... A>
  explicit Value(std::in_place_index_t<I> i, A&&... a) : data_(i, std::forward<A>(a)...) {}

  // Moves the children of a uniquely owned container into `out`.
  void releaseChildren(std::vector<Value>& out);
  bool ownsNestedContainers() const;

  Data data_;
};

// Convenience for building VarMaps in code and tests.
inline Value mapValue(std::initializer_list<std::pair<const std::string, Value>> kv) {
  return Value(VarMap(kv));
}

}  // namespace tq
