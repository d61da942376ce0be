// Finding where a value sits in a JSON text, for messages that point at a
// line and column. Used only when something is to be reported, so reading
// JSON stays as fast as ever: decodeJson keeps no positions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

struct JsonPos {
  size_t line = 1;    // from 1
  size_t column = 1;  // from 1, in characters
};

// One step of a path: an object member (by its exact key) or an array
// element.
struct JsonPathStep {
  bool isKey = true;
  std::string key;
  size_t index = 0;
};
using JsonPath = std::vector<JsonPathStep>;

// The path in the loader's notation: `data[3].steps[0]["a key"].if`.
JsonPath parseJsonPath(std::string_view where);

// The position of the value at `path` in `text`, or of its key when `atKey`
// is set and the last step is a member. Where a key repeats, the last one
// counts (as when decoding). With a path that does not exist: the position of
// the deepest part that does. `text` should be well-formed JSON.
JsonPos locateJson(std::string_view text, const JsonPath& path, bool atKey = false);

// The line and column of byte `offset` of `text`.
JsonPos positionOf(std::string_view text, size_t offset);

// A JSON reader's error (decodeJson's message for `text`) told for people,
// the same wherever it is shown (the daemon's log, "trellquind check"):
// `pos` is the first character of the token the reader could not take (the
// reader names the byte after it), and `message` is what went wrong without
// the reader's position and without the text it read last, which may be
// part of a password or the shared secret. A message without a position
// (nesting too deep) gives line 1, column 1.
struct JsonError {
  JsonPos pos;
  std::string message;
};
JsonError describeJsonError(std::string_view text, std::string_view readerMessage);

}  // namespace tq
