/*
 * Turns versioned JSON configuration files into typed records and writes JSON Schemas for them,
 * largely from one set of field tables. A load reads the file within a size limit, parses it,
 * checks the envelope's version and then decodes "data" into a fresh object, which replaces the
 * caller's target only when everything succeeded. Decoders return false on failure and share a
 * Ctx, whose path grows outward as the calls return. The tables also supply the key lists, and key
 * matching ignores letter case through one pair of folding functions.
 */
#include "config/loader.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/schema.h"
#include "core/json.h"
#include "core/json_locate.h"
#include "core/sys.h"
#include "core/text.h"

namespace tq {

namespace {

// What went wrong and where. `where` is built while unwinding: each level
// puts its own part in front (".steps", "[2]", "[\"key\"]").
struct Ctx {
  // A bad "id" in the first step of the third flow gives ".id", then "[0].id", ".steps[0].id" and
  // "[2].steps[0].id"; decodeData finally puts "data" in front.
  std::string where;
  std::string msg;
};

// Names kinds in JSON's own terms for error messages. Integer literals kept by the reader and
// floats both read as "number", so a message never shows how a number is stored.
std::string_view jsonKindName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::String:
      return "string";
    case Kind::List:
      return "array";
    case Kind::Map:
      return "object";
    default:
      return v.isInteger() || v.kind() == Kind::Float64 ? "number" : kindName(v.kind());
  }
}

// The result is false in every case, so a decoder can set the message and leave in one return
// statement.
bool kindError(Ctx& c, std::string_view expected, const Value& got) {
  c.msg = fmt::format("expected {}, got {}", expected, jsonKindName(got));
  return false;
}

// Numbers inside Value fields are 64-bit floats, as everywhere else JSON is
// read. Converts the integer literals kept by the reader, without recursion
// (the reader allows deep nesting), and copies nothing when there is none.
bool holdsIntegers(const Value& root) {
  // The stack holds pointers into root instead of copies; they stay valid because nothing is
  // changed during the walk.
  std::vector<const Value*> todo{&root};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->isInteger()) return true;
    if (v->isList()) {
      for (const Value& e : v->asList()) todo.push_back(&e);
    } else if (v->isMap()) {
      for (const auto& [k, e] : v->asMap()) todo.push_back(&e);
    }
  }
  return false;
}

// The read-only scan comes first so that the mutable accessors are not touched for a tree without
// integers.
void integersToFloats(Value& root) {
  if (!holdsIntegers(root)) return;
  std::vector<Value*> todo{&root};
  while (!todo.empty()) {
    Value* v = todo.back();
    todo.pop_back();
    // Overwriting the node in place is fine for the pointers still on the stack, since a number
    // has no children. Large integers are rounded: 9007199254740993 becomes 9007199254740992.
    if (auto i = v->signedInteger()) {
      *v = Value(static_cast<double>(*i));
    } else if (auto u = v->unsignedInteger()) {
      *v = Value(static_cast<double>(*u));
    } else if (v->isList()) {
      for (Value& e : v->mutableList()) todo.push_back(&e);
    } else if (v->isMap()) {
      for (auto& [k, e] : v->mutableMap()) todo.push_back(&e);
    }
  }
}

// --- Field decoders. Each returns false with c.msg set on a wrong kind; null
// leaves the target as it is. -----------------------------------------------

bool decodeInto(const Value& v, std::string& out, Ctx& c) {
  if (v.isNull()) return true;
  if (!v.isString()) return kindError(c, "a string", v);
  out = v.asString();
  return true;
}

bool decodeInto(const Value& v, bool& out, Ctx& c) {
  if (v.isNull()) return true;
  if (v.kind() != Kind::Bool) return kindError(c, "a boolean", v);
  out = v.asBool();
  return true;
}

// Shared by the integer widths. The order of the tests matters: floats and values held as unsigned
// get messages of their own before the general kind error, and out is written only after the range
// check.
template <typename I>
bool decodeInteger(const Value& v, I& out, Ctx& c) {
  // The limits are widened to 64 bits so that the comparison cannot wrap and so that the limits of
  // uint8_t are printed as 0 and 255, not as characters.
  constexpr int64_t lo = std::numeric_limits<I>::min();
  constexpr int64_t hi = std::numeric_limits<I>::max();
  if (v.isNull()) return true;
  if (v.kind() == Kind::Float64) {
    // A whole number shows its fraction: "got 1.0", never "got 1".
    const double d = v.asFloat64();
    // Literals such as 1.0 or 1e3 arrive as floats and are shown as "1.0" and "1000.0". From 1e15
    // on, and for real fractions such as 0.5, formatFloat chooses the form.
    std::string shown =
        std::trunc(d) == d && std::fabs(d) < 1e15 ? fmt::format("{:.1f}", d) : formatFloat(d);
    c.msg = fmt::format("expected an integer literal without fraction or exponent, got {}", shown);
    return false;
  }
  // A value held as unsigned is refused without comparing it, which relies on the reader using
  // that form only for numbers too large for int64_t.
  if (auto u = v.unsignedInteger()) {
    c.msg = fmt::format("number {} out of range ({} to {})", *u, lo, hi);
    return false;
  }
  auto i = v.signedInteger();
  if (!i) return kindError(c, "an integer", v);
  // Checked before the cast, which would otherwise wrap: 300 for a uint8_t would become 44 instead
  // of the error "number 300 out of range (0 to 255)".
  if (*i < lo || *i > hi) {
    c.msg = fmt::format("number {} out of range ({} to {})", *i, lo, hi);
    return false;
  }
  out = static_cast<I>(*i);
  return true;
}

