#include "shaping/payload_cost.h"

#include <vector>

namespace tq {

namespace {

// One pass over JSON text. Not a validator: a payload that does not parse
// costs what its tokens would, and parsePayload then refuses it.
uint64_t jsonCost(std::string_view s) {
  struct Level {
    bool object;
    bool expectKey;
  };
  std::vector<Level> levels;
  // The reader's own state: its token buffer, its stack of open containers.
  uint64_t cost = 16 << 10;
  // What one more value costs where it stands: a list element, or nothing
  // inside an object (its entry was counted with the key) and at the top.
  auto valueCost = [&levels]() -> uint64_t {
    return !levels.empty() && !levels.back().object ? kListElementCost : 0;
  };
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < n && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        const size_t length = j - i - 1;
        if (!levels.empty() && levels.back().object && levels.back().expectKey) {
          // The top level's entries are copied once into the result.
          cost += (levels.size() == 1 ? 2 : 1) * (kMapEntryCost + textCost(length));
          levels.back().expectKey = false;
        } else {
          cost += valueCost() + textCost(length);
        }
        i = j;
        break;
      }
      case '[':
      case '{':
        cost += valueCost() + kContainerCost;
        levels.push_back(Level{c == '{', c == '{'});
        break;
      case ']':
      case '}':
        if (!levels.empty()) levels.pop_back();
        break;
      case ',':
        if (!levels.empty() && levels.back().object) levels.back().expectKey = true;
        break;
      case ':':
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        // A number, true, false or null: one value, up to the next delimiter.
        cost += valueCost();
        while (i + 1 < n &&
               std::string_view(",]}: \t\r\n\"[{").find(s[i + 1]) == std::string_view::npos) {
          ++i;
        }
        break;
    }
  }
  return cost;
}

// Pieces of a text cut at every `delimiter`, each kept as a map entry.
uint64_t piecesCost(std::string_view s, std::string_view delimiter) {
  uint64_t cost = kContainerCost;
  size_t pos = 0;
  for (;;) {
    const size_t at = delimiter.empty() ? std::string_view::npos : s.find(delimiter, pos);
    const size_t end = at == std::string_view::npos ? s.size() : at;
    cost += kMapEntryCost + textCost(end - pos);
    if (at == std::string_view::npos) return cost;
    pos = at + delimiter.size();
  }
}

}  // namespace

uint64_t payloadCost(std::string_view format, std::string_view payload,
                     std::string_view delimiter) {
  if (format.empty() || format == "json") return jsonCost(payload);
  if (format == "split") return piecesCost(payload, delimiter);
  // Lines: every line may be an entry, or a section's map.
  if (format == "conf") return piecesCost(payload, "\n") + kContainerCost;
  // "body" and "arg0" (raw); the texts of the capture groups, none longer
  // than the payload (regex).
  if (format == "raw" || format == "regex") {
    return kContainerCost + 2 * (kMapEntryCost + uint64_t{textCost(payload.size())});
  }
  return 0;
}

}  // namespace tq
