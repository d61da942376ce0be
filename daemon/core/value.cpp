#include "core/value.h"

#include <malloc.h>

#include <array>
#include <cstdlib>
#include <variant>

#include "core/text.h"

namespace tq {

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Float64:
      return "float64";
    case Kind::Float32:
      return "float32";
    case Kind::Int8:
      return "int8";
    case Kind::Int16:
      return "int16";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Int:
      return "int";
    case Kind::Uint8:
      return "uint8";
    case Kind::Uint16:
      return "uint16";
    case Kind::Uint32:
      return "uint32";
    case Kind::Uint64:
      return "uint64";
    case Kind::String:
      return "string";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::StringMap:
      return "string map";
    case Kind::ObjectPath:
      return "object path";
    case Kind::Signature:
      return "signature";
    case Kind::Variant:
      return "variant";
    case Kind::Array:
      return "array";
    case Kind::Dict:
      return "dict";
  }
  return "unknown";
}

bool operator==(const DBusDict& a, const DBusDict& b) {
  return a.keySignature == b.keySignature && a.valueSignature == b.valueSignature &&
         a.entries == b.entries;
}

const Value* DBusDict::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k.kind() == Kind::String || k.kind() == Kind::ObjectPath || k.kind() == Kind::Signature) {
      if (k.asString() == key) return &v;
    } else if (defaultText(k) == key) {
      return &v;
    }
  }
  return nullptr;
}

// --- Boxes ---------------------------------------------------------------------------

using detail::Box;

uint64_t Value::boxBits(detail::BoxHeader* box) noexcept {
  const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(box));
  // Never true on the machines this runs on (see the header); were it ever,
  // the word could not hold the box, and stopping beats pointing elsewhere.
  if ((address & ~kPayload) != 0) std::abort();
  return kTagged | (kBoxTag << 48) | address;
}

namespace {

// The boxes made once: the empty text, the texts of one byte, the empty list
// and the empty map. Made on first use (so that values in other files'
// static initialisers find them) and never freed.
const std::array<Box<std::string>*, 257>& textBoxes() {
  static const auto boxes = [] {
    std::array<Box<std::string>*, 257> b{};
    b[256] = new Box<std::string>(Kind::String, true);
    for (int c = 0; c < 256; ++c) {
      b[static_cast<size_t>(c)] =
          new Box<std::string>(Kind::String, true, size_t{1}, static_cast<char>(c));
    }
    return b;
  }();
  return boxes;
}

Box<List>* emptyListBox() {
  static Box<List>* const box = new Box<List>(Kind::List, true);
  return box;
}

Box<VarMap>* emptyMapBox() {
  static Box<VarMap>* const box = new Box<VarMap>(Kind::Map, true);
  return box;
}

// The made-once box for a text of at most one byte, or null.
Box<std::string>* sharedText(std::string_view s) {
  if (s.size() > 1) return nullptr;
  return textBoxes()[s.empty() ? 256 : static_cast<unsigned char>(s[0])];
}

}  // namespace

Value::Value(std::string s) {
  if (auto* shared = sharedText(s)) {
    bits_ = boxBits(shared);
  } else {
    bits_ = boxBits(new Box<std::string>(Kind::String, false, std::move(s)));
  }
}

Value::Value(std::string_view s) {
  if (auto* shared = sharedText(s)) {
    bits_ = boxBits(shared);
  } else {
    bits_ = boxBits(new Box<std::string>(Kind::String, false, s));
  }
}

Value::Value(List l) {
  if (l.empty()) {
    bits_ = boxBits(emptyListBox());
  } else {
    bits_ = boxBits(new Box<List>(Kind::List, false, std::move(l)));
  }
}

Value::Value(VarMap m) {
  if (m.empty()) {
    bits_ = boxBits(emptyMapBox());
  } else {
    bits_ = boxBits(new Box<VarMap>(Kind::Map, false, std::move(m)));
  }
}

Value::Value(StringMap m) {
  bits_ = boxBits(new Box<StringMap>(Kind::StringMap, false, std::move(m)));
}

namespace {
constexpr int64_t kInlineMin = -(int64_t{1} << 47);
constexpr int64_t kInlineMax = (int64_t{1} << 47) - 1;
}  // namespace

Value Value::int64(int64_t i) {
  if (i >= kInlineMin && i <= kInlineMax) {
    return fromBits(kTagged | (kInt64Tag << 48) | (static_cast<uint64_t>(i) & kPayload));
  }
  return boxed(new Box<int64_t>(Kind::Int64, false, i));
}