bool decodeInto(const Value& v, int32_t& out, Ctx& c) { return decodeInteger(v, out, c); }
// Null returns before the target is touched, so an unset option stays distinct from an explicit 0.
bool decodeInto(const Value& v, std::optional<int32_t>& out, Ctx& c) {
  if (v.isNull()) return true;
  int32_t i = 0;
  if (!decodeInteger(v, i, c)) return false;
  out = i;
  return true;
}
bool decodeInto(const Value& v, uint8_t& out, Ctx& c) { return decodeInteger(v, out, c); }

// Accepts every kind. Unlike the typed decoders, it stores a null as the field's value instead of
// leaving the target alone.
bool decodeInto(const Value& v, Value& out, Ctx&) {
  out = v;
  integersToFloats(out);
  return true;
}

bool decodeInto(const Value& v, VarMap& out, Ctx& c) {
  if (v.isNull()) return true;
  if (!v.isMap()) return kindError(c, "an object", v);
  // Works on a copy because v is read-only. Each entry is scanned on its own, so only entries that
  // hold integers are rewritten.
  VarMap m = v.asMap();
  for (auto& [k, e] : m) integersToFloats(e);
  out = std::move(m);
  return true;
}

bool decodeInto(const Value& v, StringMap& out, Ctx& c) {
  if (v.isNull()) return true;
  if (!v.isMap()) return kindError(c, "an object", v);
  StringMap m;
  for (const auto& [k, e] : v.asMap()) {
    // The entry is created before its value is decoded, so {"a": null} yields "a" with an empty
    // string and the key is not lost.
    std::string& s = m[k];
    if (!decodeInto(e, s, c)) {
      c.where = fmt::format("[{}]{}", quote(k), c.where);
      return false;
    }
  }
  out = std::move(m);
  return true;
}

// Declared ahead of its definition because the list decoder below needs it for elements that are
// records, while records in turn hold lists.
template <typename R>
bool decodeRecord(const Value& v, R& out, Ctx& c);

template <typename T>
bool decodeInto(const Value& v, std::vector<T>& out, Ctx& c) {
  if (v.isNull()) return true;
  if (!v.isList()) return kindError(c, "an array", v);
  const List& l = v.asList();
  // Elements start out value-initialised and a null leaves them so: [null, "x"] gives an empty
  // string and "x", and the positions still match the indexes in error messages.
  std::vector<T> items(l.size());
  for (size_t i = 0; i < l.size(); ++i) {
    bool ok;
    // Strings and Values are classes too, but they have their own decodeInto overloads; without
    // these exclusions they would be looked up as records with a field table.
    if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string> &&
                  !std::is_same_v<T, Value>) {
      ok = decodeRecord(l[i], items[i], c);
    } else {
      ok = decodeInto(l[i], items[i], c);
    }
    if (!ok) {
      c.where = fmt::format("[{}]{}", i, c.where);
      return false;
    }
  }
  out = std::move(items);
  return true;
}

// The envelope keeps "data" as the reader gave it until the version is known.
struct RawValue {
  // A type of its own selects the decodeInto overload that does not convert. Decoded as a plain
  // Value, "data" would have its integers turned into floats, and a later int32_t field holding 5
  // would be refused with "got 5.0".
  Value v;
};

bool decodeInto(const Value& v, RawValue& out, Ctx&) {
  out.v = v;
  return true;
}

struct Envelope {
  // A missing or null version stays 0 and goes through the same comparison in parseVersioned as a
  // written one.
  int32_t Version = 0;
  RawValue Data;
};

// --- Records: a table of fields per record type. ---------------------------

template <typename R>
struct FieldDef {
  // The function pointers hide the member's type, so one table can hold fields of different types.
  // The key is a view, so it must refer to text that outlives the table, such as a string literal.
  std::string_view key;
  bool (*decode)(const Value&, R&, Ctx&);
  std::string (*schema)();  // the JSON Schema of the field's values
};

