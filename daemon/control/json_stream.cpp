/*
 * Splits a byte stream into JSON texts and decodes them one at a time. JsonStreamReader asks the
 * framer for a value first and reads the descriptor only when the framer needs more, so values
 * already buffered come out without blocking. The framer keeps its scan position and string,
 * escape and depth state between calls, which lets a value continue across reads.
 */
#include "control/json_stream.h"

#include <unistd.h>

#include <cerrno>

#include "core/json.h"

namespace tq {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Characters that end a bare scalar: white space and JSON's structural marks.
bool endsScalar(char c) {
  switch (c) {
    case ' ':
    case '\n':
    case '\r':
    case '\t':
    case '{':
    case '}':
    case '[':
    case ']':
    case ',':
    case ':':
    case '"':
      return true;
    default:
      return false;
  }
}

}  // namespace

// The choice rests on the wording of the decoder's message, so that text and this prefix have to
// change together.
JsonStreamReader::End JsonStreamReader::decodeFailure(const Error& error) {
  // The framer found the value's end, so the text is whole: a number the
  // decoder cannot hold (1e400) is a bad request, not a broken stream.
  return error.message.starts_with("number overflow") ? End::BadNumber : End::Malformed;
}

void JsonFramer::append(std::string_view bytes) {
  // Drop what earlier values consumed; offsets are kept relative to start_.
  if (start_ > 0) {
    buf_.erase(0, start_);
    // With start_ at 14 and pos_ at 20, the scan goes on at 6 once the first 14 bytes are gone.
    pos_ = pos_ > start_ ? pos_ - start_ : 0;
    start_ = 0;
  }
  buf_.append(bytes);
}

void JsonFramer::reset() {
  inValue_ = false;
  scalar_ = false;
  inString_ = false;
  escape_ = false;
  depth_ = 0;
}

JsonFramer::Next JsonFramer::next(std::string& out) {
  if (!inValue_) {
    while (start_ < buf_.size() && isJsonSpace(buf_[start_])) ++start_;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = pos_ = 0;
      return Next::NeedMore;
    }
    char c = buf_[start_];
    pos_ = start_ + 1;
    inValue_ = true;
    if (c == '{' || c == '[') {
      depth_ = 1;
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      scalar_ = true;
    } else {
      return Next::Malformed;
    }
  }

  size_t end = std::string::npos;
  const size_t n = buf_.size();
  if (scalar_) {
    while (pos_ < n && !endsScalar(buf_[pos_])) ++pos_;
    // A scalar ends only when a byte after it is seen: "12" followed by "34 " is 1234, not two
    // numbers.
    if (pos_ < n) end = pos_;
  } else {
    for (; pos_ < n; ++pos_) {
      char c = buf_[pos_];
      if (inString_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          inString_ = false;
          // At depth 0 the string is itself the value; deeper down, its closing quote only ends a
          // member.
          if (depth_ == 0) {
            end = pos_ + 1;
            break;
          }
        }
      } else if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        // Both bracket kinds share one counter, so "[1}" is cut out as a value and left for the
        // decoder to refuse.
        if (--depth_ == 0) {
          end = pos_ + 1;
          break;
        }
      }
    }
  }
  if (end == std::string::npos) {
    return buf_.size() - start_ > limit_ ? Next::TooLarge : Next::NeedMore;
  }
  // A value that arrives whole never met the check above: {"a":"1234"} is 12 bytes and fails a
  // limit of 10. Bytes after its end are not counted.
  if (end - start_ > limit_) return Next::TooLarge;

  out.assign(buf_, start_, end - start_);
  // The bytes after the value stay buffered, and the next call starts there with fresh scan state.
  start_ = pos_ = end;
  reset();
  return Next::Value;
}

std::expected<Value, JsonStreamReader::End> JsonStreamReader::next() {
  char chunk[8192];
  for (;;) {
    switch (framer_.next(text_)) {
      case JsonFramer::Next::Value: {
        auto v = decodeJson(text_);
        if (!v) return std::unexpected(decodeFailure(v.error()));
        return std::move(*v);
      }
      case JsonFramer::Next::Malformed:
        return std::unexpected(End::Malformed);
      case JsonFramer::Next::TooLarge:
        return std::unexpected(End::TooLarge);
      case JsonFramer::Next::NeedMore:
        break;
    }
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(End::Closed);
    framer_.append(std::string_view(chunk, static_cast<size_t>(got)));
  }
}

}  // namespace tq