Value Value::native(long i) {
  // As a 64-bit number: a 32-bit long always fits, and no compiler sees a
  // comparison that is always true.
  if (const int64_t wide = i; wide >= kInlineMin && wide <= kInlineMax) {
    return fromBits(kTagged | (kNativeTag << 48) | (static_cast<uint64_t>(i) & kPayload));
  }
  return boxed(new Box<long>(Kind::Int, false, i));
}

Value Value::uint64(uint64_t i) {
  if (i <= kPayload) return fromBits(kTagged | (kUint64Tag << 48) | i);
  return boxed(new Box<uint64_t>(Kind::Uint64, false, i));
}

Value Value::objectPath(std::string p) {
  return boxed(new Box<std::string>(Kind::ObjectPath, false, std::move(p)));
}

Value Value::signature(std::string s) {
  return boxed(new Box<std::string>(Kind::Signature, false, std::move(s)));
}

Value Value::variant(Value held) {
  return boxed(new Box<Value>(Kind::Variant, false, std::move(held)));
}

Value Value::array(std::string elementSignature, List items) {
  return boxed(new Box<DBusArray>(Kind::Array, false,
                                  DBusArray{std::move(elementSignature), std::move(items)}));
}

Value Value::dict(std::string keySignature, std::string valueSignature,
                  std::vector<std::pair<Value, Value>> entries) {
  return boxed(new Box<DBusDict>(
      Kind::Dict, false,
      DBusDict{std::move(keySignature), std::move(valueSignature), std::move(entries)}));
}

void Value::wrongKind() { throw std::bad_variant_access(); }

bool Value::isInteger() const {
  switch (kind()) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      return true;
    default:
      return false;
  }
}

namespace {
// The 48 low bits of `bits` as a signed number.
int64_t signed48(uint64_t bits) { return static_cast<int64_t>(bits << 16) >> 16; }
}  // namespace

long Value::asNative() const {
  if (kind() != Kind::Int) wrongKind();
  if (isBoxed()) return static_cast<const Box<long>*>(header())->value;
  return static_cast<long>(signed48(bits_));
}

int64_t Value::asInt64() const {
  if (kind() != Kind::Int64) wrongKind();
  if (isBoxed()) return static_cast<const Box<int64_t>*>(header())->value;
  return signed48(bits_);
}

const std::string& Value::asString() const {
  if (!isBoxed()) wrongKind();
  switch (header()->kind) {
    case Kind::String:
    case Kind::ObjectPath:
    case Kind::Signature:
      return static_cast<const Box<std::string>*>(header())->value;
    default:
      wrongKind();
  }
}

std::optional<int64_t> Value::signedInteger() const {
  switch (kind()) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
      return static_cast<int32_t>(static_cast<uint32_t>(bits_));
    case Kind::Int64:
      return asInt64();
    case Kind::Int:
      return asNative();
    default:
      return std::nullopt;
  }
}

std::optional<uint64_t> Value::unsignedInteger() const {
  switch (kind()) {
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
      return static_cast<uint32_t>(bits_);
    case Kind::Uint64:
      if (isBoxed()) return static_cast<const Box<uint64_t>*>(header())->value;
      return bits_ & kPayload;
    default:
      return std::nullopt;
  }
}

namespace {
// True when `box` may be changed in place: this value is its only owner.
bool ownedAlone(const detail::BoxHeader* box) {
  return !box->immortal && box->refs.load(std::memory_order_acquire) == 1;
}
}  // namespace

// A shared box is copied first; the copy is made before the old box is let go.
List& Value::mutableList() {
  const List& current = asList();
  if (!ownedAlone(header())) *this = boxed(new Box<List>(Kind::List, false, current));
  return static_cast<Box<List>*>(header())->value;
}

VarMap& Value::mutableMap() {
  const VarMap& current = asMap();
  if (!ownedAlone(header())) *this = boxed(new Box<VarMap>(Kind::Map, false, current));
  return static_cast<Box<VarMap>*>(header())->value;
}