// Has no body because it is named only inside decltype: passing it a pointer to a member of Step
// makes the compiler deduce Step as the record type.
template <typename R, typename T>
R recordOf(T R::*);
template <auto M>
using RecordOf = decltype(recordOf(M));

// Prefers a decodeInto overload when the member's type has one, and otherwise treats the member as
// a nested record, which needs a fieldsOf specialization.
template <auto M>
bool decodeMember(const Value& v, RecordOf<M>& r, Ctx& c) {
  if constexpr (requires { decodeInto(v, r.*M, c); }) {
    return decodeInto(v, r.*M, c);
  } else {
    return decodeRecord(v, r.*M, c);
  }
}

// --- JSON Schemas of the fields, by their C++ type. ---------------------------

template <typename T>
struct SchemaOf;
// The name under "$defs" of the records that others hold.
template <typename R>
struct RecordName;
// SchemaOf builds its "$ref" from this name, while configSchema spells the matching key under
// "$defs" by hand. The two must stay equal or the reference points nowhere.
template <>
struct RecordName<Condition> {
  static constexpr std::string_view name = "condition";
};
template <>
struct RecordName<Transformation> {
  static constexpr std::string_view name = "transformation";
};
template <>
struct RecordName<TypedArg> {
  static constexpr std::string_view name = "typed_arg";
};
template <>
struct RecordName<Step> {
  static constexpr std::string_view name = "step";
};

// The typed schemas allow null beside the real type because the decoders accept null and keep the
// default.
template <>
struct SchemaOf<std::string> {
  static std::string get() { return R"({"type": ["string", "null"]})"; }
};
template <>
struct SchemaOf<bool> {
  static std::string get() { return R"({"type": ["boolean", "null"]})"; }
};
template <>
struct SchemaOf<int32_t> {
  static std::string get() {
    return R"({"type": ["integer", "null"], "minimum": -2147483648, "maximum": 2147483647})";
  }
};
template <>
struct SchemaOf<std::optional<int32_t>> {
  static std::string get() { return SchemaOf<int32_t>::get(); }
};
template <>
struct SchemaOf<uint8_t> {
  static std::string get() {
    return R"({"type": ["integer", "null"], "minimum": 0, "maximum": 255})";
  }
};
template <>
struct SchemaOf<Value> {
  static std::string get() { return "{}"; }
};
template <>
struct SchemaOf<RawValue> {
  static std::string get() { return "{}"; }
};
template <>
struct SchemaOf<VarMap> {
  static std::string get() { return R"({"type": ["object", "null"]})"; }
};
template <>
struct SchemaOf<StringMap> {
  static std::string get() {
    return R"({"type": ["object", "null"], "additionalProperties": {"type": ["string", "null"]}})";
  }
};
// Built from the element's schema, so a list of strings gives {"type": ["array", "null"], "items":
// {"type": ["string", "null"]}}. Doubled braces in the format are literal ones.
template <typename T>
struct SchemaOf<std::vector<T>> {
  static std::string get() {
    return fmt::format(R"({{"type": ["array", "null"], "items": {}}})", SchemaOf<T>::get());
  }
};
// Applies only to records with a RecordName; Step gives {"$ref": "#/$defs/step"}. A field type
// with neither a name nor a specialization above fails to compile instead of going out without a
// schema.
template <typename R>
requires requires { RecordName<R>::name; }
struct SchemaOf<R> {
  static std::string get() {
    return fmt::format(R"({{"$ref": "#/$defs/{}"}})", RecordName<R>::name);
  }
};

// Applying a member pointer to an lvalue yields a reference type, which has to be stripped before
// a SchemaOf specialization can match.
template <auto M>
std::string schemaMember() {
  return SchemaOf<std::remove_cvref_t<decltype(std::declval<RecordOf<M>&>().*M)>>::get();
}

// Builds a whole table row from one member pointer: the record type, the decoder and the schema
// function all follow from M, so they cannot disagree about the field's type.
template <auto M>
constexpr FieldDef<RecordOf<M>> F(std::string_view key) {
  return {key, &decodeMember<M>, &schemaMember<M>};
}

// Keeps the rows in written order, which sets the order of keys and schema properties, with a hash
// index beside them for lookups while decoding.
template <typename R>
class FieldTable {
 public:
  FieldTable(std::initializer_list<FieldDef<R>> fields) : fields_(fields) {
    // Positions are stored instead of pointers, so a copied table still refers to its own rows. If
    // a key were listed twice, emplace would keep the first.
    for (size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].key, i);
  }
  const std::vector<FieldDef<R>>& fields() const { return fields_; }
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_) out.push_back(f.key);
    return out;
  }
  // Expects a key that is already folded; the comparison is exact. The returned pointer lives as
  // long as the table.
  const FieldDef<R>* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &fields_[it->second];
  }

 private:
  std::vector<FieldDef<R>> fields_;
  std::unordered_map<std::string_view, size_t> index_;
};

