// libFuzzer harness for the ECM decoder: the input is decoded once whole
// and once in pieces (sizes taken from its first bytes) into a small output
// buffer; both must end the same way with the same bytes, and no more bytes
// may come out than the records' stored bytes can rebuild.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/ecm/ecm_decoder.h"

namespace {

struct Outcome {
  EcmStatus status;
  std::vector<uint8_t> bytes;
};

Outcome Decode(const uint8_t* data, size_t size, size_t inStep, size_t outStep) {
  EcmDecoder d;
  EcmDecoderInit(d, size);
  Outcome o{EcmStatus::kMore, {}};
  std::vector<uint8_t> room(outStep);
  size_t in = 0;
  for (int idle = 0; idle < 2;) {
    const EcmResult r = EcmDecode(d, {data + in, std::min(inStep, size - in)}, {room.data(), room.size()});
    in += r.consumed;
    o.bytes.insert(o.bytes.end(), room.begin(), room.begin() + static_cast<long>(r.produced));
    o.status = r.status;
    if (r.status != EcmStatus::kMore) break;
    idle = r.consumed == 0 && r.produced == 0 ? idle + 1 : 0;
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t inStep = size > 0 ? 1 + data[0] % 97 : 1;
  const size_t outStep = size > 1 ? 1 + data[1] * 37 : 1;
  const Outcome whole = Decode(data, size, size, 1 << 20);
  const Outcome pieces = Decode(data, size, inStep, outStep);
  if (whole.status != pieces.status || whole.bytes != pieces.bytes) std::abort();
  // A stored byte rebuilds at most 2352 / 2051 bytes.
  if (whole.bytes.size() > size / 2051 * 2352 + size) std::abort();
  if (whole.status == EcmStatus::kMore) std::abort();  // a whole file always ends one way or another
  return 0;
}