bool operator==(const Value& a, const Value& b) {
  const Kind k = a.kind();
  if (k != b.kind()) return false;
  switch (k) {
    case Kind::Float64:
      return a.asFloat64() == b.asFloat64();
    case Kind::Float32:
      return a.asFloat32() == b.asFloat32();
    case Kind::String:
    case Kind::ObjectPath:
    case Kind::Signature:
      return a.bits_ == b.bits_ || a.asString() == b.asString();
    case Kind::List:
      return a.bits_ == b.bits_ || a.asList() == b.asList();
    case Kind::Map:
      return a.bits_ == b.bits_ || a.asMap() == b.asMap();
    case Kind::StringMap:
      return a.bits_ == b.bits_ || a.asStringMap() == b.asStringMap();
    case Kind::Variant:
      return a.bits_ == b.bits_ || a.asVariant() == b.asVariant();
    case Kind::Array:
      return a.bits_ == b.bits_ || a.asArray() == b.asArray();
    case Kind::Dict:
      return a.bits_ == b.bits_ || a.asDict() == b.asDict();
    case Kind::Int64:
    case Kind::Int:
      return a.signedInteger() == b.signedInteger();
    case Kind::Uint64:
      return a.unsignedInteger() == b.unsignedInteger();
    default:
      // Null, bool and the small integers: one encoding per value.
      return a.bits_ == b.bits_;
  }
}

// --- Release without recursion -------------------------------------------------------
//
// A container whose box this value alone owned hands its children to a work
// list before it is freed, so nesting depth never turns into stack depth.

void Value::release() noexcept {
  detail::BoxHeader* b = header();
  if (b->immortal) return;
  // The only owner need not write the count: nobody else can copy it now.
  if (b->refs.load(std::memory_order_acquire) != 1 &&
      b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  destroy(b);
}

void Value::detach(Value& v, std::vector<detail::BoxHeader*>& work) noexcept {
  if (!v.isBoxed()) return;
  detail::BoxHeader* b = v.header();
  v.bits_ = kNullBits;
  if (b->immortal) return;
  if (b->refs.load(std::memory_order_acquire) != 1 &&
      b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  switch (b->kind) {
    case Kind::List:
    case Kind::Map:
    case Kind::Variant:
    case Kind::Array:
    case Kind::Dict:
      try {
        work.push_back(b);
        return;
      } catch (...) {
        break;  // out of memory: recurse instead
      }
    default:
      break;
  }
  destroy(b);
}

// Past this many elements freed at once (a large payload's value going
// away), the allocator is asked to hand its free pages back: the small blocks
// of a large map or list lie in its heaps, which it otherwise keeps at their
// largest size for good whenever a block still in use lies above them.
constexpr size_t kTrimAfterElements = size_t{1} << 16;

void Value::destroy(detail::BoxHeader* first) noexcept {
  std::vector<detail::BoxHeader*> work;
  size_t elements = 0;
  detail::BoxHeader* b = first;
  for (;;) {
    switch (b->kind) {
      case Kind::List: {
        auto* box = static_cast<Box<List>*>(b);
        elements += box->value.size();
        for (Value& v : box->value) detach(v, work);
        delete box;
        break;
      }
      case Kind::Map: {
        auto* box = static_cast<Box<VarMap>*>(b);
        elements += box->value.size();
        for (auto& [k, v] : box->value) detach(v, work);
        delete box;
        break;
      }
      case Kind::Variant: {
        auto* box = static_cast<Box<Value>*>(b);
        detach(box->value, work);
        delete box;
        break;
      }
      case Kind::Array: {
        auto* box = static_cast<Box<DBusArray>*>(b);
        elements += box->value.items.size();
        for (Value& v : box->value.items) detach(v, work);
        delete box;
        break;
      }
      case Kind::Dict: {
        auto* box = static_cast<Box<DBusDict>*>(b);
        elements += box->value.entries.size();
        for (auto& [k, v] : box->value.entries) {
          detach(k, work);
          detach(v, work);
        }
        delete box;
        break;
      }
      case Kind::StringMap:
        delete static_cast<Box<StringMap>*>(b);
        break;
      case Kind::Int64:
        delete static_cast<Box<int64_t>*>(b);
        break;
      case Kind::Int:
        delete static_cast<Box<long>*>(b);
        break;
      case Kind::Uint64:
        delete static_cast<Box<uint64_t>*>(b);
        break;
      default:  // String, ObjectPath, Signature
        delete static_cast<Box<std::string>*>(b);
        break;
    }
    if (work.empty()) break;
    b = work.back();
    work.pop_back();
  }
  if (elements >= kTrimAfterElements) malloc_trim(0);
}

}  // namespace tq
