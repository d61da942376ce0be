/*
 * Finds the line and column of a place in JSON text, given either a path to a value or a reader's
 * error message. parseJsonPath turns path text into the steps that locateJson follows with a
 * Scanner, while describeJsonError takes the position from the message and moves back to the start
 * of the token. Both end with a byte offset that positionOf converts.
 */
#include "core/json_locate.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tq {

namespace {

// A forward cursor that finds its way through JSON without checking the syntax. It keeps only a
// view, so the text must outlive it. Callers move pos themselves to step over punctuation or enter
// a value.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  size_t pos = 0;

  bool atEnd() const { return pos >= t_.size(); }
  // The '\0' at the end lets callers compare against punctuation without a bounds check.
  char peek() const { return atEnd() ? '\0' : t_[pos]; }

  void skipSpace() {
    while (!atEnd() && (t_[pos] == ' ' || t_[pos] == '\t' || t_[pos] == '\n' || t_[pos] == '\r'))
      ++pos;
  }

  // Reads a string at pos (which holds '"') and decodes its escapes.
  std::string readString() {
    std::string out;
    ++pos;
    while (!atEnd() && t_[pos] != '"') {
      char c = t_[pos++];
      // A backslash that ends the text has no escape letter after it and is kept as it is.
      if (c != '\\' || atEnd()) {
        out.push_back(c);
        continue;
      }
      char e = t_[pos++];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(pos, 2) == "\\u") {
            pos += 2;
            uint32_t low = hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        // The quote, the backslash and the slash stand for themselves.
        default:
          out.push_back(e);
      }
    }
    // If the text ended inside the string, pos is now one past the end, which atEnd still reports
    // as the end.
    ++pos;  // the closing quote
    return out;
  }

  // Skips one value of any kind.
  void skipValue() {
    skipSpace();
    if (atEnd()) return;
    char c = t_[pos];
    if (c == '"') {
      (void)readString();
      return;
    }
    // A number, true, false or null has no closing mark, so it runs to the next separator, closing
    // bracket or space.
    if (c != '{' && c != '[') {
      while (!atEnd() && t_[pos] != ',' && t_[pos] != '}' && t_[pos] != ']' && t_[pos] != ' ' &&
             t_[pos] != '\n' && t_[pos] != '\r' && t_[pos] != '\t')
        ++pos;
      return;
    }
    // Both bracket kinds share one count: the opening one raises it to 1, and the closing one that
    // returns it to 0 ends the value.
    size_t depth = 0;
    while (!atEnd()) {
      c = t_[pos];
      // Strings are read whole so that brackets inside them are not counted, as in {"a":"}"}.
      if (c == '"') {
        (void)readString();
        continue;
      }
      ++pos;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return;
      }
    }
  }

 private:
  // Near the end of the text fewer than four characters are taken, so pos never passes the end
  // here.
  uint32_t hex4() {
    uint32_t v = 0;
    auto sub = t_.substr(pos, 4);
    std::from_chars(sub.data(), sub.data() + sub.size(), v, 16);
    pos += sub.size();
    return v;
  }
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view t_;
};

}  // namespace

// For example, a.b[2]["x.y"] gives the keys a and b, the index 2 and the key x.y; only the quoted
// form can hold a dot or a bracket in a key. Dots merely separate, so extra ones add no step.
JsonPath parseJsonPath(std::string_view where) {
  JsonPath path;
  size_t i = 0;
  while (i < where.size()) {
    if (where[i] == '.') {
      ++i;
      continue;
    }
    if (where[i] == '[') {
      if (i + 1 < where.size() && where[i + 1] == '"') {
        // ["key"], with \" and \\ escaped inside.
        std::string key;
        size_t j = i + 2;
        while (j < where.size() && where[j] != '"') {
          if (where[j] == '\\' && j + 1 < where.size()) ++j;
          key.push_back(where[j++]);
        }
        path.push_back({true, std::move(key), 0});
        // Searching from the closing quote skips any ']' inside the key.
        i = where.find(']', j);
        i = i == std::string_view::npos ? where.size() : i + 1;
      } else {
        size_t index = 0;
        // Without digits, index stays 0 and r.ptr is just past the '[', so the loop still
        // advances.
        auto r = std::from_chars(where.data() + i + 1, where.data() + where.size(), index);
        path.push_back({false, {}, index});
        i = static_cast<size_t>(r.ptr - where.data());
        if (i < where.size() && where[i] == ']') ++i;
      }
      continue;
    }
    size_t end = where.find_first_of(".[", i);
    if (end == std::string_view::npos) end = where.size();
    path.push_back({true, std::string(where.substr(i, end - i)), 0});
    i = end;
  }
  return path;
}