// Specialized for each record type with a function-local static, built once at first use even when
// threads race for it. For the records whose schema comes from recordSchema, one new row makes a
// key decodable, lists it in recordKeys and adds it to the schema. Keys must be lower case, or
// folded input could not match them.
template <typename R>
const FieldTable<R>& fieldsOf();

template <>
const FieldTable<Envelope>& fieldsOf() {
  static const FieldTable<Envelope> t{F<&Envelope::Version>("version"), F<&Envelope::Data>("data")};
  return t;
}

template <>
const FieldTable<SecretFile>& fieldsOf() {
  static const FieldTable<SecretFile> t{F<&SecretFile::SharedSecret>("shared_secret")};
  return t;
}
template <>
const FieldTable<SettingsFile>& fieldsOf() {
  static const FieldTable<SettingsFile> t{F<&SettingsFile::TraceRuns>("trace_runs")};
  return t;
}

template <>
const FieldTable<Condition>& fieldsOf() {
  static const FieldTable<Condition> t{
      F<&Condition::Logic>("logic"),
      F<&Condition::Op>("op"),
      F<&Condition::Group>("group"),
      F<&Condition::LeftVar>("left_var"),
      F<&Condition::LeftState>("left_state"),
      F<&Condition::LeftConst>("left_const"),
      F<&Condition::RightVar>("right_var"),
      F<&Condition::RightState>("right_state"),
      F<&Condition::RightConst>("right_const"),
  };
  return t;
}

template <>
const FieldTable<Transformation>& fieldsOf() {
  static const FieldTable<Transformation> t{
      F<&Transformation::Type>("type"),
      F<&Transformation::In>("in"),
      F<&Transformation::Out>("out"),
      F<&Transformation::InFormat>("in_format"),
      F<&Transformation::OutFormat>("out_format"),
      F<&Transformation::Map>("map"),
      F<&Transformation::Search>("search"),
      F<&Transformation::Replace>("replace"),
      F<&Transformation::Pattern>("pattern"),
      F<&Transformation::MatchPath>("match_path"),
      F<&Transformation::MatchValue>("match_value"),
      F<&Transformation::ExtractPath>("extract_path"),
      F<&Transformation::Optional>("optional"),
      F<&Transformation::DecimalPlaces>("decimal_places"),
  };
  return t;
}

template <>
const FieldTable<TypedArg>& fieldsOf() {
  static const FieldTable<TypedArg> t{F<&TypedArg::Type>("type"), F<&TypedArg::value>("value")};
  return t;
}

template <>
const FieldTable<Step>& fieldsOf() {
  static const FieldTable<Step> t{
      F<&Step::ID>("id"),
      F<&Step::Type>("type"),
      F<&Step::Source>("source"),
      F<&Step::Function>("function"),
      F<&Step::Mapping>("mapping"),
      F<&Step::Action>("action"),
      F<&Step::Params>("params"),
      F<&Step::Goto>("goto"),
      F<&Step::GotoAlt>("goto_alt"),
      F<&Step::Name>("name"),
      F<&Step::If>("if"),
  };
  return t;
}

template <>
const FieldTable<Flow>& fieldsOf() {
  static const FieldTable<Flow> t{
      F<&Flow::ID>("id"),           F<&Flow::Name>("name"),
      F<&Flow::Enabled>("enabled"), F<&Flow::Triggers>("triggers"),
      F<&Flow::Actions>("actions"), F<&Flow::Filters>("filters"),
      F<&Flow::Steps>("steps"),
  };
  return t;
}

template <>
const FieldTable<DataSource>& fieldsOf() {
  using D = DataSource;
  static const FieldTable<D> t{
      F<&D::ID>("id"),
      F<&D::Name>("name"),
      F<&D::Type>("type"),
      F<&D::Enabled>("enabled"),
      F<&D::Address>("address"),
      F<&D::Username>("username"),
      F<&D::Password>("password"),
      F<&D::Topic>("topic"),
      F<&D::Interface>("interface"),
      F<&D::Path>("path"),
      F<&D::Database>("database"),
      F<&D::Query>("query"),
      F<&D::Destination>("destination"),
      F<&D::Method>("method"),
      F<&D::Signal>("signal"),
      F<&D::Args>("args"),
      F<&D::Format>("format"),
      F<&D::Pattern>("pattern"),
      F<&D::Delimiter>("delimiter"),
      F<&D::Trigger>("trigger"),
      F<&D::Filters>("filters"),
      F<&D::Transformations>("transformations"),
      F<&D::Interval>("interval"),
      F<&D::InitialDelay>("initial_delay"),
      F<&D::ScheduleSeconds>("schedule_seconds"),
      F<&D::ScheduleMinutes>("schedule_minutes"),
      F<&D::ScheduleHours>("schedule_hours"),
      F<&D::ScheduleWeekdays>("schedule_weekdays"),
      F<&D::ScheduleDays>("schedule_days"),
      F<&D::ScheduleMonths>("schedule_months"),
      F<&D::ScheduleYears>("schedule_years"),
      F<&D::Insecure>("insecure"),
      F<&D::Timeout>("timeout"),
      F<&D::CacheTTL>("cache_ttl"),
      F<&D::ContentType>("content_type"),
      F<&D::Payload>("payload"),
      F<&D::Command>("command"),
      F<&D::RunAs>("run_as"),
      F<&D::Count>("count"),
      F<&D::I2CAddress>("i2c_address"),
      F<&D::Register>("register"),
      F<&D::Length>("length"),
      F<&D::MaxSize>("max_size"),
  };
  return t;
}

