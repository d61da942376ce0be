/*
 * Compiles RE2 patterns and shares one compiled object among callers using the same slot and text.
 */
#include "shaping/regex.h"

#include <re2/re2.h>

namespace tq {

std::shared_ptr<const re2::RE2> compileRegex(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

std::shared_ptr<const re2::RE2> cachedRegex(RegexSlot* slot, std::string_view pattern) {
  if (!slot) return compileRegex(pattern);
  // Concurrent first callers wait here, so both fields are complete before the unlocked reads
  // below.
  std::call_once(slot->once, [&] {
    slot->pattern = pattern;
    slot->re = compileRegex(pattern);
  });
  if (slot->pattern != pattern) return compileRegex(pattern);
  return slot->re;
}

}  // namespace tq
