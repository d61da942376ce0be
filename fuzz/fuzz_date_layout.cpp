// Date layouts: a text read by a layout (or a named format), the moment
// written again by a second layout; any moment written by a layout.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "shaping/date_layout.h"

namespace {

// A fixed local zone, so that runs do not depend on the machine's.
tq::ZoneAt berlinWinter(int64_t) { return {3600, "CET"}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string inLayout = in.ConsumeRandomLengthString(64);
  std::string outLayout = in.ConsumeRandomLengthString(64);
  int64_t seconds = in.ConsumeIntegral<int64_t>();
  int32_t nanosecond = in.ConsumeIntegralInRange<int32_t>(0, 999'999'999);
  std::string text = in.ConsumeRemainingBytesAsString();

  auto t = tq::parseTimeLayout(inLayout, text, berlinWinter);
  if (t) (void)tq::formatTimeLayout(outLayout, *t);
  (void)tq::formatTimeLayout(outLayout, tq::zonedTime(seconds, nanosecond, berlinWinter));
  (void)tq::reformatDate(text, tq::resolveDateFormat(inLayout), tq::resolveDateFormat(outLayout),
                         berlinWinter);
  return 0;
}
