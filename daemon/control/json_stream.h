// Framing of the control socket: a byte stream carrying JSON values one after
// another, with any white space between them. A value may span several reads
// (and lines), and one read may carry several values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace tq {

// Cuts complete JSON value texts out of bytes fed in pieces. It only finds
// where a value ends (brackets, strings and escapes, bare scalars); whether
// the text is well-formed JSON is for the decoder to say. Scanning resumes
// where it stopped, so a large value arriving in many pieces costs linear time.
// Not thread-safe; one per stream.
class JsonFramer {
 public:
  enum class Next {
    Value,      // `out` holds the next complete value's text
    NeedMore,   // no complete value yet
    Malformed,  // the stream cannot be JSON from here on
    TooLarge,   // the value being read is longer than the limit
  };

  // The longest value text accepted; longer ones give TooLarge as soon as
  // that many bytes of them are buffered.
  void setLimit(size_t bytes) { limit_ = bytes; }

  void append(std::string_view bytes);
  Next next(std::string& out);

 private:
  void reset();

  std::string buf_;
  size_t start_ = 0;  // first byte of the value being scanned (or of white space before it)
  size_t pos_ = 0;    // next byte to scan
  bool inValue_ = false;
  bool scalar_ = false;  // a bare number, true, false or null
  bool inString_ = false;
  bool escape_ = false;
  size_t depth_ = 0;
  size_t limit_ = SIZE_MAX;
};

// Reads JSON values from a connected stream socket or pipe.
class JsonStreamReader {
 public:
  explicit JsonStreamReader(int fd) : fd_(fd) {}
  // Goes on with what `framer` has buffered already.
  JsonStreamReader(int fd, JsonFramer framer) : fd_(fd), framer_(std::move(framer)) {}

  enum class End {
    Closed,     // the peer closed the stream (or it failed)
    Malformed,  // the bytes are not JSON
    TooLarge,   // a value is longer than the framer's limit
    BadNumber,  // a well-formed value holds a number out of range; the stream goes on
  };

  // The next value, decoded. A value that is framed but fails to decode is
  // Malformed too. A bare scalar at the very end of the stream is not
  // delivered: the stream ends first.
  std::expected<Value, End> next();

  // What a framed value that failed to decode means for the stream.
  static End decodeFailure(const Error& error);

 private:
  int fd_;
  JsonFramer framer_;
  std::string text_;
};

}  // namespace tq