template <>
const FieldTable<Action>& fieldsOf() {
  using A = Action;
  static const FieldTable<A> t{
      F<&A::ID>("id"),
      F<&A::Name>("name"),
      F<&A::Type>("type"),
      F<&A::Enabled>("enabled"),
      F<&A::Address>("address"),
      F<&A::ContentType>("content_type"),
      F<&A::Payload>("payload"),
      F<&A::Destination>("destination"),
      F<&A::Path>("path"),
      F<&A::Database>("database"),
      F<&A::Query>("query"),
      F<&A::Interface>("interface"),
      F<&A::Method>("method"),
      F<&A::Args>("args"),
      F<&A::Timeout>("timeout"),
      F<&A::Username>("username"),
      F<&A::Password>("password"),
      F<&A::Topic>("topic"),
      F<&A::Qos>("qos"),
      F<&A::Retained>("retained"),
      F<&A::Command>("command"),
      F<&A::Message>("message"),
      F<&A::RunAs>("run_as"),
      F<&A::Host>("host"),
      F<&A::Port>("port"),
      F<&A::From>("from"),
      F<&A::To>("to"),
      F<&A::Bcc>("bcc"),
      F<&A::Subject>("subject"),
      F<&A::Body>("body"),
      F<&A::Insecure>("insecure"),
      F<&A::I2CAddress>("i2c_address"),
      F<&A::Sequence>("sequence"),
      F<&A::KeepaliveConnection>("keepalive_connection"),
      F<&A::MaxSize>("max_size"),
  };
  return t;
}

// Field names are lower-case ASCII, so a key with no upper-case letter and
// no byte above ASCII can only match exactly. Other keys are folded: ASCII
// letters to lower case, and the two non-ASCII letters whose case folding is
// an ASCII letter (U+017F long s, U+212A Kelvin sign) to "s" and "k". Any
// other non-ASCII character cannot be part of a field name: nullopt.
bool isFolded(std::string_view key) {
  for (char ch : key) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and slip past
    // the first comparison.
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || (b >= 'A' && b <= 'Z')) return false;
  }
  return true;
}

// Turns "ID" into "id" and a long s followed by "tep" into "step". Near the end of the key substr
// simply returns fewer bytes, so a cut-off sequence fails to match and gives nullopt without
// reading past the end.
std::optional<std::string> foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Reports the key as spelled in the file, so a bad value under "Timeout" is located at ".Timeout",
// not at the table's name.
template <typename R>
bool decodeField(const FieldDef<R>& f, std::string_view key, const Value& v, R& out, Ctx& c) {
  if (f.decode(v, out, c)) return true;
  c.where = fmt::format(".{}{}", key, c.where);
  return false;
}

// Fills out in place and stops at the first error, so a failed call may leave it half filled;
// callers must discard it then. Keys not in the table are skipped without an error. A null under
// the exact key does not clear a typed field set under another spelling: {"ID": "a", "id": null}
// keeps "a".
template <typename R>
bool decodeRecord(const Value& v, R& out, Ctx& c) {
  if (v.isNull()) return true;
  if (!v.isMap()) return kindError(c, "an object", v);
  const FieldTable<R>& table = fieldsOf<R>();
  const VarMap& m = v.asMap();
  // Keys that match only without regard to case go first, so that a key
  // with the exact name, decoded last, wins. Every matching key is decoded,
  // so a wrong kind under any of them fails the file.
  for (const auto& [key, val] : m) {
    if (isFolded(key)) continue;
    auto folded = foldKey(key);
    if (!folded) continue;
    if (const auto* f = table.find(*folded); f && !decodeField(*f, key, val, out, c)) return false;
  }
  for (const auto& [key, val] : m) {
    if (!isFolded(key)) continue;
    if (const auto* f = table.find(key); f && !decodeField(*f, key, val, out, c)) return false;
  }
  return true;
}

