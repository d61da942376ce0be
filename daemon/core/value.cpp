#include "core/value.h"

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

Value::Value(List l) : data_(std::in_place_index<kList>, std::make_shared<List>(std::move(l))) {}
Value::Value(VarMap m) : data_(std::in_place_index<kMap>, std::make_shared<VarMap>(std::move(m))) {}
Value::Value(StringMap m)
    : data_(std::in_place_index<kStringMap>, std::make_shared<StringMap>(std::move(m))) {}

Value Value::variant(Value held) {
  return Value(std::in_place_index<kVariant>, std::make_shared<Value>(std::move(held)));
}

Value Value::array(std::string elementSignature, List items) {
  return Value(std::in_place_index<kArray>, std::make_shared<DBusArray>(DBusArray{
                                                std::move(elementSignature), std::move(items)}));
}

Value Value::dict(std::string keySignature, std::string valueSignature,
                  std::vector<std::pair<Value, Value>> entries) {
  return Value(std::in_place_index<kDict>,
               std::make_shared<DBusDict>(DBusDict{std::move(keySignature),
                                                   std::move(valueSignature), std::move(entries)}));
}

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

const std::string& Value::asString() const {
  switch (data_.index()) {
    case kObjectPath:
      return std::get<kObjectPath>(data_);
    case kSignature:
      return std::get<kSignature>(data_);
    default:
      return std::get<kString>(data_);
  }
}

std::optional<int64_t> Value::signedInteger() const {
  switch (data_.index()) {
    case kInt8:
      return std::get<kInt8>(data_);
    case kInt16:
      return std::get<kInt16>(data_);
    case kInt32:
      return std::get<kInt32>(data_);
    case kInt64:
      return std::get<kInt64>(data_);
    case kInt:
      return std::get<kInt>(data_);
    default:
      return std::nullopt;
  }
}

std::optional<uint64_t> Value::unsignedInteger() const {
  switch (data_.index()) {
    case kUint8:
      return std::get<kUint8>(data_);
    case kUint16:
      return std::get<kUint16>(data_);
    case kUint32:
      return std::get<kUint32>(data_);
    case kUint64:
      return std::get<kUint64>(data_);
    default:
      return std::nullopt;
  }
}

List& Value::mutableList() {
  auto& p = std::get<kList>(data_);
  if (p.use_count() > 1) p = std::make_shared<List>(*p);
  return *p;
}

VarMap& Value::mutableMap() {
  auto& p = std::get<kMap>(data_);
  if (p.use_count() > 1) p = std::make_shared<VarMap>(*p);
  return *p;
}

bool operator==(const Value& a, const Value& b) {
  if (a.data_.index() != b.data_.index()) return false;
  switch (a.data_.index()) {
    case Value::kList: {
      const auto& x = a.asList();
      const auto& y = b.asList();
      return &x == &y || x == y;
    }
    case Value::kMap: {
      const auto& x = a.asMap();
      const auto& y = b.asMap();
      return &x == &y || x == y;
    }
    case Value::kStringMap:
      return a.asStringMap() == b.asStringMap();
    case Value::kVariant:
      return a.asVariant() == b.asVariant();
    case Value::kArray:
      return a.asArray() == b.asArray();
    case Value::kDict:
      return a.asDict() == b.asDict();
    default:
      return a.data_ == b.data_;
  }
}

// --- Destruction without recursion -------------------------------------------
//
// A container whose payload is owned by this Value alone hands its children to
// a work list before it dies, so nesting depth never turns into stack depth.

namespace {
bool isContainerIndex(size_t i) { return i == 14 || i == 15 || i == 19 || i == 20 || i == 21; }
}  // namespace

bool Value::ownsNestedContainers() const {
  auto nested = [](const Value& v) { return isContainerIndex(v.data_.index()); };
  switch (data_.index()) {
    case kList: {
      const auto& p = std::get<kList>(data_);
      if (p.use_count() != 1) return false;
      for (const auto& v : *p)
        if (nested(v)) return true;
      return false;
    }
    case kMap: {
      const auto& p = std::get<kMap>(data_);
      if (p.use_count() != 1) return false;
      for (const auto& [k, v] : *p)
        if (nested(v)) return true;
      return false;
    }
    case kVariant: {
      const auto& p = std::get<kVariant>(data_);
      return p.use_count() == 1 && nested(*p);
    }
    case kArray: {
      const auto& p = std::get<kArray>(data_);
      if (p.use_count() != 1) return false;
      for (const auto& v : p->items)
        if (nested(v)) return true;
      return false;
    }
    case kDict: {
      const auto& p = std::get<kDict>(data_);
      if (p.use_count() != 1) return false;
      for (const auto& [k, v] : p->entries)
        if (nested(k) || nested(v)) return true;
      return false;
    }
    default:
      return false;
  }
}

void Value::releaseChildren(std::vector<Value>& out) {
  switch (data_.index()) {
    case kList: {
      auto& p = std::get<kList>(data_);
      if (p.use_count() == 1)
        for (auto& v : *p) out.push_back(std::move(v));
      break;
    }
    case kMap: {
      auto& p = std::get<kMap>(data_);
      if (p.use_count() == 1)
        for (auto& [k, v] : *p) out.push_back(std::move(v));
      break;
    }
    case kVariant: {
      auto& p = std::get<kVariant>(data_);
      if (p.use_count() == 1) out.push_back(std::move(*p));
      break;
    }
    case kArray: {
      auto& p = std::get<kArray>(data_);
      if (p.use_count() == 1)
        for (auto& v : p->items) out.push_back(std::move(v));
      break;
    }
    case kDict: {
      auto& p = std::get<kDict>(data_);
      if (p.use_count() == 1) {
        for (auto& [k, v] : p->entries) {
          out.push_back(std::move(k));
          out.push_back(std::move(v));
        }
      }
      break;
    }
    default:
      break;
  }
}

Value::~Value() {
  if (!isContainerIndex(data_.index()) || !ownsNestedContainers()) return;
  std::vector<Value> work;
  releaseChildren(work);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    v.releaseChildren(work);
    // v now holds only emptied (null) children and dies without recursing.
  }
}

}  // namespace tq