// Columns count characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are passed over, so a
// two-byte letter adds one. An offset beyond the text gives the position of its end.
JsonPos positionOf(std::string_view text, size_t offset) {
  JsonPos p;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

JsonPos locateJson(std::string_view text, const JsonPath& path, bool atKey) {
  Scanner s(text);
  s.skipSpace();
  // Holds the deepest place reached. When a step does not match, the loop stops and this is the
  // answer: in {"a":{"b":1}}, the path a.c gives the inner brace at offset 5. An empty path gives
  // the start of the document.
  size_t found = s.pos;
  for (size_t k = 0; k < path.size(); ++k) {
    const JsonPathStep& step = path[k];
    const bool last = k + 1 == path.size();
    s.skipSpace();
    if (step.isKey) {
      if (s.peek() != '{') break;
      ++s.pos;
      std::optional<size_t> keyAt, valueAt;
      for (;;) {
        s.skipSpace();
        if (s.peek() != '"') break;
        size_t kpos = s.pos;
        std::string key = s.readString();
        s.skipSpace();
        if (s.peek() == ':') ++s.pos;
        s.skipSpace();
        // The scan goes on after a match so that the last of several equal keys wins, as it does
        // in decodeJson.
        if (key == step.key) {
          keyAt = kpos;
          valueAt = s.pos;
        }
        s.skipValue();
        s.skipSpace();
        if (s.peek() != ',') break;
        ++s.pos;
      }
      if (!valueAt) break;
      // Only the final step may answer with the key; the cursor goes to the value in either case,
      // so that a further step can look inside it.
      found = last && atKey ? *keyAt : *valueAt;
      s.pos = *valueAt;
    } else {
      if (s.peek() != '[') break;
      ++s.pos;
      std::optional<size_t> at;
      for (size_t i = 0;; ++i) {
        s.skipSpace();
        // Reaching the end of the array first means the index is too large, and found stays at the
        // array or an enclosing step's result.
        if (s.peek() == ']' || s.atEnd()) break;
        if (i == step.index) {
          at = s.pos;
          break;
        }
        s.skipValue();
        s.skipSpace();
        if (s.peek() != ',') break;
        ++s.pos;
      }
      if (!at) break;
      found = *at;
      s.pos = *at;
    }
  }
  return positionOf(text, found);
}

JsonError describeJsonError(std::string_view text, std::string_view readerMessage) {
  // "parse error at line L, column C: what went wrong; last read: '...'; expected ..."
  std::string message(readerMessage);
  // Cuts out the quoted token but keeps a following "; expected ..." part.
  if (auto p = message.find("; last read:"); p != std::string::npos) {
    auto rest = message.find("; ", p + 2);
    message.erase(p, rest == std::string::npos ? std::string::npos : rest - p);
  }
  JsonError out;
  auto at = message.find("at line ");
  // A message without a position, such as "exceeded max depth", is passed on whole and out.pos
  // keeps its default.
  if (at == std::string::npos) {
    out.message = std::move(message);
    return out;
  }
  size_t line = 1, column = 1;
  // 8 is the length of "at line "; the 9 below is that of ", column ".
  const char* b = message.data() + at + 8;
  const char* e = message.data() + message.size();
  auto r = std::from_chars(b, e, line);
  if (std::string_view(r.ptr, e).starts_with(", column ")) std::from_chars(r.ptr + 9, e, column);
  if (auto colon = message.find(": ", at); colon != std::string::npos) {
    message = message.substr(colon + 2);
  }
  out.message = std::move(message);

  // The reader stops after the token it could not take (its column counts
  // bytes from 1): back to the token's first character.
  size_t offset = 0;
  for (size_t l = 1; l < line && offset < text.size(); ++l) {
    size_t nl = text.find('\n', offset);
    offset = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  // With a column of 5, the last byte read is at offset + 4, so start is one before end. A column
  // of 0 leaves start at the line's beginning.
  size_t end = std::min(offset + column, text.size());
  size_t start = end > offset ? end - 1 : end;
  const size_t last = start;  // the reader's own position
  // Covers numbers such as -1.5e+3 and bare words, so a misspelt true is reported at its first
  // letter.
  auto literal = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '+' || c == '-';
  };
  if (start < text.size() && start > offset) {
    if (text[start] == '"') {
      // Back to the opening quote of a string.
      size_t q = start;
      while (q > offset) {
        --q;
        if (text[q] != '"') continue;
        // An odd number of backslashes before a quote means it is escaped and the search goes on;
        // an even number are escaped backslashes, and the quote is a real one.
        size_t slashes = 0;
        while (q - slashes > offset && text[q - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
      start = q;
    } else if (literal(text[start])) {
      while (start > offset && literal(text[start - 1])) --start;
    }
  }
  out.pos = positionOf(text, start);
  if (out.pos.line != line) out.pos = positionOf(text, last);
  return out;
}

}  // namespace tq