// The secret and the settings are a single record at the top of "data", while the other types are
// lists and go through decodeInto. Null data succeeds and gives the empty or default value.
template <typename T>
Result<T> decodeData(const Value& data) {
  Ctx c;
  T out{};
  bool ok;
  if constexpr (std::is_same_v<T, SecretFile> || std::is_same_v<T, SettingsFile>) {
    ok = decodeRecord(data, out, c);
  } else {
    ok = decodeInto(data, out, c);
  }
  if (!ok) return fail(fmt::format("data{}: {}", c.where, c.msg));
  return out;
}

// The target is assigned last, so a failed load leaves the caller's previous configuration
// untouched. Only decoding errors get the path put in front here; those of readVersioned already
// carry it.
template <typename T>
Status loadInto(const std::string& path, T& target) {
  auto data = readVersioned(path);
  if (!data) return std::unexpected(data.error());
  auto decoded = decodeData<T>(*data);
  if (!decoded) return std::unexpected(decoded.error().wrap(path + ": "));
  target = std::move(*decoded);
  return {};
}

}  // namespace

Result<std::vector<DataSource>> decodeDataSources(const Value& data) {
  return decodeData<std::vector<DataSource>>(data);
}
Result<std::vector<Action>> decodeActions(const Value& data) {
  return decodeData<std::vector<Action>>(data);
}
Result<FlowList> decodeFlows(const Value& data) { return decodeData<FlowList>(data); }
Result<SecretFile> decodeSecret(const Value& data) { return decodeData<SecretFile>(data); }

Result<SettingsFile> decodeSettings(const Value& data) {
  auto settings = decodeData<SettingsFile>(data);
  // An absent or null trace_runs stays unset and passes. The negative test comes before the cast
  // to size_t, which would turn -1 into a huge number; both 0 and kMaxTraceRuns are accepted.
  if (settings && settings->TraceRuns &&
      (*settings->TraceRuns < 0 || static_cast<size_t>(*settings->TraceRuns) > kMaxTraceRuns)) {
    return fail(fmt::format("data.trace_runs: number {} out of range (0 to {})",
                            *settings->TraceRuns, kMaxTraceRuns));
  }
  return settings;
}

// The names are chosen by the user, so there is no field table and they are matched exactly, with
// case. A name whose map is null still gets an entry, because out[name] inserts it before
// decoding.
Result<ValueMaps> decodeValueMaps(const Value& data) {
  if (data.isNull()) return ValueMaps{};
  if (!data.isMap())
    return fail(fmt::format("data: expected an object, got {}", jsonKindName(data)));
  ValueMaps out;
  Ctx c;
  for (const auto& [name, m] : data.asMap()) {
    if (!decodeInto(m, out[name], c)) {
      return fail(fmt::format("data[{}]: {}", quote(name), c.msg));
    }
  }
  return out;
}

