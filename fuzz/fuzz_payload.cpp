// Payload extraction in every format, with the pattern or delimiter taken
// from the input too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "shaping/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kFormats[] = {"json", "", "conf", "regex", "split", "raw", "xml"};
  FuzzedDataProvider in(data, size);
  const char* format = in.PickValueInArray(kFormats);
  std::string parameter = in.ConsumeRandomLengthString(64);
  std::string payload = in.ConsumeRemainingBytesAsString();
  (void)tq::parsePayload(format, payload, parameter, parameter);
  return 0;
}
