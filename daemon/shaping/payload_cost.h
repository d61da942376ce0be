// What payload extraction costs in memory, known before it runs.
//
// A payload within its size budget can still decode into far more memory
// than it occupies: a JSON list of zeros takes 2 bytes a value on the wire
// and 8 in memory, a list of short texts ("ab") 5 on the wire and 56 in
// memory, a "split" payload of bare delimiters over 80 bytes a byte. A connector asks payloadCost
// first and refuses a payload whose variables would take more than kDecodedBudgetFactor times its
// budget, so that one message never costs much more than a few times its budget.
//
// The estimate is one pass over the bytes (no allocation beyond a stack of
// nesting levels), errs on the high side (containers are counted with the
// spare room they may hold while growing) and is meant for the formats of
// parsePayload; a format it does not know costs 0 (parsePayload refuses it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tq {

// How much memory the variables of a message may take, as a multiple of the
// message's size budget.
inline constexpr size_t kDecodedBudgetFactor = 3;

// kDecodedBudgetFactor times `budget`, or the largest size when that does
// not fit (a budget of 2 GiB on a 32-bit machine).
inline constexpr size_t decodedLimit(size_t budget) {
  const uint64_t limit = uint64_t{budget} * kDecodedBudgetFactor;
  return limit > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limit);
}

// An upper estimate, in bytes, of the memory parsePayload(format, payload,
// ..., delimiter) holds at its peak (64 bits wide: on a 32-bit machine the
// estimate of a large payload passes what a size_t holds).
uint64_t payloadCost(std::string_view format, std::string_view payload,
                     std::string_view delimiter = {});

// The same estimate for values decoded by a connector itself: one value in
// a list, one entry of a map, a container, a text of `length` bytes. A
// value is 8 bytes, up to four times that while the reader builds its list;
// a text other than the empty one takes a block of its own, its bytes beside
// a small header.
inline constexpr size_t kListElementCost = 32;
inline constexpr size_t kMapEntryCost = 128;
inline constexpr size_t kContainerCost = 96;
inline constexpr size_t textCost(size_t length) { return length == 0 ? 0 : length + 56; }

}  // namespace tq