// Opens first and then examines the descriptor, so the checks, the stamp and the bytes all concern
// the same file even if the path is replaced meanwhile. Secrets follow stricter rules: a regular
// file, not a symbolic link, and a smaller limit of their own.
Result<FileText> readConfigFile(const std::string& path, FileRule rule,
                                const std::optional<FileStamp>& unchangedIf) {
  const bool secret = rule == FileRule::Secret;
  // The limit is the largest size accepted, so a secret file of exactly kMaxSecretFileSize bytes
  // is already too large.
  const uint64_t limit = secret ? kMaxSecretFileSize - 1 : kMaxConfigFileSize;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps the open of a FIFO without a writer from hanging before the regular-file test below can
  // refuse it.
  const int flags = O_RDONLY | O_CLOEXEC | (secret ? O_NOFOLLOW | O_NONBLOCK : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail("open " + path + ": " + errnoText(errno));
  auto tooLarge = [&](uint64_t size) {
    if (secret)
      return fail(fmt::format("{} is too large ({} bytes, at most {})", path, size, limit));
    return fail(fmt::format("{}: file too large ({} bytes, limit {})", path, size, limit));
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail((secret ? "stat " : "read ") + path + ": " + errnoText(errno));
  }
  if (secret && !S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  // The size is meaningful only for regular files; anything else is bounded by the count in the
  // read loop.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    return tooLarge(static_cast<uint64_t>(st.st_size));
  }
  FileText out;
  // The stamp is taken before reading, so a write during the read normally makes the next
  // comparison differ and the file is read again. The time is joined into nanoseconds: 2 s and 5
  // ns give 2000000005.
  out.stamp = FileStamp{st.st_dev, st.st_ino, st.st_size,
                        int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  // The text stays empty in this case, so a caller that passes a stamp must test unchanged before
  // using it.
  if (unchangedIf && *unchangedIf == out.stamp) {
    out.unchanged = true;
    return out;
  }
  // The size has passed the limit check by now, so the reservation is bounded.
  if (S_ISREG(st.st_mode)) out.text.reserve(static_cast<size_t>(st.st_size));
  // Reads stop one byte past the limit: the file may grow meanwhile, or not
  // be a regular file at all.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no error; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
    if (out.text.size() > limit) {
      if (secret) return fail(fmt::format("{} is too large (at most {} bytes)", path, limit));
      return tooLarge(out.text.size());
    }
  }
  return out;
}

Result<Value> readVersioned(const std::string& path) {
  auto file = readConfigFile(path);
  if (!file) return std::unexpected(file.error());
  return parseVersioned(path, file->text);
}

// Decodes only the envelope and returns "data" as the reader gave it. The path is used for
// messages alone, so text from any source can be checked.
Result<Value> parseVersioned(const std::string& path, std::string_view text) {
  // Integer literals must be kept as such, or decodeInteger could not tell 1 from 1.0.
  auto json = decodeJson(text, {.keepIntegers = true});
  if (!json) {
    // Placed and worded as "trellquind check" shows it, without the text the
    // reader read last (it may be part of a password or the secret).
    const JsonError e = describeJsonError(text, json.error().message);
    return fail(
        fmt::format("{}:{}:{}: invalid JSON: {}", path, e.pos.line, e.pos.column, e.message));
  }
  Envelope env;
  Ctx c;
  if (!decodeRecord(*json, env, c)) {
    // A path here starts with the dot that decodeField adds, which is dropped: ".version" is shown
    // as "version: ". When the top level itself is not an object the path is empty, and the
    // message follows the file name directly.
    return fail(fmt::format("{}: {}{}{}", path, c.where.empty() ? "" : c.where.substr(1),
                            c.where.empty() ? "" : ": ", c.msg));
  }
  // Tested before any field of "data" is decoded, so a file with another version is reported as
  // such and not by whatever field happens to differ.
  if (env.Version != kConfigVersion) {
    return fail(fmt::format("config version {} not supported in {}", env.Version, path));
  }
  return std::move(env.Data.v);
}

Status loadVersioned(const std::string& path, std::vector<DataSource>& target) {
  return loadInto(path, target);
}
Status loadVersioned(const std::string& path, std::vector<Action>& target) {
  return loadInto(path, target);
}
Status loadVersioned(const std::string& path, FlowList& target) { return loadInto(path, target); }
Status loadVersioned(const std::string& path, SecretFile& target) { return loadInto(path, target); }

// Follows the steps of loadInto, written out because value maps have a decoder of their own. The
// target is again replaced only on success.
Status loadVersioned(const std::string& path, ValueMaps& target) {
  auto data = readVersioned(path);
  if (!data) return std::unexpected(data.error());
  auto decoded = decodeValueMaps(*data);
  if (!decoded) return std::unexpected(decoded.error().wrap(path + ": "));
  target = std::move(*decoded);
  return {};
}

Result<std::string> readConfigText(const std::string& path) {
  auto file = readConfigFile(path);
  if (!file) return std::unexpected(file.error());
  return std::move(file->text);
}

namespace {

// "^([iI][dD]|...)$": the keys in any letter case, as the decoders match them.
std::string keyPattern(const std::vector<std::string_view>& keys) {
  std::string out = "^(";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += '|';
    for (char c : keys[i]) {
      if (c >= 'a' && c <= 'z') {
        out += '[';
        out += c;
        out += static_cast<char>(c - 'a' + 'A');
        out += ']';
      } else {
        out += c;
      }
    }
  }
  return out + ")$";
}

// Stricter than decodeRecord, which skips unknown keys: here "propertyNames" refuses them.
// "properties" lists the lower-case names only, so a key such as "Timeout" passes the pattern but
// its value is not checked.
template <typename R>
std::string recordSchema() {
  const FieldTable<R>& table = fieldsOf<R>();
  std::string props;
  for (const auto& f : table.fields()) {
    if (!props.empty()) props += ", ";
    props += fmt::format(R"("{}": {})", f.key, f.schema());
  }
  return fmt::format(
      R"({{"type": ["object", "null"], "properties": {{{}}}, "propertyNames": {{"pattern": "{}"}}}})",
      props, keyPattern(table.keys()));
}

// The file name must end in ".json", since its last five characters are cut off: "flows.json"
// gives "flows". The data and defs arguments are pasted in as JSON text, defs without its outer
// braces.
std::string fileSchema(std::string_view file, std::string_view data, std::string_view defs) {
  const FieldTable<Envelope>& envelope = fieldsOf<Envelope>();
  std::string text =
      fmt::format(R"({{"$schema": "https://json-schema.org/draft/2020-12/schema",)"
                  R"( "$id": "https://trellquind.invalid/schema/{0}.schema.json",)"
                  R"( "title": "trellquind {0}.json", "type": "object",)"
                  R"( "properties": {{"version": {{"const": 1}}, "data": {1}}},)"
                  R"( "required": ["version"], "propertyNames": {{"pattern": "{2}"}},)"
                  R"( "$defs": {{{3}}}}})",
                  file.substr(0, file.size() - 5), data, keyPattern(envelope.keys()), defs);
  // Parsing and printing again gives an even two-space layout and throws if the assembled pieces
  // are not valid JSON. ordered_json keeps the keys in the order written above.
  return nlohmann::ordered_json::parse(text).dump(2) + "\n";
}

}  // namespace

