#include "core/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace tq {

namespace {

using nlohmann::json;

// Builds Values straight from the parser's events, with an explicit stack.
class Builder : public nlohmann::json_sax<json> {
 public:
  explicit Builder(JsonOptions o) : options_(o) {}

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t i) override {
    return put(options_.keepIntegers ? Value::int64(i) : Value(static_cast<double>(i)));
  }
  bool number_unsigned(number_unsigned_t u) override {
    if (!options_.keepIntegers) return put(Value(static_cast<double>(u)));
    if (u <= static_cast<uint64_t>(INT64_MAX)) return put(Value::int64(static_cast<int64_t>(u)));
    return put(Value::uint64(u));
  }
  bool number_float(number_float_t d, const string_t&) override { return put(Value(d)); }
  bool string(string_t& s) override { return put(Value(exact(s))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return push(true); }
  bool key(string_t& k) override {
    stack_.back().key = exact(k);
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override { return push(false); }
  bool end_array() override { return pop(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != what.npos) {
      what.remove_prefix(p + 2);
    }
    // The reader quotes the token it stopped in, which may be the rest of
    // the input: an unterminated string runs to its end. What follows the
    // token is fixed text without quotes.
    constexpr std::string_view kLastRead = "; last read: '";
    const size_t from = what.find(kLastRead);
    const size_t to = what.rfind('\'');
    if (from != what.npos && to != what.npos && to >= from + kLastRead.size()) {
      const size_t token = from + kLastRead.size();
      error_.assign(what.substr(0, token));
      error_ += cutText(what.substr(token, to - token));
      error_ += what.substr(to);
    } else {
      error_ = cutText(what, 4 * kRecordTextLimit);
    }
    return false;
  }

  Value take() { return std::move(result_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object;
    VarMap map;
    List list;
    std::string key;
  };

  bool push(bool object) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(Frame{object, {}, {}, {}});
    return true;
  }
  bool pop() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.object) return put(Value(std::move(f.map)));
    // A list that grew by doubling may hold up to twice the room it needs.
    // A large one lives in pages of its own, whose unused part is never
    // touched (so never resident); a small one is copied to its size.
    if (f.list.capacity() > f.list.size() && f.list.size() * sizeof(Value) < kSmallBlock) {
      f.list.shrink_to_fit();
    }
    return put(Value(std::move(f.list)));
  }
  // The parser's buffer `s` as the text to keep: a short text copied to its
  // size (the buffer grew by doubling and is reused for the next token), a
  // long one taken over as it is (see pop).
  static std::string exact(std::string& s) {
    if (s.size() < kSmallBlock) return std::string(s);
    return std::move(s);
  }
  // Below this many bytes a block comes from the allocator's heap; above it,
  // from pages mapped for it alone (the daemon's M_MMAP_THRESHOLD).
  static constexpr size_t kSmallBlock = 128 * 1024;
  bool put(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (Frame& f = stack_.back(); f.object) {
      f.map.insert_or_assign(std::move(f.key), std::move(v));
    } else {
      f.list.push_back(std::move(v));
    }
    return true;
  }

  JsonOptions options_;
  std::vector<Frame> stack_;
  Value result_;
  std::string error_;
};

void appendJsonFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[400];
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    // 1e-07 -> 1e-7, as JSON writers usually print it.
    size_t e = s.find('e');
    if (s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') {
      out.append(s.substr(0, e + 2));
      out.push_back(s[e + 3]);
    } else {
      out.append(s);
    }
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

template <typename M>
void appendObject(std::string& out, const M& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, k);
    out.push_back(':');
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Value>) {
      appendJson(out, v);
    } else {
      appendJsonString(out, v);
    }
  }
  out.push_back('}');
}

void appendArray(std::string& out, const List& l) {
  out.push_back('[');
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out.push_back(',');
    appendJson(out, l[i]);
  }
  out.push_back(']');
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Result<Value> decodeJson(std::string_view text, JsonOptions options) {
  Builder b(options);
  bool ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true);
  if (!ok) return fail(b.error().empty() ? "invalid JSON" : b.error());
  return b.take();
}

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Validate one multi-byte sequence.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    bool valid = n != 0 && i + n <= s.size() && c <= 0xF4 && !(c == 0xC0 || c == 0xC1);
    uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; valid && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        valid = false;
      }
    }
    if (!valid) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void appendJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out.append("null");
      return;
    case Kind::Bool:
      out.append(v.asBool() ? "true" : "false");
      return;
    case Kind::Float64:
      appendJsonFloat(out, v.asFloat64());
      return;
    case Kind::Float32: {
      float f = v.asFloat32();
      if (!std::isfinite(f)) {
        out.append("null");
      } else {
        // Shortest digits of the 32-bit value, read as a JSON number.
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, f);
        out.append(buf, r.ptr);
      }
      return;
    }
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      appendDefaultText(out, v);
      return;
    case Kind::String:
    case Kind::ObjectPath:
    case Kind::Signature:
      appendJsonString(out, v.asString());
      return;
    case Kind::List:
      appendArray(out, v.asList());
      return;
    case Kind::Array:
      appendArray(out, v.asArray().items);
      return;
    case Kind::Map:
      appendObject(out, v.asMap());
      return;
    case Kind::StringMap:
      appendObject(out, v.asStringMap());
      return;
    case Kind::Variant:
      appendJson(out, v.asVariant());
      return;
    case Kind::Dict: {
      VarMap m;
      for (const auto& [k, val] : v.asDict().entries) m.insert_or_assign(defaultText(k), val);
      appendObject(out, m);
      return;
    }
  }
}

std::string encodeJson(const Value& v) {
  std::string out;
  appendJson(out, v);
  return out;
}

}  // namespace tq
