// Templates: a configured text expanded against variables of every kind,
// nested ones included, whose texts also come from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "shaping/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string value = in.ConsumeRandomLengthString(256);
  double number = in.ConsumeFloatingPoint<double>();
  std::string text = in.ConsumeRemainingBytesAsString();

  tq::VarMap nested = {{"k", tq::Value(value)}, {"n", tq::Value(number)}};
  tq::VarMap vars = {{"s", tq::Value(value)},
                     {"n", tq::Value(number)},
                     {"i", tq::Value::int64(static_cast<int64_t>(size) - 64)},
                     {"b", tq::Value(true)},
                     {"m", tq::Value(nested)},
                     {"l", tq::Value(tq::List{tq::Value(value), tq::Value(number), tq::Value()})}};
  tq::VarMap second = {{"s", tq::Value("shadowed")}, {"t", tq::Value(value)}};
  (void)tq::expandByTemplate(text, vars, second);
  return 0;
}