// Each name here needs a branch in configSchema, which returns an empty string for names it does
// not know.
std::vector<std::string_view> schemaFiles() {
  return {"data_sources.json", "actions.json", "flows.json",
          "value_maps.json",   "secret.json",  "settings.json"};
}

// Every record reachable from a file's fields must be listed under its "$defs", including those
// nested in others: flows.json needs "condition" and "step" besides "flow". A record left out
// would leave a "$ref" without a target.
std::string configSchema(std::string_view file) {
  if (file == "data_sources.json") {
    return fileSchema(file,
                      R"({"type": ["array", "null"], "items": {"$ref": "#/$defs/data_source"}})",
                      fmt::format(R"("data_source": {}, "transformation": {}, "typed_arg": {})",
                                  recordSchema<DataSource>(), recordSchema<Transformation>(),
                                  recordSchema<TypedArg>()));
  }
  if (file == "actions.json") {
    return fileSchema(file, R"({"type": ["array", "null"], "items": {"$ref": "#/$defs/action"}})",
                      fmt::format(R"("action": {})", recordSchema<Action>()));
  }
  if (file == "flows.json") {
    return fileSchema(
        file, R"({"type": ["array", "null"], "items": {"$ref": "#/$defs/flow"}})",
        fmt::format(R"("flow": {}, "step": {}, "condition": {})", recordSchema<Flow>(),
                    recordSchema<Step>(), recordSchema<Condition>()));
  }
  if (file == "value_maps.json") {
    return fileSchema(
        file,
        R"({"type": ["object", "null"], "additionalProperties": {"$ref": "#/$defs/value_map"}})",
        R"("value_map": {"type": ["object", "null"]})");
  }
  if (file == "secret.json") {
    return fileSchema(file, R"({"$ref": "#/$defs/secret"})",
                      fmt::format(R"("secret": {})", recordSchema<SecretFile>()));
  }
  // Written by hand instead of through recordSchema, so only the exact lower-case key is allowed.
  // The maximum is the same constant that decodeSettings enforces, which keeps the two in step.
  if (file == "settings.json") {
    // Read by the engine itself, key by key: other keys are ignored there.
    return fileSchema(
        file, R"({"$ref": "#/$defs/settings"})",
        fmt::format(R"("settings": {{"type": ["object", "null"], "properties": {{"trace_runs": )"
                    R"({{"type": ["integer", "null"], "minimum": 0, "maximum": {}}}}}, )"
                    R"("additionalProperties": false}})",
                    kMaxTraceRuns));
  }
  return {};
}

// Returns the keys in table order, as views of string literals that stay valid after the vector is
// gone. The final return covers a value outside the listed kinds.
std::vector<std::string_view> recordKeys(RecordKind kind) {
  switch (kind) {
    case RecordKind::Envelope:
      return fieldsOf<Envelope>().keys();
    case RecordKind::Secret:
      return fieldsOf<SecretFile>().keys();
    case RecordKind::Settings:
      return fieldsOf<SettingsFile>().keys();
    case RecordKind::DataSource:
      return fieldsOf<DataSource>().keys();
    case RecordKind::Action:
      return fieldsOf<Action>().keys();
    case RecordKind::Flow:
      return fieldsOf<Flow>().keys();
    case RecordKind::Step:
      return fieldsOf<Step>().keys();
    case RecordKind::Condition:
      return fieldsOf<Condition>().keys();
    case RecordKind::Transformation:
      return fieldsOf<Transformation>().keys();
    case RecordKind::TypedArg:
      return fieldsOf<TypedArg>().keys();
  }
  return {};
}

// Folds the key just as decodeRecord does, so both agree on what is a known field: "TIMEOUT" is
// one for a data source, while a key with any other non-ASCII letter is refused before the search.
bool isRecordKey(RecordKind kind, std::string_view key) {
  auto folded = isFolded(key) ? std::optional<std::string>(key) : foldKey(key);
  if (!folded) return false;
  for (std::string_view k : recordKeys(kind)) {
    if (k == *folded) return true;
  }
  return false;
}

// Adds a slash only when the directory lacks one, so "conf" and "conf/" both give
// "conf/flows.json".
std::string configFilePath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace tq
