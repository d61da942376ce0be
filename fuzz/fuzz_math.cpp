// Arithmetic expressions.
#include <cstdint>
#include <string_view>

#include "shaping/math.h"

// Evaluates the raw input as one expression, uncopied and without a terminating NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tq::evalMath(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
