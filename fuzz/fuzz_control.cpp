// The control socket's framer and request decoder: bytes arrive in pieces of
// any size, values are cut out under the unauthenticated limit, decoded, and
// objects read as requests. A request that decodes must come back from its
// encoding as the same request.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/json_stream.h"
#include "control/protocol.h"
#include "core/json.h"

namespace {

void checkRoundTrip(const tq::SocketRequest& request) {
  std::string line = tq::encodeSocketRequest(request);
  auto again = tq::decodeJson(line);
  if (!again || !again->isMap()) std::abort();
  auto decoded = tq::decodeSocketRequest(again->asMap());
  // The first encoding replaces bytes that are not UTF-8; from then on the
  // text is stable.
  if (!decoded || tq::encodeSocketRequest(*decoded) != line) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  tq::JsonFramer framer;
  framer.setLimit(64 * 1024);
  std::string text;
  while (in.remaining_bytes() > 0) {
    size_t piece = in.ConsumeIntegralInRange<size_t>(1, 4096);
    framer.append(in.ConsumeBytesAsString(piece));
    for (;;) {
      auto next = framer.next(text);
      if (next == tq::JsonFramer::Next::NeedMore) break;
      if (next != tq::JsonFramer::Next::Value) return 0;
      auto value = tq::decodeJson(text);
      if (!value) {
        tq::JsonStreamReader::decodeFailure(value.error());
        continue;
      }
      if (!value->isMap()) continue;
      auto request = tq::decodeSocketRequest(value->asMap());
      if (request) checkRoundTrip(*request);
    }
  }
  return 0;
}
