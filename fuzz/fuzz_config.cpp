// The configuration loader: any file text through the envelope reader and
// each record decoder.
#include <cstdint>
#include <string_view>

#include "config/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = tq::parseVersioned("flows.json", text);
  if (!envelope) return 0;
  (void)tq::decodeDataSources(*envelope);
  (void)tq::decodeActions(*envelope);
  (void)tq::decodeFlows(*envelope);
  (void)tq::decodeValueMaps(*envelope);
  (void)tq::decodeSecret(*envelope);
  return 0;
}
